// The resolve and connect functions: direct without a proxy, fake addresses and the
// bypass of the loopback address with one, the errno of a failed tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/NetworkProxy/NetworkProxy.h"
#include "Shared/NetworkProxy/ResolutionTable.h"
#include "Shared/NetworkProxy/tests/ProxyTestUtil.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"

namespace {

using proxytest::Address;
using proxytest::Proxy;
using proxytest::ScopedProxySettings;

// A listener on 127.0.0.1 that accepts one connection on demand.
class Listener {
 public:
  Listener() {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Address(INADDR_LOOPBACK, 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(_fd, 8), 0);
    EXPECT_EQ(getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    _port = ntohs(address.sin_port);
  }
  ~Listener() { close(_fd); }
  int Port() const { return _port; }
  int Accept() { return accept(_fd, nullptr, nullptr); }

 private:
  int _fd;
  int _port;
};

// A port of 127.0.0.1 where nothing listens.
int ClosedPort() {
  Listener listener;
  return listener.Port();
}

class Socket {
 public:
  Socket() : fd(SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0)) {}
  ~Socket() { SocketUtilities::CloseSocket(fd); }
  int fd;
};

int Connect(int fd, const sockaddr_in& address) {
  return kiv_connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

TEST(KivConnectTest, WithoutProxyConnectsDirectly) {
  Listener listener;
  Socket client;
  ASSERT_EQ(Connect(client.fd, Address(INADDR_LOOPBACK, listener.Port())), 0);
  const int server = listener.Accept();
  ASSERT_GE(server, 0);
  ASSERT_EQ(send(client.fd, "ping", 4, 0), 4);
  char buffer[4];
  EXPECT_EQ(recv(server, buffer, 4, MSG_WAITALL), 4);
  close(server);
}

TEST(KivConnectTest, WithoutProxyRefusedConnectGivesSystemErrno) {
  Socket client;
  errno = 0;
  EXPECT_EQ(Connect(client.fd, Address(INADDR_LOOPBACK, ClosedPort())), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(KivConnectTest, WithoutProxyWorksUnderConnectWithTimeout) {
  Listener listener;
  Socket client;
  DummyCallback noAbort;
  const sockaddr_in address = Address(INADDR_LOOPBACK, listener.Port());
  EXPECT_EQ(SocketUtilities::ConnectWithTimeout(client.fd, &address, &noAbort, 2000, &kiv_connect),
            0);
  Socket refused;
  const sockaddr_in closed = Address(INADDR_LOOPBACK, ClosedPort());
  EXPECT_EQ(SocketUtilities::ConnectWithTimeout(refused.fd, &closed, &noAbort, 2000, &kiv_connect),
            -1);
}

TEST(KivConnectTest, WithoutProxyGoesThroughTheSocketSeam) {
  kivtest::FaultySocketSystem faulty;
  KivScopedSeam<KivSocketSystem> seam(&faulty);
  faulty.FailNext(kivtest::FaultySocketSystem::kConnect, ENETUNREACH);
  Socket client;
  EXPECT_EQ(Connect(client.fd, Address(0x0A000001, 9)), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_EQ(faulty.Calls(kivtest::FaultySocketSystem::kConnect), 1);
}

TEST(KivConnectTest, WithoutProxyResolvesThroughTheSystem) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  ASSERT_EQ(kiv_getaddrinfo("127.0.0.1", "8087", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  const auto* address = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
  EXPECT_EQ(address->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(address->sin_port, htons(8087));
  kiv_freeaddrinfo(list);

  hostent* entry = kiv_gethostbyname("127.0.0.1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(entry->h_length, 4);
  ASSERT_NE(entry->h_addr_list[0], nullptr);
  EXPECT_EQ(reinterpret_cast<in_addr*>(entry->h_addr_list[0])->s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(entry->h_addr_list[1], nullptr);
}

TEST(KivConnectTest, WithoutProxyResolutionFailuresAreTheSystems) {
  kivtest::FaultySocketSystem faulty;
  KivScopedSeam<KivSocketSystem> seam(&faulty);
  faulty.FailNext(kivtest::FaultySocketSystem::kGetAddrInfo, EAI_NONAME, 2);
  addrinfo* list = nullptr;
  EXPECT_EQ(kiv_getaddrinfo("some.example", "80", nullptr, &list), EAI_NONAME);
  EXPECT_EQ(kiv_gethostbyname("some.example"), nullptr);
}

}  // namespace
