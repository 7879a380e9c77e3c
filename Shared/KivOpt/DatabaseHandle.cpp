/*
 * Borrows a connection from the pool on construction and gives it back on destruction, running
 * statements, one current query and one transaction in between. The column getters pass through to
 * the current query, while Execute and QueryInt use a statement of their own and leave the current
 * query alone. Transactions are plain SQL run through Execute, with a flag that tells the
 * destructor whether to roll back. Result codes end in ReportError, which keeps the primary code
 * for GetLastError and logs failures.
 */
#include "Shared/KivOpt/DatabaseHandle.h"

#include <sqlite3.h>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/Database.h"
#include "Shared/KivOpt/DatabaseQuery.h"

// When the pool gives no connection the object still exists, with _handle and _state null, so
// callers check IsValid before using it.
DatabaseHandle::DatabaseHandle(Database& pool) : _pool(pool) {
  _handle = _pool.GetHandle();
  if (!_handle) {
    KIV_ERROR("Received NULL handle from GetHandle(), trying tp open DB file");
    KIV_ASSERT(false);
    return;
  }
  _state = _pool.GetConnectionState(_handle);
}

DatabaseHandle::~DatabaseHandle() {
  // The query's statement belongs to the connection, so it must end before the rollback and before
  // the pool can lend the connection to another thread.
  _query.reset();
  if (_inTransaction) RollbackTransaction();
  if (_handle) {
    // A transaction begun in plain SQL ("BEGIN IMMEDIATE") must not go on with the
    // connection to its next user, keeping the file locked and its writes uncommitted.
    if (!sqlite3_get_autocommit(_handle)) {
      KIV_ERROR("DatabaseHandle: connection given back inside a transaction, rolled back");
      Execute("ROLLBACK TRANSACTION", KIV_DB_WHERE);
    }
    // On success the pool sets _handle to null; the connection must not be touched after this.
    bool released = _pool.ReleaseHandle(_handle);
    KIV_ASSERT(released);
  }
}

bool DatabaseHandle::Query(const char* sql) {
  // A second query is refused without a log and the current one keeps its row; EndQuery has to
  // come first.
  if (_query) return false;
  _query = std::make_unique<DatabaseQuery>(*this, sql);
  if (!_query->IsValid()) {
    // A query that did not prepare is dropped, so that the next call to Query is not refused
    // because of it.
    _query.reset();
    return false;
  }
  return true;
}

// The callers still test the result for null, so that where the assertion does not stop the
// program they fall back to the values given without a row.
DatabaseQuery* DatabaseHandle::CurrentQuery() {
  KIV_ASSERT(_query.get());
  return _query.get();
}

bool DatabaseHandle::Next(int line, const char* file) {
  DatabaseQuery* query = CurrentQuery();
  return query && query->Next(line, file);
}

void DatabaseHandle::EndQuery() {
  // Called only for its assertion that there is a query to end.
  CurrentQuery();
  _query.reset();
}

int32_t DatabaseHandle::GetInt(const char* column) {
  DatabaseQuery* query = CurrentQuery();
  return query ? query->GetInt(column) : 0;
}

int64_t DatabaseHandle::GetInt64(const char* column) {
  DatabaseQuery* query = CurrentQuery();
  return query ? query->GetInt64(column) : 0;
}

double DatabaseHandle::GetDouble(const char* column) {
  DatabaseQuery* query = CurrentQuery();
  return query ? query->GetDouble(column) : 0.0;
}

const char* DatabaseHandle::GetText(const char* column) {
  DatabaseQuery* query = CurrentQuery();
  return query ? query->GetText(column) : "";
}

bool DatabaseHandle::GetBlob(const char* column, const void** data, int32_t* size) {
  DatabaseQuery* query = CurrentQuery();
  if (query) return query->GetBlob(column, data, size);
  *data = nullptr;
  *size = 0;
  return false;
}

bool DatabaseHandle::IsNull(const char* column, bool reportUnknown) {
  DatabaseQuery* query = CurrentQuery();
  return query ? query->IsNull(column, reportUnknown) : true;
}

bool DatabaseHandle::Execute(const char* sql, int line, const char* file) {
  DatabaseStatement statement(*this, sql);
  return statement.IsValid() && statement.Execute(line, file);
}

bool DatabaseHandle::ExecuteWithBlob(const char* sql, const void* data, int32_t size) {
  DatabaseStatement statement(*this, sql);
  return statement.IsValid() && statement.BindBlob(1, data, size) && statement.Execute();
}

int32_t DatabaseHandle::QueryInt(const char* sql) {
  DatabaseQuery query(*this, sql);
  if (!query.IsValid()) return -1;
  return query.Next() ? query.GetColumnInt(0) : 0;
}

bool DatabaseHandle::QueryInt(const char* sql, int32_t* value) {
  *value = 0;
  DatabaseQuery query(*this, sql);
  if (!query.IsValid()) return false;
  if (query.Next()) {
    *value = query.GetColumnInt(0);
    return true;
  }
  // No row came, for one of two reasons: the statement ran to its end, leaving 101 (SQLITE_DONE),
  // which counts as success with value 0, or the step failed, leaving for example 5 for a busy
  // database, which gives false.
  return _lastError == SQLITE_DONE;
}

