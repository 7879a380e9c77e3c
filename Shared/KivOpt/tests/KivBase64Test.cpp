#include "Shared/KivOpt/KivBase64.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"
#include "tests/support/KivTestSupport.h"

namespace {

KivFilePath PathOf(const std::string& text) { return KivFilePath(KivUtf8String(text)); }

std::string Encoded(const std::string& data, bool lineBreaks) {
  std::string out;
  Base64().Encode(data.data(), data.size(), out, lineBreaks);
  return out;
}

TEST(Base64Test, KnownEncodings) {
  struct Case {
    std::string data;
    bool lineBreaks;
    std::string expect;
  };
  const std::string a76(76, 'A');
  const Case cases[] = {
      {"abc", false, "YWJj"},
      {"f", false, "Zg=="},
      {"fo", false, "Zm8="},
      {"fo", true, "Zm8="},
      {"foobar", true, "Zm9vYmFy"},
      {std::string(1, '\0') + std::string(1, '\xff'), false, "AP8="},
      // 57 bytes are exactly one mail line, which then ends with its break.
      {std::string(57, '\0'), true, a76 + "\r\n"},
      {std::string(57, '\0'), false, a76},
      {std::string(58, '\0'), true, a76 + "\r\nAA=="},
      // The padded group completes the line: no break after it.
      {std::string(56, '\0'), true, std::string(72, 'A') + "AAA="},
      {std::string(114, '\0'), true, a76 + "\r\n" + a76 + "\r\n"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.data.size()) + " bytes, line breaks " + std::to_string(t.lineBreaks));
    EXPECT_EQ(Encoded(t.data, t.lineBreaks), t.expect);
  }
}

TEST(Base64Test, AppendsToTheOutputAndLeavesItForEmptyInput) {
  std::string out = "prefix:";
  Base64().Encode("", 0, out, true);
  EXPECT_EQ(out, "prefix:");
  Base64().Encode(nullptr, 0, out, false);
  EXPECT_EQ(out, "prefix:");
  Base64().Encode("abc", 3, out, false);
  EXPECT_EQ(out, "prefix:YWJj");
}

// Random data of lengths around every boundary of groups and lines, against Python's
// base64 module (see base64_reference.py for the line-break rule).
TEST(Base64Test, MatchesPythonBase64) {
  kivtest::TempDir dir;
  std::vector<size_t> lengths = {1, 2, 3, 4, 5, 6, 55, 56, 57, 58, 59, 60, 113, 114, 115, 116,
                                 170, 171, 172, 1000, 1026, 5699, 5700, 5701, 65536};
  std::mt19937 random(99);
  for (int i = 0; i < 20; ++i) lengths.push_back(1 + random() % 3000);

  std::vector<std::string> inputs;
  std::string names;
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string data(lengths[i], '\0');
    for (char& ch : data) ch = static_cast<char>(random());
    std::string name = dir.File("in" + std::to_string(i));
    ASSERT_TRUE(kivtest::WriteFile(name, data));
    inputs.push_back(data);
    names += " " + name;
  }
  ASSERT_EQ(kivtest::RunCommand("python3 " + kivtest::SourceDir() +
                                "/Shared/KivOpt/tests/base64_reference.py" + names),
            0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("length " + std::to_string(inputs[i].size()));
    std::string name = dir.File("in" + std::to_string(i));
    std::string mail = Encoded(inputs[i], true);
    EXPECT_EQ(mail, kivtest::ReadFile(name + ".mail"));
    EXPECT_EQ(Encoded(inputs[i], false), kivtest::ReadFile(name + ".plain"));
    // No mail line is longer than 76 characters.
    size_t start = 0, end;
    while ((end = mail.find("\r\n", start)) != std::string::npos) {
      EXPECT_EQ(end - start, 76u);
      start = end + 2;
    }
    EXPECT_LE(mail.size() - start, 76u);
  }
}

// Files larger than one read, of every length modulo three, encode as their bytes do in one.
TEST(Base64Test, EncodeFileAppendsTheFileWithLineBreaks) {
  kivtest::TempDir dir;
  std::mt19937 random(5);
  for (size_t size : {10000u, 200000u, 200001u, 200002u}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (char& ch : data) ch = static_cast<char>(random());
    ASSERT_TRUE(kivtest::WriteFile(dir.File("attachment.bin"), data));

    std::string out = "head\r\n";
    kivtest::LogCapture log;
    EXPECT_TRUE(Base64().EncodeFile(PathOf(dir.File("attachment.bin")), out));
    EXPECT_EQ(out, "head\r\n" + Encoded(data, true));
    EXPECT_EQ(log.Count("ERROR"), 0);
  }
}

// The limit is inclusive: exactly 50 MiB is encoded, one byte more is refused.
TEST(Base64Test, EncodeFileSizeLimit) {
  kivtest::TempDir dir;
  const std::string atLimit = dir.File("limit.bin"), overLimit = dir.File("over.bin");
  ASSERT_TRUE(kivtest::WriteFile(atLimit, ""));
  ASSERT_TRUE(kivtest::WriteFile(overLimit, ""));
  ASSERT_EQ(truncate(atLimit.c_str(), 52428800), 0);
  ASSERT_EQ(truncate(overLimit.c_str(), 52428801), 0);

  std::string out;
  EXPECT_TRUE(Base64().EncodeFile(PathOf(atLimit), out));
  // 52428800 zero bytes: 919803 full lines and a last group of two bytes.
  ASSERT_EQ(out.size(), 52428800u / 3 * 4 + 4 + 52428800u / 57 * 2);
  EXPECT_EQ(out.compare(0, 78, std::string(76, 'A') + "\r\n"), 0);
  EXPECT_EQ(out.substr(out.size() - 4), "AAA=");

  kivtest::LogCapture log;
  std::string refused = "kept";
  EXPECT_FALSE(Base64().EncodeFile(PathOf(overLimit), refused));
  EXPECT_EQ(refused, "kept");
  EXPECT_TRUE(log.Contains("File size bigger then the maximum attachment size. File= " + overLimit +
                           ", Size=52428801, MaxSize=52428800. "));
}

// Each failure leaves the output as it was and traces its own message with the path.
TEST(Base64Test, EncodeFileFailures) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("empty.bin"), ""));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  // A pipe opens fine (its writer is still open) but cannot be positioned.
  const std::string pipePath = "/proc/self/fd/" + std::to_string(fds[0]);

  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir.File("missing.bin"), "Unable to open file " + dir.File("missing.bin")},
      {dir.File("empty.bin"), "Unable to read file " + dir.File("empty.bin")},
      {pipePath, "Unable to seek file to the end " + pipePath},
      {"", "Unable to open file "},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.path);
    kivtest::LogCapture log;
    std::string out = "kept";
    EXPECT_FALSE(Base64().EncodeFile(PathOf(t.path), out));
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(log.Contains(t.message)) << log.Text();
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(Base64Test, EncodeFileHonoursASmallerLimit) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("ten.bin"), "0123456789"));
  std::string out;
  EXPECT_TRUE(Base64(10).EncodeFile(PathOf(dir.File("ten.bin")), out));
  EXPECT_EQ(out, "MDEyMzQ1Njc4OQ==");
  kivtest::LogCapture log;
  EXPECT_FALSE(Base64(9).EncodeFile(PathOf(dir.File("ten.bin")), out));
  EXPECT_TRUE(log.Contains("Size=10, MaxSize=9. "));
}

}  // namespace
