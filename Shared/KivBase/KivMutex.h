// The one lock idiom of the code base: a mutex over pthread_mutex_t (so that
// KivCondTimedWait and the test clock keep working on it), a scoped lock, and a condition.
// Clang's -Wthread-safety checks the annotations; other compilers ignore them.
#pragma once

#include <pthread.h>

#include <cstdint>

#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif

#define KIV_CAPABILITY(x) KIV_THREAD_ANNOTATION(capability(x))
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)
#define KIV_GUARDED_BY(x) KIV_THREAD_ANNOTATION(guarded_by(x))
#define KIV_PT_GUARDED_BY(x) KIV_THREAD_ANNOTATION(pt_guarded_by(x))
#define KIV_ACQUIRED_AFTER(...) KIV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KIV_ACQUIRED_BEFORE(...) KIV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KIV_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KIV_TRY_ACQUIRE(...) KIV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KIV_EXCLUDES(...) KIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KIV_RETURN_CAPABILITY(x) KIV_THREAD_ANNOTATION(lock_returned(x))
#define KIV_ASSERT_CAPABILITY(x) KIV_THREAD_ANNOTATION(assert_capability(x))
#define KIV_NO_THREAD_SAFETY_ANALYSIS KIV_THREAD_ANNOTATION(no_thread_safety_analysis)

class KIV_CAPABILITY("mutex") KivMutex {
 public:
  KivMutex() { pthread_mutex_init(&_mutex, nullptr); }
  ~KivMutex() { pthread_mutex_destroy(&_mutex); }
  KivMutex(const KivMutex&) = delete;
  KivMutex& operator=(const KivMutex&) = delete;

  void Lock() KIV_ACQUIRE() { pthread_mutex_lock(&_mutex); }
  void Unlock() KIV_RELEASE() { pthread_mutex_unlock(&_mutex); }
  bool TryLock() KIV_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&_mutex) == 0; }

  // Tells the analysis that the caller holds the mutex (where it cannot see the lock, e.g.
  // in a callback run under it); checks nothing at run time.
  void AssertHeld() const KIV_ASSERT_CAPABILITY(this) {}

  // For condition waits only.
  pthread_mutex_t* Native() { return &_mutex; }

 private:
  pthread_mutex_t _mutex;
};

// Holds the mutex for its scope; Unlock releases it early, once.
class KIV_SCOPED_CAPABILITY KivMutexLock {
 public:
  explicit KivMutexLock(KivMutex& mutex) KIV_ACQUIRE(mutex) : _mutex(mutex) { _mutex.Lock(); }
  ~KivMutexLock() KIV_RELEASE() {
    if (_locked) _mutex.Unlock();
  }
  KivMutexLock(const KivMutexLock&) = delete;
  KivMutexLock& operator=(const KivMutexLock&) = delete;

  void Unlock() KIV_RELEASE() {
    if (_locked) _mutex.Unlock();
    _locked = false;
  }

 private:
  KivMutex& _mutex;
  bool _locked = true;
};

// Releases a held mutex for its scope and takes it back at the end: for work (a callback,
// a blocking call) that must not run under the lock inside a locked region.
class KIV_SCOPED_CAPABILITY KivMutexUnlock {
 public:
  explicit KivMutexUnlock(KivMutex& mutex) KIV_RELEASE(mutex) : _mutex(mutex) { _mutex.Unlock(); }
  // Annotated as a release: the analysis undoes what the scope did, re-taking the mutex.
  ~KivMutexUnlock() KIV_RELEASE() { _mutex.Lock(); }
  KivMutexUnlock(const KivMutexUnlock&) = delete;
  KivMutexUnlock& operator=(const KivMutexUnlock&) = delete;

 private:
  KivMutex& _mutex;
};

// A condition variable waited on with a held KivMutex. Timed waits go through
// KivCondTimedWait, so they follow the process clock (and a test clock).
class KivCondition {
 public:
  KivCondition() { pthread_cond_init(&_cond, nullptr); }
  ~KivCondition() { pthread_cond_destroy(&_cond); }
  KivCondition(const KivCondition&) = delete;
  KivCondition& operator=(const KivCondition&) = delete;

  void Wait(KivMutex& mutex) KIV_REQUIRES(mutex) { pthread_cond_wait(&_cond, mutex.Native()); }
  // 0 when signalled (or woken spuriously), ETIMEDOUT when timeoutMs has passed.
  int TimedWait(KivMutex& mutex, uint32_t timeoutMs) KIV_REQUIRES(mutex);
  // The same until deadlineMs of kiv_get_time_ms64 (see KivCondTimedWaitUntil).
  int TimedWaitUntil(KivMutex& mutex, int64_t deadlineMs) KIV_REQUIRES(mutex);
  void Signal() { pthread_cond_signal(&_cond); }
  void Broadcast() { pthread_cond_broadcast(&_cond); }

  pthread_cond_t* Native() { return &_cond; }

 private:
  pthread_cond_t _cond;
};
