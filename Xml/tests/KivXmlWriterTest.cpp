/*
 * Checks the XML writer and its gzip form against fixed expected text. One serialized request
 * message serves as the reference document: it is compared as plain text, then found again after
 * inflating the gzip output. Small tables drive single writer methods for escaping and number
 * formatting. The later tests build gzip members with the writer, alter or enlarge them, and
 * inflate them through the per-thread buffer, whose reuse depends on when each lease goes out of
 * scope.
 */
#include "Xml/KivXmlWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Xml/KivXmlDocument.h"
#include "Xml/XRequestFile.h"
#include "Xml/XmlMessageBuffer.h"
#include "tests/support/KivTestSupport.h"

namespace {

// The plain and gzip tests share this text, so a change here must go with the literal 296 they use
// for its length.
const char kRequestFileDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<XRequestFile xsi:type=\"XRequestFile\">"
    "<xml-message-name>XRequestFile</xml-message-name>"
    "<requestId>7</requestId><fileId>42</fileId>"
    "<requestType>XREQUEST-TYPE-RAW</requestType>"
    "<offsetInSeconds>0</offsetInSeconds><offsetInBytes>0</offsetInBytes>"
    "</XRequestFile>";

TEST(KivXmlWriterTest, RequestFileExampleIsExact) {
  XRequestFile request(7, 42, XREQUEST_TYPE_RAW);
  std::string text = KivXmlToString(request);
  EXPECT_EQ(text, kRequestFileDocument);
  EXPECT_EQ(text.size(), 296u);
  EXPECT_EQ(text.find('\n'), text.rfind('\n'));
  // The XML declaration is 38 characters long, so the single line break sits directly after it and
  // the root follows unindented.
  EXPECT_EQ(text.find('\n'), 38u);
}

// In Default mode each byte from 0x80 up becomes its own decimal reference, so the two bytes C3 A9
// give two references; Utf8 mode passes them through. Text ends at the first NUL, which is why
// that case needs an explicit length of 5.
TEST(KivXmlWriterTest, TextEscapes) {
  struct Case {
    std::string text;
    KivXmlTextMode mode;
    std::string written;
  } cases[] = {
      {"a&b<c>d", KivXmlTextMode::Default, "a&amp;b&lt;c&gt;d"},
      {"\r\n", KivXmlTextMode::Default, "&#xD;&#xA;"},
      {"\t\"'\x01\x1f~\x7f", KivXmlTextMode::Default, "\t\"'\x01\x1f~\x7f"},
      {"\xC3\xA9", KivXmlTextMode::Default, "&#195;&#169;"},
      {"\x80\xFF", KivXmlTextMode::Default, "&#128;&#255;"},
      {"\xC3\xA9", KivXmlTextMode::Utf8, "\xC3\xA9"},
      {"\xC3\xA9<", KivXmlTextMode::Utf8, "\xC3\xA9&lt;"},
      {std::string("ab\0cd", 5), KivXmlTextMode::Default, "ab"},
      {"", KivXmlTextMode::Default, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    KivXmlWriter writer(out, c.mode);
    writer.TextElement("t", c.text);
    EXPECT_EQ(out, "<t>" + c.written + "</t>") << c.text;
  }
}

// Attribute rules differ from text rules: here the quote and tab are escaped and > stays, while in
// element text it is the other way round.
TEST(KivXmlWriterTest, TypeAttributeEscapes) {
  std::string out;
  KivXmlWriter writer(out);
  writer.StartTag("a", "x\"y\tz>");
  writer.EndTag("a");
  EXPECT_EQ(out, "<a xsi:type=\"x&quot;y&#x9;z>\"></a>");
}

// Seventeen significant digits bring a double back exactly, which is why 0.1 shows its rounding
// tail while 1.0 stays short.
TEST(KivXmlWriterTest, DoubleForms) {
  struct Case {
    double value;
    const char* written;
  } cases[] = {
      {0.1, "0.10000000000000001"},
      {1.0, "1"},
      {1e20, "1e+20"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(KivXmlWriter::FormatDouble(c.value), c.written);
}

TEST(KivXmlWriterTest, GzipFormStartsWithFixedHeaderAndInflatesToText) {
  XRequestFile request(7, 42, XREQUEST_TYPE_RAW);
  XmlMessageBuffer gz(true);
  ASSERT_TRUE(SerializeXmlMessage(request, gz));
  const unsigned char header[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
  // Header and trailer take 10 + 8 bytes, so a longer buffer must hold compressed data, and the
  // trailer pointer below stays inside it.
  ASSERT_GT(gz.length, 18u);
  EXPECT_EQ(std::string(gz.data, 10), std::string(reinterpret_cast<const char*>(header), 10));
  std::string inflated, error;
  ASSERT_TRUE(KivXmlGunzip(gz.data, gz.length, 1 << 20, inflated, error)) << error;
  EXPECT_EQ(inflated, kRequestFileDocument);
  // Trailer: CRC-32 and length, little-endian.
  const unsigned char* t = reinterpret_cast<const unsigned char*>(gz.data) + gz.length - 8;
  // The top byte is widened first because a byte promotes to int, and shifting 0x80 or more by 24
  // would reach the sign bit.
  uint32_t crc = t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24;
  uint32_t size = t[4] | t[5] << 8 | t[6] << 16 | static_cast<uint32_t>(t[7]) << 24;
  EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(kRequestFileDocument), 296));
  EXPECT_EQ(size, 296u);
}

// The trailer's length only sizes the output: a member whose trailer states too little,
// nothing or far too much still inflates whole, and the limit holds whatever it states.
TEST(KivXmlWriterTest, GunzipDoesNotTrustTheTrailerLength) {
  std::string text;
  // Gives 388890 bytes: 20000 times 15 for the tags plus 88890 digits. The stated length 100000 is
  // therefore too small as well.
  for (int i = 0; i < 20000; ++i) text += "<entry>" + std::to_string(i) + "</entry>";
  std::string member;
  {
    KivXmlGzipWriter writer(member);
    ASSERT_TRUE(writer.Write(text.data(), text.size()) && writer.Finish());
  }
  for (uint32_t stated : {0u, 1u, 100000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(stated);
    std::string lying = member;
    // Overwrites the last four bytes, low byte first: 100000 becomes A0 86 01 00. The CRC before
    // them stays correct.
    for (int b = 0; b < 4; ++b) lying[lying.size() - 4 + b] = static_cast<char>(stated >> (8 * b));
    std::string inflated, error;
    ASSERT_TRUE(KivXmlGunzip(lying.data(), lying.size(), 1 << 22, inflated, error)) << error;
    EXPECT_EQ(inflated, text);
    // One byte under the real size must fail, and must also clear the text left in the string by
    // the successful read.
    EXPECT_FALSE(KivXmlGunzip(lying.data(), lying.size(), text.size() - 1, inflated, error));
    EXPECT_NE(error.find("inflated document larger than"), std::string::npos) << error;
    EXPECT_TRUE(inflated.empty());
  }
}

// Reads on one thread reuse its inflate buffer; a large one is given back after the read.
TEST(KivXmlWriterTest, ThreadInflateBufferIsKeptOnlyWhenSmall) {
  const char* kept = nullptr;
  for (int round = 0; round < 2; ++round) {
    KivXmlThreadInflateBuffer lease;
    std::string error;
    XmlMessageBuffer gz(true);
    SerializeXmlMessage(XRequestFile(7, 42, XREQUEST_TYPE_RAW), gz);
    ASSERT_TRUE(KivXmlGunzip(gz.data, gz.length, 1 << 20, lease.Get(), error));
    EXPECT_EQ(std::string(lease.Get().Data(), lease.Get().Size()), kRequestFileDocument);
    // This pointer outlives its lease and is only compared in the next round, not read through.
    if (round == 0) kept = lease.Get().Data();
    else EXPECT_EQ(lease.Get().Data(), kept);  // the same storage, not a new block
    // A read inside this one gets a buffer of its own.
    KivXmlThreadInflateBuffer inner;
    EXPECT_NE(&inner.Get(), &lease.Get());
  }
  std::string big(KIV_XML_KEPT_INFLATE_BYTES + 1, 'x');
  std::string member;
  {
    KivXmlGzipWriter writer(member);
    ASSERT_TRUE(writer.Write(big.data(), big.size()) && writer.Finish());
  }
  {
    KivXmlThreadInflateBuffer lease;
    std::string error;
    // The limit equals the document's size, so a document that exactly fills the limit is
    // accepted.
    ASSERT_TRUE(KivXmlGunzip(member.data(), member.size(), big.size(), lease.Get(), error));
    EXPECT_EQ(lease.Get().Size(), big.size());
  }
  // The large lease must have ended before this one starts; while it was held, this would be a
  // separate buffer and prove nothing about what was given back.
  KivXmlThreadInflateBuffer after;
  EXPECT_EQ(after.Get().Capacity(), 0u);
}

}  // namespace
