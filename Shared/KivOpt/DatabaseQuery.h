// A statement stepped row by row whose columns are read by name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Shared/KivOpt/DatabaseStatement.h"

class DatabaseQuery : public DatabaseStatement {
 public:
  DatabaseQuery(DatabaseHandle& owner, const char* sql);

  // True when a row is available.
  bool Next(int line = 0, const char* file = nullptr);
  bool HasRow() const { return _hasRow; }
  // Whether the last Next failed, rather than gave a row or ran to the end: a walk's loop
  // stops on either, and only this tells a walk cut short by an error.
  bool StepFailed() const { return _stepFailed; }
  // Rewinds for another run (new bindings may follow): no row until the next Next.
  bool Reset();

  // Index of the named result column (exact, case-sensitive; the later of two alike), or
  // -1, logged when reportUnknown is set.
  int32_t getColumnIndex(const char* column, bool reportUnknown);

  // Without a row or for an unknown column these give 0, 0.0, "", false and true.
  // A text or blob stays valid until the query steps again or ends.
  int32_t GetInt(const char* column);
  int64_t GetInt64(const char* column);
  double GetDouble(const char* column);
  const char* GetText(const char* column);
  bool GetBlob(const char* column, const void** data, int32_t* size);
  bool IsNull(const char* column, bool reportUnknown = false);
  int32_t GetColumnInt(int32_t index);
  int64_t GetColumnInt64(int32_t index);
  // The place of a column of the current row, -1 (logged) for none: read once, then by
  // place, for a walk of many rows.
  int32_t GetColumnIndex(const char* column) { return RowColumn(column, true); }
  // The text of the column at index, null for a null value (or no row): for a walk of
  // many rows, with no look-up by name.
  const char* GetColumnText(int32_t index);
  // Whether the column at index is null (or there is no row).
  bool IsColumnNull(int32_t index);
  double GetColumnDouble(int32_t index);
  // The whole value at index as bytes, NULs included; empty for a null value (or no row).
  std::string_view GetColumnBytes(int32_t index);
  // The places of a list of columns in the result (-1: not there), found by name once per
  // statement and kept with it for that list (told by its address: a static table), also
  // for the statement's later runs on the connection: a walk of many rows then reads each
  // field by index, with no look-up by name.
  std::span<const int32_t> ColumnPlaces(std::span<const char* const> columns);

 private:
  int32_t RowColumn(const char* column, bool reportUnknown);

  bool _hasRow = false;
  bool _stepFailed = false;
  std::map<std::string, int32_t, std::less<>> _columnIndexes;
};
