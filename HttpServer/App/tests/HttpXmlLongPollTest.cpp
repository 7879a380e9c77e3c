// The "/xml/getpeers" long poll over real sockets: held by the server, released at once by
// a catalogue change, bounded (503 past the bound), ended by Stop and by a departed client.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/HttpRequestHandler.h"
#include "tests/support/KivThreadCount.h"
#include "tests/support/KivWait.h"

namespace {

using kivhttptest::Connect;
using kivhttptest::ReadUntilClose;
using kivhttptest::SendText;

class HttpXmlLongPollTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    _threadsBefore = kivtest::CountProcessThreads();
    _server = std::make_unique<HttpAppServer>(_cache.get(), 0, _dir.Path());
    // The listener's real-time poll far longer than the bound on Stop, so that a Stop that
    // waited it out fails even on a loaded machine.
    _server->SetTimes({.acceptWaitMs = 60000});
    ASSERT_EQ(_server->Start(), 0);
    _port = _server->GetPort();
  }
  void TearDown() override { _server.reset(); }

  int32_t ApplyAlice() {
    const int32_t id = Apply("alice", "home", {clientcachetest::PhotoFile(1, 0), clientcachetest::PhotoFile(2, 0)});
    Seed("update PEERS set MediaTypes = 2 where Id = " + std::to_string(id) + ";");
    return id;
  }

  int Send(const std::string& target) {
    const int fd = Connect(_port);
    EXPECT_GE(fd, 0);
    SendText(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return fd;
  }
  std::string Receive(int fd) {
    std::string text = ReadUntilClose(fd, 10000);
    close(fd);
    return text;
  }
  bool WaitHeld(int count) {
    return kivtest::WaitUntil([&] { return _server->GetHeldRequestCount() == count; });
  }
  // One hold round, once every connection thread waits on the clock.
  void PassHoldRound() {
    ASSERT_TRUE(_clock.WaitForWaiters(static_cast<size_t>(_server->GetThreadCount())));
    _clock.Advance(5000);
  }

  std::unique_ptr<HttpAppServer> _server;
  int _port = 0;
  int _threadsBefore = 0;
};

TEST_F(HttpXmlLongPollTest, CatalogueChangeReleasesTheHeldPollAtOnce) {
  const int32_t alice = ApplyAlice();
  const std::string signature = HttpRequestHandler::PeerIdText(alice) + ".2";
  const int fd = Send("/xml/getpeers?peerArraySignature=" + signature);
  ASSERT_TRUE(WaitHeld(1));
  // No round passes (the test clock stands still): the delta's signal wakes it.
  Delete("alice", "home", {2});
  const std::string reply = Receive(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("PeerArraySignature=\"" + HttpRequestHandler::PeerIdText(alice) + ".3\""), std::string::npos)
      << reply;
  EXPECT_NE(reply.find("PhotoFiles=\"1\""), std::string::npos) << reply;
  EXPECT_EQ(_server->GetHeldRequestCount(), 0);
}

TEST_F(HttpXmlLongPollTest, BoundedAndEndedAtOnceByStop) {
  // Nothing online: the empty signature is current and every poll is held.
  std::vector<int> held;
  for (int i = 0; i < HttpAppServer::kMaxHeldRequests; ++i) held.push_back(Send("/xml/getpeers"));
  ASSERT_TRUE(WaitHeld(HttpAppServer::kMaxHeldRequests));
  kivtest::LogCapture log;
  const std::string refused = Receive(Send("/xml/getpeers"));
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos);
  EXPECT_TRUE(log.Contains("requests held already, answering 503"));
  // Other paths still answer.
  EXPECT_EQ(Receive(Send("/Status")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_server->Stop(), 0);
  // The holds wait on the test clock, which stands still: only Stop ends them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(_server->GetHeldRequestCount(), 0);
  EXPECT_EQ(_server->GetThreadCount(), 0);
  for (int fd : held) {
    EXPECT_TRUE(kivhttptest::ClosedSilently(fd, 1000));
    close(fd);
  }
  EXPECT_TRUE(kivtest::WaitUntil([&] { return kivtest::CountProcessThreads() <= _threadsBefore; }));
}

TEST_F(HttpXmlLongPollTest, DepartedClientFreesItsThreadWithinARound) {
  const int left = Send("/xml/getpeers");
  const int stays = Send("/xml/getpeers?changeWait=5");
  ASSERT_TRUE(WaitHeld(2));
  close(left);
  PassHoldRound();
  ASSERT_TRUE(WaitHeld(1));
  // The one that stays is answered at the first round past its wait. A round can pass while
  // its thread is between two waits (woken by the round before, not waiting again yet): it
  // then waits for the next round, so rounds go on, a few at most, until the answer comes.
  pollfd answer{stays, POLLIN, 0};
  for (int round = 0; round < 4 && poll(&answer, 1, round == 0 ? 0 : 2000) == 0; ++round) PassHoldRound();
  const std::string reply = Receive(stays);
  EXPECT_NE(reply.find("<Peers PeerArraySignature=\"\"></Peers>"), std::string::npos) << reply;
}

TEST_F(HttpXmlLongPollTest, CatalogueShutdownAnswersWithTheMark) {
  const int fd = Send("/xml/getpeers");
  ASSERT_TRUE(WaitHeld(1));
  _cache->Shutdown();
  PassHoldRound();
  const std::string reply = Receive(fd);
  EXPECT_NE(reply.find("<Peers PeerArraySignature=\"\" MustShutdown=\"1\"></Peers>"), std::string::npos) << reply;
}

}  // namespace
