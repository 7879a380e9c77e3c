// File regions and memory bodies read to their end.
#include <fcntl.h>

#include <gtest/gtest.h>
#include <string>

#include "HttpKit/KivFileStream.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Collects the bytes of the successful reads only; the first other result stops the loop and is
// left in last, so a caller can tell an end from a failure.
std::string Drain(KivInputStream& in, size_t piece, int& last) {
  std::string text;
  std::string buffer(piece, '\0');
  for (;;) {
    size_t count = 0;
    last = in.Read(buffer.data(), buffer.size(), count);
    if (last != kKivStreamSuccess) return text;
    text.append(buffer, 0, count);
  }
}

TEST(KivFileStreamTest, RegionsOfAFile) {
  kivtest::TempDir dir;
  std::string content;
  // The pattern repeats every 251 bytes, so a region read from a wrong offset differs unless it is
  // off by a multiple of 251.
  for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>(i % 251));
  ASSERT_TRUE(kivtest::WriteFile(dir.File("f"), content));
  struct Case {
    uint64_t offset, length;
    size_t piece;
    int last;
    size_t got;
  } cases[] = {
      {0, 1000, 64, kKivStreamEndOfStream, 1000},
      {100, 100, 7, kKivStreamEndOfStream, 100},
      {999, 1, 4096, kKivStreamEndOfStream, 1},
      {0, 0, 10, kKivStreamEndOfStream, 0},
      // A file shorter than promised fails instead of ending early.
      {900, 200, 64, kKivStreamFailure, 100},
  };
  for (const Case& c : cases) {
    KivFileInputStream in(open(dir.File("f").c_str(), O_RDONLY), c.offset, c.length);
    int last = 0;
    const std::string text = Drain(in, c.piece, last);
    EXPECT_EQ(last, c.last);
    // For the region of 200 bytes at 900, the 100 bytes up to the file's end must still arrive
    // before the failure.
    EXPECT_EQ(text, content.substr(c.offset, c.got));
  }
}

TEST(KivFileStreamTest, MemoryBody) {
  KivMemoryInputStream in("abcdefg");
  int last = 0;
  // Seven bytes do not divide by 3, so the last piece is shorter than the buffer.
  EXPECT_EQ(Drain(in, 3, last), "abcdefg");
  EXPECT_EQ(last, kKivStreamEndOfStream);
}

}  // namespace
