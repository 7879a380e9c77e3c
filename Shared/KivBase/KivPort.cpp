#include "Shared/KivBase/KivPort.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Shared/KivBase/KivTrace.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// Absolute deadline ms ahead on the monotonic clock.
timespec MonotonicDeadlineAfter(uint32_t ms) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * kNsPerMs;
  if (deadline.tv_nsec >= kNsPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNsPerSecond;
  }
  return deadline;
}

const char* const kFopenModes[6] = {"r", "w", "a", "r+", "w+", "a+"};

}  // namespace

[[maybe_unused]] static PortLayerInitializer gPortLayerInitializer;

KivClock& KivClock::DefaultImpl() {
  static KivClockImpl system;
  return system;
}

int64_t KivClockImpl::NowMs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int KivClock::TimedWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadlineMs) {
  const int64_t left = deadlineMs - NowMs();
  if (left <= 0) return ETIMEDOUT;
  return TimedWait(cond, mutex, left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left));
}

int KivClockImpl::TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs) {
  const timespec deadline = MonotonicDeadlineAfter(timeoutMs);
  int rc = pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &deadline);
  return rc == ETIMEDOUT ? ETIMEDOUT : 0;
}

void KivClockImpl::SleepMs(uint32_t ms) {
  // An absolute deadline: a signal does not cut the sleep short, nor make it last longer.
  const timespec deadline = MonotonicDeadlineAfter(ms);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// One wait on a test clock. It lives on the waiting thread's stack: Advance pins it while
// it wakes the wait without the clock's lock, and the wait does not return while pinned.
struct KivTestClock::Waiter {
  pthread_cond_t* cond;
  pthread_mutex_t* mutex;
  int64_t deadlineMs;
  bool woken = false;
  int pins = 0;
};

KivTestClock::KivTestClock(int64_t startMs) : _nowMs(startMs) {}

KivTestClock::~KivTestClock() {
  std::vector<Waiter*> due;
  {
    KivMutexLock lock(_mutex);
    for (Waiter* waiter : _waiters) {
      if (waiter->woken) continue;
      waiter->woken = true;
      ++waiter->pins;
      due.push_back(waiter);
    }
  }
  Wake(due);
  KivMutexLock lock(_mutex);
  while (_activeWaits > 0) _changed.Wait(_mutex);
}

int64_t KivTestClock::NowMs() {
  KivMutexLock lock(_mutex);
  return _nowMs;
}

void KivTestClock::Set(int64_t ms) { MoveTo(ms, false); }

void KivTestClock::Advance(int64_t ms) { MoveTo(ms, true); }

void KivTestClock::MoveTo(int64_t ms, bool relative) {
  std::vector<Waiter*> due;
  {
    KivMutexLock lock(_mutex);
    _nowMs = relative ? _nowMs + ms : ms;
    for (Waiter* waiter : _waiters) {
      if (waiter->woken || waiter->deadlineMs > _nowMs) continue;
      waiter->woken = true;
      ++waiter->pins;
      due.push_back(waiter);
    }
  }
  Wake(due);
}

void KivTestClock::Wake(const std::vector<Waiter*>& due) {
  for (Waiter* waiter : due) {
    // Under the waiter's mutex: it held that mutex from its registration until its
    // condition wait released it, so this broadcast cannot come before the wait.
    pthread_mutex_lock(waiter->mutex);
    pthread_cond_broadcast(waiter->cond);
    pthread_mutex_unlock(waiter->mutex);
    KivMutexLock lock(_mutex);
    if (--waiter->pins == 0) _changed.Broadcast();  // the waiter may return from here on
  }
}

void KivTestClock::RemoveWaiter(Waiter* waiter) {
  for (auto it = _waiters.begin(); it != _waiters.end(); ++it) {
    if (*it == waiter) {
      _waiters.erase(it);
      break;
    }
  }
}

void KivTestClock::LeaveWait() {
  --_activeWaits;
  _changed.Broadcast();
}

int KivTestClock::TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs) {
  if (timeoutMs == 0) return ETIMEDOUT;
  int64_t deadlineMs;
  {
    KivMutexLock lock(_mutex);
    deadlineMs = _nowMs + timeoutMs;
  }
  return TimedWaitUntil(cond, mutex, deadlineMs);
}

