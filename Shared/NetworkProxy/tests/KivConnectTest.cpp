// The resolve and connect functions: direct without a proxy, fake addresses and the
// bypass of the loopback address with one, the errno of a failed tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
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
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reports; this
  // keeps tests from colliding on a fixed number. The checks are EXPECT because the ASSERT forms
  // return from the function, which a constructor does not allow.
  Listener() {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Address(INADDR_LOOPBACK, 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here on the kernel completes connections by itself and queues them. A test can
    // therefore connect first and accept afterwards in the same thread.
    EXPECT_EQ(listen(_fd, 8), 0);
    EXPECT_EQ(getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    _port = ntohs(address.sin_port);
  }
  ~Listener() { close(_fd); }
  int Port() const { return _port; }
  // Waits without a limit, so call it after a connect that is known to have succeeded. The caller
  // owns the returned descriptor.
  int Accept() { return accept(_fd, nullptr, nullptr); }
  // -1 when no connection came within ms.
  int AcceptWithin(int ms) {
    pollfd entry = {_fd, POLLIN, 0};
    // Treats the timeout (0) and a poll error (-1) alike. With ms = 0 it just looks whether a
    // connection is already queued.
    if (poll(&entry, 1, ms) != 1) return -1;
    return accept(_fd, nullptr, nullptr);
  }

 private:
  int _fd;
  int _port;
};

// A proxy that accepts one connection, writes its answer at once, and keeps what the client
// sent until the client shuts its side (or 3 s of quiet).
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string answer) : _answer(std::move(answer)) {
    // Started in the body, when the other members are complete: the listener is already listening
    // and the flag has its initial value before Serve can touch them.
    _thread = std::thread([this] { Serve(); });
  }
  // A std::thread destroyed while joinable ends the program, so the join has to come first. If no
  // client ever connected, this waits for the rest of the 3 s that Serve allows.
  ~ScriptedProxy() { Join(); }
  int Port() const { return _listener.Port(); }
  // What the client sent; waits for the proxy to finish.
  const std::string& Received() {
    // The thread writes _received without a lock, and the join is what makes it readable here.
    // Shut or close the client's sending side before the call, or the join lasts until the proxy's
    // read times out.
    Join();
    return _received;
  }
  bool Accepted() {
    Join();
    return _accepted;
  }

 private:
  void Join() {
    // The check lets Received() and the destructor both call this: after the first join the thread
    // is no longer joinable, and a second join would throw.
    if (_thread.joinable()) _thread.join();
  }
  void Serve() {
    const int fd = _listener.AcceptWithin(3000);
    if (fd < 0) return;
    _accepted = true;
    // Sent before the request is read, so the script must hold the answers to the whole dialogue
    // in order. MSG_NOSIGNAL keeps a client that has already gone from ending the process with
    // SIGPIPE.
    send(fd, _answer.data(), _answer.size(), MSG_NOSIGNAL);
    proxytest::SetReceiveTimeoutMs(fd, 3000);
    char buffer[1024];
    // Reads until the client shuts its side, an error, or 3 s without data, then leaves what came
    // for Received().
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) _received.append(buffer, n);
    close(fd);
  }

  Listener _listener;
  std::string _answer;
  std::string _received;
  bool _accepted = false;
  std::thread _thread;
};

// A port of 127.0.0.1 where nothing listens.
int ClosedPort() {
  // The port is read before the destructor closes the listener, so the caller gets a real port
  // number that refuses connections from then on.
  Listener listener;
  return listener.Port();
}

