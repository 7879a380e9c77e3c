#include <gtest/gtest.h>

#include <string>

#include "Shared/KivBase/KivTrace.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Count is the number of the log's lines that hold the text, each line once.
TEST(KivLogCaptureTest, CountsLinesHoldingTheText) {
  kivtest::LogCapture log;
  KIV_ERROR("alpha beta alpha");
  KIV_WARNING("beta");
  KIV_ERROR("gamma");
  KIV_INFO("alpha");
  const struct {
    const char* text;
    int count;
  } cases[] = {
      {"alpha", 2},  // twice in one line counts once
      {"beta", 2},
      {"gamma", 1},
      {"delta", 0},
      {"alpha beta alpha", 1},
      {"gamma\n", 0},  // across a line end: in no line
      {"alpha\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(log.Count(c.text), c.count) << log.Text();
  }
  EXPECT_EQ(log.Count(""), static_cast<int>(log.Lines().size()));
  EXPECT_TRUE(log.Contains("gamma"));
  EXPECT_FALSE(log.Contains("delta"));
  log.Clear();
  EXPECT_EQ(log.Count(""), 0);
  EXPECT_EQ(log.Count("alpha"), 0);
}

}  // namespace
