#include "UPnPKit/KivThreadTask.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Shared/KivBase/KivPort.h"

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
