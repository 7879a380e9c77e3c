// The thin operating-system layer: millisecond clocks (a seam, for a test clock), timed
// waits on that clock, and guarded stat/open/fopen.
#pragma once

#include <sys/stat.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivSeam.h"

extern "C" {
// Milliseconds of the time of day, modulo 2^32: compare intervals by unsigned subtraction.
uint32_t kiv_get_time_ms(void);
// The same without wrapping.
int64_t kiv_get_time_ms64(void);

// 0, or -1 after logging "errno %d calling stat() on file %s".
int kiv_stat(const char* path, struct stat* record);

// Path kind must be 1 (read) or 2 (create the port file); anything else fails with ENOENT.
int kiv_open(const char* path, int flags, uint32_t pathKind);
// Mode index (modulo 6): "r", "w", "a", "r+", "w+", "a+".
FILE* kiv_fopen(const char* path, uint32_t modeIndex, uint32_t pathKind);
}

// The time source behind kiv_get_time_ms and every timed wait: a seam
// (KivSeam<KivClock>). Tests install a KivTestClock, usually through KivScopedTestClock.
class KivClock {
 public:
  // The system clock (KivClockImpl).
  static KivClock& DefaultImpl();
  virtual ~KivClock() = default;
  // Milliseconds of the time of day.
  virtual int64_t NowMs() = 0;
  // As KivCondTimedWait.
  virtual int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs) = 0;
  // As KivCondTimedWaitUntil. By default the time left from NowMs, through TimedWait.
  virtual int TimedWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadlineMs);
  // As KivSleepMs.
  virtual void SleepMs(uint32_t ms) = 0;
};

// The time of day for NowMs; waits and sleeps are measured on the monotonic clock, so
// that a change of the time of day neither ends them early nor makes them last.
class KivClockImpl : public KivClock {
 public:
  int64_t NowMs() override;
  int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs) override;
  void SleepMs(uint32_t ms) override;
};

// A clock that tests move by hand. A wait on it ends when it is signalled or when Advance
// (or Set) passes its deadline: Advance wakes every such wait at once, with no polling.
// Advance takes each woken waiter's mutex, so it must not be called with one held.
// Destroying the clock ends the waits still on it (as a wake, not a time-out).
class KivTestClock : public KivClock {
 public:
  explicit KivTestClock(int64_t startMs = 1000000);
  ~KivTestClock() override;
  KivTestClock(const KivTestClock&) = delete;
  KivTestClock& operator=(const KivTestClock&) = delete;

  int64_t NowMs() override;
  int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs) override;
  // The deadline is kept as given: a wait computed from an earlier reading of the clock
  // still ends once the clock passes it, even if the clock moved before the wait began.
  int TimedWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadlineMs) override;
  void SleepMs(uint32_t ms) override;
  void Set(int64_t ms);
  void Advance(int64_t ms);

  // Blocks until at least count waits are on this clock with their deadline still ahead,
  // so that a test advances the clock only once its waiter is there. False when that did
  // not happen within realTimeoutMs of real time.
  bool WaitForWaiters(size_t count, uint32_t realTimeoutMs = 10000);

 private:
  struct Waiter;
  // Wakes the given waits (each holding a pin) and lets go of them.
  void Wake(const std::vector<Waiter*>& due);
  // To ms, or by ms when relative; wakes the waits whose deadline is passed.
  void MoveTo(int64_t ms, bool relative);
  void RemoveWaiter(Waiter* waiter) KIV_REQUIRES(_mutex);
  // The calling wait will not touch the clock any more.
  void LeaveWait() KIV_REQUIRES(_mutex);

  KivMutex _mutex;
  KivCondition _changed;  // a wait came, lost its last pin or left
  int64_t _nowMs KIV_GUARDED_BY(_mutex);
  std::vector<Waiter*> _waiters KIV_GUARDED_BY(_mutex);
  // Waits inside TimedWait; the destructor waits for them to leave.
  int _activeWaits KIV_GUARDED_BY(_mutex) = 0;
};

// Installs a test clock for its scope; the previous clock comes back at its end.
class KivScopedTestClock {
 public:
  explicit KivScopedTestClock(int64_t startMs = 1000000) : _clock(startMs), _seam(&_clock) {}
  KivTestClock& Clock() { return _clock; }
  void Advance(int64_t ms) { _clock.Advance(ms); }
  bool WaitForWaiters(size_t count) { return _clock.WaitForWaiters(count); }

 private:
  KivTestClock _clock;  // destroyed after the seam is restored
  KivScopedSeam<KivClock> _seam;
};

// Waits on cond (mutex held by the caller) for at most timeoutMs of the current clock.
// Returns 0 when woken (possibly spuriously) and ETIMEDOUT when the time is up. Callers
// loop on their predicate and recompute the time left from kiv_get_time_ms.
int KivCondTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs);

// As KivCondTimedWait, until deadlineMs of kiv_get_time_ms64. Loops that read the clock,
// work out their next deadline and then wait should use this: a relative wait started
// after the clock moved would end late (under a test clock: never).
int KivCondTimedWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadlineMs);

// Sleeps for ms on the current clock (under a test clock: until it has advanced by ms).
void KivSleepMs(uint32_t ms);

// Created before main; nothing to do on Linux.
class PortLayerInitializer {
 public:
  PortLayerInitializer() = default;
  ~PortLayerInitializer() = default;
};