class Socket {
 public:
  // The descriptor is made and closed through SocketUtilities, as the program's own sockets are,
  // while the listeners above use the system calls directly.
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
  // Succeeds before anyone accepts, because the listener's queue takes the connection; the
  // blocking Accept() below then returns at once.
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
  // Cleared so that the value checked below has to come from this call and cannot be left over
  // from an earlier one.
  errno = 0;
  EXPECT_EQ(Connect(client.fd, Address(INADDR_LOOPBACK, ClosedPort())), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(KivConnectTest, WithoutProxyWorksUnderConnectWithTimeout) {
  Listener listener;
  Socket client;
  DummyCallback noAbort;
  const sockaddr_in address = Address(INADDR_LOOPBACK, listener.Port());
  // Passes kiv_connect as the connect function, so its result and errno must have the form that
  // the polling caller expects of the system's connect, both for success and for a refusal.
  EXPECT_EQ(SocketUtilities::ConnectWithTimeout(client.fd, &address, &noAbort, 2000, &kiv_connect),
            0);
  Socket refused;
  const sockaddr_in closed = Address(INADDR_LOOPBACK, ClosedPort());
  EXPECT_EQ(SocketUtilities::ConnectWithTimeout(refused.fd, &closed, &noAbort, 2000, &kiv_connect),
            -1);
}

TEST(KivConnectTest, WithoutProxyGoesThroughTheSocketSeam) {
  kivtest::FaultySocketSystem faulty;
  // Declared after the fake it points to and before the socket, so on leaving the test the socket
  // is closed first, then the seam is undone, and the fake goes last.
  KivScopedSeam<KivSocketSystem> seam(&faulty);
  // The injected error is different from the refusal a real attempt might give, and the call count
  // of 1 shows that the connect went through the seam once, with no second attempt.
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
  // A numeric host needs no name server, so the test does not depend on the network of the
  // machine.
  ASSERT_EQ(kiv_getaddrinfo("127.0.0.1", "8087", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  const auto* address = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
  EXPECT_EQ(address->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(address->sin_port, htons(8087));
  kiv_freeaddrinfo(list);

  // Unlike the list above, this record is not released by the caller. Its address list ends with a
  // null pointer, which the last check looks for after the single address.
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
  // Two failures are queued, one for each call below. The second one shows that kiv_gethostbyname
  // also resolves through getaddrinfo and turns its error into a null result.
  faulty.FailNext(kivtest::FaultySocketSystem::kGetAddrInfo, EAI_NONAME, 2);
  addrinfo* list = nullptr;
  EXPECT_EQ(kiv_getaddrinfo("some.example", "80", nullptr, &list), EAI_NONAME);
  EXPECT_EQ(kiv_gethostbyname("some.example"), nullptr);
}

using proxytest::Bytes;

// Resolves through the layer as a caller would and copies the address out, since the list is freed
// before the return. If resolving fails, the check reports it and the result stays zeroed. The
// address is a fake one just when the current proxy settings call for it; with SOCKS4 it is the
// system's answer.
sockaddr_in FakeAddress(const char* host, int port) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  EXPECT_EQ(kiv_getaddrinfo(host, service.c_str(), &hints, &list), 0);
  sockaddr_in address = {};
  if (list != nullptr) std::memcpy(&address, list->ai_addr, sizeof address);
  kiv_freeaddrinfo(list);
  return address;
}

TEST(ResolutionTableTest, FakeAddressesInOrderOfFirstRequest) {
  // A table of its own, so the numbers start at 1 here whatever other tests have resolved.
  ResolutionTable table;
  uint32_t index = 0;
  ASSERT_TRUE(table.GetIp("first.example", index));
  EXPECT_EQ(index, 1u);
  ASSERT_TRUE(table.GetIp("second.example", index));
  EXPECT_EQ(index, 2u);
  ASSERT_TRUE(table.GetIp("first.example", index));
  EXPECT_EQ(index, 1u);
  std::string host;
  // GetIp gives the number in host order, while GetHostname takes an address as it stands in a
  // sockaddr, in network order. Number 2 is therefore looked up as htonl(2), the address 0.0.0.2.
  ASSERT_TRUE(table.GetHostname(htonl(2), host));
  EXPECT_EQ(host, "second.example");
  EXPECT_FALSE(table.GetHostname(htonl(0), host));  // reserved
  EXPECT_FALSE(table.GetHostname(htonl(3), host));  // not handed out
  EXPECT_FALSE(table.GetHostname(htonl(0x80000001), host));  // negative as an index
  EXPECT_FALSE(table.GetHostname(htonl(0x0A000001), host));  // a real address
}

TEST(ResolutionTableTest, FullTableRefusesNewNamesAndKeepsOldOnes) {
  // The size counts slot 0, so "a" gets 1, "b" gets 2, and "c" finds no room.
  ResolutionTable table(3);  // "reserved" and two names
  kivtest::LogCapture log;
  uint32_t index = 0;
  ASSERT_TRUE(table.GetIp("a", index));
  ASSERT_TRUE(table.GetIp("b", index));
  EXPECT_FALSE(table.GetIp("c", index));
  EXPECT_TRUE(log.Contains(
      "ResolutionTable::GenerateFakeIp(): Internal host resulution table is full. Failed to add host c"));
  // A known name must be looked up before the table is checked for room, or names handed out
  // earlier would stop resolving once it is full.
  ASSERT_TRUE(table.GetIp("a", index));
  EXPECT_EQ(index, 1u);
}

// Threads asking for the same names at once get one index per name.
TEST(ResolutionTableTest, ConcurrentRequestsAgree) {
  ResolutionTable table;
  constexpr int kThreads = 4;
  constexpr int kNames = 200;
  // One row for each thread, sized in advance: the threads write separate elements and need no
  // lock of their own, so the table is the one thing they compete for.
  std::vector<std::vector<uint32_t>> indexes(kThreads, std::vector<uint32_t>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        // Even threads go up from host0 and odd ones down from host199, so names are first
        // requested from both ends, and the threads cross in the middle asking for the same ones.
        const int n = (t % 2) ? kNames - 1 - i : i;
        EXPECT_TRUE(table.GetIp("host" + std::to_string(n), indexes[t][n]));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // One element more than there are names, since the numbers run from 1 to 200 and are used
  // directly as positions.
  std::vector<bool> seen(kNames + 1, false);
  for (int n = 0; n < kNames; ++n) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(indexes[t][n], indexes[0][n]);
    // The range checks are ASSERT because the number is used as a position in seen just below.
    // Together with the duplicate check they prove that the 200 names use up the numbers 1 to 200
    // without a gap.
    ASSERT_GE(indexes[0][n], 1u);
    ASSERT_LE(indexes[0][n], static_cast<uint32_t>(kNames));
    EXPECT_FALSE(seen[indexes[0][n]]);
    seen[indexes[0][n]] = true;
    std::string host;
    ASSERT_TRUE(table.GetHostname(htonl(indexes[0][n]), host));
    EXPECT_EQ(host, "host" + std::to_string(n));
  }
}

// The tests' proxy settings put back the query they found (a configuration's, say) and
// nest.
TEST(ScopedProxySettingsTest, PutsBackTheQueryItFound) {
  // Captures nothing, so it converts to the query type, which the test later compares to see that
  // the very same query is back.
  const NetworkProxySettingsQuery owners = [](NetworkProxySettings& settings) {
    settings._enabled = true;
    settings._type = NetworkProxySettings::SOCKS4;
  };
  KivSetNetworkProxySettingsQuery(owners);
  {
    ScopedProxySettings http(Proxy(NetworkProxySettings::HTTP, 3128));
    EXPECT_EQ(KivGetNetworkProxySettings()._type, NetworkProxySettings::HTTP);
    {
      // The inner scope ends first and must put back the HTTP query of the outer one, not the
      // query that was there before both.
      ScopedProxySettings socks(Proxy(NetworkProxySettings::SOCKS5, 1080));
      EXPECT_EQ(KivGetNetworkProxySettings()._type, NetworkProxySettings::SOCKS5);
    }
    EXPECT_EQ(KivGetNetworkProxySettings()._type, NetworkProxySettings::HTTP);
  }
  EXPECT_EQ(KivGetNetworkProxySettingsQuery(), owners);
  EXPECT_EQ(KivGetNetworkProxySettings()._type, NetworkProxySettings::SOCKS4);
  // Leaves no query behind, so tests that run later without settings of their own again find the
  // proxy disabled.
  KivRemoveNetworkProxySettingsQuery(owners);
  EXPECT_FALSE(KivGetNetworkProxySettings()._enabled);
}

TEST(ProxyResolveTest, NamesGetFakeAddressesWithTheService) {
  ScopedProxySettings proxy(Proxy(NetworkProxySettings::SOCKS5, 1080));
  kivtest::LogCapture log;
  const sockaddr_in first = FakeAddress("one.example", 443);
  const sockaddr_in second = FakeAddress("two.example", 80);
  // The same name with another port: the fake address stands for the name alone, and the port
  // travels beside it in the sockaddr.
  const sockaddr_in again = FakeAddress("one.example", 8443);
  EXPECT_EQ(first.sin_family, AF_INET);
  EXPECT_EQ(first.sin_port, htons(443));
  EXPECT_LT(ntohl(first.sin_addr.s_addr), 0x01000000u);  // 0.x.y.z
  EXPECT_GT(ntohl(first.sin_addr.s_addr), 0u);
  // Checks the step from one name to the next and not a fixed number, because other tests may
  // already have taken numbers.
  EXPECT_EQ(ntohl(second.sin_addr.s_addr), ntohl(first.sin_addr.s_addr) + 1);
  EXPECT_EQ(again.sin_addr.s_addr, first.sin_addr.s_addr);
  EXPECT_EQ(again.sin_port, htons(8443));
  EXPECT_TRUE(log.Contains("proxy_getaddrinfo(): Using fake IP"));

  // Null hints are accepted; the record is the layer's own.
  addrinfo* list = nullptr;
  // Without a service the port is 0, and without hints the layer fills in TCP over IPv4 by itself.
  ASSERT_EQ(kiv_getaddrinfo("one.example", nullptr, nullptr, &list), 0);
  EXPECT_EQ(list->ai_protocol, IPPROTO_TCP);
  EXPECT_EQ(list->ai_addrlen, sizeof(sockaddr_in));
  EXPECT_EQ(list->ai_next, nullptr);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port, 0);
  EXPECT_TRUE(log.Contains("proxy_getaddrinfo() hints is NULL"));
  // Released the way it was made, whatever the settings are by then.
  KivSetNetworkProxySettingsQuery(nullptr);
  kiv_freeaddrinfo(list);

  hostent* entry = nullptr;
  {
    // Another proxy type, yet two.example must keep the address it got under SOCKS5, so the names
    // and numbers outlive a change of settings.
    ScopedProxySettings http(Proxy(NetworkProxySettings::HTTP, 3128));
    entry = kiv_gethostbyname("two.example");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->h_name, "two.example");
    EXPECT_EQ(entry->h_aliases[0], nullptr);
    EXPECT_EQ(reinterpret_cast<in_addr*>(entry->h_addr_list[0])->s_addr, second.sin_addr.s_addr);
    EXPECT_EQ(entry->h_addr_list[1], nullptr);
    kiv_freeaddrinfo(nullptr);
    EXPECT_TRUE(log.Contains("proxy_freeaddrinfo(): NULL pointer passed"));
  }
}

// The layer hands out IPv4 addresses for TCP and refuses a hint that asks for anything else. That
// includes AF_UNSPEC, although an IPv4 answer would satisfy it; a protocol of 0 passes as
// unspecified.
TEST(ProxyResolveTest, HintsOtherThanTcpOverIpv4AreRefused) {
  ScopedProxySettings proxy(Proxy(NetworkProxySettings::SOCKS5, 1080));
  struct Hint {
    int family, type, protocol, result;
  } hints[] = {
      {AF_INET, SOCK_DGRAM, 0, -11},        {AF_INET6, SOCK_STREAM, 0, -11},
      {AF_UNSPEC, SOCK_STREAM, 0, -11},     {AF_INET, SOCK_STREAM, IPPROTO_UDP, -11},
      {AF_INET, SOCK_STREAM, IPPROTO_TCP, 0}, {AF_INET, SOCK_STREAM, 0, 0},
  };
  for (const Hint& hint : hints) {
    kivtest::LogCapture log;
    addrinfo request = {};
    request.ai_family = hint.family;
    request.ai_socktype = hint.type;
    request.ai_protocol = hint.protocol;
    addrinfo* list = nullptr;
    EXPECT_EQ(kiv_getaddrinfo("hint.example", "80", &request, &list), hint.result);
    // Ties the log line to the result in both directions: it must appear for a refused hint and
    // must not for an accepted one.
    EXPECT_EQ(log.Contains("proxy_getaddrinfo(): Invalid hint specification."), hint.result != 0);
    // After a refusal the list is still null, which kiv_freeaddrinfo accepts.
    kiv_freeaddrinfo(list);
  }
}

// A SOCKS4 request has room for an IPv4 address but not for a name, so a fake address could not be
// turned into anything the proxy understands. The real one has to be found before connecting.
TEST(ProxyResolveTest, Socks4ResolvesThroughTheSystem) {
  ScopedProxySettings proxy(Proxy(NetworkProxySettings::SOCKS4, 1080));
  const sockaddr_in address = FakeAddress("127.0.0.1", 80);
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  hostent* entry = kiv_gethostbyname("127.0.0.1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(reinterpret_cast<in_addr*>(entry->h_addr_list[0])->s_addr, htonl(INADDR_LOOPBACK));
}

TEST(ProxyConnectTest, LoopbackDestinationBypassesTheProxy) {
  // A real listener in the proxy's place, so that a connection sent there by mistake would succeed
  // and be noticed below.
  Listener proxyListener;
  ScopedProxySettings proxy(Proxy(NetworkProxySettings::SOCKS5, proxyListener.Port()));
  Listener destination;
  Socket client;
  kivtest::LogCapture log;
  ASSERT_EQ(Connect(client.fd, Address(INADDR_LOOPBACK, destination.Port())), 0);
  EXPECT_TRUE(log.Contains("proxy_connect(): Loopback interface. Don't use the proxy at 127.0.0.1:"));
  EXPECT_GE(destination.AcceptWithin(1000), 0);
  // No waiting is needed: the connect has already returned, so a connection to the proxy would be
  // in the queue by now.
  EXPECT_EQ(proxyListener.AcceptWithin(0), -1);  // the proxy saw no connection
}

TEST(ProxyConnectTest, NamedDestinationGoesToTheProxyByName) {
  // The first two bytes answer the greeting and the next ten are the connect reply. "hello" plays
  // the tunnel's first data and has to reach the client unread.
  ScriptedProxy script(Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "hello");
  ScopedProxySettings proxy(Proxy(NetworkProxySettings::SOCKS5, script.Port()));
  // Resolved while the proxy settings are in force, or the name would go to the system's resolver
  // and the connect would have no name to look up.
  const sockaddr_in fake = FakeAddress("tunnel.example", 5222);
  Socket client;
  kivtest::LogCapture log;
  ASSERT_EQ(Connect(client.fd, fake), 0) << log.Text();
  char hello[5];
  EXPECT_EQ(recv(client.fd, hello, sizeof hello, MSG_WAITALL), 5);
  // Ends the proxy's read loop, so Received() returns without the 3 s wait.
  shutdown(client.fd, SHUT_WR);
  // The fake address is gone from the request: address type 3, the length 14 and the name were
  // looked up from it. The port is 0x1466, which is 5222.
  EXPECT_EQ(script.Received(),
            Bytes({5, 1, 0, 5, 1, 0, 3, 14}) + "tunnel.example" + Bytes({0x14, 0x66}));
  EXPECT_TRUE(log.Contains("proxy_connect(): ProxyType=3"));
  // Until the call ends, the socket waits at most 10 s for the proxy.
  timeval timeout = {};
  socklen_t length = sizeof timeout;
  getsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length);
  EXPECT_EQ(timeout.tv_sec, 10);
}

// A refused tunnel after a good proxy connection reads as a failure, not as a connection in
// progress, under the caller's polling connect too.
TEST(ProxyConnectTest, RefusedTunnelIsAFailureWithErrno) {
  // The second round runs the same refusal through ConnectWithTimeout. An errno of EINPROGRESS
  // would make that caller wait for the socket, which is connected to the proxy and would look
  // like success.
  for (bool underPollingConnect : {false, true}) {
    // The greeting is accepted and the second byte of the connect reply, 5, refuses, so the
    // failure comes after the TCP connection to the proxy has been made.
    ScriptedProxy script(Bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
    ScopedProxySettings proxy(Proxy(NetworkProxySettings::SOCKS5, script.Port()));
    Socket client;
    kivtest::LogCapture log;
    const sockaddr_in real = Address(0x0A000001, 8080);  // never reached: the proxy refuses
    errno = 0;
    if (underPollingConnect) {
      DummyCallback noAbort;
      EXPECT_EQ(SocketUtilities::ConnectWithTimeout(client.fd, &real, &noAbort, 3000, &kiv_connect), -1);
      // 111 is the number of ECONNREFUSED on Linux, the same error that the direct call reports
      // through errno.
      EXPECT_TRUE(log.Contains("ConnectWithTimeout(): Error 111 in connect")) << log.Text();
    } else {
      EXPECT_EQ(Connect(client.fd, real), -1);
      EXPECT_EQ(errno, ECONNREFUSED);
    }
    EXPECT_TRUE(log.Contains(
        "proxy_connect(): Failed to find hostname for address 0xa000001. Will try to use it as real IP"));
    EXPECT_TRUE(log.Contains("msg=Connection refused by destination host"));
    shutdown(client.fd, SHUT_WR);
    EXPECT_EQ(script.Received(), Bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}));
  }
}

TEST(ProxyConnectTest, UnreachableProxyIsAFailureWithErrno) {
  // The refused port is the proxy's own. The caller sees the same errno as for a refused tunnel
  // and cannot tell the two apart by it.
  ScopedProxySettings proxy(Proxy(NetworkProxySettings::HTTP, ClosedPort()));
  Socket client;
  errno = 0;
  EXPECT_EQ(Connect(client.fd, Address(0x0A000001, 443)), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(ProxyConnectTest, ProxyEndpointByName) {
  ScriptedProxy script("HTTP/1.1 200 OK\r\n\r\n");
  // With 0 as the last argument the endpoint has to be resolved from the name "localhost". The
  // loopback bypass looks at the destination, so a proxy that itself sits on the loopback address
  // is still used.
  ScopedProxySettings proxy(Proxy(NetworkProxySettings::HTTP, script.Port(), "localhost", 0));
  Socket client;
  kivtest::LogCapture log;
  ASSERT_EQ(Connect(client.fd, FakeAddress("web.example", 443)), 0) << log.Text();
  shutdown(client.fd, SHUT_WR);
  EXPECT_EQ(script.Received(), "CONNECT web.example:443 HTTP/1.1\r\n\r\n");
}

TEST(ProxyConnectTest, EndpointFailures) {
  struct Setting {
    // Each row leaves the layer without a usable proxy address: a type that has no endpoint, an
    // empty name, a name that does not resolve, or an unknown type.
    NetworkProxySettings settings;
    const char* line;
  } settings[] = {
      // The settings hold no endpoint for the SOCKS4 kinds.
      {Proxy(NetworkProxySettings::SOCKS4, 1080), "Failed to resolve proxy name: "},
      {Proxy(NetworkProxySettings::SOCKS4A, 1080), "Failed to resolve proxy name: "},
      {Proxy(NetworkProxySettings::SOCKS5, 1080, "", 0), "Failed to resolve proxy name: "},
      {Proxy(NetworkProxySettings::SOCKS5, 1080, "no-such-host.invalid", 0),
       "Failed to resolve proxy name: no-such-host.invalid"},
      {Proxy(9, 1080), "Failed to resolve proxy name: "},
  };
  for (const Setting& setting : settings) {
    ScopedProxySettings proxy(setting.settings);
    Socket client;
    kivtest::LogCapture log;
    errno = 0;
    EXPECT_EQ(Connect(client.fd, Address(0x0A000001, 443)), -1);
    // No connection was tried here, but the caller must still find a definite error in errno and
    // not the 0 set above or a sign that the connect is in progress.
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(log.Contains(setting.line)) << log.Text();
  }
  kivtest::LogCapture log;
  ScopedProxySettings proxy(Proxy(NetworkProxySettings::SOCKS4, 1080));
  Socket client;
  Connect(client.fd, Address(0x0A000001, 443));
  // For a type without an endpoint a second line names the type, since the resolve failure alone
  // shows just an empty name.
  EXPECT_TRUE(log.Contains("proxy_connect(): proxy type " + std::to_string(NetworkProxySettings::SOCKS4) +
                           " has no endpoint"));
}

TEST(ProxyConnectTest, NonIpv4DestinationIsRefusedWithAProxy) {
  ScopedProxySettings proxy(Proxy(NetworkProxySettings::SOCKS5, 1080));
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(80);
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  EXPECT_EQ(kiv_connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
  // The error tells that the destination's family was turned down before the proxy was contacted;
  // a failed proxy connection is reported as ECONNREFUSED in the tests above.
  EXPECT_EQ(errno, EAFNOSUPPORT);
  close(fd);
}

}  // namespace
