#include "Shared/KivBase/KivUtil.h"

#include <gtest/gtest.h>

#include "tests/support/KivTestSupport.h"

namespace {

TEST(SplitStringTest, Table) {
  struct Case {
    const char* text;
    char sep;
    std::vector<std::string> fields;
  } cases[] = {
      {"a:b:c", ':', {"a", "b", "c"}},
      {":a:b", ':', {"a", "b"}},
      {"a::b", ':', {"a", "", "b"}},
      {"a:b:", ':', {"a", "b"}},
      {":", ':', {}},
      {"::", ':', {""}},
      {"single", ',', {"single"}},
      {"Rock|Live|1999", '|', {"Rock", "Live", "1999"}},
      {"whole", '\0', {"whole"}},  // the terminator is no separator
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    SplitString(out, c.text, c.sep);
    EXPECT_EQ(out, c.fields) << c.text;
  }
}

TEST(SplitStringTest, AppendsWithoutClearing) {
  std::vector<std::string> out{"x"};
  SplitString(out, "a,b", ',');
  EXPECT_EQ(out, (std::vector<std::string>{"x", "a", "b"}));
}

TEST(SplitStringTest, EmptyTextTracesTheAssertion) {
  kivtest::LogCapture log(0);
  std::vector<std::string> out;
  SplitString(out, "", ',');
  SplitString(out, nullptr, ',');
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log.Count("SplitString(): no text to split"), 2);
}

// The buffer hands out the array it was given and frees it with delete[] at the end of its
// scope (the sanitizer build reports a leak, a second free or a mismatched free); an empty
// buffer holds nothing.
TEST(ScopedBufferTest, OwnsAndFreesArrays) {
  unsigned char* data = new unsigned char[16];
  {
    ScopedBuffer buffer(data);
    EXPECT_EQ(buffer.Get(), data);
    buffer.Get()[15] = 1;
  }
  ScopedArray empty;
  EXPECT_EQ(empty.Get(), nullptr);
}

}  // namespace
