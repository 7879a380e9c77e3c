#include "Shared/KivOpt/Pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr int64_t kBeforeWrap = (int64_t{1} << 32) - 10;  // 10 ms before the 32-bit clock wraps

struct PaceCase {
  const char* name;
  int percent;
  int timeSlice;
  int64_t startMs;
  std::vector<int64_t> advances;   // test-clock steps, one before each Pace call
  std::vector<uint32_t> pauses;    // the pause each call takes (0: none)
  const char* assertion;           // logged by the constructor, or nullptr
};

const PaceCase kCases[] = {
    {"TenPercentPausesOnFifthCall", 10, 50, 1000000, {10, 10, 10, 10, 10, 10}, {0, 0, 0, 0, 450, 0}, nullptr},
    {"NinetyPercent", 90, 50, 1000000, {50}, {5}, nullptr},
    {"LongWorkIsCapped", 10, 50, 1000000, {120}, {1000}, nullptr},
    {"HundredPercentOnlyRenews", 100, 50, 1000000, {60, 40, 10}, {0, 0, 0}, nullptr},
    {"ClockStepsBack", 10, 50, 1000000, {-100}, {1000}, nullptr},
    {"WrapIsMeasuredRight", 10, 50, kBeforeWrap, {40, 10, 49}, {0, 450, 0}, nullptr},
    {"PercentZero", 0, 50, 1000000, {49, 1}, {0, 1000}, "Assertion failure <_percent > 0 && _percent <= 100>"},
    {"PercentAboveHundred", 120, 50, 1000000, {50}, {0}, "Assertion failure <_percent > 0 && _percent <= 100>"},
    {"SliceZero", 10, 0, 1000000, {0, 5}, {0, 45}, "Assertion failure <_timeSlice > 0>"},
};

class PacerTableTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(PacerTableTest, PausesUnderTheTestClock) {
  const PaceCase& c = GetParam();
  KivScopedTestClock clock(c.startMs);
  kivtest::LogCapture log;
  Pacer pacer(c.percent, c.timeSlice);
  if (c.assertion != nullptr) {
    EXPECT_TRUE(log.Contains(c.assertion)) << log.Text();
  } else {
    EXPECT_FALSE(log.Contains("Assertion failure")) << log.Text();
  }
  uint32_t taken = 0;
  pacer.SetSleepFunction([&](uint32_t ms) {
    taken = ms;
    clock.Advance(ms);
  });
  ASSERT_EQ(c.advances.size(), c.pauses.size());
  for (size_t i = 0; i < c.advances.size(); ++i) {
    clock.Advance(c.advances[i]);
    taken = 0;
    pacer.Pace();
    EXPECT_EQ(taken, c.pauses[i]) << "call " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PacerTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

// Each pause is recorded and moves the clock as a real sleep would.
void RecordPauses(Pacer& pacer, KivScopedTestClock& clock, std::vector<uint32_t>* pauses) {
  pacer.SetSleepFunction([&clock, pauses](uint32_t ms) {
    pauses->push_back(ms);
    clock.Advance(ms);
  });
}

// The scanner raises the share while it must hurry: the next pause follows at once, and
// the time of the pause itself never counts as work.
TEST(PacerTest, NewPercentageAppliesToTheNextPause) {
  KivScopedTestClock clock;
  Pacer pacer(10, 50);
  std::vector<uint32_t> pauses;
  RecordPauses(pacer, clock, &pauses);
  clock.Advance(50);
  pacer.Pace();
  pacer.SetPercent(90);
  EXPECT_EQ(pacer.GetPercent(), 90);
  clock.Advance(50);
  pacer.Pace();
  EXPECT_EQ(pauses, (std::vector<uint32_t>{450, 5}));
  kivtest::LogCapture log;
  pacer.SetPercent(101);
  EXPECT_TRUE(log.Contains("Assertion failure <_percent > 0 && _percent <= 100>"));
}

// A loop that waited for work restarts its pacer: the wait is not counted as work.
TEST(PacerTest, RestartForgetsTheTimeBefore) {
  KivScopedTestClock clock;
  Pacer pacer(10, 50);
  std::vector<uint32_t> pauses;
  RecordPauses(pacer, clock, &pauses);
  clock.Advance(10000);
  pacer.Restart();
  clock.Advance(40);
  pacer.Pace();
  clock.Advance(10);
  pacer.Pace();
  EXPECT_EQ(pauses, (std::vector<uint32_t>{450}));
}

// Without a sleep function the pacer waits through KivSleepMs, which follows the test
// clock: the pause ends once another thread has moved the clock past it.
TEST(PacerTest, DefaultSleepFollowsTheProcessClock) {
  KivScopedTestClock clock;
  Pacer pacer(50, 10);
  clock.Advance(10);  // half of the time worked: a pause of 10 ms is due
  std::atomic<bool> done{false};
  std::thread pacing([&] {
    pacer.Pace();
    done = true;
  });
  EXPECT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(9);
  EXPECT_TRUE(clock.WaitForWaiters(1));  // 9 ms are not enough
  EXPECT_FALSE(done.load());
  clock.Advance(1);
  pacing.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
