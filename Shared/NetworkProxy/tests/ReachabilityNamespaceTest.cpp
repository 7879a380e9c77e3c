// Local-network identity across real Ethernet: a veth pair between a private host
// (10.0.0.2, 02:00:00:ab:cd:02) and its router (10.0.0.1, 02:00:00:ab:cd:01), built by
// tools/netns-nat.sh, with the kernel's own ARP table; and the loopback index in a
// namespace of many interfaces. Needs root. The ARP table is read through /proc/net, which
// shows the main thread's namespace: these tests enter namespaces from the main thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Shared/KivBase/KivPort.h"
#include "Shared/NetworkProxy/SocketReachability.h"
#include "tests/support/KivNetns.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::ScopedNetns;

constexpr uint32_t kRouter = 0x0A000001;
constexpr uint32_t kHost = 0x0A000002;
constexpr uint32_t kNobody = 0x0A000063;  // 10.0.0.99
const char kRouterMac[] = "02:00:00:AB:CD:01";
const char kHostMac[] = "02:00:00:AB:CD:02";

class ReachabilityNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kivtest::CanCreateNetworkNamespaces()) return;
    _nat = std::make_unique<kivtest::NatTopology>("masquerade");
    if (!_nat->Up()) ADD_FAILURE() << _nat->Output();
  }
  static void TearDownTestSuite() {
    _nat.reset();
    EXPECT_EQ(kivtest::NetnsLeftByThisProcess(), "");
  }
  void SetUp() override {
    if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(_nat);
  }

  static std::unique_ptr<kivtest::NatTopology> _nat;
};

std::unique_ptr<kivtest::NatTopology> ReachabilityNamespaceTest::_nat;

TEST_F(ReachabilityNamespaceTest, ReachableAcrossTheVethWithTheCard) {
  // The router listens; the socket stays in its namespace wherever it is used from.
  int listener = -1;
  uint16_t port = 0;
  ASSERT_TRUE(kivtest::InNetns(_nat->Router(), [&] {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kRouter);
    socklen_t length = sizeof address;
    const bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    listen(listener, 4) == 0 &&
                    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port = ntohs(address.sin_port);
    return ok;
  }));
  ScopedNetns inside(_nat->Private());
  ASSERT_TRUE(inside.Ok());
  uint32_t server = 0;
  uint32_t local = 0;
  std::string mac;
  EXPECT_TRUE(SocketUtilities::FindReachableAddress("10.0.0.1", port, server, local, mac));
  EXPECT_EQ(server, htonl(kRouter));
  EXPECT_EQ(local, htonl(kHost));
  EXPECT_EQ(mac, kHostMac);
  close(listener);
}

TEST_F(ReachabilityNamespaceTest, MacAddressOfEachEnd) {
  std::string mac;
  EXPECT_TRUE(kivtest::InNetns(_nat->Router(), [&] { return SocketUtilities::GetMacAddress(mac, htonl(kRouter)); }));
  EXPECT_EQ(mac, kRouterMac);
  EXPECT_TRUE(kivtest::InNetns(_nat->Private(), [&] { return SocketUtilities::GetMacAddress(mac, htonl(kHost)); }));
  EXPECT_EQ(mac, kHostMac);
}

// The kernel writes the router's card in lower case; the peer advertises it in upper case.
TEST_F(ReachabilityNamespaceTest, PeerOnTheSameSegment) {
  ScopedNetns inside(_nat->Private());
  ASSERT_TRUE(inside.Ok());
  kivtest::LogCapture log(0);
  EXPECT_TRUE(SocketUtilities::CheckPeerMacAddress(kHostMac, kRouterMac, htonl(kRouter)));
  EXPECT_TRUE(log.Contains("Compare MAC addresses: expected=02:00:00:AB:CD:01  found=02:00:00:ab:cd:01, result=1"))
      << log.Text();
  std::string entry;
  EXPECT_TRUE(SocketUtilities::GetArpEntry(htonl(kRouter), entry));
  EXPECT_EQ(entry, "02:00:00:ab:cd:01");
  // Another card at that address is another machine.
  EXPECT_FALSE(SocketUtilities::CheckPeerMacAddress(kHostMac, "02:00:00:AB:CD:99", htonl(kRouter)));
}

// Nobody holds the address: the entry stays unresolved through three one-second retries.
TEST_F(ReachabilityNamespaceTest, PeerNobodyHolds) {
  ScopedNetns inside(_nat->Private());
  ASSERT_TRUE(inside.Ok());
  kivtest::LogCapture log(0);
  const uint32_t start = kiv_get_time_ms();
  EXPECT_FALSE(SocketUtilities::CheckPeerMacAddress(kHostMac, "02:00:00:AB:CD:63", htonl(kNobody)));
  EXPECT_GE(kiv_get_time_ms() - start, 2900u);
  EXPECT_EQ(log.Count("Found empty address: 00:00:00:00:00:00. Retrying shortly."), 3);
}

// The kernel's index of the loopback, however many interfaces come first or after, and
// -1 while it is down.
TEST_F(ReachabilityNamespaceTest, LoopbackIndexAmongManyInterfaces) {
  kivtest::NetNamespace ns;
  ASSERT_TRUE(ns.Ok());
  std::string output;
  ASSERT_EQ(ns.Run("sh -c 'for i in $(seq 1 20); do ip link add a$i type veth peer b$i && "
                   "ip addr add 10.9.$i.1/24 dev a$i && ip link set a$i up && ip link set b$i up "
                   "|| exit 1; done' 2>&1",
                   &output),
            0)
      << output;
  int index = 0;
  int kernels = 0;
  ASSERT_TRUE(kivtest::InNetns(ns.Name(), [&] {
    index = SocketUtilities::GetLoopbackInterfaceIndex();
    return true;
  }));
  EXPECT_EQ(index, -1);
  ASSERT_EQ(ns.Run("ip link set lo up"), 0);
  ASSERT_TRUE(kivtest::InNetns(ns.Name(), [&] {
    index = SocketUtilities::GetLoopbackInterfaceIndex();
    kernels = static_cast<int>(if_nametoindex("lo"));
    return true;
  }));
  EXPECT_GT(kernels, 0);
  EXPECT_EQ(index, kernels);
}

}  // namespace
