// One blob column of a table read in place: a row's bytes go from the database's pages
// straight into the caller's memory, without the whole value first copied into a query's
// column. Rows are picked by row id on one handle's connection. While a row is open the
// connection holds a read of the database, and a write to that row through the connection
// spoils the handle: close it (Close or the destructor) before the caller lets go of the
// connection or writes.
#pragma once

#include <cstdint>
#include <string>

class DatabaseHandle;
struct sqlite3_blob;

class DatabaseBlob {
 public:
  DatabaseBlob(DatabaseHandle& owner, const char* table, const char* column);
  ~DatabaseBlob();
  DatabaseBlob(const DatabaseBlob&) = delete;
  DatabaseBlob& operator=(const DatabaseBlob&) = delete;

  // Opens the value of row rowId in place of the row open before; false (logged) when the
  // row is missing or its value is neither blob nor text.
  bool Open(int64_t rowId);
  bool IsOpen() const { return _blob != nullptr; }
  // Bytes of the open value; 0 when none is open.
  int32_t GetSize() const;
  // size bytes of the open value from offset into out; false (logged) for bytes outside
  // the value or a failed read.
  bool Read(void* out, int32_t size, int32_t offset);
  void Close();

 private:
  DatabaseHandle& _owner;
  const std::string _table;
  const std::string _column;
  sqlite3_blob* _blob = nullptr;
  int64_t _rowId = 0;
};
