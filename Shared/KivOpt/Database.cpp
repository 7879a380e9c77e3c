#include "Shared/KivOpt/Database.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivBase/KivUtil.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/KivCanonicalSql.h"

namespace {

constexpr uint32_t kBusyStepMs = 10;

}  // namespace

// State of one connection: when its busy handler's current wait began, and whether its
// open transaction has written a counted row (its end moves the write count again: a
// reader on another connection may have read the file as it was before the commit).
struct Database::BusyWait {
  BusyWait(Database* owner, uint32_t timeoutMs) : _owner(owner), _timeoutMs(timeoutMs) {}

  static int Handler(void* self, int attempt) {
    BusyWait* wait = static_cast<BusyWait*>(self);
    const uint32_t now = kiv_get_time_ms();
    if (attempt == 0) wait->_startMs = now;
    const uint32_t waited = now - wait->_startMs;
    const uint32_t limit = wait->_timeoutMs.load();
    if (waited >= limit) return 0;
    KivSleepMs(std::min(kBusyStepMs, limit - waited));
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
  // Used only on the thread that holds the connection.
  bool _counted = false;
};

Database::Database(const KivUtf8String& path) : _path(path), _maxHandles(32) {}

Database::~Database() {
  KIV_ASSERT(_usedHandles.empty());
  for (sqlite3* handle : _freeHandles) {
    sqlite3_close(handle);
    _settingsRun.erase(handle);
    _busyWaits.erase(handle);
  }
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

void Database::SetConnectionSettings(const std::string& sql) {
  KivMutexLock lock(_poolMutex);
  _settings = sql;
  ++_settingsVersion;
}

sqlite3* Database::OpenConnection() {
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
  auto wait = std::make_unique<BusyWait>(this, _busyTimeoutMs.load());
  sqlite3_busy_handler(handle, &BusyWait::Handler, wait.get());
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
    BusyWait* state = _busyWaits[handle].get();
    sqlite3_update_hook(
        handle,
        [](void* self, int, const char*, const char* table, sqlite3_int64) {
          auto* connection = static_cast<BusyWait*>(self);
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
          static_cast<BusyWait*>(self)->EndTransaction();
          return 0;
        },
        state);
    sqlite3_rollback_hook(
        handle, [](void* self) { static_cast<BusyWait*>(self)->EndTransaction(); }, state);
  }
  if (_countStatements) {
    sqlite3_trace_v2(
        handle, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* text) {
          // Trigger programs report their lines as "-- ..." comments: not statements of ours.
          const char* sql = static_cast<const char*>(text);
          if (sql == nullptr || sql[0] != '-' || sql[1] != '-') {
            static_cast<Database*>(self)->_statements.fetch_add(1, std::memory_order_acq_rel);
          }
          return 0;
        },
        this);
  }
}

sqlite3* Database::GetHandle() {
  KivMutexLock lock(_poolMutex);
  sqlite3* handle = nullptr;
  if (!_freeHandles.empty()) {
    handle = _freeHandles.back();
    _freeHandles.pop_back();
  } else {
    handle = OpenConnection();
    if (!handle) return nullptr;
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
  KIV_ASSERT(_usedHandles.size() <= _maxHandles);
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
  return true;
}

bool Database::TestConnection() {
  DatabaseHandle handle(*this);
  return handle.IsValid();
}
