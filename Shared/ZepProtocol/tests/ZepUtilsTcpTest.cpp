// Sized buffers and file blocks over a real pair of TCP connections through a socat relay.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "Shared/ZepProtocol/ZepTcpConnection.h"
#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"
#include "Shared/ZepProtocol/tests/ZepUtilsCases.h"

namespace {

// Two version-2 connections met through the relay; each owns its socket once met.
struct RelayedPair {
  zeptest::JoinedSockets joined;
  // Members are destroyed in reverse order of declaration, so both connections go before the
  // joined sockets they met over.
  std::unique_ptr<ZepTcpConnection> a = std::make_unique<ZepTcpConnection>(2);
  std::unique_ptr<ZepTcpConnection> b = std::make_unique<ZepTcpConnection>(2);
  bool met = false;

  RelayedPair() {
    if (!joined.Start()) return;
    // Both ends have to be meeting at the same time, so a runs on its own thread while b runs on
    // this one. The lambda captures locals and members by reference, and get() below waits for it
    // before the constructor returns.
    auto meetA = std::async(std::launch::async, [&] {
      return a->RdVWithPeer(joined.a, nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "home", "bob", 42, 5000);
    });
    const int32_t resultB =
        b->RdVWithPeer(joined.b, nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "home", "bob", 42, 5000);
    const int32_t resultA = meetA.get();
    // Each descriptor is cleared on its own result: if just one side met, joined still holds the
    // socket of the other.
    if (resultA == Zep::E_OK) joined.a = -1;
    if (resultB == Zep::E_OK) joined.b = -1;
    met = resultA == Zep::E_OK && resultB == Zep::E_OK;
  }
};

class ZepUtilsTcp : public ::testing::TestWithParam<zeputils::Case> {
 protected:
  // One pair serves the whole suite, so a case that left the connections broken would also fail
  // the cases after it.
  static void SetUpTestSuite() { pair = std::make_unique<RelayedPair>(); }
  static void TearDownTestSuite() { pair.reset(); }
  static std::unique_ptr<RelayedPair> pair;
};
std::unique_ptr<RelayedPair> ZepUtilsTcp::pair;

TEST_P(ZepUtilsTcp, Case) {
  ASSERT_TRUE(pair->met);
  zeputils::Run(GetParam(), *pair->a, *pair->b);
  EXPECT_EQ(pair->a->GetState(), Zep::CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Framing, ZepUtilsTcp, ::testing::ValuesIn(zeputils::Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
