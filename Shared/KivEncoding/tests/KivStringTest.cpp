/*
 * Checks the three string classes and ConvertTagText with hand-written bytes: conversions in each
 * direction, validation, copying, appending and what gets logged. Table cases give input and
 * output as hex text; Encoded turns it into bytes, Convert builds the source string and calls the
 * target's constructor, and Result collects text, status and termination for comparison. UTF-16 is
 * written as units and stored in native order, so the tables hold on either byte order. A
 * LogCapture must exist before the conversion whose log lines a test counts. The later tests use
 * the classes directly, without the tables.
 */
#include <gtest/gtest.h>

#include "Shared/KivEncoding/KivLatin1String.h"
#include "Shared/KivEncoding/KivTagText.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Shared/KivEncoding/KivUtf16String.h"
#include "Shared/KivEncoding/KivUtf8String.h"
#include "Shared/KivEncoding/tests/KivEncodingTestUtil.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivenc::Bytes;
using kivenc::Content;
using kivenc::Hex;
using kivenc::Units;
using kivtest::LogCapture;

// The names reuse the tag text codes, so the same values serve Convert and can be passed straight
// to ConvertTagText.
enum Encoding { LATIN1 = KIV_TAG_TEXT_LATIN1, UTF16 = KIV_TAG_TEXT_UTF16, UTF8 = KIV_TAG_TEXT_UTF8 };

// The outcome of one conversion; terminated tells whether two zero bytes follow the text, enough
// to end a UTF-16 string as well.
struct Converted {
  std::string bytes;
  int32_t error;
  bool terminated;
};

// Copies the text out, so the outcome outlives the temporary string that ConvertTo passes in.
Converted Result(const KivAbstractString& s) {
  Converted r;
  r.bytes = Content(s, &r.terminated);
  r.error = s.GetError();
  return r;
}

// Builds the source string from its encoded bytes and converts it with the constructor
// of the target class. UTF-8 sources are stored without validation so that the
// converters also meet text that bypassed it.
template <typename Source>
Converted ConvertTo(const Source& source, int to) {
  // All three branches are compiled for each source class, so the one with equal classes must
  // build too; it is then a plain copy.
  if (to == UTF8) return Result(KivUtf8String(source));
  if (to == UTF16) return Result(KivUtf16String(source));
  return Result(KivLatin1String(source));
}

Converted Convert(int from, const std::string& bytes, int to) {
  if (from == UTF8) {
    KivUtf8String s;
    s.Assign(bytes.data(), static_cast<int32_t>(bytes.size()));
    return ConvertTo(s, to);
  }
  if (from == UTF16) {
    // Units are copied into a vector because the bytes of a std::string need not be aligned for
    // uint16_t.
    std::vector<uint16_t> units = kivenc::UnitVector(bytes);
    return ConvertTo(KivUtf16String(units.data(), static_cast<int32_t>(units.size())), to);
  }
  return ConvertTo(KivLatin1String(bytes.data(), static_cast<int32_t>(bytes.size())), to);
}

// For UTF-16 each hex group is one unit, otherwise one byte: "00E9" gives two bytes and "E9" one.
std::string Encoded(int encoding, const char* hex) { return encoding == UTF16 ? Units(hex) : Bytes(hex); }

struct ConversionCase {
  int from;
  const char* input;  // bytes, or units for UTF-16
  int to;
  const char* output;
  int32_t error;
  const char* logged;  // a text of the one error line, or nullptr for none
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, Converts) {
  const ConversionCase& c = GetParam();
  LogCapture log(0);
  Converted r = Convert(c.from, Encoded(c.from, c.input), c.to);
  // Both sides are compared as hex, so a mismatch in unprintable bytes stays readable.
  EXPECT_EQ(Hex(r.bytes), Hex(Encoded(c.to, c.output)));
  EXPECT_EQ(r.error, c.error);
  EXPECT_TRUE(r.terminated);
  if (c.logged) {
    EXPECT_EQ(log.Lines().size(), 1u) << log.Text();
    EXPECT_EQ(log.Count(c.logged), 1) << log.Text();
  } else {
    EXPECT_EQ(log.Text(), "");
  }
}

