// StunClient against a scripted STUN peer (what it sends, how it waits, resends and gives
// up) and against a real stund on loopback (its two addresses and ports).
#include "Shared/NetworkProxy/StunClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <vector>

#include "Shared/NetworkProxy/tests/StunTestUtil.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using stuntest::Answer;
using stuntest::ScriptedPeer;
using Replies = std::vector<ScriptedPeer::Reply>;

constexpr uint32_t kMappedAddress = 0xC6336407;  // what the scripted peer reports
constexpr uint16_t kMappedPort = 40000;

class CountingAbort : public AbortCallback {
 public:
  explicit CountingAbort(bool abort) : _abort(abort) {}
  bool MustAbort() override {
    ++_asked;
    return _abort;
  }
  std::atomic<int> _asked{0};

 private:
  bool _abort;
};

struct Bound {
  StunClient client;
  uint16_t port = 0;
  explicit Bound(AbortCallback* abort = nullptr) : client(abort) {
    EXPECT_TRUE(client.Bind(INADDR_LOOPBACK, port));
  }
};

// Each kind sends the 28-byte request with its change flags and the test number first in
// the transaction id.
TEST(StunClientTest, RequestsAreByteExact) {
  ScriptedPeer peer([](const std::string&, int) { return Replies(); });
  Bound bound;
  ASSERT_TRUE(bound.client.Ping(INADDR_LOOPBACK, peer.Port(), 1));
  ASSERT_TRUE(bound.client.ChangePort(INADDR_LOOPBACK, peer.Port(), 2));
  ASSERT_TRUE(bound.client.ChangePortChangeIP(INADDR_LOOPBACK, peer.Port(), 3));
  ASSERT_TRUE(kivtest::WaitUntil([&] { return peer.Datagrams().size() >= 3; }));
  const std::vector<std::string> datagrams = peer.Datagrams();
  ASSERT_EQ(datagrams.size(), 3u);
  const char flags[] = {0, 2, 6};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string& d = datagrams[i];
    ASSERT_EQ(d.size(), 28u);
    EXPECT_EQ(d.substr(0, 4), std::string("\x00\x01\x00\x08", 4));
    EXPECT_EQ(d[4], i + 1);
    EXPECT_EQ(d.substr(20), std::string("\x00\x03\x00\x04\x00\x00\x00", 7) + flags[i]);
  }
  EXPECT_EQ(bound.client.GetStunAddr()._port, peer.Port());
}

// A silent server gets a request every 250 ms until 2 s have passed: the first, then one
// after each of the eight waits (on the test clock, so the count is exact).
TEST(StunClientTest, SilentServerGetsARequestPerWait) {
  ScriptedPeer peer([](const std::string&, int) { return Replies(); });
  KivScopedTestClock clock;
  kivtest::FaultySocketSystem sockets;
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  sockets.SkipIdleWaits(&clock.Clock());
  Bound bound;
  StunMessage message;
  uint32_t count = 0;
  kivtest::LogCapture log;
  const int64_t start = kiv_get_time_ms64();
  EXPECT_FALSE(bound.client.SendMsg(StunClient::kPing, INADDR_LOOPBACK, peer.Port(), 1, message,
                                    250, 2000, count));
  EXPECT_EQ(kiv_get_time_ms64() - start, 2000);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(sockets.Calls(kivtest::FaultySocketSystem::kSendTo), 9);
  EXPECT_TRUE(log.Contains("SendMsg(): bResponse is FALSE"));
  EXPECT_TRUE(kivtest::WaitUntil([&] { return peer.Datagrams().size() == 9; }));
  EXPECT_EQ(bound.client.GetStunAddr()._port, peer.Port());
}

