// Message buffers: plain text with its NUL, gzip and encrypted forms, checked against
// independent readers (Python's expat and gzip, openssl enc), and the parse template.
#include "Xml/XmlMessageBuffer.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "Xml/XRequestFile.h"
#include "Xml/tests/KivXmlTestClasses.h"
#include "tests/support/KivTestSupport.h"

namespace {

// The whole length is copied, so a plain buffer's closing NUL is part of the result. A buffer that
// holds nothing has null data, from which a std::string must not be built.
std::string Bytes(const XmlMessageBuffer& buffer) {
  return buffer.data ? std::string(buffer.data, buffer.length) : std::string();
}

// Keeps the closing NUL; a test that needs the bare document takes it off with pop_back.
std::string PlainOf(const TestSet& set) {
  XmlMessageBuffer plain;
  SerializeXmlMessage(set, plain);
  return Bytes(plain);
}

// Both entries carry a part, so a read of this set creates several counted objects. Members left
// alone here, such as point.y, ratio and delta, appear in the expected listing with their defaults
// 6, 1.5 and -3.
TestSet SampleSet() {
  TestSet set;
  set.point.x = 1;
  TestEntry entry;
  entry.id = 3;
  // Markup characters, quotes, a CR LF pair and UTF-8 of two and three bytes. A parser turns a
  // literal CR LF into LF, so the CR survives only when it is written as a character reference.
  entry.displayName = "A&B <c>\r\n\t\"'\xC3\xA9\xE2\x82\xAC";
  entry.displayPath = {"x", "y"};
  entry.part.emplace();
  entry.part->name = "song";
  set.entries = std::vector<TestEntry>{entry, entry};
  set.deletedIds = std::vector<uint32_t>{9};
  set.names = {"n1"};
  return set;
}

// Python's expat, without namespace processing, lists every element as
// "depth tag type=... text" with the text as latin-1 bytes in hex.
const char kExpatLister[] =
    "import sys, xml.parsers.expat\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "p = xml.parsers.expat.ParserCreate()\n"
    "out, stack = [], []\n"
    "def start(tag, attrs):\n"
    "    stack.append([tag, attrs.get('xsi:type', ''), ''])\n"
    "def end(tag):\n"
    "    t, ty, text = stack.pop()\n"
    "    out.append('%d %s %s %s' % (len(stack), t, ty, text.encode('latin-1').hex()))\n"
    "def chars(d):\n"
    "    stack[-1][2] += d\n"
    "p.StartElementHandler, p.EndElementHandler, p.CharacterDataHandler = start, end, chars\n"
    "p.Parse(data, True)\n"
    "print('\\n'.join(out))\n";

// A failure comes back as text, so the comparison in the calling test fails and shows Python's own
// message.
std::string RunPython(const char* script, const std::string& input) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("script.py"), script);
  kivtest::WriteFile(dir.File("input"), input);
  std::string output;
  int status = kivtest::RunCommand("python3 " + dir.File("script.py") + " " + dir.File("input"), &output);
  return status == 0 ? output : "python failed: " + output;
}

std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

TEST(XmlMessageBufferTest, PlainTextEndsWithOneNul) {
  XRequestFile request(7, 42, XREQUEST_TYPE_RAW);
  XmlMessageBuffer buffer;
  EXPECT_TRUE(SerializeXmlMessage(request, buffer));
  ASSERT_EQ(buffer.length, 297u);
  EXPECT_EQ(buffer.data[296], '\0');
  EXPECT_EQ(std::string(buffer.data), KivXmlToString(request));
  EXPECT_EQ(std::string(buffer.data, 5), "<?xml");
}

