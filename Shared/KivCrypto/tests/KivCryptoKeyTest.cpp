/*
 * Exercises Key from hex text to cipher text, for DES-CBC, AES-128-CBC and AES-256-CBC. The key
 * length alone picks the cipher, and kCiphers gives the matching openssl name, IV and block size,
 * so most tests loop over that table. Crypt wraps both directions and checks on each failure that
 * the output was emptied. The openssl command line serves as the independent reference for cipher
 * text, padding and the Whirlpool digest.
 */
#include "Shared/KivCrypto/KivCryptoKey.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Shared/KivCrypto/KivMt19937.h"
#include "Shared/KivCrypto/KivSessionRandom.h"
#include "tests/support/KivTestSupport.h"

namespace {

using KivCrypto::Key;

// Makes binary plain text readable in failure messages: byte 0x1F becomes "1f".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0x0F];
  }
  return text;
}

std::string KeyBytes(const Key& key) {
  return std::string(reinterpret_cast<const char*>(key.GetData()), static_cast<size_t>(key.GetSize()));
}

// Runs one direction of the key's cipher into a vector that held other bytes; *out holds
// the result only on success, and a failure must leave the vector empty.
bool Crypt(const Key& key, bool encrypt, const std::string& in, std::string* out) {
  // The 77 filler bytes would show up if a call kept or appended to old content instead of
  // replacing it.
  std::vector<unsigned char> data(77, 0x5A);
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(in.data()), in.size());
  bool ok = encrypt ? key.Encrypt(bytes, data) : key.Decrypt(bytes, data);
  if (!ok) {
    EXPECT_TRUE(data.empty());
    return false;
  }
  out->assign(data.begin(), data.end());
  return true;
}

// Gives repeatable bytes that step by 7 and wrap at 256: salt 3 starts 3, 10, 17. The salt makes
// texts of different tests or lengths differ from their first byte.
std::string Pattern(size_t n, int salt = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + salt) & 0xFF);
  return s;
}

// The three ciphers as the openssl command line names them, with the peers' IVs.
struct CipherCase {
  const char* keyHex;
  const char* openssl;
  const char* ivHex;
  // Block size in bytes, from which the expected padded lengths are computed.
  int block;
};
const CipherCase kCiphers[] = {
    {"0123456789ABCDEF", "des-cbc", "efefefefefefefef", 8},
    {"00112233445566778899aabbccddeeff", "aes-128-cbc", "00000000000000000000000000000000", 16},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "aes-256-cbc",
     "00000000000000000000000000000000", 16},
};

// openssl enc over in; false when the tool failed.
bool OpenSslEnc(const CipherCase& c, const std::string& flags, const std::string& in,
                std::string* out) {
  kivtest::TempDir dir;
  if (!kivtest::WriteFile(dir.File("in"), in)) return false;
  // Single DES lives in the legacy provider and AES in the default one. Both are named, because
  // naming any provider stops openssl from loading the default one by itself.
  std::string command = std::string("openssl enc -provider legacy -provider default -") +
                        c.openssl + " " + flags + " -K " + c.keyHex + " -iv " + c.ivHex +
                        " -in " + dir.File("in") + " -out " + dir.File("out") + " 2>/dev/null";
  if (kivtest::RunCommand(command) != 0) return false;
  *out = kivtest::ReadFile(dir.File("out"));
  return true;
}

// The result is the number of bytes written, or -1 for null arguments, an empty buffer or
// malformed text. Digits are read only as long as there is room, so bad text behind a full buffer
// goes unnoticed, while empty text is a valid result of 0.
TEST(HexToBytesTest, Table) {
  struct Case {
    const char* text;
    size_t bufferSize;
    int result;
    std::string bytes;
  } cases[] = {
      {"", 4, 0, ""},
      {"00ff7A", 4, 3, std::string("\x00\xff\x7a", 3)},
      {"ABCDEF", 4, 3, "\xab\xcd\xef"},
      {"abc", 4, -1, ""},           // odd count
      {"0g", 4, -1, ""},            // not a digit
      {"00112233", 2, 2, std::string("\x00\x11", 2)},  // stops when the buffer is full
      {"0011zz", 1, 1, std::string("\x00", 1)},        // full before the bad pair
      {"00", 0, -1, ""},
  };
  for (const auto& c : cases) {
    unsigned char buffer[8] = {};
    int n = KivCrypto::HexToBytes(c.text, buffer, c.bufferSize);
    EXPECT_EQ(n, c.result) << c.text;
    if (n > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), c.bytes) << c.text;
    }
  }
  unsigned char buffer[2];
  EXPECT_EQ(KivCrypto::HexToBytes(nullptr, buffer, 2), -1);
  EXPECT_EQ(KivCrypto::HexToBytes("00", nullptr, 2), -1);
}

