// The lenient reader: the tolerances of the document form, the failures it lists, the
// text rows, and the bounds against hostile input.
#include "Xml/KivXmlReader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "Xml/KivXmlDocument.h"
#include "Xml/XRequestFile.h"
#include "Xml/tests/KivXmlTestClasses.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Feeds documents to the reader and checks which loose forms it accepts, which inputs it refuses
// and what bytes a text yields in each mode. XRequestFile serves for numbers and codes, and
// TestEntry.displayName for texts; ReadRequest, ReadText and Nested keep those cases short. The
// bounds on depth, inflated size and created objects are tested with oversized input or lowered
// options, often with the log and the error string checked as well. kName goes in front of the
// members because the reader takes the first child as the message name.
const std::string kName = "<xml-message-name>XRequestFile</xml-message-name>";

// Reads with default options and drops the error text. Members without an element keep what the
// object held, so a caller that checks for values should pass a fresh object.
bool ReadRequest(const std::string& text, XRequestFile& request) {
  return KivXmlFromString(text, request);
}

TEST(KivXmlReaderTest, ToleratedForms) {
  const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string children =
      "<requestId>7</requestId><fileId>42</fileId><requestType>XREQUEST-TYPE-TRANSCODED</requestType>"
      "<offsetInSeconds>3</offsetInSeconds><offsetInBytes>4</offsetInBytes>";
  // Each form must give the same five values: 7, 42, the transcoded type, 3 and 4. Where a form
  // repeats or comments out a member, the extra copy holds a different number, such as 8 or 43, so
  // picking the wrong one would show.
  const std::string cases[] = {
      prolog + "<XRequestFile xsi:type=\"XRequestFile\">" + kName + children + "</XRequestFile>",
      // a type attribute naming another class, and any order after the name
      "<XRequestFile xsi:type=\"XFile\">" + kName +
          "<offsetInBytes>4</offsetInBytes><requestType>XREQUEST-TYPE-TRANSCODED</requestType>"
          "<offsetInSeconds>3</offsetInSeconds><fileId>42</fileId><requestId>7</requestId></XRequestFile>",
      // blanks between elements and inside values
      prolog + "\n\t <XRequestFile >\n " + kName +
          "\n<requestId> 7 </requestId>\r\n<fileId>\t42\n</fileId> <requestType> XREQUEST-TYPE-TRANSCODED "
          "</requestType><offsetInSeconds>3</offsetInSeconds >\n<offsetInBytes>4</offsetInBytes>\n</XRequestFile >",
      // prefixes on any tag, an undeclared namespace, attributes of any kind
      "<ns1:XRequestFile xmlns:ns1=\"urn:x\" a='1' b=\"&gt;\"><ns1:xml-message-name>XRequestFile</ns1:xml-message-name>"
          "<x:requestId xsi:type=\"xsd:string\" xsi:nil=\"true\">7</x:requestId><fileId>42</fileId>"
          "<requestType>XREQUEST-TYPE-TRANSCODED</requestType><offsetInSeconds>3</offsetInSeconds>"
          "<offsetInBytes>4</offsetInBytes></ns1:XRequestFile>",
      // unknown children (nested, closed) anywhere after the first; comments, PIs
      "<!-- c --><?pi x?><!DOCTYPE r [<!ENTITY e \"x\">]><XRequestFile>" + kName +
          "<unknown><a><b/></a>text</unknown><requestId>7</requestId><!-- <fileId>1</fileId> -->"
          "<XFile id=\"f1\"><id>5</id></XFile><xsd:int>3</xsd:int>"
          "<fileId>42</fileId><?pi?><other/><requestType>XREQUEST-TYPE-TRANSCODED</requestType>"
          "<offsetInSeconds>3</offsetInSeconds><offsetInBytes>4</offsetInBytes><tail>1</tail></XRequestFile>",
      // repeated single-valued elements: the first is kept
      "<XRequestFile>" + kName + children +
          "<requestId>8</requestId><fileId>43</fileId></XRequestFile>",
      // what follows the root is dropped, even when malformed; leading NULs and 0x1F
      std::string("\0\x1f ", 3) + "<XRequestFile>" + kName + children +
          "</XRequestFile><XFile><id>1</id></XFile>garbage</notclosed>",
      "<XRequestFile>" + kName + children + "</XRequestFile>" + std::string("\0", 1),
      // an unknown child carrying a reference is skipped like any unknown child
      "<XRequestFile>" + kName + children + "<unknown href=\"#1\"/><XFile ref=\"f\"><id>1</id></XFile>"
          "</XRequestFile>",
      // byte order mark
      "\xEF\xBB\xBF<XRequestFile>" + kName + children + "</XRequestFile>",
      // a 144 that no code holds, as a number
      "<XRequestFile>" + kName +
          "<requestId>7</requestId><fileId>42</fileId><requestType>128</requestType>"
          "<offsetInSeconds>3</offsetInSeconds><offsetInBytes>4</offsetInBytes></XRequestFile>",
  };
  for (const std::string& text : cases) {
    // Created anew for each form; a reused object would still hold the right values from the form
    // before and hide an element that wasn't read.
    XRequestFile request;
    ASSERT_TRUE(ReadRequest(text, request)) << text;
    EXPECT_EQ(request.requestId, 7u) << text;
    EXPECT_EQ(request.fileId, 42u) << text;
    EXPECT_EQ(request.requestType, XREQUEST_TYPE_TRANSCODED) << text;
    EXPECT_EQ(request.offsetInSeconds, 3u) << text;
    EXPECT_EQ(request.offsetInBytes, 4u) << text;
    EXPECT_STREQ(request.GetXmlMessageName(), "XRequestFile") << text;
  }
}

