// The reachability tests on loopback: real listening sockets, resolution through the
// socket seam, a real SOCKS5 proxy (microsocks), and the ARP table reader on crafted text.
#include "Shared/NetworkProxy/SocketReachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Shared/NetworkProxy/NetworkProxySettings.h"
#include "Shared/NetworkProxy/tests/ProxyTestUtil.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::FaultySocketSystem;
using proxytest::ScopedProxySettings;

constexpr uint32_t kLoopback = 0x7F000001;

// A TCP socket listening on the address (host order) and a port of the system's choice.
class Listener {
 public:
  explicit Listener(uint32_t address = kLoopback) {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound = proxytest::Address(address, 0);
    socklen_t length = sizeof bound;
    bind(_fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    listen(_fd, 16);
    getsockname(_fd, reinterpret_cast<sockaddr*>(&bound), &length);
    _port = ntohs(bound.sin_port);
  }
  ~Listener() { close(_fd); }
  uint16_t Port() const { return _port; }

 private:
  int _fd;
  uint16_t _port = 0;
};

// A port nobody listens on (refused at once).
uint16_t ClosedPort() { return static_cast<uint16_t>(kivtest::FreePort()); }

// The real calls, but every name resolves to 127.0.0.5, 127.0.0.6 and 127.0.0.7.
class ThreeAddressSystem : public FaultySocketSystem {
 public:
  int GetAddrInfo(const char*, const char* service, const addrinfo*, addrinfo** result) override {
    for (int i = 0; i < 3; ++i) {
      _addresses[i] = proxytest::Address(0x7F000005 + i, std::atoi(service));
      _records[i] = addrinfo();
      _records[i].ai_family = AF_INET;
      _records[i].ai_socktype = SOCK_STREAM;
      _records[i].ai_protocol = IPPROTO_TCP;
      _records[i].ai_addrlen = sizeof(sockaddr_in);
      _records[i].ai_addr = reinterpret_cast<sockaddr*>(&_addresses[i]);
      _records[i].ai_next = i < 2 ? &_records[i + 1] : nullptr;
    }
    *result = &_records[0];
    return 0;
  }
  void FreeAddrInfo(addrinfo*) override {}

