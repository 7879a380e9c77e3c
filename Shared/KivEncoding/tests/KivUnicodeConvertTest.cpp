/*
 * Checks UTF-8 validation and the conversions between UTF-8, UTF-16 and UTF-32, largely through
 * tables whose rows spell their input in hex. A parameterized test turns one row into bytes or
 * units, makes one call and compares what comes back. The converters move the input and output
 * pointers they are given, so the tests learn where a conversion stopped by measuring those
 * pointers against a saved start. A character that is refused, cut short or does not fit must
 * leave both pointers in front of it.
 */
#include "Shared/KivEncoding/KivUnicodeConvert.h"

#include <gtest/gtest.h>

#include "Shared/KivEncoding/tests/KivEncodingTestUtil.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivenc::Bytes;
using kivenc::Hex;
using kivenc::Units;
using kivtest::LogCapture;

struct ValidityCase {
  const char* hex;
  bool valid;
  // The exact number of "Assertion failure" entries the call may log; 0 means that malformed bytes
  // must be rejected quietly.
  int assertions;  // none: the bytes come from outside (names, tags)
};

class Utf8ValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(Utf8ValidityTest, CountedText) {
  const ValidityCase& c = GetParam();
  std::string text = Bytes(c.hex);
  LogCapture log(0);
  // The explicit length makes bytes after a zero count: "00 80" must fail here, though a scan that
  // ended at the zero would accept it.
  EXPECT_EQ(IsValidUtf8(text.data(), static_cast<int32_t>(text.size())), c.valid) << c.hex;
  EXPECT_EQ(log.Count("Assertion failure"), c.assertions) << log.Text();
}

// The rows sit on the edges of the ranges: ED 9F BF is U+D7FF and passes, while ED A0 80 is U+D800
// and fails. E0 9F BF would decode to U+07FF, which fits in two bytes, and F4 90 80 80 to
// U+110000.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8ValidityTest,
    ::testing::Values(ValidityCase{"", true, 0}, ValidityCase{"41 00 42", true, 0},
                      ValidityCase{"E0 A0 80", true, 0}, ValidityCase{"EF BF BF", true, 0},
                      ValidityCase{"F4 8F BF BF", true, 0}, ValidityCase{"F0 9F 98 80", true, 0},
                      ValidityCase{"C2 80 DF BF ED 9F BF EE 80 80", true, 0},
                      // overlong forms
                      ValidityCase{"C0 80", false, 0}, ValidityCase{"C1 BF", false, 0},
                      ValidityCase{"E0 9F BF", false, 0}, ValidityCase{"F0 8F BF BF", false, 0},
                      // surrogates, beyond U+10FFFF
                      ValidityCase{"ED A0 80", false, 0}, ValidityCase{"ED BF BF", false, 0},
                      ValidityCase{"F4 90 80 80", false, 0}, ValidityCase{"F5 80 80 80", false, 0},
                      // stray and missing continuation bytes
                      ValidityCase{"80", false, 0}, ValidityCase{"41 BF", false, 0},
                      ValidityCase{"E2 28 A1", false, 0}, ValidityCase{"E2 82", false, 0},
                      ValidityCase{"F0 9F 98", false, 0}, ValidityCase{"C3", false, 0},
                      // five- and six-byte forms
                      ValidityCase{"F8 88 80 80 80", false, 0}, ValidityCase{"FC 84 80 80 80 80", false, 0},
                      // a leading zero byte does not make the rest valid
                      ValidityCase{"00 80", false, 0}, ValidityCase{"00 C0 80", false, 0},
                      ValidityCase{"00 41 C3 A9", true, 0}));

// A null pointer is invalid even with length 0, whereas an empty string with a real pointer is
// valid. Sharing the suite name with the parameterized test is possible because that one is
// registered under the prefix "Sequences/".
TEST(Utf8ValidityTest, NullLengthAndTerminator) {
  EXPECT_FALSE(IsValidUtf8(nullptr, 0));
  EXPECT_FALSE(IsValidUtf8(nullptr, -1));
  // -1: up to the first zero byte, so what follows it is not looked at.
  std::string text = Bytes("41 00 80");
  EXPECT_TRUE(IsValidUtf8(text.c_str(), -1));
  EXPECT_FALSE(IsValidUtf8(text.c_str(), 3));
  EXPECT_TRUE(IsValidUtf8("\x80", 0));
  // A negative length other than -1 does not mean zero-terminated: it behaves like 0, so the stray
  // byte is not examined.
  EXPECT_TRUE(IsValidUtf8("\x80", -5));
  EXPECT_FALSE(IsValidUtf8("\xC3\xA9\x80", -1));
}

