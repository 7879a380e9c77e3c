// The limiter of lines an outside sender can repeat: the first lines of an interval whole,
// then one count a minute, per call site; on the test clock.
#include "Shared/KivBase/KivLogLimiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr char kSite[] = "Site.cpp";
constexpr char kOther[] = "Other.cpp";

TEST(KivLogLimiterTest, StepsOfOneSiteAndAnother) {
  // Each step: at (ms), site, whether written, and the counts due "file:line:count".
  struct Step {
    int64_t atMs;
    const char* file;
    bool written;
    const char* due;
  };
  std::vector<Step> steps;
  for (uint32_t i = 0; i < KivLogLimiter::kBurst; ++i) steps.push_back({i * 10, kSite, true, ""});
  const Step rest[] = {
      {200, kSite, false, ""},
      {300, kSite, false, ""},
      {400, kOther, true, ""},          // another site has its own allowance
      {59999, kSite, false, ""},        // the interval is not over
      {60000, kSite, true, "Site.cpp:7:3"},  // over: the count, then the line again
      {60001, kSite, true, ""},
      {130000, kOther, true, ""},       // a quiet site with nothing counted says nothing
  };
  steps.insert(steps.end(), std::begin(rest), std::end(rest));
  KivLogLimiter limiter;
  for (const Step& s : steps) {
    std::vector<KivLogLimiter::Repeat> due;
    EXPECT_EQ(limiter.Admit(KIV_TRACE_WARNING, s.file, 7, "fmt", s.atMs, due), s.written) << s.atMs;
    std::string text;
    for (const auto& r : due) text += std::string(r.file) + ":" + std::to_string(r.line) + ":" + std::to_string(r.count);
    EXPECT_EQ(text, s.due) << s.atMs;
  }
}

TEST(KivLogLimiterTest, QuietSiteIsCountedAtAnyLaterLine) {
  KivLogLimiter limiter;
  std::vector<KivLogLimiter::Repeat> due;
  for (int i = 0; i < 25; ++i) limiter.Admit(KIV_TRACE_ERROR, kSite, 1, "accept failed (errno %d)\n", i, due);
  ASSERT_TRUE(due.empty());
  // The flood stopped; a line of another site after the minute brings its count.
  EXPECT_TRUE(limiter.Admit(KIV_TRACE_INFO, kOther, 2, "other", 60010, due));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].count, 25u - KivLogLimiter::kBurst);
  EXPECT_EQ(due[0].traceType, KIV_TRACE_ERROR);
  EXPECT_EQ(KivLogLimiter::RepeatText(due[0]), "accept failed (errno %d) ... repeated 15 more times in the last 61 s");
  // Counted once: the site starts afresh.
  due.clear();
  EXPECT_TRUE(limiter.Admit(KIV_TRACE_ERROR, kSite, 1, "accept failed (errno %d)\n", 60020, due));
  EXPECT_TRUE(due.empty());
  // Flush at exit gives what an interval still holds.
  for (int i = 0; i < 20; ++i) limiter.Admit(KIV_TRACE_ERROR, kSite, 1, "x", 60030, due);
  limiter.Flush(60040, due, true);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].count, 20u - (KivLogLimiter::kBurst - 1));
}

// Through the trace call, on the process clock (a test clock here): the first lines whole,
// the log bounded, the count once the minute is over.
TEST(KivLogLimiterTest, LimitedTraceLinesOnTheTestClock) {
  KivScopedTestClock clock;
  kivtest::LogCapture log(0);
  const auto line = [](int i) { KIV_WARNING_LIMITED("spoofed datagram %d from outside", i); };
  for (int i = 0; i < 30000; ++i) line(i);
  EXPECT_EQ(log.Count("spoofed datagram"), static_cast<int>(KivLogLimiter::kBurst));
  EXPECT_EQ(log.Count("spoofed datagram 0 from outside"), 1);
  EXPECT_EQ(log.Count("spoofed datagram 9 from outside"), 1);
  EXPECT_EQ(log.Count("repeated"), 0);
  clock.Advance(KivLogLimiter::kIntervalMs);
  line(30000);
  EXPECT_EQ(log.Count("spoofed datagram %d from outside ... repeated 29990 more times in the last 60 s"), 1)
      << log.Text();
  EXPECT_EQ(log.Count("spoofed datagram 30000 from outside"), 1);
  // Below the level a line is not even counted.
  KivSetTraceLevel(KIV_TRACE_ERROR);
  for (int i = 0; i < 100; ++i) KIV_INFO_LIMITED("quiet %d", i);
  KivSetTraceLevel(KIV_TRACE_DEBUG);
  KivTraceFlushRepeats();
  EXPECT_EQ(log.Count("quiet"), 0);
}

}  // namespace
