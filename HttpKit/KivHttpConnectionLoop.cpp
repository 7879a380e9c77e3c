/*
 * One thread polls on behalf of a set of clients: in each round they add their descriptors, one
 * poll waits on them together, and the same entries go back to the clients. Attach and Detach
 * change the set, and the thread ends itself once the set is empty, leaving the join to Detach. An
 * eventfd cuts a poll short; Wake writes it, also for a second thread that sleeps until the
 * earliest requested time. Eviction works on the round's own copy of the clients.
 */
#include "HttpKit/KivHttpConnectionLoop.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivThread/KivThreadSystem.h"

KivHttpConnectionLoop& KivHttpConnectionLoop::Instance() {
  // Never destroyed: servers may stop during the process's exit.
  static KivHttpConnectionLoop* loop = new KivHttpConnectionLoop();
  return *loop;
}

namespace {
// Descriptors held back at the least. A limit of 1024 reserves a quarter, 256, and leaves a budget
// of 768; a limit of 128 reserves 64 rather than 32 and leaves 64.
constexpr int kMinDescriptorReserve = 64;
}  // namespace

bool KivHttpConnectionLoop::RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    KIV_ERROR("Open-file limit: cannot read it (errno %d)", errno);
    return false;
  }
  if (limit.rlim_cur == limit.rlim_max) return true;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    KIV_ERROR("Open-file limit: cannot raise it from %llu to %llu (errno %d)",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(limit.rlim_max),
              errno);
    return false;
  }
  KIV_INFO("Open-file limit raised from %llu to %llu", static_cast<unsigned long long>(before),
           static_cast<unsigned long long>(limit.rlim_max));
  return true;
}

bool KivHttpConnectionLoop::EvictOldest(const KivHttpEvictionChoice& choice) {
  KivHttpLoopClient* oldest = nullptr;
  uint64_t oldestSequence = 0;
  for (KivHttpLoopClient* client : _roundClients) {
    uint64_t sequence = 0;
    if (client->GetOldest(choice, sequence) && (oldest == nullptr || sequence < oldestSequence)) {
      oldest = client;
      oldestSequence = sequence;
    }
  }
  return oldest != nullptr && oldest->EvictOldest(choice);
}

void KivHttpConnectionLoop::MakeRoomForAddress(uint32_t address, size_t bound) {
  // Counts afresh after each eviction and stops one below the bound, leaving room for the
  // newcomer: with a bound of 64 and 64 waiting, one closes and 63 remain. A failed eviction ends
  // it too, or it would spin.
  for (;;) {
    size_t waiting = 0;
    for (KivHttpLoopClient* client : _roundClients) waiting += client->GetWaitingCount(address);
    if (waiting < bound || !EvictOldest({.byAddress = true, .address = address})) return;
  }
}

bool KivHttpConnectionLoop::Attach(KivHttpLoopClient* client) {
  KivMutexLock lifecycle(_lifecycle);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const int64_t files = static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
    const int64_t reserve = std::max<int64_t>(kMinDescriptorReserve, files / 4);
    _budget = static_cast<int>(std::max<int64_t>(files - reserve, 1));
  }
  if (_wakeFd == -1) {
    _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wakeFd == -1) {
      KIV_ERROR("HTTP connection loop: cannot create its wake descriptor (errno %d)", errno);
      return false;
    }
  }
  KivMutexLock lock(_mutex);
  if (!_running) {
    if (_joinable) {
      // Run takes _mutex on its way out, so a join with it held could deadlock.
      KivMutexUnlock unlock(_mutex);
      KivGetThreadSystem().Join(_thread, nullptr);
      _joinable = false;
    }
    {
      KivMutexUnlock unlock(_mutex);
      JoinTimer();
    }
    // _mutex stays held from here until the client is listed. The new thread blocks on it at the
    // top of Run; without that it could find no clients and end at once.
    const int error = KivGetThreadSystem().Create(&_thread, &KivHttpConnectionLoop::Body, this);
    if (error != 0) {
      KIV_ERROR("HTTP connection loop: cannot start its thread (error %d)", error);
      return false;
    }
    _running = true;
    _joinable = true;
  }
  _clients.push_back(client);
  Wake();
  return true;
}

void KivHttpConnectionLoop::Detach(KivHttpLoopClient* client) {
  KivMutexLock lifecycle(_lifecycle);
  bool ended = false;
  {
    KivMutexLock lock(_mutex);
    if (std::find(_clients.begin(), _clients.end(), client) == _clients.end()) return;
    _leaving.push_back(client);
    Wake();
    // Run drops the client between two rounds, so this lasts until the current round is over.
    // Called on the loop thread, it would wait for itself.
    while (std::find(_clients.begin(), _clients.end(), client) != _clients.end()) {
      _changed.Wait(_mutex);
    }
    // Run removes the client and clears _running under one hold of _mutex, so the value is settled
    // by now.
    ended = !_running;
  }
  if (ended && _joinable) {
    KivGetThreadSystem().Join(_thread, nullptr);
    _joinable = false;
  }
  if (ended) JoinTimer();
}