// Only the character at the start is judged, and the end pointer merely bounds it: the trailing 41
// changes nothing, but an end after two of the three bytes fails, as does an empty range.
TEST(Utf8ValidityTest, SingleSequence) {
  std::string t = Bytes("E2 82 AC 41");
  const uint8_t* p = reinterpret_cast<const uint8_t*>(t.data());
  EXPECT_TRUE(IsValidUtf8Sequence(p, p + 4));
  EXPECT_TRUE(IsValidUtf8Sequence(p, p + 3));
  EXPECT_FALSE(IsValidUtf8Sequence(p, p + 2));
  EXPECT_FALSE(IsValidUtf8Sequence(p + 1, p + 4));
  EXPECT_TRUE(IsValidUtf8Sequence(p + 3, p + 4));
  EXPECT_FALSE(IsValidUtf8Sequence(p, p));
}

// Where a conversion stops: result, input consumed, output written.
struct StopCase {
  const char* input;   // UTF-8 bytes or UTF-16 units
  int outRoom;         // units or bytes of room
  // 0 is strict and 1 lenient.
  int flags;
  // In the rows, 0 means all input was converted, 1 that it ends inside a character, 2 that the
  // output is full and 3 that a sequence is malformed.
  int result;
  int inputUsed;       // bytes or units
  const char* output;  // units or bytes written
};

class Utf8ToUtf16StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(Utf8ToUtf16StopTest, StopsAtTheCharacter) {
  const StopCase& c = GetParam();
  std::string in = Bytes(c.input);
  // One extra unit holds a marker beyond the end pointer passed below, so an overrun by one shows
  // up.
  std::vector<uint16_t> out(static_cast<size_t>(c.outRoom) + 1, 0xAAAA);
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(in.data());
  const uint8_t* ip = begin;
  uint16_t* op = out.data();
  int result = ConvertUtf8ToUtf16(ip, begin + in.size(), op, out.data() + c.outRoom, c.flags);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(ip - begin, c.inputUsed);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(op - out.data()) * 2)),
            Hex(Units(c.output)));
  EXPECT_EQ(out[static_cast<size_t>(c.outRoom)], 0xAAAA);  // nothing past the end
}

// With room for 2 units, "41 F0 9F 98 80" stops with result 2 after one byte: 41 takes one unit
// and the surrogate pair needs two, so no half pair is written.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16StopTest,
    ::testing::Values(StopCase{"41 F0 9F 98 80 7A", 8, 0, 0, 6, "0041 D83D DE00 007A"},
                      StopCase{"41 00 42", 8, 0, 0, 3, "0041 0000 0042"},
                      StopCase{"41 E2 82", 8, 0, 1, 1, "0041"},
                      StopCase{"41 80 42", 8, 0, 3, 1, "0041"},
                      StopCase{"41 ED A0 80", 8, 1, 3, 1, "0041"},  // lenient refuses too
                      StopCase{"41 F0 9F 98 80", 2, 0, 2, 1, "0041"},
                      StopCase{"41 42", 1, 0, 2, 1, "0041"}));

class Utf16ToUtf8StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(Utf16ToUtf8StopTest, StopsAtTheCharacter) {
  const StopCase& c = GetParam();
  std::vector<uint16_t> in = kivenc::UnitVector(Units(c.input));
  std::string out(static_cast<size_t>(c.outRoom) + 1, '\xAA');
  const uint16_t* ip = in.data();
  uint8_t* begin = reinterpret_cast<uint8_t*>(out.data());
  uint8_t* op = begin;
  int result = ConvertUtf16ToUtf8(ip, in.data() + in.size(), op, begin + c.outRoom, c.flags);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(ip - in.data(), c.inputUsed);
  EXPECT_EQ(Hex(out.substr(0, static_cast<size_t>(op - begin))), Hex(Bytes(c.output)));
  EXPECT_EQ(out[static_cast<size_t>(c.outRoom)], '\xAA');
}