// Text that is not clean hex gives an empty key rather than an error, so callers have to look at
// GetSize. A size instead of text gives that many zero bytes, and zero or a negative size gives an
// empty key.
TEST(KeyTest, FromTextAndSize) {
  struct Case {
    const char* text;
    int size;
  } cases[] = {{"0123456789abcdef", 8}, {"0123456789ABCDEF", 8}, {"012", 0},
               {"01x3", 0},             {"", 0},                 {nullptr, 0}};
  for (const auto& c : cases) EXPECT_EQ(Key(c.text).GetSize(), c.size) << (c.text ? c.text : "null");
  EXPECT_EQ(KeyBytes(Key("0123456789abcdef")), KeyBytes(Key("0123456789ABCDEF")));
  // Hex text is read in either case but always written in upper case.
  EXPECT_EQ(Key("0123456789abcdef").ToHexString(), "0123456789ABCDEF");
  Key zeros(4);
  EXPECT_EQ(KeyBytes(zeros), std::string(4, '\0'));
  EXPECT_EQ(Key(0).GetData(), nullptr);
  EXPECT_EQ(Key(-3).GetSize(), 0);
}

TEST(KeyTest, CopyAndAssignCopyTheBytes) {
  Key a("00112233445566778899aabbccddeeff");
  Key b(a);
  Key c(8);
  // The target held 8 bytes and must grow to 16; the assignment from empty further down shrinks it
  // to none.
  c = a;
  // Self-assignment must not release or wipe the bytes before copying them.
  c = c;
  EXPECT_EQ(KeyBytes(b), KeyBytes(a));
  EXPECT_EQ(KeyBytes(c), KeyBytes(a));
  // Each key owns its own buffer, so destroying or changing one cannot affect the other.
  EXPECT_NE(b.GetData(), a.GetData());
  Key empty(0);
  c = empty;
  EXPECT_EQ(c.GetSize(), 0);
}

TEST(KeyTest, RoundTripAndLengthsForEveryKeySize) {
  for (const auto& c : kCiphers) {
    Key key(c.keyHex);
    for (size_t n = 1; n <= 70; ++n) {
      std::string plain = Pattern(n, static_cast<int>(n)), sealed, back;
      ASSERT_TRUE(Crypt(key, true, plain, &sealed)) << c.openssl << " " << n;
      // Padding always adds at least one byte, so a full block grows by another one. With 16-byte
      // blocks, 15 bytes seal to 16 and 16 bytes seal to 32.
      EXPECT_EQ(sealed.size(), static_cast<size_t>(c.block) * (n / c.block + 1)) << n;
      ASSERT_TRUE(Crypt(key, false, sealed, &back)) << c.openssl << " " << n;
      EXPECT_EQ(back, plain);
    }
  }
}

// The span only points into the string. A temporary passed here lives until the end of the full
// expression, which covers the call it is used in, but the span must not be stored beyond that.
std::span<const unsigned char> Span(const std::string& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// A failure leaves the output empty, whatever it held before.
TEST(KeyTest, FailuresLeaveTheOutputEmpty) {
  kivtest::LogCapture log;
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.openssl);
    Key key(c.keyHex);
    std::vector<unsigned char> out{1, 2, 3};
    // One byte more than a block, 9 or 17, is never a whole number of blocks.
    EXPECT_FALSE(key.Decrypt(Span(Pattern(static_cast<size_t>(c.block) + 1)), out));
    EXPECT_TRUE(out.empty());
    out = {1};
    EXPECT_FALSE(key.Encrypt(std::span<const unsigned char>(), out));
    EXPECT_TRUE(out.empty());
  }
  std::vector<unsigned char> out{1};
  // This key holds 24 zero bytes: a valid key object, but no cipher is chosen for that length.
  EXPECT_FALSE(Key(24).Encrypt(Span("data"), out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.Contains("Unsupported key length = 24"));
}

