// The NAT category behind real NATs: a private host behind an nftables router
// (tools/netns-nat.sh) testing against stund on two public addresses. Needs root.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Shared/NetworkProxy/NatDiagnostics.h"
#include "Shared/NetworkProxy/tests/StunTestUtil.h"
#include "tests/support/KivNetns.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::NatTopology;
using kivtest::ScopedNetns;

class NatNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "network namespaces need root";
  }
  void TearDown() override {
    _inside.reset();
    _stund.reset();
    _nat.reset();
    EXPECT_EQ(kivtest::NetnsLeftByThisProcess(), "");
  }

  // The NAT of the mode with stund behind it, and this thread on the private host.
  bool BehindNat(const std::string& mode) {
    _nat = std::make_unique<NatTopology>(mode);
    if (!_nat->Up()) {
      ADD_FAILURE() << _nat->Output();
      return false;
    }
    _stund = stuntest::StartStundIn(_nat->Public());
    if (!_stund) return false;
    _inside = std::make_unique<ScopedNetns>(_nat->Private());
    return _inside->Ok();
  }

  std::unique_ptr<NatTopology> _nat;
  std::unique_ptr<kivtest::Daemon> _stund;
  std::unique_ptr<ScopedNetns> _inside;
};

// "masquerade" keeps the ports and lets in only answers from where a request went: the
// same port everywhere, filtering by address and port.
TEST_F(NatNamespaceTest, Masquerade) {
  ASSERT_TRUE(BehindNat("masquerade"));
  NatTestResults results;
  bool hairpin = true;
  ASSERT_TRUE(NatDiagnostics::DoTests(0, stuntest::kPublic1, stuntest::kStunPort1, stuntest::kPublic2,
                                      stuntest::kStunPort2, results, hairpin, nullptr));
  for (const NatTestResult& r : results) {
    SCOPED_TRACE(r._testNumber);
    // Bound to the address towards server 1, not to "any".
    EXPECT_EQ(r._localAddress, stuntest::kPrivateHost);
    const bool filtered = r._testNumber == 4 || r._testNumber == 5;
    EXPECT_EQ(r._mappedAddress, filtered ? 0 : stuntest::kRouterPublic);
    EXPECT_EQ(r._mappedPort, filtered ? 0 : r._localPort);
    if (filtered) {
      EXPECT_GE(r._requestCount, 8u);
    }
  }
  EXPECT_FALSE(hairpin);  // the router does not send its own public endpoints back in
  EXPECT_EQ(DetectNatCategory(results), 0x1041);
}

// "masquerade random" gives every destination its own random port: large steps.
TEST_F(NatNamespaceTest, MasqueradeRandom) {
  ASSERT_TRUE(BehindNat("random"));
  kivtest::LogCapture log;
  bool hairpin = true;
  const uint16_t category = DetectNatCategory(0, "203.0.113.10", stuntest::kStunPort1, nullptr,
                                              stuntest::kStunPort2, hairpin, nullptr);
  EXPECT_TRUE(log.Contains("Second Stun server not specified, assuming first Stun IP + 1: 203.0.113.11"));
  EXPECT_FALSE(hairpin);
  // Two random ports within 9 of each other are a small step (about 1 run in 2000).
  if (category == 0x2141) {
    std::printf("random ports fell within 9 of each other: category 0x2141\n");
  } else {
    EXPECT_EQ(category, 0x2241);
  }
}

}  // namespace
