#include "Shared/KivOpt/Database.h"

#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivBase/KivUtil.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/KivCanonicalSql.h"

namespace {

constexpr uint32_t kBusyStepMs = 10;

// SQLite counts every allocation under one process-wide mutex unless told not to: readers
// on their own connections then queue on it (most of their waits under load). Set before
// main, while no thread uses SQLite; a program that started SQLite earlier keeps the count
// (SQLITE_MISUSE, logged at its first connection).
const int gAllocationCountOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// A lock is held by another thread or program, whose release owes nothing to the time the
// seam gives (a test clock that stands still would make a waiting statement wait for ever):
// the busy wait is measured and slept on the monotonic clock.
uint32_t MonotonicMs() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// State of one connection: when its busy handler's current wait began, whether its open
// transaction has written a counted row (its end moves the write count again: a reader on
// another connection may have read the file as it was before the commit), and the
// statements it keeps prepared. Apart from the time-out, used only by the thread that
// holds the connection.
struct Database::Connection {
  Connection(Database* owner, uint32_t timeoutMs) : _owner(owner), _timeoutMs(timeoutMs) {}
  ~Connection() { ForgetStatements(); }

  void ForgetStatements() {
    for (auto& entry : _kept) sqlite3_finalize(entry.second.statement);
    _kept.clear();
  }

  static int Handler(void* self, int attempt) {
    Connection* wait = static_cast<Connection*>(self);
    const uint32_t now = MonotonicMs();
    if (attempt == 0) {
      wait->_startMs = now;
      wait->_owner->_busyWaitCount.fetch_add(1, std::memory_order_acq_rel);
    }
    const uint32_t waited = now - wait->_startMs;
    const uint32_t limit = wait->_timeoutMs.load();
    if (waited >= limit) return 0;
    KivClock::DefaultImpl().SleepMs(std::min(kBusyStepMs, limit - waited));
    return 1;
  }

  // The transaction's end: counted when it wrote counted rows.
  void EndTransaction() {
    if (!_counted) return;
    _counted = false;
    _owner->_writes.fetch_add(1, std::memory_order_acq_rel);
  }

  Database* const _owner;
  std::atomic<uint32_t> _timeoutMs;
  uint32_t _startMs = 0;
  bool _counted = false;
  // Reset statements by their text.
  struct Kept {
    sqlite3_stmt* statement;
    ColumnPlaces places;
  };
  std::unordered_map<std::string, Kept> _kept;
  uint64_t _holderWords[kHolderWords] = {};
};

namespace {
// Statements kept per connection; beyond, all are forgotten and kept anew.
constexpr std::size_t kKeptStatements = 64;
}  // namespace

sqlite3_stmt* Database::TakeStatement(Connection* connection, sqlite3* handle, const char* sql, int* rc,
                                      ColumnPlaces* places) {
  *rc = SQLITE_OK;
  if (connection != nullptr && sql != nullptr) {
    const auto found = connection->_kept.find(sql);
    if (found != connection->_kept.end()) {
      sqlite3_stmt* statement = found->second.statement;
      if (places != nullptr) *places = std::move(found->second.places);
      connection->_kept.erase(found);
      return statement;
    }
  }
  sqlite3_stmt* statement = nullptr;
  // The v2 interface re-prepares a statement after a schema change by another connection.
  *rc = sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr);
  return statement;
}

uint32_t Database::ExchangeBusyTimeout(Connection* connection, uint32_t timeoutMs) {
  return connection == nullptr ? 0 : connection->_timeoutMs.exchange(timeoutMs);
}

void Database::GiveBackStatement(Connection* connection, sqlite3_stmt* statement, ColumnPlaces&& places) {
  if (statement == nullptr) return;
  const char* sql = sqlite3_sql(statement);
  // One that fails to reset ends here.
  if (connection == nullptr || sql == nullptr || sqlite3_reset(statement) != SQLITE_OK ||
      sqlite3_clear_bindings(statement) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return;
  }
  if (connection->_kept.size() >= kKeptStatements) connection->ForgetStatements();
  auto [at, added] = connection->_kept.emplace(sql, Connection::Kept{statement, std::move(places)});
  if (!added) sqlite3_finalize(statement);  // the same text was in use twice
}

uint64_t* Database::HolderWords(Connection* connection) {
  return connection == nullptr ? nullptr : connection->_holderWords;
}

Database::Connection* Database::GetConnectionState(sqlite3* handle) {
  KivMutexLock lock(_poolMutex);
  const auto found = _busyWaits.find(handle);
  return found == _busyWaits.end() ? nullptr : found->second.get();
}

Database::Database(const KivUtf8String& path) : _path(path) {}

