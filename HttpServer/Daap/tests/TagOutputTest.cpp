/*
 * Writes small DMAP documents with TagOutput and compares them byte for byte with what is
 * expected. An element is a four-character code, a four-byte length with the high byte first, and
 * the value, which may itself be elements; closing a tag settles its length. The tests also cover
 * the size limit, patching a number already written, and the rule that tags must be balanced
 * before the bytes are read or taken. DmapReader checks the output independently and is itself
 * tested on malformed input.
 */
#include "HttpServer/Daap/TagOutput.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HttpServer/Daap/tests/DmapReader.h"
#include "tests/support/KivTestSupport.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Turns the null of an empty or refused document into an empty vector, so callers can compare
// without a null check.
std::vector<uint8_t> Written(const TagOutput& out) {
  size_t count = 0;
  const uint8_t* data = out.data(count);
  return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + count);
}

struct WriteCase {
  const char* name;
  std::function<void(TagOutput&)> write;
  std::string expected;
};

TEST(TagOutputTest, WritesElements) {
  // Literals holding zero bytes need their length spelled out, or the string would end at the
  // first zero. In "nested", the length 0x18 is 24: two int elements of 8 + 4 bytes each. A hex
  // escape swallows all hex digits after it, so "\x18mstt" works only because m is not one.
  const WriteCase cases[] = {
      {"int element", [](TagOutput& o) { o.openTag("mstt").writeInt(200).closeTag(); },
       std::string("mstt\0\0\0\4\0\0\0\xC8", 12)},
      {"empty element", [](TagOutput& o) { o.openTag("mlit").closeTag(); },
       std::string("mlit\0\0\0\0", 8)},
      {"nested", [](TagOutput& o) { o.openTag("mupd").intTag("mstt", 200).intTag("musr", 5).closeTag(); },
       std::string("mupd\0\0\0\x18mstt\0\0\0\4\0\0\0\xC8musr\0\0\0\4\0\0\0\5", 32)},
      {"byte and short", [](TagOutput& o) { o.byteTag("mikd", 2).shortTag("mcty", 0x0105); },
       std::string("mikd\0\0\0\1\2mcty\0\0\0\2\1\5", 19)},
      {"latin-1 e acute", [](TagOutput& o) { o.writeLatin1AsUtf8("\xE9", 1); }, "\xC3\xA9"},
      {"latin-1 ascii", [](TagOutput& o) { o.writeLatin1AsUtf8("abc", 3); }, "abc"},
      {"latin-1 ends", [](TagOutput& o) { o.writeLatin1AsUtf8("\x80\xFF", 2); }, "\xC2\x80\xC3\xBF"},
      {"upper-case code", [](TagOutput& o) { o.intTag("aeNV", 0xFFFFFFFFu); },
       std::string("aeNV\0\0\0\4\xFF\xFF\xFF\xFF", 12)},
      {"string", [](TagOutput& o) { o.stringTag("minm", std::string("a\0b", 3)); },
       std::string("minm\0\0\0\3a\0b", 11)},
      {"count patched after its items",
       [](TagOutput& o) {
         o.openTag("mrco");
         // The offset is taken after the tag is opened and before the value is written, so it is
         // 8, just behind the code and length.
         const size_t at = o.GetSize();
         o.writeInt(0).closeTag().intTag("miid", 1);
         EXPECT_TRUE(o.patchInt(at, 0x01020304));
       },
       std::string("mrco\0\0\0\4\1\2\3\4miid\0\0\0\4\0\0\0\1", 24)},
  };
  for (const WriteCase& c : cases) {
    TagOutput out;
    c.write(out);
    EXPECT_EQ(Written(out), Bytes(c.expected)) << c.name;
  }
}

// A value that is not all there, or a refused document, is left alone.
TEST(TagOutputTest, PatchOnlyWhatWasWritten) {
  TagOutput out;
  out.intTag("mstt", 200);
  // The document has 12 bytes, so a four-byte value can start at 8 at the latest. The largest
  // size_t is tried because adding 4 to it wraps round to 3, which would pass a plain end check.
  EXPECT_FALSE(out.patchInt(9, 1));
  EXPECT_FALSE(out.patchInt(12, 1));
  EXPECT_FALSE(out.patchInt(static_cast<size_t>(-1), 1));
  EXPECT_EQ(Written(out), Bytes(std::string("mstt\0\0\0\4\0\0\0\xC8", 12)));
  TagOutput refused(16);
  // The first element takes 12 of the 16 bytes and the second would need 24. Offset 8 held a whole
  // value before the refusal, yet patching it must fail now.
  refused.intTag("mstt", 200).intTag("miid", 1);
  ASSERT_TRUE(refused.IsRefused());
  EXPECT_FALSE(refused.patchInt(8, 1));
}