TEST(XmlMessageBufferTest, ExpatReadsTheSameElementsAndTexts) {
  // The script prints an element at its end, so children stand before their parent and the root
  // comes last with depth 0.
  std::string plain = PlainOf(SampleSet());
  plain.pop_back();  // the NUL
  std::string listing = RunPython(kExpatLister, plain);
  // The script encodes texts as latin-1, which has no euro sign. The three bytes E2 82 AC
  // therefore match only if expat saw each of them as a character of its own.
  const std::string name = Hex("A&B <c>\r\n\t\"'\xC3\xA9\xE2\x82\xAC");
  // Two blanks follow the tag where an element has no xsi:type. A parent's line ends after the
  // blank that follows its type because its own text is empty, so indentation written between the
  // elements would break the match.
  const std::string entry =
      "2 xml-message-name  " + Hex("TestEntry") + "\n2 id  " + Hex("3") + "\n2 displayPath  " +
      Hex("x") + "\n2 displayPath  " + Hex("y") + "\n2 displayName  " + name +
      "\n2 isFolder  " + Hex("false") + "\n2 color  " + Hex("COLOR-INVALID") +
      "\n3 xml-message-name  " + Hex("TestPart") + "\n3 channels  " + Hex("2") +
      "\n3 kind  " + Hex("2") + "\n3 name  " + Hex("song") + "\n2 part TestPart \n1 entries TestEntry \n";
  const std::string expected =
      "1 xml-message-name  " + Hex("TestSetElement") + "\n2 x  " + Hex("1") + "\n2 y  " + Hex("6") +
      "\n1 point  \n" + entry + entry + "1 deletedIds  " + Hex("9") + "\n1 ratio  " + Hex("1.5") +
      "\n1 delta  " + Hex("-3") + "\n1 names  " + Hex("n1") + "\n2 xml-message-name  " +
      Hex("TestPart") + "\n2 channels  " + Hex("2") + "\n2 kind  " + Hex("2") + "\n2 name  \n" +
      "1 embedded TestPart \n0 TestSetElement TestSet \n";
  EXPECT_EQ(listing, expected);
}

TEST(XmlMessageBufferTest, GzipFormInflatesToThePlainTextWithoutItsNul) {
  TestSet set = SampleSet();
  XmlMessageBuffer gz(true);
  ASSERT_TRUE(SerializeXmlMessage(set, gz));
  EXPECT_TRUE(gz.compressed);
  std::string compressed = Bytes(gz);
  // The explicit length 10 is needed because the header holds zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(compressed.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\xFF", 10));
  std::string plain = PlainOf(set);
  plain.pop_back();
  const char script[] =
      "import sys, gzip\n"
      "sys.stdout.write(gzip.decompress(open(sys.argv[1], 'rb').read()).hex())\n";
  EXPECT_EQ(RunPython(script, compressed), Hex(plain));
  // No time stamp: the same message gives the same bytes.
  XmlMessageBuffer again(true);
  // A second buffer for the same message; a time stamp or other varying byte in the gzip form
  // would make the two differ.
  SerializeXmlMessage(set, again);
  EXPECT_EQ(Bytes(again), compressed);
}

TEST(XmlMessageBufferTest, ParseReadsPlainGzipAndPaddedForms) {
  XRequestFile request(7, 42, XREQUEST_TYPE_TRANSCODED, 3, 4);
  XmlMessageBuffer plain, gz(true);
  SerializeXmlMessage(request, plain);
  SerializeXmlMessage(request, gz);
  // In order: with the NUL, gzip, with blanks and a NUL in front, and without the closing NUL. The
  // length 4 keeps the NUL inside the padding, which would otherwise stop after the tab.
  const std::string forms[] = {Bytes(plain), Bytes(gz), std::string("\n\t\0 ", 4) + Bytes(plain),
                               Bytes(plain).substr(0, plain.length - 1)};
  for (const std::string& bytes : forms) {
    std::unique_ptr<XRequestFile> read;
    ASSERT_TRUE(ParseXmlMessage(bytes.data(), bytes.size(), &read));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->requestId, 7u);
    EXPECT_EQ(read->requestType, XREQUEST_TYPE_TRANSCODED);
    EXPECT_EQ(read->offsetInBytes, 4u);
    EXPECT_EQ(KivXmlToString(*read), KivXmlToString(request));
  }
}