TEST(KivXmlReaderTest, Failures) {
  // The groups are: no root at all, a wrong root, tags that don't match, input cut at various
  // points, values that don't convert, and references. 4294967296 is one more than a uint32_t can
  // hold, and the code name in lower case fails because names must match in letter case. A
  // reference is refused on a known member, whereas on an unknown child it is skipped along with
  // that child.
  const std::string cases[] = {
      "",
      "   \n",
      "<?xml version=\"1.0\"?>",
      "text before <XRequestFile/>",
      "<XRequestFileX>" + kName + "</XRequestFileX>",         // another root
      "<XFile>" + kName + "<requestId>7</requestId></XFile>",  // right children, wrong root
      "<XRequestFile>" + kName + "<requestId>7</fileId></XRequestFile>",  // end tag mismatch
      "<XRequestFile>" + kName + "<requestId>7</requestId></XRequestFil>",
      "<XRequestFile>" + kName + "<requestId>7</requestId>",  // input ends inside the root
      "<XRequestFile>" + kName + "<unknown><a></unknown></XRequestFile>",
      "<XRequestFile>" + kName + "<requestId>7",
      "<XRequestFile>" + kName + "<requestId",
      "<XRequestFile>" + kName + "<requestId a=\"1>7</requestId></XRequestFile>",
      "<XRequestFile>" + kName + "<!-- open",
      "<XRequestFile>" + kName + "<requestId>4 2</requestId></XRequestFile>",
      "<XRequestFile>" + kName + "<requestId>42abc</requestId></XRequestFile>",
      "<XRequestFile>" + kName + "<requestId><b>1</b></requestId></XRequestFile>",
      "<XRequestFile>" + kName + "<requestType>XREQUEST-TYPE-raw</requestType></XRequestFile>",
      "<XRequestFile>" + kName + "<requestId>4294967296</requestId></XRequestFile>",
      // references are refused
      "<XRequestFile>" + kName + "<requestId href=\"#1\"/></XRequestFile>",
      "<XRequestFile>" + kName + "<requestId id=\"1\">3</requestId><fileId ref=\"1\"/></XRequestFile>",
      "< XRequestFile/>",
  };
  for (const std::string& text : cases) {
    XRequestFile request;
    // Opened inside the loop, so that the log line looked for below must come from this document
    // and not from an earlier one.
    kivtest::LogCapture log(2);
    std::string error;
    EXPECT_FALSE(KivXmlFromString(text, request, nullptr, {}, &error)) << text;
    // The caller's error string and the log must both report the failure; the log line also names
    // the root that was expected.
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_TRUE(log.Contains("XML document <XRequestFile> not read: ")) << text;
  }
}

