#include "Shared/KivCrypto/KivMt19937.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/KivTestSupport.h"

namespace {

using KivCrypto::Mt19937;

// The reference program's own output (mt19937ar.out) for its example key.
TEST(Mt19937Test, InitByArrayGivesTheReferenceOutputs) {
  const uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
  const uint32_t expected[] = {1067595299U, 955945823U,  477289528U,  4107218783U, 4228976476U,
                               3344332714U, 3355579695U, 227628506U,  810200273U,  2591290167U};
  Mt19937 mt;
  mt.InitByArray(key, 4);
  for (uint32_t value : expected) EXPECT_EQ(mt.Next(), value);
}

// init_genrand is the seeding std::mt19937 uses for a single number.
TEST(Mt19937Test, InitGenrandMatchesTheStandardEngine) {
  for (uint32_t seed : {0U, 1U, 5489U, 0xFFFFFFFFU, 0x12345678U}) {
    Mt19937 mt;
    mt.InitGenrand(seed);
    std::mt19937 reference(seed);
    // Past two regenerations of the state.
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(mt.Next(), reference()) << seed << " " << i;
  }
  Mt19937 byDefault;
  EXPECT_EQ(byDefault.Next(), 3499211612U);
}

// Python's random module seeds MT19937 with init_by_array from the 32-bit words of an
// integer, least significant first: an independent transcription of the same algorithm.
// One run of Python gives count outputs for each key, one line each.
std::vector<std::vector<uint32_t>> PythonOutputs(const std::vector<std::vector<uint32_t>>& keys,
                                                 int count) {
  std::ostringstream seeds;
  seeds << std::hex;
  for (const std::vector<uint32_t>& key : keys) {
    seeds << "0x";
    for (auto it = key.rbegin(); it != key.rend(); ++it) {
      char word[9];
      std::snprintf(word, sizeof word, "%08x", *it);
      seeds << word;
    }
    seeds << ",";
  }
  std::string command = "python3 -c 'import random\nfor s in (" + seeds.str() + "):\n" +
                        " random.seed(s)\n" +
                        " print(\" \".join(str(random.getrandbits(32)) for _ in range(" +
                        std::to_string(count) + ")))'";
  std::string output;
  EXPECT_EQ(kivtest::RunCommand(command, &output), 0);
  std::istringstream lines(output);
  std::vector<std::vector<uint32_t>> outputs;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    outputs.emplace_back();
    for (uint32_t v; in >> v;) outputs.back().push_back(v);
  }
  return outputs;
}

TEST(Mt19937Test, InitByArrayMatchesPythonForSeedSizes) {
  // 128 words is the seed the session keys use; 700 is longer than the state.
  std::vector<std::vector<uint32_t>> keys;
  for (size_t words : {1U, 4U, 128U, 700U}) {
    std::vector<uint32_t> key(words);
    for (size_t i = 0; i < words; ++i) key[i] = static_cast<uint32_t>(i * 2654435761U + 17U);
    key.back() |= 0x80000000U;  // Python drops leading zero words
    keys.push_back(key);
  }
  const std::vector<std::vector<uint32_t>> expected = PythonOutputs(keys, 1300);
  ASSERT_EQ(expected.size(), keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    ASSERT_EQ(expected[k].size(), 1300U);
    Mt19937 mt;
    mt.InitByArray(keys[k].data(), keys[k].size());
    for (size_t i = 0; i < expected[k].size(); ++i)
      ASSERT_EQ(mt.Next(), expected[k][i]) << keys[k].size() << " " << i;
  }
}

}  // namespace