TEST(KeyTest, OpenSslCommandLineDecryptsOurCipherTextAndBack) {
  for (const auto& c : kCiphers) {
    Key key(c.keyHex);
    // The lengths sit on both sides of the block boundaries: 7 and 8 for DES, 15 and 16 for AES.
    for (size_t n : {1U, 7U, 8U, 15U, 16U, 100U}) {
      std::string plain = Pattern(n, 3), ours, theirs, fromTool, back;
      ASSERT_TRUE(Crypt(key, true, plain, &ours));
      ASSERT_TRUE(OpenSslEnc(c, "-d", ours, &fromTool)) << c.openssl << " " << n;
      EXPECT_EQ(fromTool, plain) << c.openssl << " " << n;
      ASSERT_TRUE(OpenSslEnc(c, "-e", plain, &theirs));
      // The IV is fixed and not stored in the output, so equal key and text must give identical
      // bytes, not merely text that decrypts.
      EXPECT_EQ(theirs, ours) << c.openssl << " " << n;
      ASSERT_TRUE(Crypt(key, false, theirs, &back));
      EXPECT_EQ(back, plain);
    }
  }
}

// The two cipher families treat padding differently. DES looks at the last byte alone: 01 02 03
// strips three bytes, and a block of eight 08 decrypts to nothing and still succeeds. AES checks
// every padding byte, so 04 04 03 04 is refused, and it reports a block that is all padding as a
// failure. Lengths beyond the block, 9 for DES and 17 for AES, are refused by both.
TEST(KeyTest, PaddingOfDecryptedBlocks) {
  struct Case {
    int cipher;
    std::string plain;  // encrypted by openssl without padding
    bool ok;
    std::string result;
    const char* log;
  } cases[] = {
      {0, std::string("ABCDE\x01\x02\x03", 8), true, "ABCDE", nullptr},  // last byte only
      {0, std::string(8, '\x08'), true, "", nullptr},
      {0, std::string("ABCDEFG\x00", 8), false, "", "Decryption error, unrecognized padding"},
      {0, "ABCDEFG\x09", false, "", "Decryption error, unrecognized padding"},
      {1, "0123456789AB\x04\x04\x04\x04", true, "0123456789AB", nullptr},
      {1, "0123456789AB\x04\x04\x03\x04", false, "", "Error calling padDecrypt (0xFFFFFFF8)"},
      {1, "0123456789ABCDE\x11", false, "", "Error calling padDecrypt (0xFFFFFFF8)"},
      {2, std::string(16, '\x10'), false, "", "Error calling padDecrypt (0x00000000)"},
  };
  for (const auto& c : cases) {
    kivtest::LogCapture log;
    std::string sealed, out;
    // With -nopad the tool encrypts the text as it stands, so the case decides the bytes that the
    // decryption will take for padding.
    ASSERT_TRUE(OpenSslEnc(kCiphers[c.cipher], "-e -nopad", c.plain, &sealed));
    EXPECT_EQ(Crypt(Key(kCiphers[c.cipher].keyHex), false, sealed, &out), c.ok) << Hex(c.plain);
    if (c.ok) {
      EXPECT_EQ(out, c.result);
    }
    if (c.log) {
      EXPECT_EQ(log.Count(c.log), 1) << log.Text();
    }
  }
}