void KivHttpConnectionLoop::JoinTimer() {
  {
    KivMutexLock lock(_mutex);
    // Only a running loop starts a timer, and only under _lifecycle does one start running.
    if (!_timerJoinable) return;
  }
  // Joined without _mutex, which TimerLoop must retake to see that _running is false.
  KivGetThreadSystem().Join(_timer, nullptr);
  KivMutexLock lock(_mutex);
  _timerJoinable = false;
}

bool KivHttpConnectionLoop::WakeAt(int64_t atMs) {
  KivMutexLock lock(_mutex);
  if (!_running) {
    KIV_ERROR("HTTP connection loop: a timed wake while the loop is not running");
    return false;
  }
  if (!_timerJoinable) {
    const int error =
        KivGetThreadSystem().Create(&_timer, &KivHttpConnectionLoop::TimerBody, this);
    if (error != 0) {
      KIV_ERROR("HTTP connection loop: cannot start its timer thread (error %d)", error);
      return false;
    }
    _timerJoinable = true;
  }
  // The timer waits for the earliest time: only an earlier one changes its wait.
  if (_wakeTimes.empty() || atMs < *_wakeTimes.begin()) _timerChanged.Broadcast();
  _wakeTimes.insert(atMs);
  return true;
}

void* KivHttpConnectionLoop::TimerBody(void* self) {
  pthread_setname_np(pthread_self(), "http-timer");
  static_cast<KivHttpConnectionLoop*>(self)->TimerLoop();
  return nullptr;
}

void KivHttpConnectionLoop::TimerLoop() {
  KivMutexLock lock(_mutex);
  // Every wait is on the clock, so that a test clock moves the wakes.
  while (_running) {
    if (_wakeTimes.empty()) {
      _timerChanged.Wait(_mutex);
      continue;
    }
    const int64_t now = kiv_get_time_ms64();
    if (now < *_wakeTimes.begin()) {
      _timerChanged.TimedWaitUntil(_mutex, *_wakeTimes.begin());
      continue;
    }
    // Takes out each time already due, so that one wake serves them together: at 200, the times
    // 100, 150 and 300 leave just 300.
    _wakeTimes.erase(_wakeTimes.begin(), _wakeTimes.upper_bound(now));
    Wake();
  }
  _wakeTimes.clear();
}

void KivHttpConnectionLoop::Wake() {
  const uint64_t one = 1;
  // The eventfd adds up writes until it is read. EAGAIN means its counter is full, so it is
  // readable already and no wake is lost.
  if (write(_wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
    KIV_ERROR("HTTP connection loop: cannot wake it (errno %d)", errno);
  }
}

void* KivHttpConnectionLoop::Body(void* self) {
  pthread_setname_np(pthread_self(), "http-loop");
  static_cast<KivHttpConnectionLoop*>(self)->Run();
  return nullptr;
}

void KivHttpConnectionLoop::Run() {
  constexpr uint32_t kLongestWaitMs = 60000;
  std::vector<KivHttpLoopClient*>& clients = _roundClients;
  std::vector<pollfd> entries;
  for (;;) {
    {
      KivMutexLock lock(_mutex);
      if (!_leaving.empty()) {
        for (KivHttpLoopClient* leaving : _leaving) {
          _clients.erase(std::remove(_clients.begin(), _clients.end(), leaving), _clients.end());
        }
        _leaving.clear();
        _changed.Broadcast();
      }
      if (_clients.empty()) {
        _running = false;
        _changed.Broadcast();
        _timerChanged.Broadcast();
        return;
      }
      // Working on a copy lets the clients be called without _mutex, so they may call WakeAt,
      // which locks it.
      clients = _clients;
    }
    entries.clear();
    entries.push_back({_wakeFd, POLLIN, 0});
    uint32_t waitMs = kLongestWaitMs;
    for (KivHttpLoopClient* client : clients) client->PrepareRound(entries, waitMs);
    const int ready = KivSockets().Poll(entries.data(), entries.size(), static_cast<int>(waitMs));
    if (ready < 0 && errno != EINTR) {
      KIV_ERROR("HTTP connection loop: poll failed (errno %d)", errno);
      KivSockets().Poll(nullptr, 0, 100);  // not a busy loop while it lasts
      continue;
    }
    if (ready < 0) continue;
    if (entries[0].revents != 0) {
      uint64_t count = 0;
      // One read resets the counter however many wakes came; left unread, it would make each later
      // poll return at once. Reading before FinishRound keeps a wake that arrives during it for
      // the next poll.
      if (read(_wakeFd, &count, sizeof count) < 0 && errno != EAGAIN) {
        KIV_DEBUG("HTTP connection loop: wake read failed (errno %d)", errno);
      }
    }
    // Reached after a time-out too, with no events set, so that clients can act on passed
    // deadlines.
    for (KivHttpLoopClient* client : clients) client->FinishRound(entries);
  }
}