 private:
  sockaddr_in _addresses[3];
  addrinfo _records[3];
};

// A dotted address is tested as it is: no resolution, one connection.
TEST(ReachabilityTest, DottedAddressIsTestedAlone) {
  Listener listener;
  FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  kivtest::LogCapture log;
  uint32_t server = 1;
  uint32_t local = 1;
  std::string mac;
  ASSERT_TRUE(SocketUtilities::FindReachableAddress("127.0.0.1", listener.Port(), server, local, mac));
  EXPECT_EQ(server, htonl(kLoopback));
  EXPECT_EQ(local, htonl(kLoopback));
  // The loopback has no Ethernet address: skipped with its warning, and the test holds.
  EXPECT_EQ(mac, "");
  EXPECT_TRUE(log.Contains("Skipping non-ethernet address for interface lo"));
  EXPECT_TRUE(log.Contains("Could not link-level address."));
  EXPECT_TRUE(log.Contains("Socket test successful."));
  EXPECT_EQ(faults.Calls(FaultySocketSystem::kGetAddrInfo), 0);
  EXPECT_EQ(faults.Calls(FaultySocketSystem::kConnect), 1);
}

TEST(ReachabilityTest, NameIsResolvedAndTested) {
  Listener listener;
  uint32_t server = 0;
  uint32_t local = 0;
  std::string mac;
  ASSERT_TRUE(SocketUtilities::FindReachableAddress("localhost", listener.Port(), server, local, mac));
  EXPECT_EQ(server, htonl(kLoopback));
  EXPECT_EQ(local, htonl(kLoopback));

  const uint16_t closed = ClosedPort();
  kivtest::LogCapture log;
  EXPECT_FALSE(SocketUtilities::FindReachableAddress("localhost", closed, server, local, mac));
  EXPECT_EQ(server, 0u);
  EXPECT_EQ(local, 0u);
  EXPECT_TRUE(log.Contains("Failed to create a test socket"));
}

// Every address of a name is tried, in a new random order at every resolution.
TEST(ReachabilityTest, AddressesOfANameInRandomOrder) {
  ThreeAddressSystem system;
  KivScopedSeam<KivSocketSystem> seam(&system);
  std::set<std::vector<uint32_t>> orders;
  for (int i = 0; i < 30; ++i) {
    SocketUtilities::AddressSet addresses;
    ASSERT_TRUE(SocketUtilities::ResolveInRandomOrder("three.example", 80, addresses));
    std::vector<uint32_t> order;
    for (const auto& [key, address] : addresses) order.push_back(ntohl(address));
    EXPECT_EQ(std::set<uint32_t>(order.begin(), order.end()),
              (std::set<uint32_t>{0x7F000005, 0x7F000006, 0x7F000007}));
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u);

  uint32_t server = 1;
  uint32_t local = 1;
  std::string mac;
  const int connectsBefore = system.Calls(FaultySocketSystem::kConnect);
  EXPECT_FALSE(SocketUtilities::FindReachableAddress("three.example", ClosedPort(), server, local, mac));
  EXPECT_EQ(system.Calls(FaultySocketSystem::kConnect) - connectsBefore, 3);
  EXPECT_EQ(server, 0u);
  EXPECT_EQ(local, 0u);
}

TEST(ReachabilityTest, PortZeroFailsSilently) {
  kivtest::LogCapture log;
  uint32_t local = 7;
  EXPECT_FALSE(SocketUtilities::TestConnection(htonl(kLoopback), 0, local));
  EXPECT_EQ(local, 7u);
  EXPECT_EQ(log.Text(), "");
}

TEST(ReachabilityTest, TestTcpConnection) {
  Listener listener;
  EXPECT_TRUE(SocketUtilities::TestTcpConnection("localhost", listener.Port(), 2000));
  EXPECT_FALSE(SocketUtilities::TestTcpConnection("127.0.0.1", ClosedPort(), 2000));
  FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(FaultySocketSystem::kGetAddrInfo, EAI_NONAME);
  kivtest::LogCapture log;
  EXPECT_FALSE(SocketUtilities::TestTcpConnection("bad\nname", listener.Port(), 2000));
  EXPECT_TRUE(log.Contains("SocketUtilities::TestTcpConnection(): Failed to resolve host bad\\x0Aname."))
      << log.Text();
}

// Through a proxy only the connection is tested (the proxy resolves the name): the local
// address stays 0 and the card unknown.
TEST(ReachabilityTest, ThroughProxy) {
  kivtest::Daemon microsocks("microsocks");
  ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", "{port0}"},
                               kivtest::Daemon::PortAnswers()));
  Listener listener;
  ScopedProxySettings proxy(proxytest::Proxy(NetworkProxySettings::SOCKS5, microsocks.Port()));
  uint32_t server = 0;
  uint32_t local = 0;
  std::string mac;
  EXPECT_TRUE(SocketUtilities::FindReachableAddress("localhost", listener.Port(), server, local, mac));
  EXPECT_NE(server, 0u);  // the proxy layer's stand-in for the name
  EXPECT_EQ(local, 0u);
  EXPECT_EQ(mac, "");
  EXPECT_FALSE(SocketUtilities::FindReachableAddress("localhost", ClosedPort(), server, local, mac));

  microsocks.Stop();
  EXPECT_FALSE(SocketUtilities::FindReachableAddress("localhost", listener.Port(), server, local, mac));
}

TEST(ReachabilityTest, MacAddressOfLoopback) {
  kivtest::LogCapture log;
  std::string mac = "stale";
  EXPECT_FALSE(SocketUtilities::GetMacAddress(mac, htonl(kLoopback)));
  EXPECT_EQ(mac, "");
  EXPECT_TRUE(log.Contains("Local ip address 127.0.0.1 is associated with network interface lo"));
  EXPECT_TRUE(log.Contains("Skipping non-ethernet address for interface lo"));
  EXPECT_TRUE(log.Contains("Could not find appropriate link-level address for interface lo"));

  EXPECT_FALSE(SocketUtilities::GetMacAddress(mac, htonl(0x7F000009)));
  EXPECT_TRUE(log.Contains("Could not find network interface associated with local ip address 127.0.0.9"));
}

