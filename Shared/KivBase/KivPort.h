// The thin operating-system layer: millisecond clocks (with a seam for a test clock),
// timed waits on that clock, and guarded stat/open/fopen.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <pthread.h>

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

// The time source behind kiv_get_time_ms. Tests install a KivTestClock.
class KivClock {
 public:
  virtual ~KivClock() = default;
  virtual int64_t NowMs() = 0;
  // True when time only moves by explicit Advance calls.
  virtual bool IsManual() const = 0;
};

// A clock that tests move by hand. Waits on it end when Advance passes their deadline.
class KivTestClock : public KivClock {
 public:
  explicit KivTestClock(int64_t startMs = 1000000);
  int64_t NowMs() override;
  bool IsManual() const override { return true; }
  void Set(int64_t ms);
  void Advance(int64_t ms);

 private:
  pthread_mutex_t _mutex = PTHREAD_MUTEX_INITIALIZER;
  int64_t _nowMs;
};

// Installs a clock for the whole process (nullptr restores the system clock).
// The clock must outlive every use; tests install it before starting threads.
void KivSetClock(KivClock* clock);
KivClock* KivGetClock();

// Scoped installation of a test clock.
class KivScopedTestClock {
 public:
  explicit KivScopedTestClock(int64_t startMs = 1000000) : _clock(startMs) { KivSetClock(&_clock); }
  ~KivScopedTestClock() { KivSetClock(nullptr); }
  KivTestClock& Clock() { return _clock; }
  void Advance(int64_t ms) { _clock.Advance(ms); }

 private:
  KivTestClock _clock;
};

// Waits on cond (mutex held by the caller) for at most timeoutMs of the current clock.
// Returns 0 when woken (possibly spuriously) and ETIMEDOUT when the time is up. Callers
// loop on their predicate and recompute the time left from kiv_get_time_ms: under a test
// clock the wait returns about every real millisecond, and ends with ETIMEDOUT only when
// the test clock has passed the deadline.
int KivCondTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs);

// Sleeps for ms on the current clock (under a test clock: until it has advanced by ms).
void KivSleepMs(uint32_t ms);

// Created before main; nothing to do on Linux.
class PortLayerInitializer {
 public:
  PortLayerInitializer() = default;
  ~PortLayerInitializer() = default;
};
