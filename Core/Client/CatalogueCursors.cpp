#include "Core/Client/CatalogueCursors.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"

int64_t CatalogueCursors::DeadlineFor(int64_t openedMs, uint64_t bytes) {
  return openedMs + kGraceMs + static_cast<int64_t>(bytes * 1000 / kMinBytesPerSecond);
}

void CatalogueCursors::SetLimits(size_t maxOpen, uint32_t placeWaitMs) {
  KivMutexLock lock(_mutex);
  _maxOpen = std::max<size_t>(maxOpen, 1);
  _placeWaitMs = placeWaitMs;
}

size_t CatalogueCursors::GetOpenCount() {
  KivMutexLock lock(_mutex);
  return _open.size();
}

std::vector<std::shared_ptr<CatalogueCursorLease>> CatalogueCursors::dueLeases(int64_t nowMs) {
  std::vector<std::shared_ptr<CatalogueCursorLease>> due;
  for (const auto& lease : _open) {
    if (lease->deadlineMs.load() <= nowMs) due.push_back(lease);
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
    due = dueLeases(kiv_get_time_ms64());
  }
  endAll(due);
  return due.size();
}

std::shared_ptr<CatalogueCursorLease> CatalogueCursors::Enter(int64_t deadlineMs) {
  auto lease = std::make_shared<CatalogueCursorLease>();
  lease->deadlineMs = deadlineMs;
  const int64_t startMs = kiv_get_time_ms64();
  for (;;) {
    std::vector<std::shared_ptr<CatalogueCursorLease>> due;
    {
      KivMutexLock lock(_mutex);
      const int64_t nowMs = kiv_get_time_ms64();
      due = dueLeases(nowMs);
      if (due.empty()) {
        if (_open.size() < _maxOpen) {
          _open.push_back(lease);
          return lease;
        }
        const int64_t waitEnd = startMs + _placeWaitMs;
        if (nowMs >= waitEnd) {
          ++_refusedCount;
          KIV_WARNING("CatalogueCursors: %zu listings open; one more refused after %u ms", _open.size(),
                      _placeWaitMs);
          return nullptr;
        }
        // Woken by a freed place, or at the first deadline among the open ones.
        int64_t wakeMs = waitEnd;
        for (const auto& open : _open) wakeMs = std::min(wakeMs, open->deadlineMs.load());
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
    KIV_WARNING("CatalogueCursors: a listing was still read at its deadline; its read transaction ends");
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