TEST(ReachabilityTest, MacToString) {
  const uint8_t bytes[] = {0x00, 0x1a, 0x2b, 0xfc, 0x4d, 0x05};
  std::string text;
  SocketUtilities::MacToString(text, bytes, 6);
  EXPECT_EQ(text, "00:1A:2B:FC:4D:05");
  SocketUtilities::MacToString(text, bytes, 1);
  EXPECT_EQ(text, "00");
  SocketUtilities::MacToString(text, bytes, 0);
  EXPECT_EQ(text, "");
}

// The table as the kernel writes it, with a short line, a field of 100 characters (the
// most "%100s" stores) and a line longer than any entry.
TEST(ReachabilityTest, ArpTableReader) {
  const std::string table =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.0.0.1         0x1         0x2         02:00:00:ab:cd:01     *        eth0\n"
      "garbage\n" +
      std::string(100, '1') + " 0x1 0x2 02:00:00:ab:cd:0e * eth0\n" +
      "10.0.0.5 0x1 0x2 " + std::string(100, 'f') + " * eth0\n" +
      std::string(300, '9') + " 0x1 0x2 02:00:00:ab:cd:0f * eth0\n"
      "10.0.0.99        0x1         0x0         00:00:00:00:00:00     *        eth0\n";
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("arp"), table));
  const struct {
    const char* address;
    bool found;
    std::string mac;
  } cases[] = {
      {"10.0.0.1", true, "02:00:00:ab:cd:01"},
      {"10.0.0.99", true, "00:00:00:00:00:00"},
      {"10.0.0.5", true, std::string(100, 'f')},
      {"10.0.0.2", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    FILE* file = std::fopen(dir.File("arp").c_str(), "r");
    ASSERT_NE(file, nullptr);
    kivtest::LogCapture log;
    std::string mac = "stale";
    EXPECT_EQ(SocketUtilities::ReadArpEntry(file, inet_addr(c.address), mac), c.found);
    std::fclose(file);
    EXPECT_EQ(mac, c.mac);
    if (!c.found) {
      EXPECT_EQ(log.Count("Unable to read ARP entry from the table."), 2);
    }
  }
}

// Identical hardware addresses: the same card, no datagram needed. Nothing to compare: false.
TEST(ReachabilityTest, PeerMacWithoutTheNetwork) {
  FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  EXPECT_TRUE(SocketUtilities::CheckPeerMacAddress("02:00:00:AB:CD:01", "02:00:00:AB:CD:01",
                                                   htonl(0x0A000001)));
  EXPECT_FALSE(SocketUtilities::CheckPeerMacAddress("02:00:00:AB:CD:01", "", htonl(0x0A000001)));
  EXPECT_FALSE(SocketUtilities::CheckPeerMacAddress("02:00:00:AB:CD:01", "02:00:00:AB:CD:02", 0));
  EXPECT_EQ(faults.Calls(FaultySocketSystem::kSendTo), 0);
}

TEST(ReachabilityTest, LoopbackIndexIsTheKernels) {
  EXPECT_EQ(SocketUtilities::GetLoopbackInterfaceIndex(), static_cast<int>(if_nametoindex("lo")));
}

}  // namespace

namespace {

// Says abort once its time has passed (real time: the connect waits in poll).
class AbortAfter : public AbortCallback {
 public:
  explicit AbortAfter(int ms)
      : _end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  uint32_t GetPollInterval() override { return 100; }
  bool MustAbort() override { return std::chrono::steady_clock::now() >= _end; }

 private:
  std::chrono::steady_clock::time_point _end;
};

// A connection that hangs: a listener with a full accept queue drops further SYNs. The
// abort callback ends the probe at its poll interval instead of after the 30 s time-out.
TEST(ReachabilityTest, AbortEndsAHangingProbe) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // Fill the queue.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  usleep(100000);
  AbortAfter abort(300);
  uint32_t server = 0;
  uint32_t local = 0;
  std::string mac;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SocketUtilities::FindReachableAddress("127.0.0.1", ntohs(address.sin_port), server,
                                                     local, mac, &abort));
  // Far below the 30 s time-out, far above the 300 ms on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (int fd : fillers) close(fd);
  close(listener);
}

}  // namespace
