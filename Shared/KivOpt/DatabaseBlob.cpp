/*
 * Reads one column of a table through SQLite's incremental blob interface. Open puts a read-only
 * blob handle on a row, Read copies byte ranges out of it, and Close, which the destructor also
 * runs, frees it. One blob handle serves row after row, so a walk over many rows opens it again
 * only after a failure has closed it.
 */
#include "Shared/KivOpt/DatabaseBlob.h"

#include <sqlite3.h>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"

DatabaseBlob::DatabaseBlob(DatabaseHandle& owner, const char* table, const char* column)
    : _owner(owner), _table(table), _column(column) {}

DatabaseBlob::~DatabaseBlob() { Close(); }

bool DatabaseBlob::Open(int64_t rowId) {
  sqlite3* connection = _owner.GetConnection();
  if (connection == nullptr) {
    KIV_ERROR("DatabaseBlob: no connection to read %s.%s of row %lld", _table.c_str(), _column.c_str(),
              static_cast<long long>(rowId));
    return false;
  }
  // Moving an open handle costs a seek; opening one compiles a small program.
  int rc = SQLITE_ERROR;
  if (_blob != nullptr) {
    rc = sqlite3_blob_reopen(_blob, rowId);
    // A handle that failed to move is spent.
    if (rc != SQLITE_OK) Close();
  } else {
    rc = sqlite3_blob_open(connection, "main", _table.c_str(), _column.c_str(), rowId, 0, &_blob);
    if (rc != SQLITE_OK) {
      // sqlite3_blob_open may leave a handle behind on failure in old versions.
      if (_blob != nullptr) sqlite3_blob_close(_blob);
      _blob = nullptr;
    }
  }
  if (rc != SQLITE_OK) {
    KIV_ERROR("DatabaseBlob: cannot open %s.%s of row %lld: %s (%d)", _table.c_str(), _column.c_str(),
              static_cast<long long>(rowId), sqlite3_errmsg(connection), rc);
    return false;
  }
  // Set only once the row is open, since Read's error texts name the row by it.
  _rowId = rowId;
  return true;
}

int32_t DatabaseBlob::GetSize() const { return _blob != nullptr ? sqlite3_blob_bytes(_blob) : 0; }

bool DatabaseBlob::Read(void* out, int32_t size, int32_t offset) {
  // Subtracting the offset, rather than adding it to size, cannot overflow. For a 10-byte value, 3
  // bytes from 8 are refused (3 > 2), and from 12 even 0 bytes are (0 > -2).
  if (_blob == nullptr || size < 0 || offset < 0 || size > GetSize() - offset) {
    KIV_ERROR("DatabaseBlob: %d bytes from %d are outside %s.%s of row %lld (%d bytes)", size, offset,
              _table.c_str(), _column.c_str(), static_cast<long long>(_rowId), GetSize());
    return false;
  }
  if (size == 0) return true;
  const int rc = sqlite3_blob_read(_blob, out, size, offset);
  if (rc != SQLITE_OK) {
    sqlite3* connection = _owner.GetConnection();
    KIV_ERROR("DatabaseBlob: reading %s.%s of row %lld failed: %s (%d)", _table.c_str(), _column.c_str(),
              static_cast<long long>(_rowId), connection != nullptr ? sqlite3_errmsg(connection) : "", rc);
    // A row changed under the handle aborts it for good.
    if ((rc & 0xFF) == SQLITE_ABORT) Close();
    return false;
  }
  return true;
}

void DatabaseBlob::Close() {
  if (_blob != nullptr) sqlite3_blob_close(_blob);
  // Null makes a second Close harmless and sends the next Open down the path that opens afresh.
  _blob = nullptr;
}
