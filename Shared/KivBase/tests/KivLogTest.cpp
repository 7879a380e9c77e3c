// Appenders added beside the others, and the set-up from a properties file.
#include "Shared/KivBase/KivLog.h"

#include <gtest/gtest.h>

#include <string>

#include "Shared/KivBase/KivTrace.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::ReadFile;
using kivtest::TempDir;

// An added appender keeps the others; adding one of the same name again replaces it.
TEST(KivLogTest, AddedFileKeepsTheOtherAppenders) {
  TempDir dir;
  kivtest::LogCapture capture(1);
  // The size and count are given here and left to their defaults in the second call.
  ASSERT_TRUE(KivLogAddFile("added", dir.File("a.log"), 1024 * 1024, 2));
  KIV_INFO("first line");
  ASSERT_TRUE(KivLogAddFile("added", dir.File("b.log")));
  KIV_INFO("second line");
  EXPECT_TRUE(capture.Contains("first line"));
  EXPECT_TRUE(capture.Contains("second line"));
  EXPECT_NE(ReadFile(dir.File("a.log")).find("first line"), std::string::npos);
  // The line's absence here shows that the second call replaced the appender; one merely added
  // beside it would have written to both files.
  EXPECT_EQ(ReadFile(dir.File("a.log")).find("second line"), std::string::npos);
  EXPECT_NE(ReadFile(dir.File("b.log")).find("second line"), std::string::npos);
  EXPECT_FALSE(KivLogAddFile("folder", dir.Path()));  // not a file
}

// Success depends on what the root logger ends up with: the third case names appender A but its
// class is unknown, and the fourth configures only another logger, so both expect false.
TEST(KivLogTest, PropertiesFileNeedsARootAppender) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    bool result;
  } cases[] = {
      {"absent", "", false},
      {"root with an appender",
       "log4j.rootLogger=INFO, A\nlog4j.appender.A=org.apache.log4j.FileAppender\n"
       "log4j.appender.A.File=" + dir.File("p.log") + "\nlog4j.appender.A.layout=org.apache.log4j.PatternLayout\n",
       true},
      {"unknown appender class", "log4j.rootLogger=INFO, A\nlog4j.appender.A=org.example.None\n", false},
      {"no root", "log4j.logger.other=INFO\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the appender attached by the second case could still be on the root logger
    // when the third is judged.
    KivLogReset();
    const std::string file = dir.File(std::string(c.name) + ".properties");
    if (!c.text.empty()) {
      // An absent file also gives false, so an unnoticed write failure would let the last two
      // cases pass for the wrong reason.
      ASSERT_TRUE(kivtest::WriteFile(file, c.text));
    }
    EXPECT_EQ(KivLogConfigureFromFile(file), c.result);
  }
  KivLogReset();
}

}  // namespace