TEST(TagOutputTest, NothingWrittenGivesNull) {
  TagOutput out;
  size_t count = 7;
  EXPECT_EQ(out.data(count), nullptr);
  EXPECT_EQ(count, 0u);
  // A write of no bytes must not make the document count as started.
  out.writeBytes("x", 0);
  EXPECT_EQ(out.data(count), nullptr);
}

TEST(TagOutputTest, TakeBytesMovesTheDocumentOut) {
  TagOutput out;
  out.intTag("mstt", 200);
  const std::string bytes = out.TakeBytes();
  EXPECT_EQ(bytes.size(), 12u);
  size_t count = 1;
  EXPECT_EQ(out.data(count), nullptr);
}

TEST(TagOutputTest, ReadBackByTheBoundedReader) {
  TagOutput out;
  out.openTag("mlog").intTag("mstt", 200).intTag("mlid", 77).closeTag();
  std::vector<kivtest::DmapElement> elements;
  kivtest::DmapReader reader;
  ASSERT_TRUE(reader.Read(out.TakeBytes(), elements)) << reader.Error();
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].code, "mlog");
  EXPECT_EQ(elements[0].ChildCodes(), (std::vector<std::string>{"mstt", "mlid"}));
  EXPECT_EQ(elements[0].Find("mlid")->Number(), 77u);
}

// The reader the tests trust refuses what a careless one would read past.
TEST(TagOutputTest, BoundedReaderRefusesMalformedDocuments) {
  // In "child past parent" the child's bytes are all present, but the parent's length of 8 covers
  // only the child's head. The reader must therefore check against the enclosing element, not just
  // the end of the document.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"cut head", std::string("mstt\0\0", 6), "head cut"},
      {"length past end", std::string("mstt\0\0\0\x05\0\0\0\0", 12), "runs past"},
      {"child past parent",
       std::string("mupd\0\0\0\x08mstt\0\0\0\4\0\0\0\xC8", 20), "runs past"},
      {"int of three bytes", std::string("mstt\0\0\0\3\0\0\0", 11), "its type 4"},
  };
  for (const auto& c : cases) {
    kivtest::DmapReader reader;
    std::vector<kivtest::DmapElement> elements;
    EXPECT_FALSE(reader.Read(c.bytes, elements)) << c.name;
    EXPECT_NE(reader.Error().find(c.error), std::string::npos) << c.name << ": " << reader.Error();
  }
  // The lengths here are all correct, so only the depth of 40 can cause the refusal. Every tag is
  // closed because TakeBytes ends the process while one is open.
  TagOutput deep;
  for (int i = 0; i < 40; ++i) deep.openTag("mlcl");
  for (int i = 0; i < 40; ++i) deep.closeTag();
  kivtest::DmapReader reader;
  std::vector<kivtest::DmapElement> elements;
  EXPECT_FALSE(reader.Read(deep.TakeBytes(), elements));
  EXPECT_NE(reader.Error().find("nested deeper"), std::string::npos);
}

// Past its limit the document is refused, logged once, and stays balanced.
TEST(TagOutputTest, RefusesADocumentPastItsLimit) {
  kivtest::LogCapture log;
  TagOutput out(20);
  // The head of mlcl takes 8 bytes and the int element 12, exactly 20, so a document that just
  // fills its limit is still accepted.
  out.openTag("mlcl").intTag("mstt", 1);
  EXPECT_FALSE(out.IsRefused());
  // Writing goes on after the refusal to show that callers need not check each call: closeTag
  // still balances openTag, and the log line is not repeated.
  out.intTag("mstt", 2).stringTag("minm", "more").closeTag();
  EXPECT_TRUE(out.IsRefused());
  EXPECT_EQ(out.GetOpenCount(), 0u);
  size_t count = 9;
  EXPECT_EQ(out.data(count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(log.Count("a DMAP document of more than 20 bytes is refused"), 1);
}

TEST(TagOutputDeathTest, UnbalancedUseEndsTheProcess) {
  // The "threadsafe" style runs the test binary afresh for the child process instead of going on
  // from a bare fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TagOutput().closeTag(), "");
  EXPECT_DEATH(
      {
        TagOutput out;
        out.openTag("mlit");
        size_t count = 0;
        out.data(count);
      },
      "");
  EXPECT_DEATH(
      {
        TagOutput out;
        out.openTag("mlit");
        out.TakeBytes();
      },
      "");
}

}  // namespace