TEST(XmlMessageBufferTest, ParseFailuresLeaveNoObject) {
  const std::string good = KivXmlToString(XRequestFile(1, 2, XREQUEST_TYPE_RAW));
  auto keep = std::make_unique<XRequestFile>();
  XRequestFile* original = keep.get();
  // Unusable arguments are refused before the result is touched, so the caller's object survives.
  // A document that fails while it is read empties the pointer instead, as the cut one below does
  // to the same keep.
  EXPECT_FALSE(ParseXmlMessage<XRequestFile>(nullptr, 10, &keep));
  EXPECT_EQ(keep.get(), original);  // untouched
  EXPECT_FALSE(ParseXmlMessage<XRequestFile>(good.data(), good.size(), nullptr));
  kivtest::LogCapture log(2);
  // Three bytes short, the document breaks off before its end, so the failure comes only after the
  // members have been read.
  EXPECT_FALSE(ParseXmlMessage(good.data(), good.size() - 3, &keep));
  EXPECT_FALSE(keep);
  EXPECT_TRUE(log.Contains("XML document <XRequestFile> not read"));
  std::unique_ptr<TestEntry> wrongType;
  // A well-formed document of another class must be refused as well, not read as an empty
  // TestEntry.
  EXPECT_FALSE(ParseXmlMessage(good.data(), good.size(), &wrongType));
  EXPECT_FALSE(ParseXmlMessage("", 0, &wrongType));
}

// Whatever a read created, it is gone once the read has failed or its result is dropped.
TEST(XmlMessageBufferTest, NoObjectOutlivesAFailedRead) {
  // The counts are compared with this starting value, so objects alive elsewhere do not disturb
  // the test.
  const int before = TestLiveCounter::live.load();
  std::string text = PlainOf(SampleSet());
  std::string broken = text;
  // The search text is 17 characters long: 7 for the opening tag, 2 for the value, 8 for the
  // closing one. delta is written after the entries, so their parts already exist when its value
  // turns out to be no number. If the text were not found, replace would throw instead of leaving
  // the document intact.
  broken.replace(broken.rfind("<delta>-3</delta>"), 17, "<delta>x</delta>");
  // One cut falls in the middle of the document and one close to its end, so the read stops with
  // different amounts already built.
  for (std::size_t cut : {text.size() / 2, text.size() - 20}) {
    std::unique_ptr<TestSet> read;
    EXPECT_FALSE(ParseXmlMessage(text.data(), cut, &read));
  }
  std::unique_ptr<TestSet> read;
  EXPECT_FALSE(ParseXmlMessage(broken.data(), broken.size(), &read));
  EXPECT_EQ(TestLiveCounter::live, before);
  ASSERT_TRUE(ParseXmlMessage(text.data(), text.size(), &read));
  EXPECT_EQ(TestLiveCounter::live, before + 3);  // two entry parts and the embedded one
  read.reset();
  EXPECT_EQ(TestLiveCounter::live, before);
}

// One key with the cipher name and IV that openssl must be given to undo it. The IV comes from the
// table because the encrypted bytes do not carry it.
struct KeyCase {
  const char* keyHex;
  const char* openssl;
  const char* ivHex;
};

// In OpenSSL 3 single DES sits in the legacy provider, and naming any provider stops the default
// one from loading by itself, so both are named. The error stream is joined to the output so that
// a failure text says why.
std::string OpenSslDecrypt(const KeyCase& c, const std::string& cipher) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("in"), cipher);
  std::string command = std::string("openssl enc -d -provider legacy -provider default -") +
                        c.openssl + " -K " + c.keyHex + " -iv " + c.ivHex + " -in " +
                        dir.File("in") + " -out " + dir.File("out") + " 2>&1";
  std::string output;
  if (kivtest::RunCommand(command, &output) != 0) return "openssl failed: " + output;
  return kivtest::ReadFile(dir.File("out"));
}

