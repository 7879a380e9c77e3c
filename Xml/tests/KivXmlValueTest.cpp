// Every value form: what is written, and what is read (and what fails), through whole
// documents so the stripping of blanks and the 1023-character cut are included.
#include "Xml/KivXmlValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Xml/KivXmlDocument.h"
#include "tests/support/KivTestSupport.h"

namespace {

// The numbers start at 11, a result no case expects, so a member the reader left untouched can't
// pass for a value read. flag starts true, which makes the cases expecting false the telling ones.
struct Values {
  KIV_XML_STRUCT(Values)
 public:
  int32_t i32 = 11;
  uint32_t u32 = 11;
  uint16_t u16 = 11;
  uint8_t u8 = 11;
  bool flag = true;
  double real = 11;
};

// The order here is also the order of the elements in the written text, which WrittenFormsReadBack
// compares as one string.
const KivXmlClassInfo& Values::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<Values>(
      "Values", KivXmlField("i32", &Values::i32), KivXmlField("u32", &Values::u32),
      KivXmlField("u16", &Values::u16), KivXmlField("u8", &Values::u8),
      KivXmlField("flag", &Values::flag), KivXmlField("real", &Values::real));
  return info;
}

// Reads <v><tag>content</tag></v>; the member's value as text, or "FAIL".
std::string Read(const std::string& tag, const std::string& content, bool closed = false) {
  Values v;
  // With closed set, content is ignored and the element has no separate end tag.
  std::string element = closed ? "<" + tag + "/>" : "<" + tag + ">" + content + "</" + tag + ">";
  kivtest::LogCapture quiet(3);
  if (!KivXmlFromString("<v>" + element + "</v>", v, "v")) return "FAIL";
  if (tag == "i32") return std::to_string(v.i32);
  if (tag == "u32") return std::to_string(v.u32);
  if (tag == "u16") return std::to_string(v.u16);
  if (tag == "u8") return std::to_string(v.u8);
  if (tag == "flag") return v.flag ? "true" : "false";
  // Reals go back through the writer's own formatting, so the expected strings are in written
  // form: "+inf" comes back as "INF".
  return KivXmlWriter::FormatDouble(v.real);
}

// The types differ at the edges. Empty content gives 0 or false for i32, u32 and flag, but fails
// for u16, u8 and real. A negative u32 wraps modulo 2^32, so "-1" gives 4294967295 and
// "-4294967295" gives 1, while u16 rejects "-1". Integers out of range fail, whereas the real
// "1e999" becomes INF.
TEST(KivXmlValueTest, ReadForms) {
  // Built before the table without operator+: GCC 12 warns falsely about that concatenation.
  std::string over1023(1100, '0');
  // The 5 is character 1101, beyond the cut, so only zeros are left to parse. In within1023 it is
  // character 1023, the last one kept, and the result is 5.
  over1023.push_back('5');
  std::string within1023(1022, '0');
  within1023.push_back('5');
  struct Case {
    const char* tag;
    std::string content;
    const char* read;
  } cases[] = {
      {"i32", "42", "42"},
      {"i32", " \t42\r\n", "42"},
      {"i32", "-2147483648", "-2147483648"},
      {"i32", "+7", "7"},
      {"i32", "2147483648", "FAIL"},
      {"i32", "-2147483649", "FAIL"},
      {"i32", "4 2", "FAIL"},
      {"i32", "42abc", "FAIL"},
      {"i32", "0x10", "FAIL"},
      {"i32", "-", "FAIL"},
      {"i32", "", "0"},
      {"i32", "&#52;2", "42"},
      {"i32", over1023, "0"},  // only the first 1023 characters count
      {"i32", within1023, "5"},
      {"u32", "4294967295", "4294967295"},
      {"u32", "-1", "4294967295"},
      {"u32", "-4294967295", "1"},
      {"u32", "4294967296", "FAIL"},
      {"u32", "-4294967296", "FAIL"},
      {"u32", "12abc", "FAIL"},
      {"u32", "", "0"},
      {"u16", "65535", "65535"},
      {"u16", "65536", "FAIL"},
      {"u16", "", "FAIL"},
      {"u16", "-1", "FAIL"},
      {"u16", " 80 ", "80"},
      {"u8", "255", "255"},
      {"u8", "256", "FAIL"},
      {"u8", "A", "FAIL"},
      {"u8", "", "FAIL"},
      {"flag", "true", "true"},
      {"flag", "false", "false"},
      {"flag", "1", "true"},
      {"flag", "0", "false"},
      {"flag", "-5", "true"},
      {"flag", " true ", "true"},
      {"flag", "TRUE", "FAIL"},
      {"flag", "yes", "FAIL"},
      {"flag", "", "false"},
      {"real", "0.10000000000000001", "0.10000000000000001"},
      {"real", "1e+20", "1e+20"},
      {"real", "-2.5", "-2.5"},
      {"real", "+3", "3"},
      {"real", "INF", "INF"},
      {"real", "+inf", "INF"},
      {"real", "-Inf", "-INF"},
      {"real", "nan", "NaN"},
      {"real", "1e999", "INF"},
      {"real", "", "FAIL"},
      {"real", "1.5x", "FAIL"},
      {"real", "infinity", "FAIL"},
      {"real", "0x1p3", "FAIL"},
  };
  // The message shows at most 30 characters of the content, since two of the cases are over a
  // thousand long.
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.tag, c.content), c.read) << c.tag << " \"" << c.content.substr(0, 30) << "\"";
  }
}

// The results match those for empty content between two tags in ReadForms.
TEST(KivXmlValueTest, ClosedElementsReadAnEmptyValue) {
  EXPECT_EQ(Read("i32", "", true), "0");
  EXPECT_EQ(Read("u32", "", true), "0");
  EXPECT_EQ(Read("u16", "", true), "FAIL");
  EXPECT_EQ(Read("flag", "", true), "false");
  EXPECT_EQ(Read("real", "", true), "FAIL");
}

TEST(KivXmlValueTest, WrittenFormsReadBack) {
  Values v;
  // 2147483648 doesn't fit in a 32-bit int, so the minimum is reached by subtraction.
  v.i32 = -2147483647 - 1;
  v.u32 = 4294967295u;
  v.u16 = 65535;
  v.u8 = 200;
  v.flag = false;
  v.real = 0.1;
  std::string text = KivXmlToString(v, "v");
  // Searching for the run of elements leaves the text around it open, but the six must be adjacent
  // and in table order.
  EXPECT_NE(text.find("<i32>-2147483648</i32><u32>4294967295</u32><u16>65535</u16><u8>200</u8>"
                      "<flag>false</flag><real>0.10000000000000001</real>"),
            std::string::npos);
  Values read;
  // Stops the test on failure, as the comparisons below would otherwise run on a document that
  // wasn't read.
  ASSERT_TRUE(KivXmlFromString(text, read, "v"));
  EXPECT_EQ(read.i32, v.i32);
  EXPECT_EQ(read.u32, v.u32);
  EXPECT_EQ(read.u16, v.u16);
  EXPECT_EQ(read.u8, v.u8);
  EXPECT_EQ(read.flag, v.flag);
  EXPECT_EQ(read.real, v.real);
  // Exact equality is meant: 17 significant digits are enough to restore a double. The list
  // reaches from 5e-324, the smallest positive double, to the largest finite one.
  for (double d : {1e-300, 123456789.123456789, -0.0, 5e-324, 1.7976931348623157e308}) {
    double back = 0;
    ASSERT_TRUE(KivXmlParseDouble(KivXmlWriter::FormatDouble(d), back));
    EXPECT_EQ(back, d);
  }
}

}  // namespace
