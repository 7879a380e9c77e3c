// A pool of open SQLite connections to one database file. Every connection it opens
// knows the LUMIVAST collation and the CANONIZE function, and waits for a lock held by
// another connection (or process) up to the busy time-out instead of failing at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivEncoding/KivFilePath.h"

struct sqlite3;

class Database {
 public:
  static constexpr uint32_t kDefaultBusyTimeoutMs = 5000;

  // Nothing is opened until the first handle asks for a connection.
  explicit Database(const KivUtf8String& path);
  virtual ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // For DatabaseHandle only: a connection (reused or newly opened), or null after a log.
  sqlite3* GetHandle() KIV_EXCLUDES(_poolMutex);
  // For DatabaseHandle only: takes the connection back and clears the caller's pointer;
  // false, the pointer untouched, when the connection is not one handed out by this pool.
  bool ReleaseHandle(sqlite3*& adoptedHandleIfNoError) KIV_EXCLUDES(_poolMutex);
  // Whether a connection can be obtained (and returned at once).
  bool TestConnection();

  // Longest wait for a lock held elsewhere, on every connection of the pool; 0 makes a
  // locked database fail at once.
  void SetBusyTimeout(uint32_t timeoutMs) KIV_EXCLUDES(_poolMutex);
  uint32_t GetBusyTimeout() const { return _busyTimeoutMs.load(); }
  const KivFilePath& GetPath() const { return _path; }

 private:
  struct BusyWait;
  sqlite3* OpenConnection() KIV_REQUIRES(_poolMutex);

  KivFilePath _path;
  uint32_t _maxHandles;
  KivMutex _poolMutex;
  std::list<sqlite3*> _usedHandles KIV_GUARDED_BY(_poolMutex);
  std::list<sqlite3*> _freeHandles KIV_GUARDED_BY(_poolMutex);
  std::atomic<uint32_t> _busyTimeoutMs{kDefaultBusyTimeoutMs};
  std::unordered_map<sqlite3*, std::unique_ptr<BusyWait>> _busyWaits KIV_GUARDED_BY(_poolMutex);
};
