// A pool of open SQLite connections to one database file. Every connection it opens
// knows the LUMIVAST collation and the CANONIZE function, and waits for a lock held by
// another connection (or process) up to the busy time-out instead of failing at once. That
// wait is real time, whatever clock the seam gives: a test clock never holds it up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivEncoding/KivFilePath.h"

struct sqlite3;
struct sqlite3_stmt;

class Database {
 public:
  static constexpr uint32_t kDefaultBusyTimeoutMs = 5000;

  // Nothing is opened until the first handle asks for a connection.
  explicit Database(const KivUtf8String& path);
  virtual ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Connections open at most; a handle asked for with all of them in use waits up to the
  // busy time-out (on the clock seam) for one to come back, then fails (logged).
  static constexpr uint32_t kDefaultMaxHandles = 32;
  // Connections kept open however idle.
  static constexpr uint32_t kDefaultFloorHandles = 2;
  // Connections that stayed unused through a whole interval of this length are closed,
  // down to the floor.
  static constexpr uint32_t kDefaultIdleCloseMs = 10000;

  // For DatabaseHandle only: a connection (reused or newly opened), or null after a log.
  sqlite3* GetHandle() KIV_EXCLUDES(_poolMutex);
  void SetPoolLimits(uint32_t maxHandles, uint32_t floorHandles, uint32_t idleCloseMs) KIV_EXCLUDES(_poolMutex);
  // Closes the connections no handle needed through the last idle interval, when one has
  // passed (also done as handles come and go; a store calls it now and then so that a pool
  // left alone after a burst shrinks too), and gives the freed memory back to the system.
  // Answers the connections closed.
  uint32_t CloseIdleConnections() KIV_EXCLUDES(_poolMutex);
  uint32_t GetOpenConnectionCount() KIV_EXCLUDES(_poolMutex);
  // For DatabaseHandle only: takes the connection back and clears the caller's pointer;
  // false, the pointer untouched, when the connection is not one handed out by this pool.
  bool ReleaseHandle(sqlite3*& adoptedHandleIfNoError) KIV_EXCLUDES(_poolMutex);
  // Each connection keeps the statements given back on it, reset and unbound, by their
  // text, and hands one out again for the same text: a query run again on a connection
  // is not prepared again.
  struct Connection;
  // For DatabaseHandle only: the state of a connection handed out by this pool, or null.
  Connection* GetConnectionState(sqlite3* handle) KIV_EXCLUDES(_poolMutex);
  // Where a statement's result holds each of some lists of columns (DatabaseQuery), kept
  // with the statement: each list (a static table, told by its address) with the places
  // of its names, and the result's column count they were found in.
  struct ColumnPlaces {
    int columnCount = -1;
    std::vector<std::pair<const char* const*, std::vector<int32_t>>> lists;
  };
  // For DatabaseStatement only, on the thread holding the connection: a kept statement of
  // sql, with its places, or one prepared now (null, rc the code, when it did not
  // prepare); and its return.
  static sqlite3_stmt* TakeStatement(Connection* connection, sqlite3* handle, const char* sql, int* rc,
                                     ColumnPlaces* places);
  static void GiveBackStatement(Connection* connection, sqlite3_stmt* statement, ColumnPlaces&& places);
  // Words the thread holding a connection keeps with it for whoever holds it next (what it
  // saw on it): kHolderWords of them, all 0 on a new connection; null for no connection.
  static constexpr size_t kHolderWords = 2;
  static uint64_t* HolderWords(Connection* connection);
  // Whether a connection can be obtained (and returned at once).
  bool TestConnection();