TEST(KivXmlReaderTest, EmptyAndClosedValues) {
  // Starts with values other than zero, so that the zeros below must have been written by the
  // read.
  XRequestFile request(1, 2, XREQUEST_TYPE_EDGE64K);
  ASSERT_TRUE(ReadRequest("<XRequestFile><n/><requestId></requestId><fileId/><requestType/></XRequestFile>",
                          request));
  // An empty number and a closed one both read as 0. Texts differ: a closed text element leaves
  // the member alone.
  EXPECT_EQ(request.requestId, 0u);
  EXPECT_EQ(request.fileId, 0u);
  EXPECT_EQ(request.requestType, XREQUEST_TYPE_RAW);
  // A closed root: nothing read, constructor values kept.
  XRequestFile closed(5, 6, XREQUEST_TYPE_RAW);
  ASSERT_TRUE(ReadRequest("<XRequestFile/>", closed));
  EXPECT_EQ(closed.requestId, 5u);
}

TEST(KivXmlReaderTest, TextBetweenChildrenEndsTheChildren) {
  XRequestFile request;
  // The loose text ends the reading of members, so the fileId after it is passed over although the
  // read as a whole succeeds.
  ASSERT_TRUE(ReadRequest("<XRequestFile>" + kName +
                              "<requestId>7</requestId>stray<fileId>42</fileId></XRequestFile>",
                          request));
  EXPECT_EQ(request.requestId, 7u);
  EXPECT_EQ(request.fileId, 0u);
  // The skipped rest must still be well formed.
  EXPECT_FALSE(ReadRequest("<XRequestFile>" + kName + "x<fileId>42</requestId></XRequestFile>",
                           request));
}

// One row: content is placed unescaped inside the displayName element, and text holds the exact
// bytes expected back in the given mode.
struct TextCase {
  const char* content;
  KivXmlTextMode mode;
  std::string text;
};

// Returns displayName whether or not the read succeeded; pass ok to tell the two apart. The
// starting value "unchanged" comes back when the reader never touched the member.
std::string ReadText(const std::string& document, KivXmlTextMode mode, bool* ok = nullptr) {
  TestEntry entry;
  entry.displayName = "unchanged";
  KivXmlReadOptions options;
  options.mode = mode;
  bool read = KivXmlFromString(document, entry, nullptr, options);
  if (ok) *ok = read;
  return entry.displayName;
}

TEST(KivXmlReaderTest, TextRows) {
  // The default mode gives one byte per character, the low eight bits of its code: the euro sign
  // is 8364, or 0x20AC, and becomes 0xAC. Utf8 mode gives the full encoded character instead. An
  // unknown entity name becomes 0x7F. Inside CDATA references stay as they are, and elements
  // inside the text are kept as markup while their own references are decoded.
  const TextCase cases[] = {
      {"  keeps  blanks\t", KivXmlTextMode::Default, "  keeps  blanks\t"},
      {"&lt;&gt;&amp;&quot;&apos;", KivXmlTextMode::Default, "<>&\"'"},
      {"&#65;&#x42;&#X43;&#xD;&#xA;", KivXmlTextMode::Default, "ABC\r\n"},
      {"&#195;&#169;", KivXmlTextMode::Default, "\xC3\xA9"},
      {"\xC3\xA9", KivXmlTextMode::Default, "\xE9"},
      {"&#8364;", KivXmlTextMode::Default, "\xAC"},
      {"\xE2\x82\xAC", KivXmlTextMode::Default, "\xAC"},
      {"\xFF", KivXmlTextMode::Default, "\xFF"},  // not UTF-8: the byte itself
      // an exact name gives its own letter; another case the first name that matches
      {"&nbsp;&yuml;&EACUTE;&eacute;&Eacute;&THORN;&thorn;&ThOrN;", KivXmlTextMode::Default,
       "\xA0\xFF\xC9\xE9\xC9\xDE\xFE\xDE"},
      {"&unknown;&x;", KivXmlTextMode::Default, "\x7F\x7F"},
      {"&#0;a", KivXmlTextMode::Default, "a"},
      // a character whose low eight bits are 0 would become a NUL that cuts the text
      {"a&#256;b\xC4\x80" "c&#x1000;d", KivXmlTextMode::Default, "abcd"},
      {"&#256;\xC4\x80", KivXmlTextMode::Utf8, "\xC4\x80\xC4\x80"},
      {"<![CDATA[<b>&amp;\xC3\xA9]]>", KivXmlTextMode::Default, "<b>&amp;\xC3\xA9"},
      {"a<!-- c -->b<?pi?>c", KivXmlTextMode::Default, "abc"},
      {"a<b x=\"1\">c&amp;</b><d/>e", KivXmlTextMode::Default, "a<b x=\"1\">c&</b><d/>e"},
      {"\xC3\xA9", KivXmlTextMode::Utf8, "\xC3\xA9"},
      {"&#233;&#8364;&eacute;&AGRAVE;", KivXmlTextMode::Utf8, "\xC3\xA9\xE2\x82\xAC\xC3\xA9\xC3\x80"},
      {"&#x1F600;", KivXmlTextMode::Utf8, "\xF0\x9F\x98\x80"},
      {"", KivXmlTextMode::Default, ""},
  };
  for (const TextCase& c : cases) {
    // The closed n takes the place of the message name, so that displayName is read as a member.
    std::string document =
        std::string("<TestEntry><n/><displayName>") + c.content + "</displayName></TestEntry>";
    bool ok = false;
    EXPECT_EQ(ReadText(document, c.mode, &ok), c.text) << c.content;
    EXPECT_TRUE(ok) << c.content;
  }
}

