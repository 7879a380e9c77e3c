/*
 * Checks the lookup3 hash functions against fixed values, against themselves at shifted addresses,
 * against each other across word and byte input, and against a Python script run as a separate
 * process. The two-result functions take their seeds through the same pointers that receive the
 * results, so the tests load fresh seeds before each call. The random generators start from
 * constants, so a failing key comes back on the next run.
 */
#include "Shared/KivOpt/KivLookup3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/KivTestSupport.h"

namespace {

// 30 characters without the terminating zero, the length passed as a literal below. lookup3 works
// in blocks of 12 bytes, so this key covers two full blocks and a tail of 6.
const char kFourScore[] = "Four score and seven years ago";

// The values printed by lookup3's own self-test driver (driver5) and the system's seed.
TEST(Lookup3Test, PublishedDriverValues) {
  struct Case {
    const char* key;
    uint32_t c, b;                // seeds in
    uint32_t expectC, expectB;    // hashlittle2 results
  };
  const Case cases[] = {
      {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
      {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
      {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
      {kFourScore, 0, 0, 0x17770551, 0xce7226e6},
      {kFourScore, 0, 1, 0xe3607cae, 0xbd371de4},
      {kFourScore, 1, 0, 0xcd628161, 0x6cbea4b3},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.key) + " c=" + std::to_string(t.c) + " b=" + std::to_string(t.b));
    // Copies, because hashlittle2 overwrites both seeds with its results.
    uint32_t c = t.c, b = t.b;
    hashlittle2(t.key, strlen(t.key), &c, &b);
    EXPECT_EQ(c, t.expectC);
    EXPECT_EQ(b, t.expectB);
  }
  // hashlittle has a single seed and must equal the c result of hashlittle2 with b seeded 0. For
  // an empty key the result is just 0xdeadbeef plus the seed, modulo 2^32: with seed 0xdeadbeef
  // the sum 0x1bd5b7dde loses its carry and leaves 0xbd5b7dde.
  EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
  EXPECT_EQ(hashlittle("", 0, 0xdeadbeef), 0xbd5b7ddeu);
  EXPECT_EQ(hashlittle(kFourScore, 30, 0), 0x17770551u);
  EXPECT_EQ(hashlittle(kFourScore, 30, 1), 0xcd628161u);
  // Every caller seeds with 0x811c9dc5; zero bytes leave the state unmixed.
  EXPECT_EQ(hashlittle("", 0, 0x811c9dc5), 0x5fca5cb4u);
}

// The key is read only through the pointer given: an exactly sized heap buffer lets
// AddressSanitizer catch any read past the end, and every offset gives the same value.
TEST(Lookup3Test, EveryLengthAndAlignmentStaysInsideTheKey) {
  std::mt19937 random(7);
  for (size_t length = 0; length <= 64; ++length) {
    std::vector<uint8_t> key(length);
    for (uint8_t& byte : key) byte = static_cast<uint8_t>(random());
    uint32_t little = 0, little2c = 0, little2b = 0, big = 0;
    // Offsets 0 to 7 reach every alignment modulo 8, since the allocation itself starts aligned.
    for (size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE("length " + std::to_string(length) + " offset " + std::to_string(offset));
      // Ends exactly at the key's last byte, so even one byte read beyond it leaves the
      // allocation.
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[offset + length]);
      // An empty vector may return a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (length > 0) memcpy(buffer.get() + offset, key.data(), length);
      const uint8_t* at = buffer.get() + offset;
      uint32_t c = 0x811c9dc5, b = 0x1234;
      hashlittle2(at, length, &c, &b);
      // The aligned pass stores the expected values, and the seven shifted passes are compared
      // with them.
      if (offset == 0) {
        little = hashlittle(at, length, 0x811c9dc5);
        little2c = c;
        little2b = b;
        big = hashbig(at, length, 0x811c9dc5);
        continue;
      }
      EXPECT_EQ(hashlittle(at, length, 0x811c9dc5), little);
      EXPECT_EQ(c, little2c);
      EXPECT_EQ(b, little2b);
      EXPECT_EQ(hashbig(at, length, 0x811c9dc5), big);
    }
  }
}

// hashword over n words is hashlittle over their 4n little-endian bytes, and hashbig over
// the same words stored big-endian.
TEST(Lookup3Test, WordHashesAgreeWithByteHashes) {
  std::mt19937 random(11);
  for (size_t count = 0; count <= 16; ++count) {
    SCOPED_TRACE("words " + std::to_string(count));
    std::vector<uint32_t> words(count);
    // The extra byte keeps the array from being empty when count is 0; it is not part of the key.
    std::unique_ptr<uint8_t[]> little(new uint8_t[count * 4 + 1]);
    std::unique_ptr<uint8_t[]> big(new uint8_t[count * 4 + 1]);
    for (size_t i = 0; i < count; ++i) {
      words[i] = static_cast<uint32_t>(random());
      for (int j = 0; j < 4; ++j) {
        // Shifts make the byte order independent of the machine: 0x11223344 is stored as 44 33 22
        // 11 here and as 11 22 33 44 in the big-endian array.
        little[i * 4 + j] = static_cast<uint8_t>(words[i] >> (8 * j));
        big[i * 4 + j] = static_cast<uint8_t>(words[i] >> (24 - 8 * j));
      }
    }
    uint32_t seed = static_cast<uint32_t>(random());
    EXPECT_EQ(hashword(words.data(), count, seed), hashlittle(little.get(), count * 4, seed));
    EXPECT_EQ(hashword(words.data(), count, seed), hashbig(big.get(), count * 4, seed));
    // The complement always differs from the seed, so the two inputs of each call are unequal.
    uint32_t wc = seed, wb = ~seed, lc = seed, lb = ~seed;
    // Takes its length in words, whereas hashlittle2 takes bytes: 3 words here are 12 bytes there.
    hashword2(words.data(), count, &wc, &wb);
    hashlittle2(little.get(), count * 4, &lc, &lb);
    EXPECT_EQ(wc, lc);
    EXPECT_EQ(wb, lb);
  }
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  // An empty key is written as a dash, so its line still has three fields separated by spaces.
  return text.empty() ? "-" : text;
}

// Random keys of every length class against a separate transcription of the reference.
TEST(Lookup3Test, RandomKeysMatchReferenceTranscription) {
  kivtest::TempDir dir;
  std::mt19937 random(2024);
  struct Key {
    std::vector<uint8_t> bytes;
    uint32_t initval, seed;
  };
  std::vector<Key> keys;
  for (int i = 0; i < 400; ++i) {
    // The first 100 keys take each length from 0 to 99 once, the next 280 stay below 200 bytes,
    // and the last 20 can reach 4999.
    size_t length = i < 100 ? static_cast<size_t>(i) : random() % (i < 380 ? 200 : 5000);
    Key key{std::vector<uint8_t>(length), static_cast<uint32_t>(random()), static_cast<uint32_t>(random())};
    // Every seventh key uses the callers' seed. The random value is drawn first regardless, so the
    // sequence for later keys does not shift.
    if (i % 7 == 0) key.initval = 0x811c9dc5;
    for (uint8_t& byte : key.bytes) byte = static_cast<uint8_t>(random());
    keys.push_back(std::move(key));
  }
  std::ostringstream input;
  for (const Key& key : keys) input << Hex(key.bytes) << ' ' << key.initval << ' ' << key.seed << '\n';
  ASSERT_TRUE(kivtest::WriteFile(dir.File("keys"), input.str()));

  std::string output;
  ASSERT_EQ(kivtest::RunCommand("python3 " + kivtest::SourceDir() +
                                    "/Shared/KivOpt/tests/lookup3_reference.py < " + dir.File("keys"),
                                &output),
            0);
  std::istringstream lines(output);
  // The output is read in the order the keys were written, four numbers for each key. Missing
  // output ends the test at the ASSERT, before zeros could be compared as expected values.
  for (const Key& key : keys) {
    SCOPED_TRACE("length " + std::to_string(key.bytes.size()));
    uint32_t expectLittle = 0, expectC = 0, expectB = 0, expectBig = 0;
    ASSERT_TRUE(lines >> expectLittle >> expectC >> expectB >> expectBig);
    EXPECT_EQ(hashlittle(key.bytes.data(), key.bytes.size(), key.initval), expectLittle);
    // The script's initval seeds c and its second number seeds b; swapping them would change the
    // hash.
    uint32_t c = key.initval, b = key.seed;
    hashlittle2(key.bytes.data(), key.bytes.size(), &c, &b);
    EXPECT_EQ(c, expectC);
    EXPECT_EQ(b, expectB);
    EXPECT_EQ(hashbig(key.bytes.data(), key.bytes.size(), key.initval), expectBig);
  }
}

}  // namespace
