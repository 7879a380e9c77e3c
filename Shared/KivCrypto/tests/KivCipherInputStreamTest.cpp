/*
 * Runs the streams made by CreateCipherInputStream over temporary files, once in clear and once
 * with AES-128 in ECB mode. The AES input is encrypted by the openssl command line, so the stream
 * is compared with an independent implementation. ReadAt carries most of the reads: it sets the
 * position, reads, and returns the bytes together with the raw result.
 */
#include "Shared/KivCrypto/KivCipherInputStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/KivTestSupport.h"

namespace {

using namespace KivCrypto;

const char kAesKey[] = "2b3f4c92420bce57e3989dce43c2c7c5";

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string Plain(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A result of -1 gives an empty string, so callers look at *result to tell the end or a failure
// from data.
std::string ReadAt(InputStream& stream, int64_t position, int32_t count, int32_t* result) {
  stream.SetPosition(position);
  std::string buffer(static_cast<size_t>(count), '\0');
  *result = stream.Read(reinterpret_cast<unsigned char*>(buffer.data()), count);
  return *result > 0 ? buffer.substr(0, static_cast<size_t>(*result)) : "";
}

TEST(CipherInputStreamTest, ClearStreamReadsAtAbsoluteOffsets) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("f"), "HEADERbody bytes"));
  File f(fopen(dir.File("f").c_str(), "rb"));
  // The clear type needs no key, and it accepts a mode as arbitrary as 7.
  std::unique_ptr<InputStream> stream(CreateCipherInputStream(f.get(), nullptr, CIPHERTYPE_CLEAR, 7));
  ASSERT_NE(stream, nullptr);
  int32_t n = 0;
  EXPECT_EQ(ReadAt(*stream, 0, 6, &n), "HEADER");
  EXPECT_EQ(stream->GetPosition(), 0);  // Read does not move
  EXPECT_EQ(stream->Skip(n), 6);
  stream->SetPosition(6);
  EXPECT_EQ(ReadAt(*stream, 6, 100, &n), "body bytes");
  // The file has 16 bytes, 6 of header and 10 of body, so position 16 is just past the last one.
  ReadAt(*stream, 16, 4, &n);
  EXPECT_EQ(n, -1);  // at the end
  EXPECT_EQ(stream->Read(nullptr, 4), -1);
  unsigned char b;
  EXPECT_EQ(stream->Read(&b, 0), -1);
}

TEST(CipherInputStreamTest, AesEcbStreamDecryptsFromTheStartOffset) {
  kivtest::TempDir dir;
  std::string plain = Plain(96);
  ASSERT_TRUE(kivtest::WriteFile(dir.File("plain"), plain));
  // 96 bytes are exactly six AES blocks. With -nopad the cipher text has the same length, so
  // stream positions match positions in plain.
  ASSERT_EQ(kivtest::RunCommand(std::string("openssl enc -e -aes-128-ecb -nopad -K ") + kAesKey +
                                " -in " + dir.File("plain") + " -out " + dir.File("sealed")),
            0);
  ASSERT_TRUE(kivtest::WriteFile(dir.File("f"), "HDR!" + kivtest::ReadFile(dir.File("sealed"))));
  File f(fopen(dir.File("f").c_str(), "rb"));
  char header[4];
  ASSERT_EQ(fread(header, 1, 4, f.get()), 4U);  // the stream starts where the file stands
  std::unique_ptr<InputStream> stream(CreateCipherInputStream(f.get(), kAesKey, CIPHERTYPE_AES, CIPHERMODE_ECB));
  ASSERT_NE(stream, nullptr);
  struct Case {
    int64_t position;
    int32_t count;
    // Reads need not follow the 16-byte blocks: 5+10 stays inside the first block, 15+2 takes one
    // byte from each side of a boundary, and 90+20 is cut to the 6 bytes left. Position 96 is the
    // end and gives -1.
    int32_t result;
  } cases[] = {{0, 96, 96}, {5, 10, 10}, {15, 2, 2}, {16, 16, 16}, {90, 20, 6}, {0, 200, 96}, {96, 10, -1}};
  for (const auto& c : cases) {
    int32_t n = 0;
    std::string got = ReadAt(*stream, c.position, c.count, &n);
    EXPECT_EQ(n, c.result) << c.position;
    if (n > 0) {
      EXPECT_EQ(got, plain.substr(static_cast<size_t>(c.position), static_cast<size_t>(n)));
    }
  }
}

TEST(CipherInputStreamTest, BadArgumentsAreLogged) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("f"), std::string(32, 'x')));
  File f(fopen(dir.File("f").c_str(), "rb"));
  kivtest::LogCapture log;
  EXPECT_EQ(CreateCipherInputStream(f.get(), kAesKey, 3, CIPHERMODE_ECB), nullptr);
  EXPECT_EQ(CreateCipherInputStream(f.get(), kAesKey, CIPHERTYPE_AES, 2), nullptr);
  EXPECT_EQ(log.Count("Unsupported cipherstream type 3, mode 1"), 1);
  EXPECT_EQ(log.Count("Unsupported cipherstream type 2, mode 2"), 1);

  std::unique_ptr<InputStream> badKey(CreateCipherInputStream(f.get(), "2b7e15", CIPHERTYPE_AES, CIPHERMODE_ECB));
  // An unsupported type or mode gives no stream at all, but a key of the wrong length still gives
  // an object. That failure shows in the log and in each Read, which returns -1.
  ASSERT_NE(badKey, nullptr);
  EXPECT_TRUE(log.Contains("Assertion failure <f && keyString && (strlen(keyString) == 32) && "
                           "(type == CIPHERTYPE_AES) && (mode == CIPHERMODE_ECB)>"));
  EXPECT_TRUE(log.Contains("Error calling makeKey"));
  unsigned char buffer[16];
  EXPECT_EQ(badKey->Read(buffer, 16), -1);

  std::unique_ptr<InputStream> noFile(CreateCipherInputStream(nullptr, nullptr, CIPHERTYPE_CLEAR, 0));
  EXPECT_TRUE(log.Contains("Assertion failure <f && (type == CIPHERTYPE_CLEAR)>"));
  EXPECT_EQ(noFile->Read(buffer, 16), -1);
}

}  // namespace
