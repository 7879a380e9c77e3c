// One prepared statement on a handle's connection, with its parameters bound by index.
#pragma once

#include <cstdint>

#include "Shared/KivOpt/Database.h"

class DatabaseHandle;
struct sqlite3_stmt;

class DatabaseStatement {
 public:
  DatabaseStatement(DatabaseHandle& owner, const char* sql);
  virtual ~DatabaseStatement();
  DatabaseStatement(const DatabaseStatement&) = delete;
  DatabaseStatement& operator=(const DatabaseStatement&) = delete;

  bool IsValid() const { return _stmt != nullptr; }

  // Indexes are 1-based. Text and bytes are not copied: keep them alive until the
  // statement has been stepped. Outside text always goes in this way, never into SQL.
  bool BindInt(int index, int32_t value);
  bool BindInt64(int index, int64_t value);
  bool BindDouble(int index, double value);
  bool BindText(int index, const char* text);
  // Exactly length bytes, NULs included.
  bool BindText(int index, const char* text, int32_t length);
  bool BindBlob(int index, const void* data, int32_t size);
  bool BindNull(int index);

  // One step; true when the statement ran to its end.
  bool Execute(int line = 0, const char* file = nullptr);
  // Rewinds the statement so that it can run again (bindings are kept).
  bool Reset();
  void ReportError(int code, int line, const char* file);

 protected:
  // sqlite3_step with the specific code of a failure, reported with the caller's place.
  int Step(int line, const char* file);
  bool Bound(int code);

  DatabaseHandle& _owner;
  sqlite3_stmt* _stmt = nullptr;
  // Kept with the statement on its connection from run to run.
  Database::ColumnPlaces _places;
};
