// The rendezvous and data across two NAT routers built from network namespaces
// (tools/netns-nat.sh up-two): each side's socket lives in its private namespace, reaching the
// other only through the other's router. Needs root; skipped without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/tests/ZepUdpTestPeers.h"
#include "tests/support/KivNetns.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr uint32_t kRouterA = 0xCB007101;  // 203.0.113.1
constexpr uint32_t kRouterB = 0xCB007102;  // 203.0.113.2

// A UDP socket bound to any address and a system port inside namespace name, or -1.
int SocketIn(const std::string& name) {
  int fd = -1;
  kivtest::InNetns(name, [&] {
    fd = zeptest::BoundUdpSocket(INADDR_ANY);
    return fd >= 0;
  });
  return fd;
}

sockaddr_in Public(uint32_t host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  return address;
}

class ZepUdpNatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "network namespaces need root";
  }
  void TearDown() override {
    _a.reset();
    _b.reset();
    for (int fd : {_socketA, _socketB}) {
      if (fd >= 0 && zeptest::IsOpenDescriptor(fd)) SocketUtilities::CloseSocket(fd);
    }
    if (_up) kivtest::RunCommand(Script() + " down " + _prefix);
    EXPECT_EQ(kivtest::NetnsLeftByThisProcess(), "");
  }

  const std::string _prefix = kivtest::UniqueNetnsPrefix();

  static std::string Script() { return kivtest::SourceDir() + "/tools/netns-nat.sh"; }

  // Builds the topology and one socket on each private host.
  bool Up(const std::string& mode) {
    _up = true;
    if (kivtest::RunCommand(Script() + " up-two " + _prefix + " " + mode) != 0) return false;
    _socketA = SocketIn(_prefix + "-a");
    _socketB = SocketIn(_prefix + "-b");
    return _socketA >= 0 && _socketB >= 0;
  }

  // Both sides at once; A is told B's address as toB, B is told A's as toA.
  void Meet(int behaviour, sockaddr_in toB, sockaddr_in toA, int32_t timeoutMs) {
    std::thread sideA([&] {
      _resultA = _a->RdVWithPeer(_socketA, &toB, behaviour, zeptest::kLocation, zeptest::kName, 7, timeoutMs);
    });
    _resultB = _b->RdVWithPeer(_socketB, &toA, behaviour, zeptest::kLocation, zeptest::kName, 7, timeoutMs);
    sideA.join();
    _learnedByA = toB;
  }

  // Behaviour 1, each told the other's router with the other's local port.
  void MeetDirect(int32_t timeoutMs) {
    Meet(ZepUdpConnection::CONNECT_DIRECT, Public(kRouterB, LocalPort(_socketB)), Public(kRouterA, LocalPort(_socketA)),
         timeoutMs);
  }

  uint16_t LocalPort(int fd) { return ntohs(zeptest::SocketAddress(fd).sin_port); }

  ZepManager _manager{false, 1};
  std::unique_ptr<ZepUdpConnection> _a = std::make_unique<ZepUdpConnection>(2);
  std::unique_ptr<ZepUdpConnection> _b = std::make_unique<ZepUdpConnection>(2);
  int _socketA = -1, _socketB = -1;
  int32_t _resultA = -1, _resultB = -1;
  sockaddr_in _learnedByA{};
  bool _up = false;
};

// Port-keeping NATs: each is told the other's public address with its local port.
TEST_F(ZepUdpNatTest, DirectMeetsThroughTwoMasqueradesAndMovesData) {
  ASSERT_TRUE(Up("masquerade"));
  MeetDirect(5000);
  ASSERT_TRUE(_resultA == Zep::E_OK && _resultB == Zep::E_OK) << _resultA << " " << _resultB;
  EXPECT_TRUE(zeptest::MoveData(*_a, *_b, 1, 2u << 20));
  EXPECT_TRUE(zeptest::MoveData(*_b, *_a, 4, 512u * 1024));
}

// A new port for every destination: the told ports are wrong and nothing gets through.
TEST_F(ZepUdpNatTest, DirectFailsThroughRandomizingNats) {
  ASSERT_TRUE(Up("random"));
  MeetDirect(1500);
  EXPECT_EQ(_resultA, Zep::E_TIMEOUT);
  EXPECT_EQ(_resultB, Zep::E_TIMEOUT);
  // The sockets are still the callers'.
  EXPECT_TRUE(zeptest::IsOpenDescriptor(_socketA));
  EXPECT_TRUE(zeptest::IsOpenDescriptor(_socketB));
  EXPECT_EQ(_a->GetSocket(), -1);
}

// B's router maps into 40000-40049: A, told port 40000, tries the 50 ports and learns the
// one the NAT chose.
TEST_F(ZepUdpNatTest, PortBurstMeetsThroughAPortRangeNat) {
  ASSERT_TRUE(Up("range"));
  Meet(ZepUdpConnection::CONNECT_TO_MULTIPLE_PORTS, Public(kRouterB, 40000), Public(kRouterA, LocalPort(_socketA)),
       5000);
  ASSERT_TRUE(_resultA == Zep::E_OK && _resultB == Zep::E_OK) << _resultA << " " << _resultB;
  const uint16_t learned = ntohs(_learnedByA.sin_port);
  EXPECT_GE(learned, 40000);
  EXPECT_LE(learned, 40049);
  EXPECT_EQ(_a->GetPeerAddress().sin_port, _learnedByA.sin_port);
  EXPECT_TRUE(zeptest::MoveData(*_a, *_b, 1, 1u << 20));
}

}  // namespace
