#include "UPnPKit/KivThreadTask.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Shared/KivBase/KivPort.h"
#include "tests/support/KivWait.h"

namespace {

// Counts its rounds, one a second of the test clock, until aborted or `rounds` are done.
class CountingTask : public KivThreadTask {
 public:
  explicit CountingTask(int rounds) : KivThreadTask("CountingTask"), _rounds(rounds) {}
  ~CountingTask() override {
    Abort();
    Wait();
  }
  std::atomic<int> done{0};
  std::atomic<bool> sawAbort{false};

 private:
  void DoRun() override {
    while (done < _rounds) {
      ++done;
      if (WaitForAbort(1000)) {
        sawAbort = true;
        return;
      }
    }
  }
  const int _rounds;
};

// Runs a round at start and one for each wake it sees, sleeping in WaitForWake between.
class WokenTask : public KivThreadTask {
 public:
  explicit WokenTask(uint32_t timeoutMs) : KivThreadTask("WokenTask"), _timeoutMs(timeoutMs) {}
  ~WokenTask() override {
    Abort();
    Wait();
  }
  std::atomic<int> rounds{0};
  std::atomic<bool> sawAbort{false};

 private:
  void DoRun() override {
    do {
      ++rounds;
    } while (!(sawAbort = WaitForWake(_timeoutMs)));
  }
  const uint32_t _timeoutMs;
};

TEST(KivThreadTaskTest, WakeEndsTheWaitAndAbortEndsTheRun) {
  KivScopedTestClock clock;  // stands still: only wakes move the task
  WokenTask task(0);
  task.Wake();  // before the first wait: that wait ends at once
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(kivtest::WaitUntil([&] { return task.rounds >= 2; })) << task.rounds;
  for (int expected = 3; expected <= 5; ++expected) {
    task.Wake();
    ASSERT_TRUE(kivtest::WaitUntil([&] { return task.rounds >= expected; })) << task.rounds;
  }
  task.Abort();
  task.Wait();
  EXPECT_TRUE(task.sawAbort.load());
  EXPECT_EQ(task.rounds.load(), 5);
}

TEST(KivThreadTaskTest, WaitForWakeWithATimeOutFollowsTheTestClock) {
  KivScopedTestClock clock;
  WokenTask task(1000);
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(task.rounds.load(), 1);
  clock.Advance(1000);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return task.rounds >= 2; })) << task.rounds;
  task.Abort();
  task.Wait();
  EXPECT_TRUE(task.sawAbort.load());
  EXPECT_EQ(task.rounds.load(), 2);
}

TEST(KivThreadTaskTest, SleepsOnTheTestClockUntilAborted) {
  KivScopedTestClock clock;
  CountingTask task(100);
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(1, task.done.load());
  clock.Advance(1000);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(2, task.done.load());
  clock.Advance(999);  // not yet a second
  EXPECT_EQ(2, task.done.load());
  task.Abort();
  task.Wait();
  EXPECT_TRUE(task.sawAbort.load());
  EXPECT_TRUE(task.IsAborted());
  EXPECT_EQ(2, task.done.load());
}

TEST(KivThreadTaskTest, WaitReturnsWhenTheRunEndsByItself) {
  KivScopedTestClock clock;
  CountingTask task(1);
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(1000);
  task.Wait();  // no abort needed
  EXPECT_FALSE(task.sawAbort.load());
  EXPECT_EQ(1, task.done.load());
  EXPECT_FALSE(task.Start());  // once only
}

TEST(KivThreadTaskTest, NeverStartedTaskWaitsForNothing) {
  CountingTask task(1);
  task.Wait();
  task.Abort();
  EXPECT_EQ(0, task.done.load());
}

}  // namespace