// Dropped units still count as consumed: FEFF 0041 0007 0009 uses 4 units but writes 3 bytes. Zero
// and 7F pass unchanged. Lenient mode writes a lone surrogate as three bytes, D83D becoming ED A0
// BD, which the opposite direction refuses even when lenient.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16ToUtf8StopTest,
    ::testing::Values(
        // filtering: BOM and non-characters dropped, controls but tab/LF/CR become '?'
        StopCase{"FEFF 0041 0007 0009", 16, 0, 0, 4, "41 3F 09"},
        StopCase{"0000 000A 000D 0001 001F FFFE FFFF 007F", 16, 0, 0, 8, "00 0A 0D 3F 3F 7F"},
        StopCase{"D83D DE00", 16, 0, 0, 2, "F0 9F 98 80"},
        StopCase{"00E9 20AC", 16, 0, 0, 2, "C3 A9 E2 82 AC"},
        StopCase{"0041 D83D", 16, 0, 1, 1, "41"},
        StopCase{"0041 D83D", 16, 1, 1, 1, "41"},  // a high surrogate at the end in both modes
        StopCase{"D83D 0041", 16, 0, 3, 0, ""},
        StopCase{"0041 DE00", 16, 0, 3, 1, "41"},
        StopCase{"D83D 0041", 16, 1, 0, 2, "ED A0 BD 41"},
        StopCase{"DE00", 16, 1, 0, 1, "ED B8 80"},
        // a character is written whole or not at all
        StopCase{"0041 20AC", 3, 0, 2, 1, "41"},
        StopCase{"0041 D83D DE00", 4, 0, 2, 1, "41"},
        StopCase{"0041 20AC", 4, 0, 0, 2, "41 E2 82 AC"}));

TEST(Utf32ConversionTest, RoundTripsAndRefusals) {
  const uint32_t text[] = {0x41, 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
  uint16_t units[16];
  const uint32_t* in = text;
  uint16_t* u = units;
  ASSERT_EQ(ConvertUtf32ToUtf16(in, text + 5, u, units + 16, 0), KIV_CONVERSION_OK);
  // Three characters take one unit each and the two above U+FFFF take a pair each: 3 + 4 = 7.
  ASSERT_EQ(u - units, 7);
  // 0x1F600 - 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(units[3], 0xD83D);
  EXPECT_EQ(units[4], 0xDE00);

  uint32_t back[8];
  const uint16_t* ui = units;
  uint32_t* b = back;
  // The first conversion left u just past its last unit, so u serves as the end of the input here.
  ASSERT_EQ(ConvertUtf16ToUtf32(ui, u, b, back + 8, 0), KIV_CONVERSION_OK);
  ASSERT_EQ(b - back, 5);
  EXPECT_EQ(0, memcmp(back, text, sizeof text));

  uint8_t bytes[32];
  in = text;
  uint8_t* o = bytes;
  ASSERT_EQ(ConvertUtf32ToUtf8(in, text + 5, o, bytes + 32, 0), KIV_CONVERSION_OK);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(o - bytes))),
            "41 C3 A9 E2 82 AC F0 9F 98 80 F4 8F BF BF");
  const uint8_t* bi = bytes;
  b = back;
  ASSERT_EQ(ConvertUtf8ToUtf32(bi, o, b, back + 8, 0), KIV_CONVERSION_OK);
  EXPECT_EQ(0, memcmp(back, text, sizeof text));

  // Beyond U+10FFFF is refused in both modes; a surrogate only in strict mode.
  const uint32_t bad[] = {0x41, 0x110000};
  const uint32_t surrogate[] = {0xD800};
  for (int flags : {0, 1}) {
    in = bad;
    u = units;
    EXPECT_EQ(ConvertUtf32ToUtf16(in, bad + 2, u, units + 16, flags), KIV_CONVERSION_SOURCE_ILLEGAL);
    // The 0x41 before the bad value was consumed, and the input pointer rests on the refused value
    // itself.
    EXPECT_EQ(in, bad + 1);
  }
  in = surrogate;
  o = bytes;
  EXPECT_EQ(ConvertUtf32ToUtf8(in, surrogate + 1, o, bytes + 32, 0), KIV_CONVERSION_SOURCE_ILLEGAL);
  in = surrogate;
  u = units;
  EXPECT_EQ(ConvertUtf32ToUtf16(in, surrogate + 1, u, units + 16, 1), KIV_CONVERSION_OK);
  EXPECT_EQ(units[0], 0xD800);
  // No room for a second unit of a pair.
  const uint32_t emoji[] = {0x1F600};
  in = emoji;
  u = units;
  // The end pointer leaves a single unit of room, although the array is larger.
  EXPECT_EQ(ConvertUtf32ToUtf16(in, emoji + 1, u, units + 1, 0), KIV_CONVERSION_TARGET_EXHAUSTED);
  EXPECT_EQ(u, units);
}

}  // namespace
