#include "Shared/KivBase/KivMutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "Shared/KivBase/KivPort.h"

namespace {

TEST(KivMutexTest, TimedWaitEndsWithTimeoutWhenNobodySignals) {
  KivMutex mutex;
  KivCondition cond;
  KivMutexLock lock(mutex);
  uint32_t start = kiv_get_time_ms();
  EXPECT_EQ(cond.TimedWait(mutex, 30), ETIMEDOUT);
  EXPECT_GE(kiv_get_time_ms() - start, 29u);
}

TEST(KivMutexTest, SignalWakesTheWaiterWithTheMutexHeld) {
  KivMutex mutex;
  KivCondition cond;
  bool ready = false;
  std::thread setter([&] {
    KivMutexLock lock(mutex);
    ready = true;
    cond.Signal();
  });
  {
    KivMutexLock lock(mutex);
    while (!ready) cond.Wait(mutex);
    EXPECT_TRUE(ready);
  }
  setter.join();
}

// Whether another thread could take the mutex at this moment.
bool FreeForOthers(KivMutex& mutex) {
  bool taken = false;
  std::thread other([&] {
    if (mutex.TryLock()) {
      taken = true;
      mutex.Unlock();
    }
  });
  other.join();
  return taken;
}

TEST(KivMutexTest, TryLockFailsWhileHeldElsewhere) {
  KivMutex mutex;
  KivMutexLock lock(mutex);
  EXPECT_FALSE(FreeForOthers(mutex));
}

// The analysis cannot follow a mutex taken again by hand inside a released scoped lock.
void EarlyUnlockThenRelock(KivMutex& mutex) KIV_NO_THREAD_SAFETY_ANALYSIS {
  KivMutexLock lock(mutex);
  EXPECT_FALSE(FreeForOthers(mutex));
  lock.Unlock();
  EXPECT_TRUE(FreeForOthers(mutex));
  lock.Unlock();  // a second call does nothing
  mutex.Lock();
  // The scope's end must not unlock the mutex taken again above.
}

TEST(KivMutexTest, EarlyUnlockIsNotRepeated) {
  KivMutex mutex;
  EarlyUnlockThenRelock(mutex);
  EXPECT_FALSE(FreeForOthers(mutex));
  mutex.AssertHeld();
  mutex.Unlock();
  EXPECT_TRUE(FreeForOthers(mutex));
}

TEST(KivMutexTest, UnlockScopeReleasesAndTakesBack) {
  KivMutex mutex;
  KivMutexLock lock(mutex);
  {
    KivMutexUnlock unlock(mutex);
    EXPECT_TRUE(FreeForOthers(mutex));
  }
  EXPECT_FALSE(FreeForOthers(mutex));
}

}  // namespace
