#include "Core/Client/CatalogueCursors.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "Shared/KivBase/KivClientScope.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"

namespace {

int64_t DueMs(const CatalogueCursorLease& lease) {
  return std::min(lease.deadlineMs.load(), lease.idleDeadlineMs.load());
}

}  // namespace

int64_t CatalogueCursors::DeadlineFor(int64_t openedMs, uint64_t bytes) {
  return openedMs + kGraceMs + static_cast<int64_t>(bytes * 1000 / kMinBytesPerSecond);
}

void CatalogueCursors::Touch(CatalogueCursorLease& lease, uint64_t pendingBytes) {
  lease.idleDeadlineMs = kiv_get_time_ms64() + kIdleMs + static_cast<int64_t>(pendingBytes * 1000 / kMinBytesPerSecond);
}

void CatalogueCursors::SetLimits(size_t maxOpen, uint32_t placeWaitMs, size_t maxPerClient) {
  KivMutexLock lock(_mutex);
  _maxOpen = std::max<size_t>(maxOpen, 1);
  _placeWaitMs = placeWaitMs;
  _maxPerClient = std::max<size_t>(maxPerClient, 1);
}

size_t CatalogueCursors::GetOpenCount() {
  KivMutexLock lock(_mutex);
  return _open.size();
}

size_t CatalogueCursors::GetOpenCount(const std::string& client) {
  KivMutexLock lock(_mutex);
  return heldBy(client);
}

size_t CatalogueCursors::heldBy(const std::string& client) {
  return static_cast<size_t>(
      std::count_if(_open.begin(), _open.end(), [&](const auto& lease) { return lease->client == client; }));
}

std::vector<std::shared_ptr<CatalogueCursorLease>> CatalogueCursors::dueLeases(int64_t nowMs, IdleToo idleToo,
                                                                               const std::string& client) {
  std::vector<std::shared_ptr<CatalogueCursorLease>> due;
  for (const auto& lease : _open) {
    const bool idle = idleToo == IdleToo::kAny || (idleToo == IdleToo::kClients && lease->client == client);
    if ((idle ? DueMs(*lease) : lease->deadlineMs.load()) <= nowMs) due.push_back(lease);
  }
  return due;
}

void CatalogueCursors::endAll(const std::vector<std::shared_ptr<CatalogueCursorLease>>& leases) {
  for (const auto& lease : leases) End(lease, true);
}

size_t CatalogueCursors::EndDue() {
  std::vector<std::shared_ptr<CatalogueCursorLease>> due;
  {
    KivMutexLock lock(_mutex);
    due = dueLeases(kiv_get_time_ms64(), IdleToo::kNone, {});
  }
  endAll(due);
  return due.size();
}

std::shared_ptr<CatalogueCursorLease> CatalogueCursors::Enter(int64_t deadlineMs) {
  auto lease = std::make_shared<CatalogueCursorLease>();
  lease->deadlineMs = deadlineMs;
  lease->client = KivClientScope::Address();
  const int64_t startMs = kiv_get_time_ms64();
  for (;;) {
    std::vector<std::shared_ptr<CatalogueCursorLease>> due;
    {
      KivMutexLock lock(_mutex);
      const int64_t nowMs = kiv_get_time_ms64();
      // A client at its share waits for one of its own places, whatever is free.
      const size_t own = lease->client.empty() ? 0 : heldBy(lease->client);
      // A place is wanted: a reader that stopped taking its reply gives its own up now (of
      // the client's own when it is at its share).
      const IdleToo idleToo = own >= _maxPerClient       ? IdleToo::kClients
                              : _open.size() >= _maxOpen ? IdleToo::kAny
                                                         : IdleToo::kNone;
      due = dueLeases(nowMs, idleToo, lease->client);
      if (due.empty()) {
        if (own < _maxPerClient && _open.size() < _maxOpen) {
          Touch(*lease, 0);
          _open.push_back(lease);
          return lease;
        }
        const int64_t waitEnd = startMs + _placeWaitMs;
        if (nowMs >= waitEnd) {
          ++_refusedCount;
          if (own >= _maxPerClient) {
            KIV_WARNING_LIMITED("CatalogueCursors: %s holds %zu listings already; one more refused after %u ms",
                        KivEscapedForLog(lease->client, 64).c_str(), own, _placeWaitMs);
          } else {
            KIV_WARNING_LIMITED("CatalogueCursors: %zu listings open; one more refused after %u ms", _open.size(),
                        _placeWaitMs);
          }
          return nullptr;
        }
        // Woken by a freed place, or at the first deadline among the open ones.
        int64_t wakeMs = waitEnd;
        for (const auto& open : _open) wakeMs = std::min(wakeMs, DueMs(*open));
        _placeFreed.TimedWaitUntil(_mutex, wakeMs);
        continue;
      }
    }
    endAll(due);
  }
}

void CatalogueCursors::End(const std::shared_ptr<CatalogueCursorLease>& lease, bool expired) {
  if (!lease) return;
  std::unique_ptr<DatabaseHandle> handle;
  {
    KivMutexLock lock(lease->mutex);
    handle = std::move(lease->handle);
    if (expired) lease->expired = true;
  }
  bool last = false;
  {
    KivMutexLock lock(_mutex);
    const auto found = std::find(_open.begin(), _open.end(), lease);
    if (found == _open.end()) return;
    _open.erase(found);
    last = _open.empty();
    _placeFreed.Broadcast();
  }
  if (expired) {
    ++_expiredCount;
    KIV_WARNING_LIMITED(
        "CatalogueCursors: a listing was still read at its deadline, or its reader stopped taking it; its "
        "read transaction ends");
  }
  if (!handle) return;
  // A read transaction: its end writes nothing.
  if (handle->InTransaction()) handle->CommitTransaction();
  // No reader holds the log back now: a checkpoint lets the next write start it again
  // (cut down to the journal size limit). Passive: it never waits for the writer.
  if (last) {
    int32_t busy = 0;
    if (!handle->QueryInt("pragma wal_checkpoint(PASSIVE)", &busy)) {
      KIV_WARNING("CatalogueCursors: the checkpoint after the last listing failed");
    }
  }
  handle.reset();
  // The listings' replies and rows went back to the allocator, whose arenas keep them
  // without a trim: a burst of slow readers would leave the process at its peak.
  if (last) malloc_trim(0);
}
