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

// Many sites flooded at once, each line of its own text: every site is under its burst, so
// only the budget holds them. An hour of it, minute by minute: each interval writes at most
// the budget (lines and counts, with the layout's cost) and one sum; every line is written,
// counted at its site or summed, none lost from the accounts.
TEST(KivLogLimiterTest, ManySitesShareOneBudgetAnInterval) {
  constexpr int kSites = 300;
  constexpr int kPerSite = 8;  // under kBurst: the site limit alone would write them all
  static_assert(kPerSite < static_cast<int>(KivLogLimiter::kBurst));
  static const char kFile[] = "Route.cpp";
  const std::string text(150, 'x');
  KivLogLimiter limiter;
  uint64_t lines = 0;
  uint64_t written = 0;
  uint64_t accounted = 0;
  uint64_t summaries = 0;
  for (int minute = 0; minute <= 60; ++minute) {
    size_t bytes = 0;
    const auto take = [&](const std::vector<KivLogLimiter::Repeat>& due) {
      for (const auto& r : due) {
        accounted += r.count;
        if (r.overBudget) {
          ++summaries;
          EXPECT_NE(KivLogLimiter::RepeatText(r).find("more not written in the last 60 s"), std::string::npos);
        } else {
          bytes += KivLogLimiter::RepeatText(r).size() + KivLogLimiter::kLineCost;
        }
      }
    };
    const int rounds = minute < 60 ? kPerSite : 1;  // the last minute: one line each brings the counts
    for (int round = 0; round < rounds; ++round) {
      for (int site = 0; site < kSites; ++site) {
        std::vector<KivLogLimiter::Repeat> due;
        const int64_t at = minute * KivLogLimiter::kIntervalMs + round * 1000 + site;
        bool write = limiter.Admit(KIV_TRACE_INFO, kFile, site, "%s", at, due);
        if (write) write = limiter.Spend(text.size(), at, due);
        take(due);
        ++lines;
        if (write) {
          ++written;
          bytes += text.size() + KivLogLimiter::kLineCost;
        }
      }
    }
    EXPECT_LE(bytes, KivLogLimiter::kBudgetBytes) << minute;
  }
  std::vector<KivLogLimiter::Repeat> due;
  limiter.Flush(61 * KivLogLimiter::kIntervalMs, due, true);
  for (const auto& r : due) accounted += r.count;
  EXPECT_EQ(written + accounted, lines);
  EXPECT_EQ(written, 61 * (KivLogLimiter::kBudgetBytes / (text.size() + KivLogLimiter::kLineCost)));
  EXPECT_GE(summaries, 60u);
}

// Through the trace call: varied lines of several sites written whole up to the budget, the
// log's growth bounded, and the sum written at the next limited line after the interval.
TEST(KivLogLimiterTest, TheBudgetThroughTheTraceCall) {
  KivScopedTestClock clock;
  kivtest::LogCapture log(0);
  KivTraceLimiter().Reset();
  KIV_INFO("before the flood");
  const size_t before = log.Text().size();
  // A client's text, as long as a request line may carry into a line.
  const std::string sent(200, 'q');
  const auto request = [&sent](int i) {
    switch (i % 4) {
      case 0: KIV_INFO_LIMITED("Play: no peer <%08x> for song %d", i * 2654435761u, i); break;
      case 1: KIV_WARNING_LIMITED("Browse: unknown container <%d%s> of peer <%x>", i, sent.c_str(), i * 7); break;
      case 2: KIV_ERROR_LIMITED("DAAP: no item %d in database 1 (%s)", i, sent.c_str()); break;
      default: KIV_INFO_LIMITED("UPnP Browse: no object <%d$%d%s>", i, i * 3, sent.c_str()); break;
    }
  };
  for (int i = 0; i < 10000; ++i) request(i);
  const size_t growth = log.Text().size() - before;
  EXPECT_LE(growth, KivLogLimiter::kBudgetBytes) << growth;
  EXPECT_GT(growth, KivLogLimiter::kBudgetBytes / 2) << growth;
  EXPECT_EQ(log.Count("Play: no peer <00000000> for song 0"), 1);
  EXPECT_EQ(log.Count("UPnP Browse: no object <3$9q"), 1);
  EXPECT_EQ(log.Count("for song 36"), 0);  // past the budget, though under its site's burst
  EXPECT_EQ(log.Count("repeated"), 0);
  clock.Advance(KivLogLimiter::kIntervalMs);
  request(10000);
  EXPECT_EQ(log.Count("Lines set off from outside:"), 1) << log.Text();
  EXPECT_EQ(log.Count("repeated 2490 more times in the last 60 s"), 4) << log.Text();
  EXPECT_EQ(log.Count("before the flood"), 1);
  KivTraceLimiter().Reset();
}

}  // namespace
