/*
 * Steps a prepared statement row by row and reads the columns of the current row by name or by
 * index. Next sets the two flags that the getters and StepFailed rely on, so it must return true
 * before a value is read. Access by name goes through RowColumn to a map from name to index, while
 * ColumnPlaces works out the indexes of a whole list once, for walks over many rows.
 */
#include "Shared/KivOpt/DatabaseQuery.h"

#include <sqlite3.h>

#include <string_view>

#include "Shared/KivBase/KivTrace.h"

DatabaseQuery::DatabaseQuery(DatabaseHandle& owner, const char* sql) : DatabaseStatement(owner, sql) {}

bool DatabaseQuery::Next(int line, const char* file) {
  // Both flags start at the failure state, so a call without a statement counts as a failed step
  // and not as the end of the rows.
  _hasRow = false;
  _stepFailed = true;
  if (!_stmt) {
    KIV_ASSERT(_stmt);
    return false;
  }
  const int code = Step(line, file);
  _hasRow = code == SQLITE_ROW;
  // Code 100 is a row and 101 the normal end; anything else, such as 5 for a busy database, is a
  // failure.
  _stepFailed = !_hasRow && code != SQLITE_DONE;
  return _hasRow;
}

bool DatabaseQuery::Reset() {
  _hasRow = false;
  _stepFailed = false;
  return DatabaseStatement::Reset();
}

int32_t DatabaseQuery::getColumnIndex(const char* column, bool reportUnknown) {
  if (!_stmt) {
    KIV_ASSERT(_stmt);
    return -1;
  }
  // The map is filled at the first look-up by name and kept for later rows.
  if (_columnIndexes.empty()) {
    const int count = sqlite3_column_count(_stmt);
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(_stmt, i);
      if (name) _columnIndexes[name] = i;  // the later of two alike wins
    }
  }
  // The map's transparent comparison takes a string_view, so a look-up builds no std::string. A
  // null name is looked up as an empty one.
  auto it = _columnIndexes.find(std::string_view(column ? column : ""));
  if (it != _columnIndexes.end()) return it->second;
  if (reportUnknown) KIV_ERROR("DatabaseQuery::getColumnIndex(): unknown column <%s>", column ? column : "");
  return -1;
}

int32_t DatabaseQuery::RowColumn(const char* column, bool reportUnknown) {
  if (!_stmt) {
    KIV_ASSERT(_stmt);
    return -1;
  }
  if (!_hasRow) {
    KIV_ASSERT(_hasRow);
    return -1;
  }
  return getColumnIndex(column, reportUnknown);
}

int32_t DatabaseQuery::GetInt(const char* column) {
  int32_t index = RowColumn(column, true);
  return index < 0 ? 0 : sqlite3_column_int(_stmt, index);
}

int64_t DatabaseQuery::GetInt64(const char* column) {
  int32_t index = RowColumn(column, true);
  return index < 0 ? 0 : sqlite3_column_int64(_stmt, index);
}

double DatabaseQuery::GetDouble(const char* column) {
  int32_t index = RowColumn(column, true);
  return index < 0 ? 0.0 : sqlite3_column_double(_stmt, index);
}

const char* DatabaseQuery::GetText(const char* column) {
  int32_t index = RowColumn(column, true);
  const unsigned char* text = index < 0 ? nullptr : sqlite3_column_text(_stmt, index);
  // A null value reads as "" just like an unknown column; IsNull tells a null from an empty text,
  // and GetColumnText returns null instead.
  return text ? reinterpret_cast<const char*>(text) : "";
}

bool DatabaseQuery::GetBlob(const char* column, const void** data, int32_t* size) {
  *data = nullptr;
  *size = 0;
  int32_t index = RowColumn(column, true);
  if (index < 0) return false;
  *size = sqlite3_column_bytes(_stmt, index);
  *data = sqlite3_column_blob(_stmt, index);
  // True means that the column exists, not that it holds bytes: a null value gives true with a
  // null pointer and size 0.
  return true;
}

bool DatabaseQuery::IsNull(const char* column, bool reportUnknown) {
  int32_t index = RowColumn(column, reportUnknown);
  return index < 0 || sqlite3_column_type(_stmt, index) == SQLITE_NULL;
}

int32_t DatabaseQuery::GetColumnInt(int32_t index) {
  KIV_ASSERT(index >= 0);
  KIV_ASSERT(_stmt);
  KIV_ASSERT(_hasRow);
  // Turns away the -1 that stands for a missing column; keeping the index below the column count
  // is up to the caller.
  if (index < 0 || !_stmt || !_hasRow) return 0;
  return sqlite3_column_int(_stmt, index);
}

int64_t DatabaseQuery::GetColumnInt64(int32_t index) {
  KIV_ASSERT(index >= 0);
  if (index < 0 || !_stmt || !_hasRow) return 0;
  return sqlite3_column_int64(_stmt, index);
}

bool DatabaseQuery::IsColumnNull(int32_t index) {
  KIV_ASSERT(index >= 0);
  return index < 0 || !_stmt || !_hasRow || sqlite3_column_type(_stmt, index) == SQLITE_NULL;
}

const char* DatabaseQuery::GetColumnText(int32_t index) {
  KIV_ASSERT(index >= 0);
  if (index < 0 || !_stmt || !_hasRow) return nullptr;
  return reinterpret_cast<const char*>(sqlite3_column_text(_stmt, index));
}

double DatabaseQuery::GetColumnDouble(int32_t index) {
  KIV_ASSERT(index >= 0);
  if (index < 0 || !_stmt || !_hasRow) return 0.0;
  return sqlite3_column_double(_stmt, index);
}

std::string_view DatabaseQuery::GetColumnBytes(int32_t index) {
  KIV_ASSERT(index >= 0);
  if (index < 0 || !_stmt || !_hasRow) return {};
  // The blob is fetched before its length because fetching may convert the value, a number
  // becoming text for example, and the length must be that of the converted form. SQLite also
  // returns null for a zero-length blob, so only IsColumnNull tells that from a null value.
  const void* bytes = sqlite3_column_blob(_stmt, index);
  if (bytes == nullptr) return {};
  return {static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(_stmt, index))};
}

std::span<const int32_t> DatabaseQuery::ColumnPlaces(std::span<const char* const> columns) {
  if (!_stmt) {
    KIV_ASSERT(_stmt);
    return {};
  }
  // A statement prepared again after a schema change may have other columns.
  const int count = sqlite3_column_count(_stmt);
  // The count starts at -1, so the first call on a new statement passes through here as well.
  // Clearing the lists ends the life of the spans returned earlier.
  if (_places.columnCount != count) {
    _places.lists.clear();
    _places.columnCount = count;
  }
  for (const auto& [list, places] : _places.lists) {
    // Compares the address and length of the list, not the names, so a list must keep its contents
    // for as long as its places are kept.
    if (list == columns.data() && places.size() == columns.size()) return places;
  }
  std::vector<int32_t> places;
  places.reserve(columns.size());
  // An absent column is expected here and not logged: for a result with columns a and b, the list
  // a, x, b gives 0, -1, 1.
  for (const char* column : columns) places.push_back(getColumnIndex(column, false));
  // The returned span points into the stored vector. Adding further lists moves the vectors but
  // not their elements, so earlier spans stay valid.
  return _places.lists.emplace_back(columns.data(), std::move(places)).second;
}
