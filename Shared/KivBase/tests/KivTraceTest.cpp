/*
 * Pins down the text that the trace functions write and the escaping applied to bytes that go into
 * it. The trace tests create a LogCapture with a root level, trace through KivTrace, its wide and
 * C variants or the macros, and then count matches in the captured text or take a line apart. The
 * escaping tests need no capture: they compare results with tables, then feed in random bytes and
 * decode the escaped form back.
 */
#include "Shared/KivBase/KivTrace.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::LogCapture;

// One row: logged tells whether a message of traceType is expected while the capture runs at
// rootLevel.
struct LevelCase {
  int rootLevel;
  int traceType;
  bool logged;
};

class TraceLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(TraceLevelTest, ObeysRootLevel) {
  const LevelCase c = GetParam();
  LogCapture log(c.rootLevel);
  KivTrace(c.traceType, "caller.cpp", 42, "message %d", 7);
  EXPECT_EQ(log.Count("message 7"), c.logged ? 1 : 0);
}

// The rows stand on both sides of each threshold: at root level 2, type 1 is dropped while 2 and 3
// pass. The last two use types outside 0 to 3. Type 4 at root level 0 would pass a bare comparison
// with the level, so its row shows that the range of types counts too.
INSTANTIATE_TEST_SUITE_P(Levels, TraceLevelTest,
                         ::testing::Values(LevelCase{0, 0, true}, LevelCase{1, 0, false},
                                           LevelCase{1, 1, true}, LevelCase{2, 1, false},
                                           LevelCase{2, 2, true}, LevelCase{2, 3, true},
                                           LevelCase{3, 2, false}, LevelCase{3, 3, true},
                                           LevelCase{0, 4, false}, LevelCase{0, -1, false}));

TEST(KivTraceTest, WritesTheSystemLayoutWithCallerLocation) {
  LogCapture log(2);
  KivTrace(KIV_TRACE_ERROR, "/src/Core/Caller.cpp", 123, "disk %s failed", "sda");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // 2026-12-14 13:54:00,123 <zone> ERROR TId 0x7f.. disk sda failed [/src/Core/Caller.cpp:123]
  const std::string& l = lines[0];
  // Here d stands for a digit and the other characters for themselves. The closing space belongs
  // to the shape, so the zone field starts right at its length, 24.
  const char* dateShape = "dddd-dd-dd dd:dd:dd,ddd ";
  // Ends the test on a short line, because the loop below indexes the line up to the shape's
  // length.
  ASSERT_GT(l.size(), std::strlen(dateShape));
  for (size_t i = 0; dateShape[i]; ++i) {
    if (dateShape[i] == 'd') {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(l[i]))) << l;
    } else {
      EXPECT_EQ(l[i], dateShape[i]) << l;
    }
  }
  size_t level = l.find(" ERROR TId ");
  ASSERT_NE(level, std::string::npos) << l;
  EXPECT_EQ(l.find(' ', std::strlen(dateShape)), level) << "one zone field before the level: " << l;
  const std::string tail = " disk sda failed [/src/Core/Caller.cpp:123]";
  // Guards the unsigned subtraction below: on a shorter line it would wrap round and substr would
  // throw.
  ASSERT_GT(l.size(), tail.size());
  EXPECT_EQ(l.substr(l.size() - tail.size()), tail);
  // " ERROR TId " is 11 characters long, so the search starts at the thread field, and the next
  // space must be the one that opens the tail.
  EXPECT_EQ(l.find(' ', level + 11), l.size() - tail.size()) << "one thread field: " << l;
}

TEST(KivTraceTest, MacroUsesTheCallersFileAndLine) {
  LogCapture log(0);
  // Names the line of the macro call, so the two statements must stay on adjacent lines.
  const int line = __LINE__ + 1;
  KIV_WARNING("from macro");
  EXPECT_EQ(log.Count("WARN"), 1);
  EXPECT_EQ(log.Count("KivTraceTest.cpp:" + std::to_string(line) + "]"), 1) << log.Text();
}

TEST(KivTraceTest, EmptyTextLogsNothing) {
  LogCapture log(0);
  // The format is not empty, only the text it produces; that result decides that nothing is
  // written.
  for (int type = 0; type <= 3; ++type) KivTrace(type, "f.cpp", 1, "%s", "");
  EXPECT_EQ(log.Text(), "");
}

TEST(KivTraceTest, LongTextIsCutTo4095Characters) {
  LogCapture log(0);
  std::string text(5000, 'x');
  KivTrace(KIV_TRACE_INFO, "f.cpp", 1, "%s", text.c_str());
  // The limit applies to the message alone: the location still follows it whole.
  std::string expected(4095, 'x');
  expected += " [f.cpp:1]";
  EXPECT_EQ(log.Count(expected), 1);
}

