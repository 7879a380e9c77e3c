// The peer's local servers with seven buddies online (the web application, seven DAAP shares
// and seven UPnP devices): one address opening connections to every one of them holds no
// more than its bound in all, and another address is still answered by each.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HttpKit/KivHttpConnectionLoop.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/Local/HttpPeerServerManager.h"
#include "HttpServer/Local/tests/PeerServerManagerTestSupport.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace address_bound_test {

using kivhttptest::Connect;

class PeerServersAddressBoundTest : public managertest::PeerServerManagerTestBase<HttpPeerServerManager> {
 protected:
  void TearDown() override {
    if (_web) _web->Stop();
    PeerServerManagerTestBase::TearDown();
  }

  kivtest::TempDir _resources;
  std::unique_ptr<HttpAppServer> _web;
};

// True when the server's closed the connection.
bool ClosedByServer(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// True when an HTTP reply's head comes within 10 s.
bool Replied(int fd, const char* target) {
  const std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string reply;
  char buffer[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    const ssize_t count = poll(&entry, 1, 10000) == 1 ? recv(fd, buffer, sizeof buffer, 0) : -1;
    if (count <= 0) return false;
    reply.append(buffer, static_cast<size_t>(count));
  }
  return reply.rfind("HTTP/1.", 0) == 0;
}

TEST_F(PeerServersAddressBoundTest, OneAddressHoldsItsBoundAcrossEveryServer) {
  constexpr int kBuddies = 7;
  constexpr int kPerServer = 10;
  for (int i = 0; i < kBuddies; ++i) {
    const std::string name = "bud" + std::to_string(i);
    Apply(name, "den", {clientcachetest::TrackFile(static_cast<uint32_t>(i + 1), "A", "a", "X")});
  }
  _web = std::make_unique<HttpAppServer>(_cache.get(), 0, _resources.Path());
  ASSERT_EQ(_web->Start(), 0);
  MakeManager();
  _manager->RunCycle();
  // Each server with a request that reaches it.
  std::vector<std::pair<int, const char*>> servers = {{_web->GetPort(), "/Status"}};
  for (int i = 0; i < kBuddies; ++i) {
    const std::string key = "bud" + std::to_string(i) + " - den";
    servers.emplace_back(_manager->GetDaapServerPort(key), "/server-info");
    const auto device = _manager->GetUpnpDevice(key);
    ASSERT_NE(device, nullptr) << key;
    servers.emplace_back(device->GetPort(), "/description.xml");
  }
  ASSERT_EQ(servers.size(), 15u);
  std::vector<int> fds;
  for (const auto& [port, target] : servers) {
    ASSERT_GT(port, 0);
    for (int i = 0; i < kPerServer; ++i) {
      fds.push_back(Connect(port, "127.0.0.1", "127.0.0.7"));
      ASSERT_GE(fds.back(), 0);
    }
  }
  const int closed = static_cast<int>(fds.size()) - kKivHttpMaxConnectionsPerAddress;
  auto closedCount = [&] {
    int count = 0;
    for (int fd : fds) count += ClosedByServer(fd) ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(kivtest::WaitUntil([&] { return closedCount() == closed; })) << closedCount();
  // Which of them went depends on the order the servers accepted them in. Those left are
  // served, and so is another address on every server.
  for (size_t i = 0; i < fds.size(); i += kPerServer) {
    for (size_t j = i; j < i + kPerServer; ++j) {
      if (ClosedByServer(fds[j])) continue;
      EXPECT_TRUE(Replied(fds[j], servers[i / kPerServer].second)) << j;
      break;
    }
  }
  for (const auto& [port, target] : servers) {
    const int other = Connect(port, "127.0.0.1", "127.0.0.8");
    EXPECT_TRUE(Replied(other, target)) << port << target;
    close(other);
  }
  EXPECT_EQ(closedCount(), closed);
  EXPECT_LE(KivHttpConnectionLoop::Instance().GetOpenConnections(), kKivHttpMaxConnectionsPerAddress + 15);
  for (int fd : fds) close(fd);
}

}  // namespace address_bound_test