TEST(XmlMessageBufferTest, EncryptedFormDecryptsWithOpenSsl) {
  const KeyCase cases[] = {
      {"0123456789ABCDEF", "des-cbc", "EFEFEFEFEFEFEFEF"},
      {"00112233445566778899AABBCCDDEEFF", "aes-128-cbc", "00000000000000000000000000000000"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "aes-256-cbc",
       "00000000000000000000000000000000"},
  };
  TestSet set = SampleSet();
  for (const KeyCase& c : cases) {
    KivCrypto::Key key(c.keyHex);
    for (bool compressed : {false, true}) {
      // Both buffers use the same form, so what openssl gives back is the gzip data or the text
      // with its NUL. In CBC a wrong IV spoils just the first block, which is why the whole
      // content is compared.
      XmlMessageBuffer plain(compressed), cipher(compressed);
      SerializeXmlMessage(set, plain);
      ASSERT_TRUE(SerializeAndEncryptXmlMessage(set, key, cipher)) << c.openssl;
      EXPECT_NE(Bytes(cipher), Bytes(plain));
      EXPECT_EQ(OpenSslDecrypt(c, Bytes(cipher)), Bytes(plain)) << c.openssl;
      // Padding to blocks of 8 adds 1 to 8 bytes, and a full block when the length already fits:
      // 297 bytes become 304, and 304 become 312. The AES cases have blocks of 16, so these bounds
      // are not applied to them.
      if (key.GetSize() == 8) {
        EXPECT_EQ(cipher.length % 8, 0u);
        EXPECT_GE(cipher.length, plain.length + 1);
        EXPECT_LE(cipher.length, plain.length + 8);
      }
      // The receiving side: decrypt, then parse.
      std::vector<unsigned char> decrypted;
      ASSERT_TRUE(key.Decrypt(cipher.Bytes(), decrypted));
      std::unique_ptr<TestSet> read;
      EXPECT_TRUE(ParseXmlMessage(std::span<const unsigned char>(decrypted), &read));
      ASSERT_TRUE(read);
      // The objects are compared through their plain text, which covers the members that are
      // written.
      EXPECT_EQ(PlainOf(*read), PlainOf(set));
    }
  }
}

TEST(XmlMessageBufferTest, UnsupportedKeySizesLeaveTheBufferUntouched) {
  XRequestFile request(7, 42, XREQUEST_TYPE_RAW);
  // None of these sizes is one of the 8, 16 and 32 bytes used by the cases above. The refusal must
  // come before anything is serialized into the buffer, and must be logged once.
  for (int size : {24, 0, 64}) {
    KivCrypto::Key key(size);
    kivtest::LogCapture log(2);
    XmlMessageBuffer buffer(true);
    EXPECT_FALSE(SerializeAndEncryptXmlMessage(request, key, buffer));
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(log.Count("Unsupported key length = " + std::to_string(size)), 1) << log.Text();
  }
}

// The forms on owned byte vectors give the buffer's bytes, and the receiving side reads
// them back through spans; an unsupported key leaves the vector as it was.
TEST(XmlMessageBufferTest, OwnedByteFormsGiveTheBufferBytes) {
  const TestSet set = SampleSet();
  const KivCrypto::Key keys[] = {KivCrypto::Key("0123456789ABCDEF"),
                                 KivCrypto::Key("00112233445566778899AABBCCDDEEFF")};
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "gzip" : "text");
    XmlMessageBuffer buffer(compressed);
    SerializeXmlMessage(set, buffer);
    // Starts with two bytes so that the comparison fails if the call appends instead of replacing
    // them.
    std::vector<unsigned char> bytes{1, 2};
    ASSERT_TRUE(SerializeXmlMessage(set, compressed, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Bytes(buffer));
    std::unique_ptr<TestSet> read;
    ASSERT_TRUE(ParseXmlMessage(buffer.Bytes(), &read));
    EXPECT_EQ(PlainOf(*read), PlainOf(set));

    for (const KivCrypto::Key& key : keys) {
      XmlMessageBuffer cipher(compressed);
      ASSERT_TRUE(SerializeAndEncryptXmlMessage(set, key, cipher));
      std::vector<unsigned char> sealed;
      ASSERT_TRUE(SerializeAndEncryptXmlMessage(set, key, compressed, sealed));
      // Equal bytes from two separate calls mean that encryption adds nothing random: the same
      // key, message and form give the same result.
      EXPECT_EQ(std::string(sealed.begin(), sealed.end()), Bytes(cipher));
      std::vector<unsigned char> plain;
      ASSERT_TRUE(key.Decrypt(sealed, plain));
      // Drops the object of the previous parse, so the checks below cannot pass on an old result.
      read.reset();
      ASSERT_TRUE(ParseXmlMessage(plain, &read));
      EXPECT_EQ(PlainOf(*read), PlainOf(set));
    }
  }
  kivtest::LogCapture log(2);
  std::vector<unsigned char> untouched{7};
  // Size 24 is refused here too, and the vector must keep its 7 although compression was asked
  // for.
  EXPECT_FALSE(SerializeAndEncryptXmlMessage(set, KivCrypto::Key(24), true, untouched));
  EXPECT_EQ(untouched, std::vector<unsigned char>{7});
  std::unique_ptr<TestSet> none;
  EXPECT_FALSE(ParseXmlMessage(std::span<const unsigned char>(), &none));
}

}  // namespace