Database::~Database() {
  KIV_ASSERT(_usedHandles.empty());
  for (sqlite3* handle : _freeHandles) closeConnection(handle);
  // Connections still in use keep their busy state: their handler may yet run.
  for (auto& entry : _busyWaits) entry.second.release();
}

void Database::SetBusyTimeout(uint32_t timeoutMs) {
  KivMutexLock lock(_poolMutex);
  _busyTimeoutMs = timeoutMs;
  for (auto& entry : _busyWaits) entry.second->_timeoutMs = timeoutMs;
}

void Database::CountWrites(bool (*counted)(const char* table)) {
  KivMutexLock lock(_poolMutex);
  _countWrites = true;
  _counted = counted;
  ++_settingsVersion;
}

void Database::CountStatements() {
  KivMutexLock lock(_poolMutex);
  _countStatements = true;
  ++_settingsVersion;
}

void Database::ObserveStatements(std::function<void(const char* sql)> observer) {
  {
    KivMutexLock lock(_observerMutex);
    _statementObserver =
        observer ? std::make_shared<const std::function<void(const char*)>>(std::move(observer))
                 : nullptr;
  }
  CountStatements();
}

void Database::SetConnectionSettings(const std::string& sql) {
  KivMutexLock lock(_poolMutex);
  _settings = sql;
  ++_settingsVersion;
}

