#include "Shared/KivBase/KivMutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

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

TEST(KivMutexTest, TryLockFailsWhileHeldElsewhere) {
  KivMutex mutex;
  KivMutexLock lock(mutex);
  bool taken = true;
  std::thread other([&] {
    taken = mutex.TryLock();
    if (taken) mutex.Unlock();
  });
  other.join();
  EXPECT_FALSE(taken);
}

}  // namespace