TEST(KivXmlReaderTest, TextWrittenThenReadIsUnchanged) {
  std::string all;
  // Starts at 1 because a NUL can't make the trip: the reader drops a reference to character 0.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (KivXmlTextMode mode : {KivXmlTextMode::Default, KivXmlTextMode::Utf8}) {
    TestEntry entry;
    // The default mode treats the text as single bytes, so all values from 1 to 255 can be used.
    // In Utf8 mode the sample has to be valid UTF-8, which the full run of bytes is not.
    entry.displayName = mode == KivXmlTextMode::Default ? all : std::string("\r\n<&>\xC3\xA9\xE2\x82\xAC");
    std::string text = KivXmlToString(entry, nullptr, mode);
    // The text must be read in the mode it was written in, as the same bytes or references mean
    // different things in the two modes.
    EXPECT_EQ(ReadText(text, mode), entry.displayName);
  }
}

TEST(KivXmlReaderTest, ClosedTextKeepsItsValueEmptyTextEmptiesIt) {
  // The closed form leaves the member untouched, while a start tag followed by an end tag counts
  // as an empty text and clears it.
  EXPECT_EQ(ReadText("<TestEntry><n/><displayName/></TestEntry>", KivXmlTextMode::Default),
            "unchanged");
  EXPECT_EQ(ReadText("<TestEntry><n/><displayName></displayName></TestEntry>", KivXmlTextMode::Default),
            "");
}

TEST(KivXmlReaderTest, Latin1PrologReadsEachByteAsOneCharacter) {
  // The spellings differ in letter case and in their endings, and all must be taken as Latin-1.
  // The two bytes then count as two characters and both are kept; without such a prolog the same
  // content is one character and gives the single byte 0xE9.
  for (const char* encoding : {"ISO-8859-1", "iso-8859-15", "latin1", "Latin1x"}) {
    std::string document = std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                           "\"?><TestEntry><n/><displayName>\xC3\xA9</displayName></TestEntry>";
    EXPECT_EQ(ReadText(document, KivXmlTextMode::Default), "\xC3\xA9") << encoding;
  }
}

// Builds the tags in a loop, so a depth of 200000 costs memory but no stack in the test itself.
// The result is inner wrapped in depth open and close tags.
std::string Nested(int depth, const std::string& inner) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<d>";
    close += "</d>";
  }
  return open + inner + close;
}

TEST(KivXmlReaderTest, NestingWithinTheBoundReads) {
  XRequestFile request;
  // root (1) + unknown chain: KIV_XML_MAX_DEPTH levels in all.
  std::string text = "<XRequestFile>" + kName + Nested(KIV_XML_MAX_DEPTH - 1, "x") +
                     "<requestId>7</requestId></XRequestFile>";
  // The bound is inclusive: with the 256 named in the failure message, the root and 255 nested
  // elements are still read, and requestId after them is found.
  ASSERT_TRUE(ReadRequest(text, request));
  EXPECT_EQ(request.requestId, 7u);
}

// Carries the document into the thread and the result back. ok starts as true, so a thread that
// never stored a result would fail the check.
struct DeepRead {
  std::string text;
  bool ok = true;
};

// Tries both classes because the documents have different roots; the class whose root doesn't
// match fails at once. ok is false just when both reads fail.
void* ReadDeep(void* arg) {
  auto* job = static_cast<DeepRead*>(arg);
  XRequestFile request;
  TestEntry entry;
  job->ok = KivXmlFromString(job->text, request) || KivXmlFromString(job->text, entry);
  return nullptr;
}