// An answer for another test does not end the current one, nor bring a new request; the
// right answer that follows does.
TEST(StunClientTest, AnswerForAnotherTestIsIgnored) {
  ScriptedPeer peer([](const std::string& request, int) {
    return Replies{{Answer(request, 1, 1, 3), 0}, {Answer(request, kMappedAddress, kMappedPort), 100}};
  });
  Bound bound;
  StunMessage message;
  uint32_t count = 0;
  ASSERT_TRUE(bound.client.SendMsg(StunClient::kPing, INADDR_LOOPBACK, peer.Port(), 4, message,
                                   250, 2000, count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(message._msgHdr._id[0], 4);
  EXPECT_EQ(message._mappedAddress._addr, kMappedAddress);
  EXPECT_EQ(message._mappedAddress._port, kMappedPort);
  EXPECT_EQ(peer.Datagrams().size(), 1u);
}

// When only answers for another test come, the test fails and its message stays empty: a
// late answer must not pass for this test's mapping.
TEST(StunClientTest, OnlyAnswersForAnotherTestFail) {
  ScriptedPeer peer([](const std::string& request, int) {
    return Replies{{Answer(request, kMappedAddress, kMappedPort, 3), 0}};
  });
  Bound bound;
  StunMessage message;
  uint32_t count = 0;
  EXPECT_FALSE(bound.client.SendMsg(StunClient::kPing, INADDR_LOOPBACK, peer.Port(), 4, message,
                                    250, 1000, count));
  EXPECT_FALSE(message._hasMappedAddress);
  EXPECT_EQ(message._mappedAddress._addr, 0u);
}

// A datagram that does not parse counts as none: the request goes out again at once.
TEST(StunClientTest, RefusedDatagramBringsAResend) {
  ScriptedPeer peer([](const std::string& request, int index) {
    std::string bad = Answer(request, kMappedAddress, kMappedPort);
    bad[3] = static_cast<char>(bad[3] + 1);  // header length one more than the attributes
    return Replies{{index == 0 ? bad : Answer(request, kMappedAddress, kMappedPort), 0}};
  });
  Bound bound;
  StunMessage message;
  uint32_t count = 0;
  ::testing::internal::CaptureStderr();
  const bool answered = bound.client.SendMsg(StunClient::kChangePort, INADDR_LOOPBACK, peer.Port(),
                                             2, message, 1000, 2000, count);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(message._mappedAddress._port, kMappedPort);
}

// With an abort, one request and nothing more.
TEST(StunClientTest, AbortSendsOneRequest) {
  ScriptedPeer peer([](const std::string&, int) { return Replies(); });
  kivtest::FaultySocketSystem sockets;
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  CountingAbort abort(true);
  Bound bound(&abort);
  StunMessage message;
  uint32_t count = 0;
  kivtest::LogCapture log;
  EXPECT_FALSE(bound.client.SendMsg(StunClient::kPing, INADDR_LOOPBACK, peer.Port(), 1, message,
                                    250, 2000, count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(abort._asked, 1);
  EXPECT_FALSE(log.Contains("SendMsg(): bResponse is FALSE"));
  EXPECT_EQ(sockets.Calls(kivtest::FaultySocketSystem::kSendTo), 1);
  EXPECT_TRUE(kivtest::WaitUntil([&] { return peer.Datagrams().size() == 1; }));
}

// A send that fails ends the test with the kind's own line.
TEST(StunClientTest, FailedSendIsReported) {
  kivtest::FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  Bound bound;
  faults.FailNext(kivtest::FaultySocketSystem::kSendTo, ENETUNREACH);
  kivtest::LogCapture log;
  StunMessage message;
  uint32_t count = 0;
  EXPECT_FALSE(bound.client.SendMsg(StunClient::kChangePortChangeIP, INADDR_LOOPBACK, 9, 4, message,
                                    250, 2000, count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(log.Contains("StunClient::ChangePortChangeIP(): SendRequest() failed"));
  EXPECT_TRUE(log.Contains("SendMsg(): ChangePortChangeIP() returned false"));
}

// Against stund: the mapped address is the client's own endpoint, and each kind is
// answered from where it asked: the other port, or the other address and port.
TEST(StunClientTest, RealServerAnswersFromTheEndpointAsked) {
  auto stund = stuntest::StartLoopbackStund();
  ASSERT_TRUE(stund);
  const uint16_t port1 = static_cast<uint16_t>(stund->Port(0));
  const uint16_t port2 = static_cast<uint16_t>(stund->Port(1));
  Bound bound;
  struct Case {
    int kind;
    uint32_t from;
    uint16_t fromPort;
  } cases[] = {
      {StunClient::kPing, INADDR_LOOPBACK, port1},
      {StunClient::kChangePort, INADDR_LOOPBACK, port2},
      {StunClient::kChangePortChangeIP, stuntest::kLoopback2, port2},
  };
  uint8_t test = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    StunMessage message;
    uint32_t count = 0;
    ASSERT_TRUE(bound.client.SendMsg(c.kind, INADDR_LOOPBACK, port1, test, message, 250, 2000, count));
    EXPECT_EQ(message._msgHdr._id[0], test++);
    EXPECT_EQ(message._mappedAddress._addr, static_cast<uint32_t>(INADDR_LOOPBACK));
    EXPECT_EQ(message._mappedAddress._port, bound.port);
    EXPECT_EQ(bound.client.GetStunAddr()._addr, c.from);
    EXPECT_EQ(bound.client.GetStunAddr()._port, c.fromPort);
  }
}

}  // namespace
