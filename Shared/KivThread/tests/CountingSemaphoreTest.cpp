// The counting semaphore: units posted and taken, refusals, and waits on the process clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivThread/CountingSemaphore.h"
#include "tests/support/KivTestSupport.h"

namespace {

TEST(CountingSemaphore, PostAndTryWait) {
  CountingSemaphore semaphore;
  EXPECT_FALSE(semaphore.TryWait());
  semaphore.Post(0);
  EXPECT_FALSE(semaphore.TryWait());
  semaphore.Post(3);
  EXPECT_EQ(semaphore.GetCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());

  kivtest::LogCapture log;
  semaphore.Post(-2);
  EXPECT_TRUE(log.Contains("Assertion failure <count >= 0>"));
  EXPECT_EQ(semaphore.GetCount(), 0);

  semaphore.Post(INT32_MAX);
  semaphore.Post(5);  // saturates instead of wrapping negative
  EXPECT_EQ(semaphore.GetCount(), INT32_MAX);
}

TEST(CountingSemaphore, TimedWaitFollowsTheProcessClock) {
  KivScopedTestClock clock;
  CountingSemaphore semaphore;
  // Zero elapsed already reaches a timeout of 0, so this returns without waiting on the clock that
  // stands still.
  EXPECT_FALSE(semaphore.TimedWait(0));
  auto waited = std::async(std::launch::async, [&] { return semaphore.TimedWait(100); });
  // The clock may move only once the wait has begun: a start time read after the advance would
  // need another 100 ms that nobody supplies.
  EXPECT_TRUE(clock.WaitForWaiters(1));
  EXPECT_NE(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  clock.Advance(100);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(waited.get());

  auto woken = std::async(std::launch::async, [&] { return semaphore.TimedWait(100000); });
  EXPECT_TRUE(clock.WaitForWaiters(1));
  EXPECT_NE(woken.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // The clock is not advanced here, so the signal from Post has to end the wait.
  semaphore.Post(1);
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(woken.get());
  EXPECT_EQ(semaphore.GetCount(), 0);
}

TEST(CountingSemaphore, EveryUnitTakenOnce) {
  CountingSemaphore semaphore;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 4; ++i) {
    consumers.emplace_back([&] {
      // A consumer leaves only when done is set and no units remain; the 5 ms timeout lets one
      // that found nothing look at done again.
      while (!done.load() || semaphore.GetCount() > 0) {
        if (semaphore.TimedWait(5)) ++taken;
      }
    });
  }
  int posted = 0;
  for (int i = 0; i < 500; ++i) {
    // Posts 1, 2, 3 in turn: 166 full rounds give 996 units and the last two posts add 1 and 2, so
    // 999 in all.
    semaphore.Post(1 + i % 3);
    posted += 1 + i % 3;
  }
  while (semaphore.GetCount() > 0) std::this_thread::yield();
  // A count of zero means the units are taken, but a consumer may not have raised its tally yet;
  // the joins below settle that.
  done = true;
  for (std::thread& consumer : consumers) consumer.join();
  EXPECT_EQ(taken.load(), posted);
}

}  // namespace
