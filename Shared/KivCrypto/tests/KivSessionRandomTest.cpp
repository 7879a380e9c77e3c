/*
 * Replaces the random device with ordinary files of known content, so that each output of
 * SessionRandom can be predicted. ReferenceFor builds a second generator from the same bytes, and
 * the tests compare the two sequences. They cover the single seeding, the failures and later
 * recovery, and draws from several threads.
 */
#include "Shared/KivCrypto/KivSessionRandom.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/KivTestSupport.h"

namespace {

using KivCrypto::Mt19937;
using KivCrypto::SessionRandom;

// Different salts give different seeds, so a generator seeded from the wrong content would not
// match its reference.
std::string SeedBytes(int salt) {
  std::string bytes(SessionRandom::SEED_BYTES, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + salt) & 0xFF);
  return bytes;
}

// The generator the seed bytes must give: 128 words, least significant byte first.
Mt19937 ReferenceFor(const std::string& bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    // Puts the highest byte in first, so bytes 01 02 03 04 become 0x04030201 on any host.
    for (int b = 3; b >= 0; --b) words[i] = words[i] << 8 | static_cast<unsigned char>(bytes[4 * i + b]);
  }
  Mt19937 mt;
  mt.InitByArray(words.data(), words.size());
  return mt;
}

TEST(SessionRandomTest, SeedsOnceFromTheDeviceWords) {
  kivtest::TempDir dir;
  std::string device = dir.File("urandom");
  std::string bytes = SeedBytes(7);
  ASSERT_TRUE(kivtest::WriteFile(device, bytes));
  SessionRandom random(device.c_str());
  Mt19937 reference = ReferenceFor(bytes);
  uint32_t words[20];
  ASSERT_TRUE(random.Draw(words, 20));
  for (uint32_t w : words) EXPECT_EQ(w, reference.Next());
  // Never seeded again: new device content changes nothing.
  ASSERT_TRUE(kivtest::WriteFile(device, SeedBytes(99)));
  EXPECT_TRUE(random.Seed());
  ASSERT_TRUE(random.Draw(words, 5));
  // The reference has already given 20 outputs. These five match only if the generator carried on
  // from there rather than starting over.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(words[i], reference.Next());
}

// The process goes on: every attempt fails with its log line, and draws nothing.
TEST(SessionRandomTest, UnreadableDeviceFailsEveryAttempt) {
  kivtest::TempDir dir;
  std::string shortFile = dir.File("short");
  ASSERT_TRUE(kivtest::WriteFile(shortFile, std::string(100, 'x')));
  struct Case {
    std::string device;
    const char* text;
  } cases[] = {
      {dir.File("missing"), "Failed to open "},
      {dir.Path(), "Failed to read from "},  // a folder opens but cannot be read
      {shortFile, "Failed to read from "},   // fewer than 512 bytes
  };
  for (const auto& c : cases) {
    kivtest::LogCapture log;
    SessionRandom random(c.device.c_str());
    uint32_t word = 42;
    EXPECT_FALSE(random.Draw(&word, 1)) << c.device;
    // The value set beforehand must survive, which shows that a failed draw writes nothing.
    EXPECT_EQ(word, 42U);
    EXPECT_FALSE(random.Seed()) << c.device;
    // One line comes from Draw and one from Seed: the first failure is not remembered, so the
    // device is tried and reported again.
    EXPECT_EQ(log.Count(c.text + c.device), 2) << log.Text();
  }
}

// A device readable again later seeds the generator then.
TEST(SessionRandomTest, SeedsOnceTheDeviceBecomesReadable) {
  kivtest::TempDir dir;
  std::string device = dir.File("urandom");
  SessionRandom random(device.c_str());
  // The file does not exist yet, so this attempt fails at opening.
  EXPECT_FALSE(random.Seed());
  const std::string bytes = SeedBytes(5);
  ASSERT_TRUE(kivtest::WriteFile(device, bytes));
  uint32_t word = 0;
  ASSERT_TRUE(random.Draw(&word, 1));
  // The earlier failure must not have used up any output, so the first draw gives the first
  // number.
  EXPECT_EQ(word, ReferenceFor(bytes).Next());
}

TEST(SessionRandomTest, ConcurrentDrawsTakeWholeRunsOfTheSequence) {
  kivtest::TempDir dir;
  std::string device = dir.File("urandom");
  std::string bytes = SeedBytes(3);
  ASSERT_TRUE(kivtest::WriteFile(device, bytes));
  SessionRandom random(device.c_str());
  constexpr int kThreads = 4;
  constexpr int kDraws = 500;
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // Each thread appends only to its own vector, so the test needs no lock.
    threads.emplace_back([&, t] {
      for (int d = 0; d < kDraws; ++d) {
        uint32_t words[16];
        random.Draw(words, 16);
        drawn[t].insert(drawn[t].end(), words, words + 16);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Mt19937 reference = ReferenceFor(bytes);
  // The 4 × 500 draws of 16 words must use up the first 32000 outputs. Cut into runs of 16, these
  // are the 2000 blocks that the threads may receive, in whatever order they get the mutex.
  std::vector<std::vector<uint32_t>> runs(kThreads * kDraws);
  for (auto& run : runs) {
    for (int i = 0; i < 16; ++i) run.push_back(reference.Next());
  }
  std::set<std::vector<uint32_t>> expected(runs.begin(), runs.end());
  std::set<std::vector<uint32_t>> seen;
  for (const auto& words : drawn) {
    for (size_t i = 0; i < words.size(); i += 16) {
      std::vector<uint32_t> run(words.begin() + i, words.begin() + i + 16);
      // Two interleaved draws would mix words of different blocks and give a run that is not in
      // the set.
      EXPECT_EQ(expected.count(run), 1U);
      seen.insert(run);
    }
  }
  // There are as many draws as blocks, so a block handed out twice would leave another unseen and
  // make this set smaller.
  EXPECT_EQ(seen.size(), expected.size());
}

}  // namespace