  // Longest wait for a lock held elsewhere, on every connection of the pool; 0 makes a
  // locked database fail at once.
  void SetBusyTimeout(uint32_t timeoutMs) KIV_EXCLUDES(_poolMutex);
  // For the thread holding the connection: its own longest wait from now on (0: a locked
  // database fails at once); answers the one it had.
  static uint32_t ExchangeBusyTimeout(Connection* connection, uint32_t timeoutMs);
  uint32_t GetBusyTimeout() const { return _busyTimeoutMs.load(); }
  // Waits for a lock begun on this pool's connections: lets a test release a lock once a
  // statement waits for it.
  uint64_t GetBusyWaitCount() const { return _busyWaitCount.load(std::memory_order_acquire); }
  const KivFilePath& GetPath() const { return _path; }
  // Statements (pragmas) every connection runs before it is next handed out, those open
  // now included; a failure is logged and the connection used as it is.
  void SetConnectionSettings(const std::string& sql) KIV_EXCLUDES(_poolMutex);
  // Writes through this pool's connections: a count that moves on every row written to a
  // table for which counted (if given) is true, and again when the transaction that wrote
  // it commits or rolls back, so that a reader can tell that what it read earlier (on any
  // connection, before or after the commit) may have changed; every connection counts from
  // the next time it is handed out.
  void CountWrites(bool (*counted)(const char* table)) KIV_EXCLUDES(_poolMutex);
  uint64_t GetWriteCount() const { return _writes.load(std::memory_order_acquire); }
  // Statements started through this pool's connections, from the next time each is handed
  // out: lets a test tell that a listing's statements do not grow with its rows.
  void CountStatements() KIV_EXCLUDES(_poolMutex);
  uint64_t GetStatementCount() const { return _statements.load(std::memory_order_acquire); }
  // Counts statements as CountStatements does and hands each one's text, as it starts and
  // on the thread that runs it, to observer (null: none): lets a test land a write between
  // two reads of one request. The observer must not use the connection it is called on.
  void ObserveStatements(std::function<void(const char* sql)> observer) KIV_EXCLUDES(_poolMutex);

 private:
  sqlite3* OpenConnection() KIV_REQUIRES(_poolMutex);
  // A free connection or a new one, its settings run, counted as used; null after a log.
  sqlite3* takeHandle() KIV_REQUIRES(_poolMutex);
  void closeConnection(sqlite3* handle) KIV_REQUIRES(_poolMutex);
  // Closes what the ending idle interval did not need; answers the number closed.
  uint32_t closeIdle(int64_t nowMs) KIV_REQUIRES(_poolMutex);
  // Runs the settings and installs the write count's hooks on a connection.
  void applySettings(sqlite3* handle) KIV_REQUIRES(_poolMutex);

  KivFilePath _path;
  KivMutex _poolMutex;
  uint32_t _maxHandles KIV_GUARDED_BY(_poolMutex) = kDefaultMaxHandles;
  uint32_t _floorHandles KIV_GUARDED_BY(_poolMutex) = kDefaultFloorHandles;
  uint32_t _idleCloseMs KIV_GUARDED_BY(_poolMutex) = kDefaultIdleCloseMs;
  KivCondition _handleReleased;
  // The fewest free connections seen since the idle interval began: that many were not
  // needed through it.
  int64_t _idleSinceMs KIV_GUARDED_BY(_poolMutex) = -1;
  size_t _fewestFree KIV_GUARDED_BY(_poolMutex) = 0;
  std::list<sqlite3*> _usedHandles KIV_GUARDED_BY(_poolMutex);
  std::list<sqlite3*> _freeHandles KIV_GUARDED_BY(_poolMutex);
  std::atomic<uint32_t> _busyTimeoutMs{kDefaultBusyTimeoutMs};
  std::unordered_map<sqlite3*, std::unique_ptr<Connection>> _busyWaits KIV_GUARDED_BY(_poolMutex);
  std::atomic<uint64_t> _writes{0};
  std::atomic<uint64_t> _busyWaitCount{0};
  bool _countWrites KIV_GUARDED_BY(_poolMutex) = false;
  std::atomic<uint64_t> _statements{0};
  bool _countStatements KIV_GUARDED_BY(_poolMutex) = false;
  KivMutex _observerMutex;
  std::shared_ptr<const std::function<void(const char*)>> _statementObserver
      KIV_GUARDED_BY(_observerMutex);
  bool (*_counted)(const char* table) = nullptr;
  std::string _settings KIV_GUARDED_BY(_poolMutex);
  uint32_t _settingsVersion KIV_GUARDED_BY(_poolMutex) = 0;
  // The settings version each connection last ran.
  std::unordered_map<sqlite3*, uint32_t> _settingsRun KIV_GUARDED_BY(_poolMutex);
};