sqlite3* Database::OpenConnection() {
  static std::once_flag reported;
  if (gAllocationCountOff != SQLITE_OK) {
    std::call_once(reported, [] { KIV_WARNING("SqliteDatabase: SQLite counts allocations (%d)", gAllocationCountOff); });
  }
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(_path.GetString(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  if (rc != SQLITE_OK) {
    KIV_ERROR("SqliteDatabase: GetHandle() failed to connect - %s",
              handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close(handle);
    return nullptr;
  }
  bool collationMade = false;
  rc = KivRegisterCanonicalSql(handle, &collationMade);
  if (rc != SQLITE_OK) {
    if (collationMade) {
      KIV_ERROR("SqliteDatabase: GetHandle() failed to create function CANONIZE - %s", sqlite3_errmsg(handle));
    } else {
      KIV_ERROR("SqliteDatabase: GetHandle() failed to create collation - %s", sqlite3_errmsg(handle));
    }
    sqlite3_close(handle);
    return nullptr;
  }
  // NORMAL: with the write-ahead log a commit needs no sync of the main file.
  if (sqlite3_exec(handle, "PRAGMA synchronous=1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    KIV_ERROR("SqliteDatabase: <PRAGMA synchronous=1(NORMAL)> failed. Error: %d", sqlite3_errcode(handle));
  }
  auto wait = std::make_unique<Connection>(this, _busyTimeoutMs.load());
  sqlite3_busy_handler(handle, &Connection::Handler, wait.get());
  _busyWaits[handle] = std::move(wait);
  _settingsRun[handle] = 0;  // a closed connection's address may come back
  return handle;
}

void Database::applySettings(sqlite3* handle) {
  if (!_settings.empty()) {
    char* error = nullptr;
    if (sqlite3_exec(handle, _settings.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      KIV_ERROR("SqliteDatabase: connection settings failed (%s); continuing without them",
                error ? error : sqlite3_errmsg(handle));
    }
    sqlite3_free(error);
  }
  if (_countWrites) {
    Connection* state = _busyWaits[handle].get();
    sqlite3_update_hook(
        handle,
        [](void* self, int, const char*, const char* table, sqlite3_int64) {
          auto* connection = static_cast<Connection*>(self);
          Database* database = connection->_owner;
          if (!database->_counted || database->_counted(table)) {
            connection->_counted = true;
            database->_writes.fetch_add(1, std::memory_order_acq_rel);
          }
        },
        state);
    sqlite3_commit_hook(
        handle,
        [](void* self) {
          static_cast<Connection*>(self)->EndTransaction();
          return 0;
        },
        state);
    sqlite3_rollback_hook(
        handle, [](void* self) { static_cast<Connection*>(self)->EndTransaction(); }, state);
  }
  if (_countStatements) {
    sqlite3_trace_v2(
        handle, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* text) {
          // Trigger programs report their lines as "-- ..." comments: not statements of ours.
          const char* sql = static_cast<const char*>(text);
          if (sql == nullptr || sql[0] != '-' || sql[1] != '-') {
            Database& database = *static_cast<Database*>(self);
            database._statements.fetch_add(1, std::memory_order_acq_rel);
            std::shared_ptr<const std::function<void(const char*)>> observer;
            {
              KivMutexLock lock(database._observerMutex);
              observer = database._statementObserver;
            }
            if (observer) (*observer)(sql != nullptr ? sql : "");
          }
          return 0;
        },
        this);
  }
}

void Database::SetPoolLimits(uint32_t maxHandles, uint32_t floorHandles, uint32_t idleCloseMs) {
  KivMutexLock lock(_poolMutex);
  _maxHandles = std::max<uint32_t>(maxHandles, 1);
  _floorHandles = floorHandles;
  _idleCloseMs = idleCloseMs;
}

uint32_t Database::GetOpenConnectionCount() {
  KivMutexLock lock(_poolMutex);
  return static_cast<uint32_t>(_usedHandles.size() + _freeHandles.size());
}

void Database::closeConnection(sqlite3* handle) {
  _busyWaits.erase(handle);  // its kept statements first: a connection closes without any
  if (sqlite3_close(handle) != SQLITE_OK) {
    KIV_ERROR("SqliteDatabase: an idle connection did not close - %s", sqlite3_errmsg(handle));
  }
  _settingsRun.erase(handle);
}

uint32_t Database::closeIdle(int64_t nowMs) {
  if (_idleSinceMs < 0 || nowMs - _idleSinceMs < static_cast<int64_t>(_idleCloseMs)) return 0;
  const size_t open = _usedHandles.size() + _freeHandles.size();
  size_t surplus = std::min(_fewestFree, open > _floorHandles ? open - _floorHandles : 0);
  uint32_t closed = 0;
  // The longest-waiting connections are at the back.
  for (; surplus > 0 && !_freeHandles.empty(); --surplus, ++closed) {
    closeConnection(_freeHandles.back());
    _freeHandles.pop_back();
  }
  _idleSinceMs = nowMs;
  _fewestFree = _freeHandles.size();
  return closed;
}

uint32_t Database::CloseIdleConnections() {
  uint32_t closed = 0;
  {
    KivMutexLock lock(_poolMutex);
    closed = closeIdle(kiv_get_time_ms64());
  }
  // The connections' caches went back to the allocator; without a trim its arenas keep
  // them (a burst of readers would leave the process at its peak).
  if (closed > 0) malloc_trim(0);
  return closed;
}

sqlite3* Database::GetHandle() {
  uint32_t closed = 0;
  sqlite3* handle = nullptr;
  {
    KivMutexLock lock(_poolMutex);
    const int64_t nowMs = kiv_get_time_ms64();
    if (_idleSinceMs < 0) _idleSinceMs = nowMs;
    closed = closeIdle(nowMs);
    if (_freeHandles.empty() && _usedHandles.size() >= _maxHandles) {
      const int64_t deadline = nowMs + _busyTimeoutMs.load();
      KIV_WARNING("SqliteDatabase: all %u connections in use; waiting for one", _maxHandles);
      while (_freeHandles.empty() && _usedHandles.size() >= _maxHandles) {
        if (_handleReleased.TimedWaitUntil(_poolMutex, deadline) == ETIMEDOUT &&
            _freeHandles.empty() && _usedHandles.size() >= _maxHandles) {
          KIV_ERROR("SqliteDatabase: no connection came back within %u ms (%u in use)", _busyTimeoutMs.load(),
                    _maxHandles);
          return nullptr;
        }
      }
    }
    handle = takeHandle();
  }
  if (closed > 0) malloc_trim(0);
  return handle;
}

sqlite3* Database::takeHandle() {
  sqlite3* handle = nullptr;
  if (!_freeHandles.empty()) {
    handle = _freeHandles.back();
    _freeHandles.pop_back();
    _fewestFree = std::min(_fewestFree, _freeHandles.size());
  } else {
    handle = OpenConnection();
    if (!handle) return nullptr;
    _fewestFree = 0;
  }
  int rc = sqlite3_extended_result_codes(handle, 1);
  if (rc != SQLITE_OK)
    KIV_ERROR("SqliteDatabase: sqlite3_extended_result_codes failed with error %d. Continuing anyway...",
              rc);
  uint32_t& settingsRun = _settingsRun[handle];
  if (settingsRun != _settingsVersion) {
    settingsRun = _settingsVersion;
    applySettings(handle);
  }
  _usedHandles.push_back(handle);
  return handle;
}

bool Database::ReleaseHandle(sqlite3*& adoptedHandleIfNoError) {
  if (!adoptedHandleIfNoError) {
    KIV_ASSERT(adoptedHandleIfNoError != NULL);
    return false;
  }
  KivMutexLock lock(_poolMutex);
  auto it = std::find(_usedHandles.begin(), _usedHandles.end(), adoptedHandleIfNoError);
  if (it == _usedHandles.end()) return false;
  _usedHandles.erase(it);
  _freeHandles.push_front(adoptedHandleIfNoError);
  adoptedHandleIfNoError = nullptr;
  _handleReleased.Signal();
  return true;
}

bool Database::TestConnection() {
  DatabaseHandle handle(*this);
  return handle.IsValid();
}
