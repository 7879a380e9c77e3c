// The open listing cursors of one store. Each holds a pooled connection and a read
// transaction, which keeps the write-ahead log from being reset while it lives: a reply
// read slowly must not hold them for long. So the cursors are few (a cursor past the cap
// waits a bounded time for a place, then is refused), and each has a deadline after which
// its transaction ends whether its reader is done or not; while another listing waits for a
// place, a cursor whose reader stopped taking its reply ends too. The places are shared
// between clients: one address holds at most a few (KivClientScope.h), so that it cannot
// leave the others none. When the last cursor ends, the log is checkpointed so that the
// next write starts it again from the beginning.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class DatabaseHandle;

// What a cursor holds of the store while it reads; its lock is taken for each batch read
// and to end it.
struct CatalogueCursorLease {
  KivMutex mutex;
  std::unique_ptr<DatabaseHandle> handle KIV_GUARDED_BY(mutex);
  std::atomic<int64_t> deadlineMs{0};
  // Moved on each time its reader takes more of the reply (CatalogueCursors::Touch).
  std::atomic<int64_t> idleDeadlineMs{INT64_MAX};
  bool expired KIV_GUARDED_BY(mutex) = false;
  // The address it counts against; empty for a caller that serves no client.
  std::string client;
};

class CatalogueCursors {
 public:
  // At most this many cursors per store (the pool's 32 connections leave the others room).
  static constexpr size_t kDefaultMaxOpen = 16;
  // A listing asked for with every place taken waits at most this long.
  static constexpr uint32_t kDefaultPlaceWaitMs = 1000;
  // Places one client address holds at most.
  static constexpr size_t kDefaultMaxPerClient = 2;
  // A reader that takes nothing more of its reply for this long, beyond what its last
  // batch takes at the minimum rate, gives its place up to a listing that waits for one.
  static constexpr uint32_t kIdleMs = 5000;
  // A cursor's time: this much, plus its reply's bytes at the minimum rate. The rate is
  // a quarter of a weak Wi-Fi player's 64 KiB/s: the largest listing (30,000 songs of
  // DIDL-Lite, about 25 MB) still finishes for it, in 13 minutes.
  static constexpr uint32_t kGraceMs = 60000;
  static constexpr uint32_t kMinBytesPerSecond = 16 * 1024;
  // Bytes a row may take in the largest reply format, until the caller knows the length.
  static constexpr uint32_t kRowBytes = 1024;
  static int64_t DeadlineFor(int64_t openedMs, uint64_t bytes);
  // A lease's reader took more of the reply (or its cursor read the next rows, of that many
  // bytes at most): it is given kIdleMs plus those bytes at the minimum rate from now.
  static void Touch(CatalogueCursorLease& lease, uint64_t pendingBytes);

  CatalogueCursors() = default;
  CatalogueCursors(const CatalogueCursors&) = delete;
  CatalogueCursors& operator=(const CatalogueCursors&) = delete;

  void SetLimits(size_t maxOpen, uint32_t placeWaitMs, size_t maxPerClient = kDefaultMaxPerClient) KIV_EXCLUDES(_mutex);
  // A place for a cursor that is to read rows, counted against the calling thread's client
  // (KivClientScope); null when none freed within the wait, or the client's own did not
  // (logged). Ends the due cursors first.
  std::shared_ptr<CatalogueCursorLease> Enter(int64_t deadlineMs) KIV_EXCLUDES(_mutex);
  // Ends a lease's transaction (reading it again fails), gives its connection back and its
  // place up; the last place given up checkpoints the log on that connection first.
  void End(const std::shared_ptr<CatalogueCursorLease>& lease, bool expired) KIV_EXCLUDES(_mutex);
  // Ends the cursors whose deadline passed (not those only idle: nobody waits); answers how
  // many.
  size_t EndDue() KIV_EXCLUDES(_mutex);
  size_t GetOpenCount() KIV_EXCLUDES(_mutex);
  size_t GetOpenCount(const std::string& client) KIV_EXCLUDES(_mutex);
  // Cursors ended at their deadline, and listings refused a place, since the start.
  uint64_t GetExpiredCount() const { return _expiredCount.load(); }
  uint64_t GetRefusedCount() const { return _refusedCount.load(); }

 private:
  // Which leases whose reader stopped taking the reply are due too: none, any, or those of
  // one client.
  enum class IdleToo { kNone, kAny, kClients };
  // Past their deadline, and those idleToo names whose idle time is up.
  std::vector<std::shared_ptr<CatalogueCursorLease>> dueLeases(int64_t nowMs, IdleToo idleToo,
                                                               const std::string& client) KIV_REQUIRES(_mutex);
  void endAll(const std::vector<std::shared_ptr<CatalogueCursorLease>>& leases) KIV_EXCLUDES(_mutex);
  size_t heldBy(const std::string& client) KIV_REQUIRES(_mutex);

  KivMutex _mutex;
  KivCondition _placeFreed;
  std::vector<std::shared_ptr<CatalogueCursorLease>> _open KIV_GUARDED_BY(_mutex);
  size_t _maxOpen KIV_GUARDED_BY(_mutex) = kDefaultMaxOpen;
  uint32_t _placeWaitMs KIV_GUARDED_BY(_mutex) = kDefaultPlaceWaitMs;
  size_t _maxPerClient KIV_GUARDED_BY(_mutex) = kDefaultMaxPerClient;
  std::atomic<uint64_t> _expiredCount{0};
  std::atomic<uint64_t> _refusedCount{0};
};
