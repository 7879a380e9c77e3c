#include "UPnPKit/KivThreadTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "Shared/KivBase/KivPort.h"
#include "tests/support/KivWait.h"

namespace {

// Counts its rounds; after each it sleeps in WaitForAbort or, when woken, in WaitForWake,
// for pauseMs of the test clock (0 with WaitForWake: until a wake). The run ends on an abort
// or after `rounds` rounds.
class RoundsTask final : public KivThreadTask {
 public:
  enum Pause { kUntilAbort, kUntilWake };
  RoundsTask(Pause pause, uint32_t pauseMs, int rounds = INT_MAX)
      : KivThreadTask("RoundsTask"), _pause(pause), _pauseMs(pauseMs), _rounds(rounds) {}
  ~RoundsTask() override { Stop(); }

  // Aborts the run and returns once it has ended.
  void Stop() {
    Abort();
    Wait();
  }
  // True once `count` rounds have begun; false (the count told) after a bounded real-time wait.
  ::testing::AssertionResult Reaches(int count) const {
    if (kivtest::WaitUntil([&] { return rounds >= count; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << rounds << " rounds, not " << count;
  }

  std::atomic<int> rounds{0};
  std::atomic<bool> sawAbort{false};

 private:
  void DoRun() override {
    do {
      ++rounds;
      if (_pause == kUntilAbort ? WaitForAbort(_pauseMs) : WaitForWake(_pauseMs)) {
        sawAbort = true;
        return;
      }
    } while (rounds < _rounds);
  }

  const Pause _pause;
  const uint32_t _pauseMs;
  const int _rounds;
};

// Each test runs on a test clock that stands still unless the test moves it.
class KivThreadTaskTest : public ::testing::Test {
 protected:
  KivScopedTestClock _clock;
};

TEST_F(KivThreadTaskTest, WakeEndsTheWaitAndAbortEndsTheRun) {
  RoundsTask task(RoundsTask::kUntilWake, 0);  // only wakes move it
  task.Wake();  // before the first wait: that wait ends at once
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(task.Reaches(2));
  for (int expected = 3; expected <= 5; ++expected) {
    task.Wake();
    ASSERT_TRUE(task.Reaches(expected));
  }
  task.Stop();
  EXPECT_TRUE(task.sawAbort.load());
  EXPECT_EQ(task.rounds.load(), 5);
}

TEST_F(KivThreadTaskTest, WaitForWakeWithATimeOutFollowsTheTestClock) {
  RoundsTask task(RoundsTask::kUntilWake, 1000);
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  EXPECT_EQ(task.rounds.load(), 1);
  _clock.Advance(1000);
  ASSERT_TRUE(task.Reaches(2));
  task.Stop();
  EXPECT_TRUE(task.sawAbort.load());
  EXPECT_EQ(task.rounds.load(), 2);
}

TEST_F(KivThreadTaskTest, SleepsOnTheTestClockUntilAborted) {
  RoundsTask task(RoundsTask::kUntilAbort, 1000);
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  EXPECT_EQ(1, task.rounds.load());
  _clock.Advance(1000);
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  EXPECT_EQ(2, task.rounds.load());
  _clock.Advance(999);  // not yet a second
  EXPECT_EQ(2, task.rounds.load());
  task.Stop();
  EXPECT_TRUE(task.sawAbort.load());
  EXPECT_TRUE(task.IsAborted());
  EXPECT_EQ(2, task.rounds.load());
}

TEST_F(KivThreadTaskTest, WaitReturnsWhenTheRunEndsByItself) {
  RoundsTask task(RoundsTask::kUntilAbort, 1000, 1);
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  _clock.Advance(1000);
  task.Wait();  // no abort needed
  EXPECT_FALSE(task.sawAbort.load());
  EXPECT_EQ(1, task.rounds.load());
  EXPECT_FALSE(task.Start());  // once only
}

TEST_F(KivThreadTaskTest, NeverStartedTaskWaitsForNothing) {
  RoundsTask task(RoundsTask::kUntilAbort, 1000, 1);
  task.Wait();
  task.Abort();
  EXPECT_EQ(0, task.rounds.load());
}

}  // namespace
