// The peer's own servers under a low open-file limit (a binary of its own: the limit is the
// process's): the web application, a buddy's DAAP share and its UPnP device on one catalogue
// store. An idle crowd from many loopback addresses, far beyond the limit, never keeps a
// legitimate client of any of them unanswered, catalogue reads included.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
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

namespace {

using kivhttptest::Connect;

constexpr rlim_t kLowLimit = 256;
constexpr int kCrowdAddresses = 240;
constexpr int kPerAddressAndServer = 2;  // 1,440 in all, far past the limit
constexpr int kAsked = 4;                // legitimate requests to each server

// A legitimate request of each server: the web application's status, a DAAP listing read
// from the catalogue, the UPnP device's description.
enum Server { kWeb, kDaap, kUpnp, kServers };
const char* const kTargets[kServers] = {
    "/Status", "/databases/1/items?meta=dmap.itemid,dmap.itemname", "/description.xml"};

// True when a 200 reply's head comes within 10 s on a new connection from 127.0.0.1.
bool Answered(int port, const char* target) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  const std::string request =
      std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool answered = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
  std::string reply;
  char buffer[4096];
  while (answered && reply.find("\r\n\r\n") == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    const ssize_t count = poll(&entry, 1, 10000) == 1 ? recv(fd, buffer, sizeof buffer, 0) : -1;
    if (count <= 0) answered = false;
    if (count > 0) reply.append(buffer, static_cast<size_t>(count));
  }
  close(fd);
  return answered && reply.rfind("HTTP/1.1 200", 0) == 0;
}

// The crowd's process: its own limit raised, it opens the idle connections to every server
// from many addresses, asks each server as a legitimate client, writes the answers it got,
// and keeps the crowd open until told.
[[noreturn]] void RunCrowd(int in, int out) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::array<int, kServers> ports{};
  if (read(in, ports.data(), sizeof ports) != static_cast<ssize_t>(sizeof ports)) _exit(2);
  std::vector<int> crowd;
  for (int address = 0; address < kCrowdAddresses; ++address) {
    // Hosts of the servers' own network (the local-only servers refuse others).
    const std::string from = "127.0.0." + std::to_string(10 + address);
    for (int i = 0; i < kPerAddressAndServer * kServers; ++i) {
      const int fd = Connect(ports[i % kServers], "127.0.0.1", from.c_str());
      if (fd >= 0) crowd.push_back(fd);
    }
  }
  std::array<int, kServers + 1> answers{};
  for (int server = 0; server < kServers; ++server) {
    for (int i = 0; i < kAsked; ++i)
      answers[server] += Answered(ports[server], kTargets[server]) ? 1 : 0;
  }
  answers[kServers] = static_cast<int>(crowd.size());
  if (write(out, answers.data(), sizeof answers) != static_cast<ssize_t>(sizeof answers)) _exit(3);
  char done;
  if (read(in, &done, 1) < 0) _exit(4);
  for (const int fd : crowd) close(fd);
  _exit(0);
}

class LocalServersDescriptorTest
    : public managertest::PeerServerManagerTestBase<HttpPeerServerManager> {
 protected:
  void SetUp() override {
    // The crowd's process is forked before any thread of the test runs.
    ASSERT_EQ(pipe(_toCrowd), 0);
    ASSERT_EQ(pipe(_fromCrowd), 0);
    _crowd = fork();
    ASSERT_GE(_crowd, 0);
    if (_crowd == 0) {
      close(_toCrowd[1]);
      close(_fromCrowd[0]);
      RunCrowd(_toCrowd[0], _fromCrowd[1]);
    }
    close(_toCrowd[0]);
    close(_fromCrowd[1]);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, kLowLimit);
    limit.rlim_cur = kLowLimit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    PeerServerManagerTestBase::SetUp();
  }
  void TearDown() override {
    if (_crowd > 0) {
      EXPECT_EQ(write(_toCrowd[1], "x", 1), 1);
      int status = 0;
      EXPECT_EQ(waitpid(_crowd, &status, 0), _crowd);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      close(_toCrowd[1]);
      close(_fromCrowd[0]);
    }
    if (_web) _web->Stop();
    PeerServerManagerTestBase::TearDown();
  }

  int _toCrowd[2] = {-1, -1};
  int _fromCrowd[2] = {-1, -1};
  pid_t _crowd = -1;
  kivtest::TempDir _resources;
  std::unique_ptr<HttpAppServer> _web;
};

TEST_F(LocalServersDescriptorTest, IdleCrowdBeyondTheLimitKeepsNoClientOutOfAnyServer) {
  std::vector<XFile> files;
  for (uint32_t id = 1; id <= 50; ++id)
    files.push_back(clientcachetest::TrackFile(id, "A", "song " + std::to_string(id), "X"));
  Apply("bud", "den", std::move(files));
  _web = std::make_unique<HttpAppServer>(_cache.get(), 0, _resources.Path());
  ASSERT_EQ(_web->Start(), 0);
  MakeManager();
  _manager->RunCycle();
  auto device = _manager->GetUpnpDevice("bud - den");
  ASSERT_NE(device, nullptr);
  std::array<int, kServers> ports{};
  ports[kWeb] = _web->GetPort();
  ports[kDaap] = _manager->GetDaapServerPort("bud - den");
  ports[kUpnp] = device->GetPort();
  for (const int port : ports) ASSERT_GT(port, 0);
  // Each asked once before the crowd: what they answer is what the crowd must not prevent.
  for (int server = 0; server < kServers; ++server)
    ASSERT_TRUE(Answered(ports[server], kTargets[server])) << server;

  ASSERT_EQ(write(_toCrowd[1], ports.data(), sizeof ports), static_cast<ssize_t>(sizeof ports));
  std::array<int, kServers + 1> answers{};
  pollfd entry{_fromCrowd[0], POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 150000), 1);
  ASSERT_EQ(read(_fromCrowd[0], answers.data(), sizeof answers),
            static_cast<ssize_t>(sizeof answers));
  EXPECT_EQ(answers[kWeb], kAsked);
  EXPECT_EQ(answers[kDaap], kAsked);
  EXPECT_EQ(answers[kUpnp], kAsked);
  EXPECT_GE(answers[kServers], static_cast<int>(kLowLimit)) << "the crowd did not reach the limit";
  // The servers together kept to one budget under the limit, and answer still.
  KivHttpConnectionLoop& loop = KivHttpConnectionLoop::Instance();
  EXPECT_LT(loop.GetConnectionBudget(), static_cast<int>(kLowLimit));
  EXPECT_LE(loop.GetOpenConnections(), loop.GetConnectionBudget() + kServers);
  for (int server = 0; server < kServers; ++server)
    EXPECT_TRUE(Answered(ports[server], kTargets[server])) << server;
}

}  // namespace
