// One connection borrowed from a Database for the length of one operation: a stack
// object with at most one current query, one transaction and the last result code.
#pragma once

#include <cstdint>
#include <memory>

#include "Shared/KivOpt/Database.h"

class DatabaseQuery;
struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

// The caller's place, for the error texts: handle.Next(KIV_DB_WHERE).
#define KIV_DB_WHERE __LINE__, __FILE__

class DatabaseHandle {
 public:
  using SqlFunction = void (*)(sqlite3_context* context, int argc, sqlite3_value** argv);

  explicit DatabaseHandle(Database& pool);
  virtual ~DatabaseHandle();
  DatabaseHandle(const DatabaseHandle&) = delete;
  DatabaseHandle& operator=(const DatabaseHandle&) = delete;

  bool IsValid() const { return _handle != nullptr; }
  sqlite3* GetConnection() const { return _handle; }
  // The connection's kept statements (Database::Connection), for DatabaseStatement.
  Database::Connection* GetConnectionState() const { return _state; }

  // Prepares the current query; false while another one is current or when the SQL does
  // not prepare. Parameters ("?") are bound through GetQuery() before the first Next.
  bool Query(const char* sql);
  DatabaseQuery* GetQuery() { return _query.get(); }
  bool Next(int line = 0, const char* file = nullptr);
  void EndQuery();

  // Columns of the current row of the current query, by name: the query's own getters
  // (DatabaseQuery), which log an unknown column; without a current query, what those give
  // without a row.
  int32_t GetInt(const char* column);
  int64_t GetInt64(const char* column);
  double GetDouble(const char* column);
  const char* GetText(const char* column);
  bool GetBlob(const char* column, const void** data, int32_t* size);
  bool IsNull(const char* column, bool reportUnknown = false);

  // Prepares, steps once and finalises; true when the statement ran to its end.
  bool Execute(const char* sql, int line = 0, const char* file = nullptr);
  // The same with the bytes bound to parameter 1.
  bool ExecuteWithBlob(const char* sql, const void* data, int32_t size);
  // First column of the first row; 0 for no row or a failed step, -1 when the SQL does
  // not prepare. Prefer the form below, which tells a failure from a 0.
  int32_t QueryInt(const char* sql);
  // True with the first column of the first row (0 when there is no row) in value; false
  // when the statement does not prepare or its step fails (see GetLastError).
  bool QueryInt(const char* sql, int32_t* value);

  int64_t GetLastInsertRowId();
  int32_t GetChanges();

  // Transactions do not nest; a handle destroyed inside one rolls it back.
  bool BeginTransaction();
  bool CommitTransaction();
  void RollbackTransaction();
  bool InTransaction() const { return _inTransaction; }
  // A number that moves whenever the main file changes, through this connection or any
  // other (of this process or another), as of this connection's current read transaction:
  // no statement, no system call. False (logged) when SQLite does not tell it.
  bool DataVersion(uint32_t* version);

  bool CreateFunction(const char* name, int argumentCount, SqlFunction function);

  // Records the code and logs its text (nothing for OK, row and done).
  void ReportError(int code, int line, const char* file);
  // The primary code (low 8 bits) of the last SQLite result: 19 for a constraint
  // violation, 5 for a busy database, 101 after a statement ran to its end.
  int32_t GetLastError() const { return _lastError; }

 private:
  DatabaseQuery* CurrentQuery();

  Database& _pool;
  sqlite3* _handle = nullptr;
  Database::Connection* _state = nullptr;
  bool _inTransaction = false;
  std::unique_ptr<DatabaseQuery> _query;
  int32_t _lastError = 0;
};
