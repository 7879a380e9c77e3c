// Sized buffers and file blocks over a real pair of UDP connections on loopback, and the
// scrambling rule on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Shared/ZepProtocol/tests/ZepUdpTestPeers.h"
#include "Shared/ZepProtocol/tests/ZepUtilsCases.h"

namespace {

TEST(ZepUtilsScramble, KeyBytesFollowTheOffsetAndAnEmptyKeyChangesNothing) {
  const KivCrypto::Key key("0001020304050607");
  uint8_t data[10] = {};
  // Zeroed data makes the key bytes themselves visible: offset 5 starts at key byte 5, and after
  // byte 7 the eight-byte key wraps to 0, giving 5, 6, 7, 0, 1 and so on.
  ZepUtils::Scramble(data, sizeof data, &key, 5);
  const uint8_t expected[10] = {5, 6, 7, 0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(0, memcmp(data, expected, sizeof data));
  ZepUtils::Scramble(data, sizeof data, &key, 5);
  EXPECT_EQ(std::count(data, data + 10, 0), 10);  // its own inverse

  const KivCrypto::Key empty(0);
  uint8_t same[3] = {1, 2, 3};
  ZepUtils::Scramble(same, 3, &empty, 7);
  ZepUtils::Scramble(same, 3, nullptr, 7);
  // Packs the three bytes into one number, 1 + 2 * 10 + 3 * 100 = 321, so a single comparison
  // checks that neither call changed them.
  EXPECT_EQ(same[0] + same[1] * 10 + same[2] * 100, 321);
}

class ZepUtilsUdp : public ::testing::TestWithParam<zeputils::Case> {
 protected:
  // The manager is created before the pair and dropped after it, so it exists for the whole life
  // of both connections.
  static void SetUpTestSuite() {
    manager = std::make_unique<ZepManager>(false, 1);
    pair = std::make_unique<zeptest::ConnectedPair>();
    // The result is kept instead of asserted here, so each case fails by itself and prints both
    // sides' result codes.
    met = pair->Meet();
  }
  static void TearDownTestSuite() {
    pair.reset();
    manager.reset();
  }
  static std::unique_ptr<ZepManager> manager;
  static std::unique_ptr<zeptest::ConnectedPair> pair;
  static bool met;
};
std::unique_ptr<ZepManager> ZepUtilsUdp::manager;
std::unique_ptr<zeptest::ConnectedPair> ZepUtilsUdp::pair;
bool ZepUtilsUdp::met = false;

TEST_P(ZepUtilsUdp, Case) {
  ASSERT_TRUE(met) << pair->resultA << " " << pair->resultB;
  zeputils::Run(GetParam(), *pair->a, *pair->b);
  EXPECT_EQ(pair->a->GetState(), Zep::CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Framing, ZepUtilsUdp, ::testing::ValuesIn(zeputils::Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
