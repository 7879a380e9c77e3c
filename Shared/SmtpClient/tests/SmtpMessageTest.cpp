// The MIME text byte for byte, and the checks and conversions that keep outside text from
// changing its structure.
#include <gtest/gtest.h>

#include <string>

#include "Shared/SmtpClient/SmtpMessage.h"

namespace {

using namespace SmtpMime;

// _asciiText stays false, so even a plain "hello" must travel as Base64. Without HTML the text
// part sits directly in the mixed entity, with no alternative level around it.
TEST(SmtpMessageTest, TextOnlyLayout) {
  SmtpMessage message;
  message._from = "a@x";
  message._to = "b@y";
  message._subject = "Hi";
  message._textBody = "hello";
  EXPECT_EQ(HeadAndBodies(message),
            "From:a@x\r\nTo:b@y\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"8da124de-5cbc-451e-aec4-8b181d33be21\"\r\n\r\n"
            "This is a multi-part message in MIME format\r\n"
            "--8da124de-5cbc-451e-aec4-8b181d33be21\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "aGVsbG8=\r\n--8da124de-5cbc-451e-aec4-8b181d33be21");
}

// Here the text is marked as ASCII and fits, so it goes out as it is, while the HTML part is
// Base64 all the same. The dot in "t." does not begin a line and must not be doubled.
TEST(SmtpMessageTest, HtmlAlternativeLayout) {
  SmtpMessage message;
  message._from = "a@x";
  message._to = "b@y";
  message._textBody = "t.";
  message._htmlBody = "<b>";
  message._asciiText = true;
  const std::string text = HeadAndBodies(message);
  const std::string expected =
      "This is a multi-part message in MIME format\r\n"
      "--8da124de-5cbc-451e-aec4-8b181d33be21\r\n"
      "Content-Type: multipart/alternative; boundary=\"88888888-5cbc-451e-aec4-8b181d335555\"\r\n\r\n\r\n"
      "--88888888-5cbc-451e-aec4-8b181d335555\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
      "t.\r\n--88888888-5cbc-451e-aec4-8b181d335555\r\n"
      "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "PGI+\r\n--88888888-5cbc-451e-aec4-8b181d335555--\r\n"
      "\r\n--8da124de-5cbc-451e-aec4-8b181d33be21";
  // Has to be an ASSERT: with a shorter text the unsigned subtraction below would wrap round and
  // substr would throw.
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

TEST(SmtpMessageTest, CheckNamesTheField) {
  struct Case {
    std::string SmtpMessage::*field;
    std::string value;
    const char* field_name;  // in the reason; nullptr when accepted
  };
  // Values with a NUL are given with their length, since a bare literal would end at it. The
  // accepted cases show that angle brackets are refused in addresses but not in the subject, and
  // that an empty sender passes, because the rules look for forbidden characters and not for
  // missing text.
  const Case cases[] = {
      {&SmtpMessage::_to, "b@x>\r\nRCPT TO:<c@y", "to address"},
      {&SmtpMessage::_to, "b@x\nc", "to address"},
      {&SmtpMessage::_to, std::string("b@x\0c", 5), "to address"},
      {&SmtpMessage::_to, "b c@x", "to address"},
      {&SmtpMessage::_to, "<b@x", "to address"},
      {&SmtpMessage::_from, "a@x> SIZE=1", "from address"},
      {&SmtpMessage::_from, "a@x\r", "from address"},
      {&SmtpMessage::_subject, "Hi\r\nBcc: c@y", "subject"},
      {&SmtpMessage::_subject, std::string("Hi\0", 3), "subject"},
      {&SmtpMessage::_subject, "Re: <a> b", nullptr},
      {&SmtpMessage::_to, "b+tag@x.example", nullptr},
      {&SmtpMessage::_from, "", nullptr},
  };
  for (const Case& c : cases) {
    SmtpMessage message;
    message._to = "b@y";
    message._from = "a@x";
    message._subject = "s";
    // The other fields keep valid values, so a reason can come from this one alone.
    message.*c.field = c.value;
    const std::string reason = CheckMessage(message);
    if (c.field_name == nullptr) {
      EXPECT_EQ(reason, "") << c.value;
    } else {
      EXPECT_NE(reason.find(c.field_name), std::string::npos) << c.value << ": " << reason;
    }
  }
}

TEST(SmtpMessageTest, SubjectEncoding) {
  EXPECT_EQ(EncodeSubject("Plain =?x?= subject"), "Plain =?x?= subject");
  // Five bytes make eight Base64 characters, the last one padding.
  EXPECT_EQ(EncodeSubject("Caf\xC3\xA9"), "=?UTF-8?B?Q2Fmw6k=?=");
  // A long subject is cut into words of at most 45 bytes, never inside a character, and
  // every line stays under 78 characters.
  std::string longSubject;
  // 40 characters make 120 bytes. As 45 is a multiple of 3, the cuts fall at 45 and 90 without
  // stepping back, and a full word is 10 + 60 + 2 = 72 characters long.
  for (int i = 0; i < 40; ++i) longSubject += "\xE2\x82\xAC";  // euro signs, 3 bytes each
  const std::string encoded = EncodeSubject(longSubject);
  size_t lines = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = encoded.find("\r\n ", start);
    const std::string word = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // 75 is the longest encoded word RFC 2047 allows.
    EXPECT_LE(word.size(), 75u);
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // prefix test.
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u);
    ++lines;
    if (end == std::string::npos) break;
    // Steps over the CR, the LF and the space of the fold.
    start = end + 3;
  }
  EXPECT_EQ(lines, 3u);  // 45 + 45 + 30 bytes
}

TEST(SmtpMessageTest, FileNamesCannotLeaveTheirQuotes) {
  EXPECT_EQ(SafeFileName("report.txt"), "report.txt");
  // Each bad byte becomes one underscore, so CR with LF gives two, as does DEL with the tab.
  EXPECT_EQ(SafeFileName("a\"b\\c\r\nd\x7F\te.txt"), "a_b_c__d__e.txt");
  EXPECT_EQ(SafeFileName("caf\xC3\xA9.jpg"), "caf\xC3\xA9.jpg");
  EXPECT_EQ(AttachmentHead("x\"y"),
            "\r\nContent-Type: application/octet-stream; name=\"x_y\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"x_y\"\r\n\r\n");
}

// Covers a dot on the first line, which no line end precedes, and lines that begin with more than
// one dot: ".." gains a single dot and becomes "...". In "\n\r" the two bytes are separate line
// ends, so an empty line appears between "d" and "e".
TEST(SmtpMessageTest, SevenBitBodyEndsLinesAndStuffsDots) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {".", ".."},
      {"a\r\n.\r\nb", "a\r\n..\r\nb"},
      {"\n.\r\n", "\r\n..\r\n"},
      {"a\rb\nc\r\nd\n\re", "a\r\nb\r\nc\r\nd\r\n\r\ne"},
      {"..\n.x\r", "...\r\n..x\r\n"},
      {"no dot. here", "no dot. here"},
  };
  for (const auto& c : cases) EXPECT_EQ(SevenBitBody(c.in), c.out) << c.in;
}

// Each text breaks one rule: a byte from 0x80, a NUL, a line one byte too long, then each of the
// two boundaries. The flag is set every time, so HeadAndBodies itself has to fall back to Base64.
TEST(SmtpMessageTest, TextThatCannotTravelAsSevenBitGoesAsBase64) {
  const std::string unfit[] = {
      "caf\xC3\xA9",
      std::string("a\0b", 3),
      std::string(999, 'x'),
      "a\r\n--8da124de-5cbc-451e-aec4-8b181d33be21--\r\n",
      "--88888888-5cbc-451e-aec4-8b181d335555",
  };
  for (const std::string& text : unfit) {
    EXPECT_FALSE(FitsSevenBit(text));
    SmtpMessage message;
    message._textBody = text;
    message._asciiText = true;
    EXPECT_NE(HeadAndBodies(message).find("charset=utf-8\r\nContent-Transfer-Encoding: base64"),
              std::string::npos);
  }
  // The limit holds per line: two lines of 998 bytes pass, though the text is nearly 2000 bytes
  // long.
  EXPECT_TRUE(FitsSevenBit(std::string(998, 'x') + "\r\n" + std::string(998, 'y')));
  EXPECT_TRUE(FitsSevenBit(""));
}

}  // namespace