// Deep nesting fails cleanly with a log line, on a thread with a 2 MiB stack, whether
// the nesting is skipped, read as a text or as a message name.
TEST(KivXmlReaderTest, DeepNestingFailsOnASmallStack) {
  // A 2 MiB stack shared among 200000 levels leaves about ten bytes for each, so a reader that
  // recursed without a bound would run out of stack.
  const int depth = 200000;
  const std::string cases[] = {
      "<XRequestFile>" + kName + Nested(depth, "") + "</XRequestFile>",
      "<XRequestFile>" + Nested(depth, "") + "</XRequestFile>",
      "<TestEntry><n/><displayName>" + Nested(depth, "") + "</displayName></TestEntry>",
      "<XRequestFile>" + kName + Nested(depth, ""),
  };
  for (const std::string& text : cases) {
    kivtest::LogCapture log(2);
    DeepRead job{text};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, ReadDeep, &job), 0);
    // The thread works on job, which lives on this stack frame, so it must have finished before
    // job is checked or goes out of scope.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_FALSE(job.ok);
    // One of the two reads fails anyway because of its root, so the depth message is what proves
    // that the nesting stopped the other.
    EXPECT_TRUE(log.Contains("elements nested deeper than 256")) << log.Text();
  }
}

TEST(KivXmlReaderTest, GzipBombFailsAtTheInflatedBound) {
  // 8 MiB of blanks inside a document compress to a few kilobytes.
  XRequestFile request(7, 42, XREQUEST_TYPE_RAW);
  std::string plain = KivXmlToString(request);
  // The blanks go between two elements, where the reader ignores them, so the document stays valid
  // and just its size grows.
  plain.insert(plain.find("<requestId>"), 8 * 1024 * 1024, ' ');
  std::string gz;
  KivXmlGzipWriter gzip(gz);
  ASSERT_TRUE(gzip.Write(plain.data(), plain.size()));
  // The compressed document is complete only after Finish, so gz must not be used before it.
  ASSERT_TRUE(gzip.Finish());
  // Makes sure that the input really is small: 8 MiB from less than 64 KiB is more than 128 times
  // its size.
  ASSERT_LT(gz.size(), 64u * 1024);

  XRequestFile read;
  KivXmlReadOptions options;
  ASSERT_TRUE(KivXmlFromString(gz, read, nullptr, options));  // within the default bound
  EXPECT_EQ(read.fileId, 42u);

  kivtest::LogCapture log(2);
  // 1024 * 1024 is the 1048576 named in the message. The document inflates to over eight times
  // that, so the same bytes that were read above must now be refused.
  options.maxInflatedSize = 1024 * 1024;
  std::string error;
  XRequestFile bomb;
  EXPECT_FALSE(KivXmlFromString(gz, bomb, nullptr, options, &error));
  EXPECT_EQ(error, "inflated document larger than 1048576 bytes");
  EXPECT_TRUE(log.Contains("inflated document larger than 1048576 bytes"));
}

TEST(KivXmlReaderTest, CorruptOrShortGzipFails) {
  XRequestFile request(7, 42, XREQUEST_TYPE_RAW);
  std::string gz;
  {
    KivXmlGzipWriter gzip(gz);
    std::string plain = KivXmlToString(request);
    gzip.Write(plain.data(), plain.size());
    gzip.Finish();
  }
  std::string corrupt = gz;
  // The fixed gzip header takes ten bytes, so positions 12 and 13 lie beyond it and the damage
  // doesn't touch the signature.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0xFF);
  corrupt[13] = static_cast<char>(corrupt[13] ^ 0x55);
  std::string wrongTrailer = gz;
  // A gzip member ends in eight bytes, the checksum and then the length; the third byte from the
  // end belongs to the length, so the compressed data stays intact.
  wrongTrailer[gz.size() - 3] ^= 1;
  XRequestFile read;
  EXPECT_FALSE(KivXmlFromString(corrupt, read));
  // Five bytes are less than the ten-byte header; the half in the next check gets past that and
  // ends before the data is complete.
  EXPECT_FALSE(KivXmlFromString(gz.substr(0, 5), read));
  EXPECT_FALSE(KivXmlFromString(gz.substr(0, gz.size() / 2), read));
  EXPECT_TRUE(KivXmlFromString(wrongTrailer, read));  // the trailer is not checked
  EXPECT_EQ(read.fileId, 42u);
}

}  // namespace

