/*
 * Checks the cleanup policy list twice over: a small Python script derives the expected policies
 * from a usage-by-age table, and the C++ list is printed in the same text form and compared with
 * the script's output. A second test feeds single policies values at and beyond their limits and
 * reads the log for the range assertions. The first test needs python3 on the path.
 */
#include "Core/Client/ContentCachePolicy.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Core/Client/ContentCacheCleaner.h"
#include "tests/support/KivTestSupport.h"

namespace {

// The cleanup table as printed in the design, and the rule that turns it into policies,
// written apart from the code: one "usage age keep" line per pair.
const char kDeriveScript[] = R"PY(
ages = [31104000, 15552000, 7776000, 2592000, 1209600, 604800, 259200, 86400, 43200, 10800, 3600, 120]
table = """
0 | 0 | 50 | 100 | 100 | 100 | 100 | 100 | 100 | 100 | 100 | 100 | 100
20 | 0 | 25 | 50 | 80 | 100 | 100 | 100 | 100 | 100 | 100 | 100 | 100
25 | 0 | 10 | 25 | 50 | 100 | 100 | 100 | 100 | 100 | 100 | 100 | 100
45 | 0 | 0 | 10 | 25 | 75 | 100 | 100 | 100 | 100 | 100 | 100 | 100
50 | 0 | 0 | 0 | 10 | 50 | 75 | 100 | 100 | 100 | 100 | 100 | 100
60 | 0 | 0 | 0 | 10 | 25 | 50 | 80 | 100 | 100 | 100 | 100 | 100
70 | 0 | 0 | 0 | 0 | 10 | 25 | 50 | 90 | 100 | 100 | 100 | 100
75 | 0 | 0 | 0 | 0 | 0 | 10 | 25 | 75 | 90 | 100 | 100 | 100
80 | 0 | 0 | 0 | 0 | 0 | 10 | 10 | 50 | 80 | 100 | 100 | 100
85 | 0 | 0 | 0 | 0 | 0 | 5 | 10 | 25 | 60 | 90 | 100 | 100
90 | 0 | 0 | 0 | 0 | 0 | 5 | 10 | 10 | 50 | 80 | 100 | 100
90 | 0 | 0 | 0 | 0 | 0 | 1 | 5 | 10 | 25 | 70 | 100 | 100
90 | 0 | 0 | 0 | 0 | 0 | 0 | 5 | 5 | 20 | 60 | 75 | 100
95 | 0 | 0 | 0 | 0 | 0 | 0 | 5 | 5 | 10 | 50 | 75 | 100
95 | 0 | 0 | 0 | 0 | 0 | 0 | 1 | 5 | 5 | 20 | 50 | 100
95 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 1 | 5 | 10 | 10 | 100
"""
for line in table.strip().splitlines():
    usage, *keep = [int(cell) for cell in line.split("|")]
    for j, percent in enumerate(keep):
        if j + 1 < len(keep) and keep[j + 1] == percent:
            continue
        if percent == 100:
            break
        print(usage, ages[j], percent)
)PY";

TEST(ContentCachePolicyTest, ListFollowsTheTable) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("derive.py"), kDeriveScript));
  std::string derived;
  ASSERT_EQ(kivtest::RunCommand("python3 " + dir.File("derive.py"), &derived), 0);

  const std::vector<ContentCachePolicy> policies = ContentCacheCleaner::BuildPolicies();
  // Fatal on mismatch, because the loop below reads policies[i + 1] and needs an even count. The
  // table yields 73 rules, each listed once per media type.
  ASSERT_EQ(policies.size(), 2U * 73U);
  std::ostringstream built;
  for (size_t i = 0; i < policies.size(); i += 2) {
    const ContentCachePolicy& music = policies[i];
    EXPECT_EQ(music.GetMediaType(), 1);
    // Each media type 1 policy is followed directly by its twin for type 2, so only the even
    // entries go into the text.
    EXPECT_EQ(policies[i + 1], ContentCachePolicy(music.GetMinCacheUsage(), music.GetMinAge(),
                                                  music.GetPercentToKeep(), 2));
    built << music.GetMinCacheUsage() << ' ' << music.GetMinAge() << ' ' << music.GetPercentToKeep() << '\n';
  }
  // Comparing whole texts checks the order as well as the values.
  EXPECT_EQ(built.str(), derived);
  EXPECT_EQ(policies.front(), ContentCachePolicy(0, 31104000, 0, 1));
  EXPECT_EQ(policies[2], ContentCachePolicy(0, 15552000, 50, 1));
  // Index 10 is the sixth pair: the usage 0 row gives two rules and the usage 20 row four, the
  // last being keep 80 at 2592000 s.
  EXPECT_EQ(policies[10], ContentCachePolicy(20, 2592000, 80, 1));
  // In the last row the zeros run through seven ages and merge into one rule at the youngest,
  // 259200 s; four pairs from the end is where that row starts.
  EXPECT_EQ(policies[policies.size() - 8], ContentCachePolicy(95, 259200, 0, 1));
  EXPECT_EQ(policies[policies.size() - 2], ContentCachePolicy(95, 3600, 10, 1));
  EXPECT_EQ(policies.back(), ContentCachePolicy(95, 3600, 10, 2));
}

TEST(ContentCachePolicyTest, OutOfRangeValuesAreLogged) {
  struct Case {
    int32_t usage, age, keep;
    const char* logged;
  };
  const Case cases[] = {
      {-1, 120, 0, "Assertion failure <_minCacheUsage >= 0&& _minCacheUsage <= 100>"},
      {101, 120, 0, "Assertion failure <_minCacheUsage >= 0&& _minCacheUsage <= 100>"},
      {0, 1, 0, "Assertion failure <_minAge > 1>"},
      {0, 120, 101, "Assertion failure <_percentToKeep >= 0&& _percentToKeep <= 100>"},
      {0, 120, -5, "Assertion failure <_percentToKeep >= 0&& _percentToKeep <= 100>"},
  };
  for (const Case& c : cases) {
    kivtest::LogCapture log;
    ContentCachePolicy policy(c.usage, c.age, c.keep, 1);
    EXPECT_EQ(log.Count("Assertion failure"), 1) << log.Text();
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    // A bad value is logged but stored unclamped: -5 reads back as -5.
    EXPECT_EQ(policy.GetPercentToKeep(), c.keep);
  }
  kivtest::LogCapture log;
  // The accepted edges: usage and keep may equal 100, and 2 is the smallest age above 1.
  ContentCachePolicy fine(100, 2, 100, 2);
  EXPECT_FALSE(log.Contains("Assertion failure"));
}

}  // namespace