int64_t DatabaseHandle::GetLastInsertRowId() {
  KIV_ASSERT(_handle);
  return _handle ? sqlite3_last_insert_rowid(_handle) : 0;
}

int32_t DatabaseHandle::GetChanges() {
  KIV_ASSERT(_handle);
  return _handle ? sqlite3_changes(_handle) : 0;
}

bool DatabaseHandle::DataVersion(uint32_t* version) {
  unsigned int read = 0;
  // A missing connection is turned into an error code so that it takes the same failure path as a
  // refusal by SQLite; version is written only on success.
  const int rc = _handle == nullptr ? SQLITE_MISUSE
                                    : sqlite3_file_control(_handle, "main", SQLITE_FCNTL_DATA_VERSION, &read);
  if (rc != SQLITE_OK) {
    KIV_ERROR("DataVersion(): the file's data version is not known (%d)", rc);
    return false;
  }
  *version = read;
  return true;
}

bool DatabaseHandle::BeginTransaction() {
  // The flag knows only transactions begun here. One begun in plain SQL passes this test, and
  // SQLite then refuses the BEGIN below.
  if (_inTransaction) {
    KIV_ERROR("BeginTransaction(): nested transaction error");
    return false;
  }
  if (!Execute("BEGIN TRANSACTION", KIV_DB_WHERE)) {
    KIV_ERROR("BeginTransaction(): SQL error on BEGIN TRANSACTION");
    return false;
  }
  _inTransaction = true;
  return true;
}

bool DatabaseHandle::CommitTransaction() {
  if (!_inTransaction) {
    KIV_ERROR("CommitTransaction(): out of context");
    return false;
  }
  if (!Execute("COMMIT TRANSACTION", KIV_DB_WHERE)) {
    KIV_ERROR("CommitTransaction(): SQL error on COMMIT TRANSACTION, rolling back");
    // A failed commit, for instance on a busy database, can leave the transaction open in SQLite,
    // so it is ended here; the caller must redo the whole transaction, not just the commit.
    RollbackTransaction();
    return false;
  }
  _inTransaction = false;
  return true;
}

void DatabaseHandle::RollbackTransaction() {
  if (!_inTransaction) {
    KIV_ERROR("RollbackTransaction(): out of context");
    return;
  }
  if (!Execute("ROLLBACK TRANSACTION", KIV_DB_WHERE))
    KIV_ERROR("RollbackTransaction(): SQL error on ROLLBACK TRANSACTION");
  // Cleared even when the ROLLBACK failed, because SQLite rolls back by itself after some errors
  // and then has no transaction left to end. One that is still open is caught by the destructor's
  // autocommit test.
  _inTransaction = false;
}

// Registers a scalar function on this connection alone. It stays there after the connection goes
// back to the pool, so the function must remain callable for as long as the connection is open.
bool DatabaseHandle::CreateFunction(const char* name, int argumentCount, SqlFunction function) {
  if (!_handle) return false;
  int rc = sqlite3_create_function(_handle, name, argumentCount, SQLITE_ANY, nullptr, function,
                                   nullptr, nullptr);
  if (rc != SQLITE_OK) {
    KIV_DEBUG("DatabaseHandle::CreateFunction(): create function failed with error %d", rc);
    ReportError(rc, 0, nullptr);
    return false;
  }
  return true;
}

// A unique violation, for example, arrives as 2067 when extended codes are on; 2067 & 0xFF is 19,
// so it is stored and handled as SQLITE_CONSTRAINT.
void DatabaseHandle::ReportError(int code, int line, const char* file) {
  // Callers compare the primary code (19: constraint); the extended one goes to the log.
  _lastError = code & 0xFF;
  if (!file) file = "???";
  switch (code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      // OK, row and done are recorded above but leave before the detail line at the end, which is
      // for failures only.
      return;
    case SQLITE_ERROR:
      KIV_ERROR("Database Error: sql error %d: <%s> (%s:%d)", _handle ? sqlite3_errcode(_handle) : code,
                _handle ? sqlite3_errmsg(_handle) : "", file, line);
      break;
    case SQLITE_BUSY:
      KIV_ERROR("Database Error: database busy (%s:%d)", file, line);
      break;
    case SQLITE_IOERR:
      // A bare 10 carries no detail; an extended code such as 266 (a failed read) is logged with
      // its number.
      if (code == SQLITE_IOERR)
        KIV_ERROR("Database Error: disk I/O error occurred - Try running with extended_result_codes.(%s:%d)",
                  file, line);
      else
        KIV_ERROR("Database Error: disk I/O error occurred, extended code: %d. (%s:%d)", code, file,
                  line);
      break;
    case SQLITE_CONSTRAINT:
      KIV_ERROR("Database Error: Constraint Violation (%s:%d)", file, line);
      break;
    case SQLITE_MISUSE:
      KIV_ERROR("Database Error: database misuse (%s:%d)", file, line);
      break;
    default:
      KIV_ERROR("Database Error: unknown return code %d  (%s:%d)", code, file, line);
      break;
  }
  KIV_DEBUG("Database Error Detail: sql error %d: <%s>", _handle ? sqlite3_errcode(_handle) : code,
            _handle ? sqlite3_errmsg(_handle) : "no connection");
}
