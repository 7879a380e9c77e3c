// The web application's whole listings against readers that stop, on real sockets in a
// network namespace with a LAN's socket buffers: one address holds only its share of the
// catalogue's listing places, and a listing cut by the write time-out is seen as cut.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/CatalogueCursors.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/App/tests/BrowsePagesTestSupport.h"
#include "tests/support/KivNetns.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using browsetest::Id;
using browsetest::Reply;

class WebListingSharesTest : public browsetest::BrowsePagesTest {};

// A network namespace with a LAN's socket buffers, the calling thread (and the threads it
// starts) inside it: on the host's loopback the buffers grow to megabytes and swallow whole
// replies, so a reader that stops holds nothing there.
class LanNamespace {
 public:
  bool Up() {
    if (!_namespace.Ok() || _namespace.Run("ip link set lo up") != 0 ||
        _namespace.Run("sysctl -qw net.ipv4.tcp_wmem='4096 16384 131072' "
                       "net.ipv4.tcp_rmem='4096 131072 131072'") != 0) {
      return false;
    }
    _inside = std::make_unique<kivtest::ScopedNetns>(_namespace.Name());
    return _inside->Ok();
  }

 private:
  kivtest::NetNamespace _namespace;
  std::unique_ptr<kivtest::ScopedNetns> _inside;
};

// A request from the client address from, with a small receive window when slow (a reader
// that takes little); the socket. Whole: the client closes after the reply.
int SendFrom(const char* from, int port, const std::string& target, bool slow = true, bool whole = false) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  if (slow) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, from, &address.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << from;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              (whole ? "\r\nConnection: close" : "") + "\r\n\r\n";
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return fd;
}

// What comes until the head's end (bytes of the body may follow it).
std::string ReadHead(int fd) {
  std::string text;
  char buffer[512];
  while (text.find("\r\n\r\n") == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 10000) != 1) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// One address opening 20 unpaged listings of the whole library and reading none holds only
// its share of the catalogue's listing places (the rest are told to come back), and another
// address still gets the whole listing at once.
TEST_F(WebListingSharesTest, OneAddressCannotTakeEveryWholeListing) {
  if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "needs root";
  const std::string target = "/Browse/Container/All%20Songs?format=xml&peerId=" + Id(ApplyGenerated(3000));
  LanNamespace lan;
  ASSERT_TRUE(lan.Up());
  HttpAppServer server(_cache.get(), 0, _dir.Path());
  ASSERT_EQ(server.Start(), 0);
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) held.push_back(SendFrom("127.0.0.2", server.GetPort(), target));
  ASSERT_TRUE(kivtest::WaitUntil(
      [&] { return _cache->GetCatalogueCursors().GetOpenCount("127.0.0.2") == CatalogueCursors::kDefaultMaxPerClient; },
      10000));
  // The others wait for a place of the address's own.
  ASSERT_TRUE(_clock.WaitForWaiters(20 - CatalogueCursors::kDefaultMaxPerClient));
  const Reply built = Get(target + "&count=100000000&start=0");

  const auto start = std::chrono::steady_clock::now();
  const int fd = SendFrom("127.0.0.3", server.GetPort(), target, false, true);
  const std::string reply = kivhttptest::ReadUntilClose(fd, 5000);
  close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
  std::string body;
  ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(browsetest::Dechunk(reply.substr(reply.find("\r\n\r\n") + 4), body)) << "the listing came cut";
  size_t songs = 0;
  for (size_t at = body.find("<Song>"); at != std::string::npos; at = body.find("<Song>", at + 1)) ++songs;
  EXPECT_TRUE(body == built.body) << body.size() << " bytes, " << songs << " songs";
  EXPECT_GT(songs, 2000u);

  // Each listing past the address's share is refused at the end of its wait (the clock moves
  // on until every one has its answer, well within the held listings' idle allowance).
  std::vector<std::string> heads(held.size());
  for (int round = 0; round < 10; ++round) {
    _clock.Advance(CatalogueCursors::kDefaultPlaceWaitMs);
    for (size_t i = 0; i < held.size(); ++i) {
      pollfd entry{held[i], POLLIN, 0};
      char buffer[512];
      while (heads[i].find("\r\n\r\n") == std::string::npos && poll(&entry, 1, 100) == 1) {
        const ssize_t n = recv(held[i], buffer, sizeof buffer, 0);
        if (n <= 0) break;
        heads[i].append(buffer, static_cast<size_t>(n));
      }
    }
  }
  int ok = 0, busy = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    if (heads[i].rfind("HTTP/1.1 200", 0) == 0) ++ok;
    if (heads[i].rfind("HTTP/1.1 503", 0) == 0 && heads[i].find("Retry-After: 2\r\n") != std::string::npos) ++busy;
    close(held[i]);
  }
  EXPECT_EQ(ok, static_cast<int>(CatalogueCursors::kDefaultMaxPerClient));
  EXPECT_EQ(busy, 20 - ok);
}

// A listing cut by the server's write time-out (its reader stopped taking it) lacks the
// chunked body's last chunk: an HTTP/1.1 client sees it cut, not as a shorter whole list.
TEST_F(WebListingSharesTest, ListingCutByTheWriteTimeOutIsSeenCut) {
  if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "needs root";
  const std::string p = "peerId=" + Id(ApplyGenerated(3000));
  LanNamespace lan;
  ASSERT_TRUE(lan.Up());
  HttpAppServer server(_cache.get(), 0, _dir.Path());
  server.SetTimes({.writeTimeoutMs = 1000});
  ASSERT_EQ(server.Start(), 0);
  kivtest::LogCapture log;
  for (const char* target :
       {"/Browse/Container/All%20Songs?format=xml&", "/Playlist/Container/All%20Songs?format=m3u&"}) {
    SCOPED_TRACE(target);
    log.Clear();
    const int fd = SendFrom("127.0.0.4", server.GetPort(), target + p);
    std::string text = ReadHead(fd);
    EXPECT_NE(text.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << text;
    // The reader stops: the write times out and the server lets the listing go.
    ASSERT_TRUE(kivtest::WaitForLine(log, "the reader left after")) << log.Text();
    text += kivhttptest::ReadUntilClose(fd, 5000);
    close(fd);
    std::string body;
    EXPECT_FALSE(browsetest::Dechunk(text.substr(text.find("\r\n\r\n") + 4), body));
    EXPECT_EQ(text.find("\r\n0\r\n\r\n"), std::string::npos);
  }
}

}  // namespace