TEST(KivTraceTest, CTraceDropsDebugEvenAtDebugLevel) {
  // Level 0 lets KivTrace write type 0, so the drop comes from kiv_trace itself.
  LogCapture log(0);
  kiv_trace(KIV_TRACE_DEBUG, "c.c", 1, "debug text");
  kiv_trace(KIV_TRACE_INFO, "c.c", 2, "info text");
  EXPECT_EQ(log.Count("debug text"), 0);
  EXPECT_EQ(log.Count("INFO TId"), 1);
}

TEST(KivTraceTest, SetTraceLevelIgnoresUnknownLevels) {
  LogCapture log(2);
  // 7 lies outside the levels, so 2 must stay in force: the hidden info message shows that the
  // level did not fall, the warning that it did not rise.
  KivSetTraceLevel(7);
  KivTrace(KIV_TRACE_INFO, "f.cpp", 1, "still hidden");
  KivTrace(KIV_TRACE_WARNING, "f.cpp", 1, "shown");
  EXPECT_EQ(log.Count("still hidden"), 0);
  EXPECT_EQ(log.Count("shown"), 1);
}

TEST(KivTraceTest, WideFormatIsNarrowedTo7BitsWithControlsAsSpaces) {
  LogCapture log(0);
  // The hex escape stands last because it would take in any hex digits that followed it.
  KivTraceWide(KIV_TRACE_INFO, "w.cpp", 1, L"wide\t%d\x00e9", 5);
  // Tab becomes a space; 0xE9 keeps its low seven bits (0x69, 'i').
  EXPECT_EQ(log.Count("wide 5i [w.cpp:1]"), 1) << log.Text();
  kiv_trace_wide(KIV_TRACE_DEBUG, "w.cpp", 2, L"dropped");
  EXPECT_EQ(log.Count("dropped"), 0);
}

TEST(KivTraceTest, AssertionLogsTheExpressionAndContinues) {
  LogCapture log(0);
  int reached = 0;
  // The log carries the expression as spelled here, spaces included, so a change to it needs the
  // same change in the expected text.
  KIV_ASSERT(1 + 1 == 3);
  reached = 1;
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(log.Count("ERROR TId"), 1);
  EXPECT_EQ(log.Count("Assertion failure <1 + 1 == 3>"), 1);
}

TEST(KivTraceTest, EscapeForLogNeutralisesControlsAndHighBytes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"line\nforged ERROR", "line\\x0Aforged ERROR"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\xC3\x28", "\\xC3("},
      {"back\\slash", "back\\x5Cslash"},
  };
  for (const auto& c : cases) {
    char out[64];
    KivEscapeForLog(c.in.data(), c.in.size(), out, sizeof out);
    EXPECT_STREQ(out, c.out);
  }
  // The first line feed takes four characters, and with the terminator 5 of the 6 bytes. The
  // second would need 9 in all, so it is left out whole.
  char small[6];
  KivEscapeForLog("\n\n", 2, small, sizeof small);
  EXPECT_STREQ(small, "\\x0A");  // never a cut escape
}