// D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, hence F0 9F 98 80. A high surrogate at
// the very end gives 1, since the text stops inside a character; one followed by another unit, or
// a lone low one, gives 3. On failure the 41 converted before it is discarded too.
INSTANTIATE_TEST_SUITE_P(
    Utf16ToUtf8, ConversionTest,
    ::testing::Values(
        ConversionCase{UTF16, "FEFF 0041 0007 0009", UTF8, "41 3F 09", 0, nullptr},
        ConversionCase{UTF16, "D83D DE00", UTF8, "F0 9F 98 80", 0, nullptr},
        ConversionCase{UTF16, "0041 0000 0042", UTF8, "41 00 42", 0, nullptr},
        ConversionCase{UTF16, "FEFF FFFE", UTF8, "", 0, nullptr},
        ConversionCase{UTF16, "0041 D83D", UTF8, "", 1, "Failed to convert UTF16 string. Error: 1"},
        ConversionCase{UTF16, "D83D 0041", UTF8, "", 3, "Failed to convert UTF16 string. Error: 3"},
        ConversionCase{UTF16, "DE00", UTF8, "", 3, "Failed to convert UTF16 string. Error: 3"}));

// The logged part starts at the fault, so the good 41 does not appear in it. C0 80 is ill-formed
// and gives 3; E2 82 lacks the third byte of its character and gives 1.
INSTANTIATE_TEST_SUITE_P(
    Utf8ToUtf16, ConversionTest,
    ::testing::Values(
        ConversionCase{UTF8, "41 C3 A9 F0 9F 98 80", UTF16, "0041 00E9 D83D DE00", 0, nullptr},
        ConversionCase{UTF8, "41 00 42", UTF16, "0041 0000 0042", 0, nullptr},
        ConversionCase{UTF8, "EF BB BF 07", UTF16, "FEFF 0007", 0, nullptr},  // nothing filtered
        // Only text stored without validation can fail; the rest of it is logged escaped.
        ConversionCase{UTF8, "41 C0 80", UTF16, "", 3, "Conversion of <\\xC0\\x80> returned 3"},
        ConversionCase{UTF8, "41 0A E2 82", UTF16, "", 1, "Conversion of <\\xE2\\x82> returned 1"}));

// E9 splits into C0 | (E9 >> 6) = C3 and 80 | (E9 & 3F) = A9. A zero byte ends the text towards
// UTF-8 but becomes a unit towards UTF-16. 7F and 80 are not replaced, unlike the control bytes
// below 20 other than 09, 0A and 0D.
INSTANTIATE_TEST_SUITE_P(
    FromLatin1, ConversionTest,
    ::testing::Values(ConversionCase{LATIN1, "E9", UTF8, "C3 A9", 0, nullptr},
                      ConversionCase{LATIN1, "41 00 42", UTF8, "41", 0, nullptr},
                      ConversionCase{LATIN1, "00 42", UTF8, "", 0, nullptr},
                      ConversionCase{LATIN1, "01 09 0A 0B 0D 1F 20 7F 80 FF", UTF8,
                                     "3F 09 0A 3F 0D 3F 20 7F C2 80 C3 BF", 0, nullptr},
                      ConversionCase{LATIN1, "41 00 42", UTF16, "0041 0000 0042", 0, nullptr},
                      ConversionCase{LATIN1, "01 09 0A 0C 0D 1F FF", UTF16, "003F 0009 000A 003F 000D 003F 00FF",
                                     0, nullptr}));

// Just the low byte of a character survives: 20AC becomes AC and 0141 becomes 41, without any
// error. Surrogates are cut unit by unit. From UTF-8 the text ends at a zero byte or a cut-short
// character, and an ill-formed sequence gives one '?': 80, C0 80 and ED A0 80 yield three.
INSTANTIATE_TEST_SUITE_P(
    ToLatin1, ConversionTest,
    ::testing::Values(ConversionCase{UTF16, "20AC", LATIN1, "AC", 0, nullptr},
                      ConversionCase{UTF16, "00E9 0141 0007 0009 0000 0042", LATIN1, "E9 41 3F 09 00 42", 0, nullptr},
                      ConversionCase{UTF16, "D83D DE00", LATIN1, "3D 00", 0, nullptr},
                      ConversionCase{UTF8, "E2 82 AC 61", LATIN1, "AC 61", 0, nullptr},
                      ConversionCase{UTF8, "C3 A9 07 0D 41 00 42", LATIN1, "E9 3F 0D 41", 0, nullptr},
                      ConversionCase{UTF8, "41 E2 82", LATIN1, "41", 0, nullptr},  // cut short: ends
                      ConversionCase{UTF8, "41 E2 00 82 42", LATIN1, "41", 0, nullptr},
                      // unvalidated bytes that cannot be mapped become '?'
                      ConversionCase{UTF8, "80 41 C0 80 ED A0 80 42", LATIN1, "3F 41 3F 3F 42", 0, nullptr}));

