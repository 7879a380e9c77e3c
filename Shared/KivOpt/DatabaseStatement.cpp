/*
 * Runs one SQL statement for a DatabaseHandle. The constructor takes a sqlite3 statement through
 * Database::TakeStatement and the destructor hands it back through GiveBackStatement. In between,
 * callers bind parameters, then step, and reset before running again. A failed constructor leaves
 * _stmt null, after which binds and Reset answer false and Step answers SQLITE_MISUSE.
 */
#include "Shared/KivOpt/DatabaseStatement.h"

#include <sqlite3.h>

#include <utility>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"

DatabaseStatement::DatabaseStatement(DatabaseHandle& owner, const char* sql) : _owner(owner) {
  sqlite3* handle = owner.GetConnection();
  if (!handle) {
    KIV_ASSERT(handle);
    KIV_DEBUG("DatabaseStatement::DatabaseStatement: error: handle is null");
  } else {
    int rc = SQLITE_OK;
    _stmt = Database::TakeStatement(owner.GetConnectionState(), handle, sql, &rc, &_places);
    if (rc != SQLITE_OK) {
      KIV_DEBUG("SqliteDatabase: Query(): prepare query <%s> failed with error %d", sql ? sql : "",
                rc);
      ReportError(rc, 0, nullptr);
    } else if (!_stmt) {
      KIV_DEBUG("SqliteDatabase: Query(): prepare query <%s> failed or is empty", sql ? sql : "");
    }
  }
  KIV_ASSERT(_stmt);
}

DatabaseStatement::~DatabaseStatement() {
  // Both the statement and its places go back to the owner's connection state, so the owner must
  // outlive this object.
  Database::GiveBackStatement(_owner.GetConnectionState(), _stmt, std::move(_places));
}

bool DatabaseStatement::Bound(int code) {
  ReportError(code, 0, nullptr);
  return code == SQLITE_OK;
}

bool DatabaseStatement::BindInt(int index, int32_t value) {
  KIV_ASSERT(_stmt);
  return _stmt && Bound(sqlite3_bind_int(_stmt, index, value));
}

bool DatabaseStatement::BindInt64(int index, int64_t value) {
  KIV_ASSERT(_stmt);
  return _stmt && Bound(sqlite3_bind_int64(_stmt, index, value));
}

bool DatabaseStatement::BindDouble(int index, double value) {
  KIV_ASSERT(_stmt);
  return _stmt && Bound(sqlite3_bind_double(_stmt, index, value));
}

bool DatabaseStatement::BindText(int index, const char* text) {
  KIV_ASSERT(_stmt);
  // A length of -1 makes SQLite read up to the first NUL.
  return _stmt && Bound(sqlite3_bind_text(_stmt, index, text, -1, SQLITE_STATIC));
}

bool DatabaseStatement::BindText(int index, const char* text, int32_t length) {
  KIV_ASSERT(_stmt);
  return _stmt && Bound(sqlite3_bind_text(_stmt, index, text, length, SQLITE_STATIC));
}

bool DatabaseStatement::BindBlob(int index, const void* data, int32_t size) {
  KIV_ASSERT(_stmt);
  return _stmt && Bound(sqlite3_bind_blob(_stmt, index, data, size, SQLITE_STATIC));
}

bool DatabaseStatement::BindNull(int index) {
  KIV_ASSERT(_stmt);
  return _stmt && Bound(sqlite3_bind_null(_stmt, index));
}

int DatabaseStatement::Step(int line, const char* file) {
  if (!_stmt) {
    KIV_ASSERT(_stmt);
    return SQLITE_MISUSE;
  }
  int rc = sqlite3_step(_stmt);
  // sqlite3_reset returns the code of the step that failed, which can say more than SQLITE_ERROR,
  // and also rewinds the statement.
  if (rc == SQLITE_ERROR) rc = sqlite3_reset(_stmt);
  ReportError(rc, line, file);
  return rc;
}

// A step that yields a row gives SQLITE_ROW, so the answer is false although nothing failed.
bool DatabaseStatement::Execute(int line, const char* file) { return Step(line, file) == SQLITE_DONE; }

bool DatabaseStatement::Reset() {
  KIV_ASSERT(_stmt);
  return _stmt && Bound(sqlite3_reset(_stmt));
}

void DatabaseStatement::ReportError(int code, int line, const char* file) {
  _owner.ReportError(code, line, file);
}