// outSize counts a terminator, so the result has at most outSize - 1 characters. "abc" and a line
// feed need 3 + 4 = 7, over the 5 that outSize 6 allows, and the escape is dropped; "ab" and a
// line feed need 6, which outSize 7 just allows.
TEST(KivTraceTest, EscapedForLogKeepsWholeEscapesWithinTheBound) {
  struct Case {
    const char* what;
    std::string in;
    size_t outSize;
    std::string out;
  } cases[] = {
      {"empty", "", 256, ""},
      {"empty, whole", "", kKivLogWholeText, ""},
      {"fits", "GET /items", 256, "GET /items"},
      {"over-long: outSize - 1 characters", std::string(300, 'a'), 256, std::string(255, 'a')},
      {"exactly outSize - 1", std::string(159, 'b'), 160, std::string(159, 'b')},
      {"an escape that would pass the bound is left out", "abc\n", 6, "abc"},
      {"an escape that just fits", "ab\n", 7, "ab\\x0A"},
      {"no room at all", "abc", 1, ""},
      {"line feed cannot forge a line", "id\nERROR forged", 256, "id\\x0AERROR forged"},
      {"carriage return, tab, escape", "\r\t\x1B[31m", 256, "\\x0D\\x09\\x1B[31m"},
      {"NUL does not end the text", std::string("a\0b", 3), 256, "a\\x00b"},
      {"DEL", "\x7F", 256, "\\x7F"},
      {"backslash", "C:\\dir", 256, "C:\\x5Cdir"},
      {"valid UTF-8 as it is", "caf\xC3\xA9", 256, "caf\xC3\xA9"},
      {"a Cyrillic folder name", "Music/\xD0\x9F\xD1\x91\xD1\x82\xD1\x80", 256,
       "Music/\xD0\x9F\xD1\x91\xD1\x82\xD1\x80"},
      {"three and four bytes", "\xE2\x82\xAC \xF0\x9F\x8E\xB5", 256, "\xE2\x82\xAC \xF0\x9F\x8E\xB5"},
      {"invalid UTF-8", "\xC3\x28\xFF", 256, "\\xC3(\\xFF"},
      {"a sequence cut by the text's end", "ab\xE2\x82", 256, "ab\\xE2\\x82"},
      {"a stray continuation byte", "\x80x\xBF", 256, "\\x80x\\xBF"},
      {"overlong forms", "\xC0\xAF\xC1\xBF\xE0\x80\xAF", 256, "\\xC0\\xAF\\xC1\\xBF\\xE0\\x80\\xAF"},
      {"a surrogate", "\xED\xA0\x80", 256, "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80\xF5\x80", 256, "\\xF4\\x90\\x80\\x80\\xF5\\x80"},
      {"C1 control NEL", "a\xC2\x85" "b", 256, "a\\xC2\\x85" "b"},
      {"no-break space is text", "a\xC2\xA0" "b", 256, "a\xC2\xA0" "b"},
      {"a character that would pass the bound is left out whole", "ab\xE2\x82\xAC", 5, "ab"},
      {"a character that just fits", "ab\xE2\x82\xAC", 6, "ab\xE2\x82\xAC"},
      {"quotes and markup stay", "<a href=\"x\">'", 256, "<a href=\"x\">'"},
      {"whole: every byte escaped", std::string(300, '\0'), kKivLogWholeText,
       [] {
         std::string all;
         for (int i = 0; i < 300; ++i) all += "\\x00";
         return all;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KivEscapedForLog(c.in, c.outSize), c.out) << c.what;
  }
}

TEST(KivTraceTest, EscapedForLogLeavesNoRawByteOutsidePrintableAscii) {
  std::string every;
  // Rising order puts no continuation byte after a lead byte, so no two neighbours form a
  // character. The counter is an int because an unsigned char would never reach 256.
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  const std::string out = KivEscapedForLog(every);
  // Alone, no byte from 0x80 is a character. The 94 printable bytes but the backslash stand
  // as they are; the other 162 take 4 each.
  EXPECT_EQ(out.size(), 94u + 162u * 4u);
  for (char c : out) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<unsigned char>(c));
}

// Random bytes, most of them from 0x80 with runs of well-formed characters among them: the
// escaped text reads back to the input byte for byte, and is well-formed UTF-8 (as iconv
// decodes it) without a control character.
TEST(KivTraceTest, EscapedForLogIsReversibleAndWellFormed) {
  // The fixed seed gives the same inputs on each run, so a failing round can be repeated.
  std::mt19937 random(115);
  const std::vector<std::string> pieces = {"\xD0\x9F", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5", "\\", "\n", "a"};
  // iconv_open takes the target encoding first. Naming the byte order keeps a byte order mark out
  // of the output, and it matches uint32_t on a little-endian machine.
  iconv_t decoder = iconv_open("UTF-32LE", "UTF-8");
  ASSERT_NE(decoder, reinterpret_cast<iconv_t>(-1));
  for (int round = 0; round < 5000; ++round) {
    std::string in;
    const int parts = static_cast<int>(random() % 12);
    for (int p = 0; p < parts; ++p) {
      if (random() % 2 == 0) {
        in += pieces[random() % pieces.size()];
      } else {
        in += static_cast<char>(0x80 | (random() % 0x80));
      }
    }
    const std::string out = KivEscapedForLog(in);
    std::string back;
    for (size_t i = 0; i < out.size(); ++i) {
      // A backslash in the input is itself escaped as \x5C, so one in the output can only start an
      // escape. The two hex digits sit at i + 2, and i += 3 with the loop's own step passes all
      // four characters.
      if (out[i] == '\\') {
        ASSERT_LE(i + 4, out.size()) << out;
        back += static_cast<char>(std::stoi(out.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        back += out[i];
      }
    }
    ASSERT_EQ(back, in) << out;
    std::vector<char> text(out.begin(), out.end());
    // A character takes at least one byte, so there are never more characters than bytes; the
    // extra element keeps the buffer from being empty when the text is.
    std::vector<uint32_t> decoded(out.size() + 1);
    char* from = text.data();
    size_t fromLeft = text.size();
    char* to = reinterpret_cast<char*>(decoded.data());
    size_t toLeft = decoded.size() * sizeof(uint32_t);
    // iconv moves the pointers and lowers the counts as it goes, and returns -1 on an invalid or
    // incomplete sequence, which is the proof of well-formedness here.
    ASSERT_NE(iconv(decoder, &from, &fromLeft, &to, &toLeft), static_cast<size_t>(-1)) << out;
    // toLeft is the unwritten rest in bytes. For "a" there are 2 elements, 4 bytes stay unused,
    // and 2 - 1 leaves 1 character.
    decoded.resize(decoded.size() - toLeft / sizeof(uint32_t));
    for (uint32_t c : decoded) EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c < 0xA0)) << out;
  }
  iconv_close(decoder);
}

}  // namespace