INSTANTIATE_TEST_SUITE_P(
    EmptySources, ConversionTest,
    ::testing::Values(ConversionCase{UTF8, "", UTF16, "", 0, nullptr}, ConversionCase{UTF8, "", LATIN1, "", 0, nullptr},
                      ConversionCase{UTF16, "", UTF8, "", 0, nullptr}, ConversionCase{UTF16, "", LATIN1, "", 0, nullptr},
                      ConversionCase{LATIN1, "", UTF8, "", 0, nullptr},
                      ConversionCase{LATIN1, "", UTF16, "", 0, nullptr}));

TEST(KivUtf8StringTest, EmptySourcesAreGoodAndEmpty) {
  KivUtf8String none(nullptr);
  KivUtf8String empty("");
  KivUtf8String fromStd{std::string()};
  // An explicit length of 0 wins over the text that the pointer refers to.
  KivUtf8String zeroLength("abc", 0);
  for (const KivUtf8String* s : {&none, &empty, &fromStd, &zeroLength}) {
    EXPECT_EQ(s->GetOctetCount(), 0);
    EXPECT_EQ(s->GetError(), 0);
    ASSERT_NE(s->GetString(), nullptr);
    EXPECT_STREQ(s->GetString(), "");
  }
  // A null pointer gives an empty string even when the count claims three units.
  EXPECT_EQ(KivUtf16String(nullptr, 3).GetOctetCount(), 0);
  EXPECT_EQ(KivLatin1String(nullptr).GetOctetCount(), 0);
}

TEST(KivUtf8StringTest, ValidTextIsCopiedWithItsCount) {
  // The std::string constructor takes the zero byte as text, while the pointer constructor without
  // a length stops there, as upToZero shows.
  KivUtf8String s(std::string("a\0\xC3\xA9", 4));
  EXPECT_EQ(s.GetError(), 0);
  EXPECT_EQ(s.ToStdString(), std::string("a\0\xC3\xA9", 4));
  KivUtf8String upToZero("ab\0cd");
  EXPECT_EQ(upToZero.ToStdString(), "ab");
  LogCapture log(0);
  KivUtf8String emoji("\xF0\x9F\x98\x80");
  EXPECT_EQ(emoji.GetOctetCount(), 4);
  EXPECT_EQ(log.Text(), "");
}

TEST(KivUtf8StringTest, InvalidTextIsRefusedAndLoggedOnce) {
  // C0 80 is overlong, ED A0 80 encodes the surrogate D800, and F4 90 80 80 is 0x110000, one past
  // the last code point. F5 and a lone 80 cannot start a character. In "00 80" the check must go
  // on past the zero byte, and "41 C3" ends too early.
  for (const char* hex : {"C0 80", "ED A0 80", "F4 90 80 80", "F5 80 80 80", "80", "00 80", "41 C3"}) {
    std::string bytes = Bytes(hex);
    LogCapture log(0);
    KivUtf8String s(bytes);
    EXPECT_EQ(s.GetError(), -1) << hex;
    EXPECT_EQ(s.GetOctetCount(), 0) << hex;
    EXPECT_STREQ(s.GetString(), "");
    EXPECT_EQ(log.Count("Invalid UTF-8 string <"), 1) << hex;
    EXPECT_EQ(log.Lines().size(), 1u) << log.Text();
  }
  LogCapture log(0);
  // UTF-8 has no forms longer than four bytes, so the lead bytes F8 and FC are refused.
  KivUtf8String fiveBytes(Bytes("F8 88 80 80 80"));
  EXPECT_EQ(fiveBytes.GetError(), -1);
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_NE(lines[0].find("Invalid UTF-8 string <\\xF8\\x88\\x80\\x80\\x80>"), std::string::npos);
  EXPECT_FALSE(IsValidUtf8("\xFC\x84\x80\x80\x80\x80", 6));
}