namespace {

// Closed list entries cost a few bytes of input each but a whole object each.
TEST(KivXmlReaderTest, CreatedObjectsAreBounded) {
  std::string entries;
  // Each closed entry is ten bytes of input, so 20000 of them take about 200 kB of text but create
  // 20000 TestEntry objects.
  for (int i = 0; i < 20000; ++i) entries += "<entries/>";
  std::string text = "<TestSetElement><n/>" + entries + "<part/></TestSetElement>";
  TestSet set;
  ASSERT_TRUE(KivXmlFromString(text, set));
  EXPECT_EQ(set.entries->size(), 20000u);

  KivXmlReadOptions options;
  // Room for 1000 entries at most, against the 20000 in the text. The same document was read in
  // full above, so the lowered bound is the sole reason for the failure.
  options.maxCreatedBytes = 1000 * sizeof(TestEntry);
  kivtest::LogCapture log(2);
  std::string error;
  TestSet bounded;
  EXPECT_FALSE(KivXmlFromString(text, bounded, nullptr, options, &error));
  EXPECT_NE(error.find("objects created by the read exceed"), std::string::npos) << error;
  EXPECT_TRUE(log.Contains("objects created by the read exceed"));
  // Optional parts count too.
  options.maxCreatedBytes = sizeof(TestPart) - 1;
  TestEntry entry;
  EXPECT_FALSE(KivXmlFromString("<TestEntry><n/><part/></TestEntry>", entry, nullptr, options));
  // The bound is inclusive: one byte less than a TestPart fails, and exactly its size is enough.
  options.maxCreatedBytes = sizeof(TestPart);
  EXPECT_TRUE(KivXmlFromString("<TestEntry><n/><part/></TestEntry>", entry, nullptr, options));
}

}  // namespace

namespace {

// Members from other writers may carry a file name, a comment, extra data or a header CRC.
TEST(KivXmlReaderTest, GzipHeaderFieldsOfOtherWritersArePassedOver) {
  const std::string document = KivXmlToString(XRequestFile(7, 42, XREQUEST_TYPE_RAW));
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("in.xml"), document);
  // Builds the first file by hand, since Python's gzip.compress offers no way to set these fields.
  // The flag byte 0x1e is 2 + 4 + 8 + 16, for header checksum, extra data, name and comment. The
  // fields must follow in the order extra data, name, comment, checksum. The -15 asks zlib for
  // bare deflate data without a wrapper of its own. Backslashes are doubled so that Python, and
  // not the C++ compiler, interprets the escapes.
  const char script[] =
      "import sys, gzip, zlib, struct\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "body = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
      "raw = body.compress(data) + body.flush()\n"
      "trailer = struct.pack('<II', zlib.crc32(data), len(data))\n"
      "extra = struct.pack('<H', 3) + b'abc'\n"
      "head = b'\\x1f\\x8b\\x08\\x1e\\0\\0\\0\\0\\0\\x03' + extra + b'name.xml\\0' + b'a comment\\0'\n"
      "head += struct.pack('<H', zlib.crc32(head) & 0xffff)\n"
      "open(sys.argv[2], 'wb').write(head + raw + trailer)\n"
      "open(sys.argv[3], 'wb').write(gzip.compress(data))\n";
  kivtest::WriteFile(dir.File("make.py"), script);
  ASSERT_EQ(kivtest::RunCommand("python3 " + dir.File("make.py") + " " + dir.File("in.xml") + " " +
                                dir.File("fields.gz") + " " + dir.File("plain.gz")),
            0);
  for (const char* name : {"fields.gz", "plain.gz"}) {
    XRequestFile read;
    ASSERT_TRUE(KivXmlFromString(kivtest::ReadFile(dir.File(name)), read)) << name;
    EXPECT_EQ(read.fileId, 42u) << name;
  }
  XRequestFile read;
  // Ten header bytes and five of extra data leave five of the twenty for the name, so the input
  // stops after "name." with no terminating NUL. The search for the end of the name must stop at
  // the end of the input and fail.
  std::string cut = kivtest::ReadFile(dir.File("fields.gz")).substr(0, 20);
  EXPECT_FALSE(KivXmlFromString(cut, read));
}

}  // namespace