TEST(KeyTest, WrongKeyIsAFailure) {
  // DES ignores the lowest bit of each key byte, so ending in EE instead of EF would be the same
  // key. FF changes a bit that counts.
  const char* wrong[] = {"0123456789ABCDFF", "00112233445566778899aabbccddeefe",
                         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff5"};
  const char* logs[] = {"Decryption error, unrecognized padding", "Error calling padDecrypt (0xFFFFFFF8)",
                        "Error calling padDecrypt (0xFFFFFFF8)"};
  for (int i = 0; i < 3; ++i) {
    kivtest::LogCapture log;
    std::string sealed, out;
    ASSERT_TRUE(Crypt(Key(kCiphers[i].keyHex), true, "the catalogue delta of a peer", &sealed));
    // CBC has no check of its own for the key; only broken padding gives it away. Garbage can end
    // in valid padding by chance, for DES about once in 32, but key, IV and text are fixed here,
    // so the outcome is the same in each run.
    EXPECT_FALSE(Crypt(Key(wrong[i]), false, sealed, &out)) << kCiphers[i].openssl;
    EXPECT_EQ(log.Count(logs[i]), 1) << log.Text();
  }
}

TEST(KeyTest, RefusedInputsAreLogged) {
  // 48 hex digits make 24 bytes, a length that the text constructor accepts and the ciphers
  // refuse.
  std::string key24(48, 'a');
  struct Case {
    std::string key;
    bool encrypt;
    std::string in;
    std::string log;
  } cases[] = {
      {"0123456789ABCDEF", true, "", "Encryption method called with invalid args"},
      {"0123456789ABCDEF", false, "", "Encryption method called with invalid args"},
      {kCiphers[1].keyHex, true, "", "Invalid function parameters"},
      {kCiphers[2].keyHex, false, "", "Invalid function parameters"},
      {key24, true, "data", "Unsupported key length = 24"},
      {key24, false, "data", "Unsupported key length = 24"},
      {"", true, "data", "Unsupported key length = 0"},
      {"", false, "data", "Unsupported key length = 0"},
      {"0123456789ABCDEF", false, Pattern(12), "Decryption error, inArrayOctetSize has an invalid size = 12"},
      {kCiphers[1].keyHex, false, Pattern(20), "Error calling padDecrypt (0xFFFFFFF8)"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of one free of lines from earlier cases.
    kivtest::LogCapture log;
    std::string out;
    EXPECT_FALSE(Crypt(Key(c.key.c_str()), c.encrypt, c.in, &out)) << c.log;
    EXPECT_EQ(log.Count(c.log), 1) << log.Text();
  }
}

TEST(KeyTest, RandomKeySizes) {
  struct Case {
    int before;
    // A Whirlpool digest has 64 bytes, so that is the most one generation can give: an empty key
    // takes all of it, and a request for 100 is cut to 64.
    int after;
  } cases[] = {{0, 64}, {1, 1}, {8, 8}, {64, 64}, {100, 64}};
  for (const auto& c : cases) {
    Key key(c.before);
    EXPECT_TRUE(key.GenerateRandom());
    EXPECT_EQ(key.GetSize(), c.after) << c.before;
  }
  Key a(8), b(8);
  a.GenerateRandom();
  b.GenerateRandom();
  EXPECT_NE(KeyBytes(a), KeyBytes(b));
  EXPECT_NE(KeyBytes(a), std::string(8, '\0'));
}

// A random key is the start of the Whirlpool digest of 16 draws, each least significant
// byte first; the digest comes from the openssl command line.
TEST(KeyTest, RandomKeyIsWhirlpoolOfSixteenDraws) {
  kivtest::TempDir dir;
  std::string seed(KivCrypto::SessionRandom::SEED_BYTES, '\0');
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<char>(i * 13 + 5);
  ASSERT_TRUE(kivtest::WriteFile(dir.File("urandom"), seed));
  KivCrypto::SessionRandom random(dir.File("urandom").c_str());
  // The seam makes the key draw from the generator seeded by the file. It is reset before the
  // assertion, which could otherwise leave the test while it is installed.
  std::optional<KivScopedSeam<KivCrypto::SessionRandom>> seam(std::in_place, &random);
  Key key(8);
  bool generated = key.GenerateRandom();
  seam.reset();
  ASSERT_TRUE(generated);

  std::vector<uint32_t> words(seed.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    // The top byte goes in first and is shifted up, so seed byte 4*i ends as the lowest byte of
    // word i.
    for (int b = 3; b >= 0; --b) words[i] = words[i] << 8 | static_cast<unsigned char>(seed[4 * i + b]);
  }
  KivCrypto::Mt19937 mt;
  mt.InitByArray(words.data(), words.size());
  std::string drawn;
  for (int i = 0; i < 16; ++i) {
    uint32_t w = mt.Next();
    // 16 words of 4 bytes give the 64 bytes that are hashed.
    for (int b = 0; b < 4; ++b) drawn += static_cast<char>(w >> (8 * b));
  }
  ASSERT_TRUE(kivtest::WriteFile(dir.File("drawn"), drawn));
  std::string digest;
  ASSERT_EQ(kivtest::RunCommand("openssl dgst -provider legacy -provider default -whirlpool -r " +
                                    dir.File("drawn"),
                                &digest),
            0);
  // With -r the digest comes first on the line. An 8-byte key is its first 16 hex digits, raised
  // to upper case below to match ToHexString.
  std::string expected = digest.substr(0, 16);
  for (char& ch : expected) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(key.ToHexString(), expected);
}

}  // namespace