TEST(KivUtf8StringTest, RejectedTextCannotForgeLogLines) {
  LogCapture log(0);
  // The final 80 makes the text invalid, so it gets logged. Written raw, its line feed would begin
  // a second, genuine-looking entry. The backslash is escaped too, as \x5C, so a literal "\x0A" in
  // the text cannot be mistaken for an escaped byte.
  std::string forged = "name\n2026-01-01 00:00:00,000 +0000 ERROR TId 1 forged [x.cpp:1]\r\\\x80";
  KivUtf8String s(forged);
  EXPECT_EQ(s.GetError(), -1);
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_NE(lines[0].find("Invalid UTF-8 string <name\\x0A2026-01-01"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[x.cpp:1]\\x0D\\x5C\\x80>"), std::string::npos) << lines[0];
}

TEST(KivUtf8StringTest, CopiesCarryTextOrFailure) {
  LogCapture log(0);
  KivUtf8String bad("\xC0\x80");
  KivUtf8String badCopy(bad);
  EXPECT_EQ(badCopy.GetError(), -1);
  EXPECT_EQ(badCopy.GetOctetCount(), 0);

  KivUtf8String good("h\xC3\xA9");
  // Assignment replaces the status along with the text, here from -1 to 0 and further down from 0
  // to -1.
  badCopy = good;
  EXPECT_EQ(badCopy.GetError(), 0);
  EXPECT_EQ(badCopy.ToStdString(), "h\xC3\xA9");
  EXPECT_NE(badCopy.GetString(), good.GetString());  // each copy owns its buffer

  KivUtf8String target("old");
  target = bad;
  EXPECT_EQ(target.GetError(), -1);
  EXPECT_EQ(target.GetOctetCount(), 0);

  KivUtf8String& self = good;
  // Source and target are the same object, so the text must not be released before it is read.
  good = self;
  EXPECT_EQ(good.ToStdString(), "h\xC3\xA9");
}

TEST(KivUtf8StringTest, AssignStoresWithoutCheck) {
  LogCapture log(0);
  KivUtf8String s("\xC0\x80");
  ASSERT_EQ(s.GetError(), -1);
  log.Clear();
  s.Assign("\xC0\x80", 2);
  // Assign clears the earlier failure although these are the very bytes that validation refused.
  EXPECT_EQ(s.GetError(), 0);
  EXPECT_EQ(s.GetOctetCount(), 2);
  EXPECT_EQ(log.Text(), "");
  s.Assign("xyz", 0);
  EXPECT_EQ(s.GetOctetCount(), 0);
  s.Assign("xyz", -1);
  EXPECT_EQ(s.ToStdString(), "xyz");
}

TEST(KivUtf8StringTest, AppendJoinsGoodTextOnly) {
  LogCapture log(0);
  KivUtf8String s("ab");
  s += KivUtf8String("c\xC3\xA9");
  bool terminated = false;
  EXPECT_EQ(Content(s, &terminated), "abc\xC3\xA9");
  EXPECT_TRUE(terminated);
  // Empty and failed right-hand sides leave the text as it was.
  s += KivUtf8String();
  s += KivUtf8String("\xFF");
  EXPECT_EQ(s.ToStdString(), "abc\xC3\xA9");
  // The appended text lives in the buffer that has to grow, so its bytes must still be readable
  // while the string is extended from 5 to 10 bytes.
  s += s;
  // The literal is split because \xA9 directly followed by "abc" would be read as one long hex
  // escape.
  EXPECT_EQ(s.ToStdString(), "abc\xC3\xA9" "abc\xC3\xA9");
  KivUtf8String empty;
  empty += KivUtf8String("x");
  EXPECT_EQ(empty.ToStdString(), "x");
}

// A UTF-16 string with an odd byte count cannot be made through the public constructors.
class OddUtf16String : public KivUtf16String {
 public:
  explicit OddUtf16String(const std::string& bytes) { SetBytes(bytes.data(), static_cast<int32_t>(bytes.size())); }
};

TEST(KivUtf16StringTest, OddByteCountDropsTheLastByteWithAnAssertion) {
  // Two units and one extra byte make five bytes; the conversions below use the first four.
  OddUtf16String odd(Units("0041 00E9") + "\x42");
  LogCapture log(0);
  EXPECT_EQ(KivUtf8String(odd).ToStdString(), "A\xC3\xA9");
  EXPECT_EQ(log.Count("Assertion failure <(src_sz % 2) == 0>"), 1);
  log.Clear();
  EXPECT_EQ(Content(KivLatin1String(odd)), "A\xE9");
  EXPECT_EQ(log.Count("Assertion failure <(src_sz % 2) == 0>"), 1);
}

TEST(KivUtf16StringTest, UnitsAreCopiedWithoutCheck) {
  // Both surrogates are unpaired and a zero lies between them. The constructor keeps them all with
  // status 0; such text first fails when it is converted to UTF-8.
  const uint16_t units[] = {0xD83D, 0x0041, 0x0000, 0xDE00};
  KivUtf16String s(units, 4);
  EXPECT_EQ(s.GetOctetCount(), 8);
  EXPECT_EQ(s.GetUnitCount(), 4);
  EXPECT_EQ(s.GetError(), 0);
  EXPECT_EQ(0, memcmp(s.GetUnits(), units, sizeof units));
  // The unit after the last one is the terminating zero and is not counted.
  EXPECT_EQ(s.GetUnits()[4], 0);
  EXPECT_EQ(KivUtf16String(units, 0).GetOctetCount(), 0);
}

// There is no status to compare: ConvertTagText returns bare bytes, so a failed conversion shows
// as empty text.
struct TagCase {
  int from;
  const char* input;
  int to;
  const char* output;
};

class TagTextTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagTextTest, Converts) {
  const TagCase& c = GetParam();
  LogCapture log(0);
  EXPECT_EQ(Hex(ConvertTagText(Encoded(c.from, c.input), c.from, c.to)), Hex(Encoded(c.to, c.output)));
}

// A zero unit ends the text from UTF-16 to UTF-8 here, whereas the string classes alone keep it:
// 0041 00E9 0000 0042 gives 41 C3 A9. Towards UTF-16 zeros are kept.
INSTANTIATE_TEST_SUITE_P(
    Pairs, TagTextTest,
    ::testing::Values(TagCase{UTF8, "41 62", UTF16, "0041 0062"}, TagCase{UTF8, "C3 A9 00 41", LATIN1, "E9"},
                      TagCase{UTF8, "41 00 42", UTF16, "0041 0000 0042"},
                      TagCase{UTF8, "C0 80", UTF16, ""},  // refused by validation
                      TagCase{UTF16, "0041 00E9 0000 0042", UTF8, "41 C3 A9"},
                      TagCase{UTF16, "20AC 0041", LATIN1, "AC 41"}, TagCase{UTF16, "D83D", UTF8, ""},
                      TagCase{LATIN1, "E9 41", UTF8, "C3 A9 41"}, TagCase{LATIN1, "41 00 42", UTF16, "0041 0000 0042"},
                      TagCase{LATIN1, "41 00 42", UTF8, "41"}));

TEST(TagTextTest, SameEncodingEmptyTextAndUnknownCodes) {
  const std::string raw("\xC0\x80\x00z", 4);
  // With equal codes the bytes come back untouched: no validation, no cut at the zero byte, and
  // not even a check that the code is known, as 7 shows.
  for (int e : {0, 1, 2, 7}) EXPECT_EQ(ConvertTagText(raw, e, e), raw);
  EXPECT_EQ(ConvertTagText("", 2, 1), "");
  // An unknown code on either side gives empty text once the two codes differ.
  EXPECT_EQ(ConvertTagText("ab", 0, 3), "");
  EXPECT_EQ(ConvertTagText("ab", 3, 2), "");
  EXPECT_EQ(ConvertTagText("ab", -1, 0), "");
  // A trailing odd byte of UTF-16 text is no unit.
  EXPECT_EQ(ConvertTagText(Units("0041") + "\x42", 1, 2), "A");
}

}  // namespace