int KivTestClock::TimedWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadlineMs) {
  Waiter waiter{cond, mutex, deadlineMs};
  {
    KivMutexLock lock(_mutex);
    if (_nowMs >= deadlineMs) return ETIMEDOUT;
    _waiters.push_back(&waiter);
    ++_activeWaits;
    _changed.Broadcast();
  }
  pthread_cond_wait(cond, mutex);
  bool timedOut;
  bool pinned;
  {
    KivMutexLock lock(_mutex);
    RemoveWaiter(&waiter);
    timedOut = _nowMs >= waiter.deadlineMs;
    pinned = waiter.pins > 0;
    if (!pinned) LeaveWait();  // the clock is not touched again
  }
  if (pinned) {
    // The waker needs the caller's mutex to finish: let go of it meanwhile (a condition
    // wait releases it anyway), and take it back only after the clock's own lock.
    pthread_mutex_unlock(mutex);
    {
      KivMutexLock lock(_mutex);
      while (waiter.pins > 0) _changed.Wait(_mutex);
      LeaveWait();
    }
    pthread_mutex_lock(mutex);
  }
  return timedOut ? ETIMEDOUT : 0;
}

void KivTestClock::SleepMs(uint32_t ms) {
  // Nothing else signals this condition: the wait ends when the clock has moved by ms, or
  // when the clock goes away (and must not be asked again).
  KivMutex mutex;
  KivCondition cond;
  KivMutexLock lock(mutex);
  TimedWait(cond.Native(), mutex.Native(), ms);
}

bool KivTestClock::WaitForWaiters(size_t count, uint32_t realTimeoutMs) {
  const timespec deadline = MonotonicDeadlineAfter(realTimeoutMs);
  KivMutexLock lock(_mutex);
  for (;;) {
    size_t pending = 0;
    for (const Waiter* waiter : _waiters) {
      if (!waiter->woken) ++pending;
    }
    if (pending >= count) return true;
    if (pthread_cond_clockwait(_changed.Native(), _mutex.Native(), CLOCK_MONOTONIC, &deadline) ==
        ETIMEDOUT) {
      return false;
    }
  }
}

extern "C" int64_t kiv_get_time_ms64(void) { return KivSeam<KivClock>::Get().NowMs(); }

extern "C" uint32_t kiv_get_time_ms(void) {
  return static_cast<uint32_t>(static_cast<uint64_t>(kiv_get_time_ms64()));
}

extern "C" int kiv_stat(const char* path, struct stat* record) {
  if (path != nullptr && stat(path, record) == 0) return 0;
  int err = path ? errno : ENOENT;
  // File names come from disks and peers: a line feed in one must not forge a log line.
  char escaped[4096];
  const char* shown = path ? path : "(null)";
  KivEscapeForLog(shown, strlen(shown), escaped, sizeof escaped);
  kiv_trace(KIV_TRACE_ERROR, __FILE__, __LINE__, "errno %d calling stat() on file %s", err, escaped);
  return -1;
}

extern "C" int kiv_open(const char* path, int flags, uint32_t pathKind) {
  if (path == nullptr || (pathKind != 1 && pathKind != 2)) {
    errno = ENOENT;
    return -1;
  }
  return open(path, flags);
}

extern "C" FILE* kiv_fopen(const char* path, uint32_t modeIndex, uint32_t pathKind) {
  if (path == nullptr || (pathKind != 1 && pathKind != 2)) {
    errno = ENOENT;
    return nullptr;
  }
  return fopen(path, kFopenModes[modeIndex % 6]);
}

int KivCondTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs) {
  return KivSeam<KivClock>::Get().TimedWait(cond, mutex, timeoutMs);
}

int KivCondTimedWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadlineMs) {
  return KivSeam<KivClock>::Get().TimedWaitUntil(cond, mutex, deadlineMs);
}

void KivSleepMs(uint32_t ms) { KivSeam<KivClock>::Get().SleepMs(ms); }
