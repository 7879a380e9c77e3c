// Two connections meeting through a real socat relay: the rendezvous in both versions,
// data with equal SHA-256 on one and four streams, and the relay closing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/ZepTcpConnection.h"
#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"
#include "tests/support/KivTestSupport.h"

namespace {

using zeptest::TcpRelay;

// Until the log holds count lines with the text (the lines are the events waited for).
bool WaitForLog(const kivtest::LogCapture& log, const std::string& text, int count) {
  for (int i = 0; i < 20000 && log.Count(text) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return log.Count(text) >= count;
}

constexpr int kTurn = ZepTcpConnection::CONNECT_TO_TURNSERVER;

struct Side {
  int fd = -1;
  std::unique_ptr<ZepTcpConnection> connection;
  ~Side() {
    const bool ours = connection == nullptr || connection->GetState() == Zep::NOT_CONNECTED;
    connection.reset();
    if (ours && fd >= 0) SocketUtilities::CloseSocket(fd);
  }
};

class ZepTcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.Start());
    a.fd = relay.Connect(0);
    b.fd = relay.Connect(1);
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
  }
  void Make(int version) {
    a.connection = std::make_unique<ZepTcpConnection>(version);
    b.connection = std::make_unique<ZepTcpConnection>(version);
  }
  std::future<int32_t> Meet(Side& side, const std::string& name, int32_t timeoutMs) {
    return std::async(std::launch::async, [&side, name, timeoutMs] {
      return side.connection->RdVWithPeer(side.fd, nullptr, kTurn, "home", name, 42, timeoutMs);
    });
  }
  void MeetBoth(int version) {
    Make(version);
    auto first = Meet(a, "bob", 5000);
    auto second = Meet(b, "bob", 5000);
    ASSERT_EQ(first.get(), Zep::E_OK);
    ASSERT_EQ(second.get(), Zep::E_OK);
  }

  TcpRelay relay;
  Side a;
  Side b;
};

// Streams opened on a, each carrying its own bytes to b, read back in uneven pieces.
void MoveData(ZepConnection& from, ZepConnection& to, int streams, std::size_t bytesPerStream) {
  std::vector<std::thread> threads;
  std::vector<std::string> sent(streams), got(streams);
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      const std::vector<uint8_t> data = zeptest::PatternBytes(bytesPerStream, 100 + s);
      int id = -1;
      ASSERT_EQ(from.OpenStream(&id), Zep::E_OK);
      // The first byte names the sender's index, so the reader can match it.
      const uint8_t tag = static_cast<uint8_t>(s);
      ASSERT_EQ(from.Send(id, &tag, 1), Zep::E_OK);
      for (std::size_t off = 0; off < data.size(); off += 30000) {
        ASSERT_EQ(from.Send(id, data.data() + off, std::min<std::size_t>(30000, data.size() - off)), Zep::E_OK);
      }
      ASSERT_EQ(from.CloseStream(id, false), Zep::E_OK);
      sent[s] = zeptest::Sha256(data.data(), data.size());
    });
  }
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&] {
      int id = -1;
      ASSERT_EQ(to.WaitForNewStream(&id, 10000), Zep::E_OK);
      std::vector<uint8_t> data;
      std::vector<uint8_t> buffer(7777);
      int32_t count = 0;
      uint8_t tag = 0;
      ASSERT_EQ(to.Recv(id, &tag, 1, &count, 10000), Zep::E_OK);
      for (;;) {
        const int32_t result = to.Recv(id, buffer.data(), buffer.size(), &count, 10000);
        data.insert(data.end(), buffer.begin(), buffer.begin() + count);
        if (result == Zep::E_END_OF_STREAM) break;
        ASSERT_EQ(result, Zep::E_OK);
      }
      got[tag] = zeptest::Sha256(data.data(), data.size());
    });
  }
  for (auto& t : threads) t.join();
  for (int s = 0; s < streams; ++s) EXPECT_EQ(got[s], sent[s]) << "stream " << s;
}

TEST_F(ZepTcpRelayTest, VersionOneMeetsAtOnceAndMovesData) {
  MeetBoth(1);
  MoveData(*a.connection, *b.connection, 1, 300 * 1024);
}

TEST_F(ZepTcpRelayTest, VersionTwoMeetsAndMovesDataBothWaysThenDiesWithTheRelay) {
  ZepManager manager(false, 1);  // the transport's factory
  for (Side* side : {&a, &b}) {
    std::unique_ptr<ZepConnection> made = manager.CreateConnection(Zep::TCP_TRANSPORT, 2);
    ASSERT_NE(dynamic_cast<ZepTcpConnection*>(made.get()), nullptr);
    side->connection.reset(static_cast<ZepTcpConnection*>(made.release()));
  }
  auto first = Meet(a, "bob", 5000);
  auto second = Meet(b, "bob", 5000);
  const uint32_t start = kiv_get_time_ms();
  ASSERT_EQ(first.get(), Zep::E_OK);
  ASSERT_EQ(second.get(), Zep::E_OK);
  EXPECT_LT(kiv_get_time_ms() - start, 2000u);
  MoveData(*a.connection, *b.connection, 4, 512 * 1024);
  MoveData(*b.connection, *a.connection, 1, 2 * 1024 * 1024);
  // A second rendezvous leaves the running connection and its socket alone.
  EXPECT_EQ(a.connection->RdVWithPeer(-1, nullptr, kTurn, "x", "y", 1, 100), Zep::E_ALREADY_CONNECTED);
  EXPECT_EQ(a.connection->GetSocket(), a.fd);
  relay.Stop();
  for (Side* side : {&a, &b}) {
    // Death wakes the waiters for new streams.
    int id = -1;
    EXPECT_EQ(side->connection->WaitForNewStream(&id, 10000), Zep::E_NOT_CONNECTED);
    EXPECT_EQ(side->connection->GetState(), Zep::DEAD);
  }
}

TEST_F(ZepTcpRelayTest, APeerTwoSecondsLateIsMetByRepeatedPings) {
  kivtest::LogCapture log;
  Make(2);
  const uint32_t start = kiv_get_time_ms();
  auto early = Meet(a, "bob", 8000);
  // About one ping each 500 ms while alone, more in the first half second: the seventh
  // comes about two seconds in.
  ASSERT_TRUE(WaitForLog(log, "command PING", 7));
  const uint32_t alone = kiv_get_time_ms() - start;
  EXPECT_GE(alone, 1500u);
  EXPECT_LE(alone, 3500u);
  auto late = Meet(b, "bob", 8000);
  EXPECT_EQ(early.get(), Zep::E_OK);
  EXPECT_EQ(late.get(), Zep::E_OK);
  EXPECT_LE(log.Count("command PING"), 14);
}

TEST_F(ZepTcpRelayTest, AnotherNameTimesOutAndAClosedRelayResets) {
  kivtest::LogCapture log;
  Make(2);
  auto first = Meet(a, "bob", 1000);
  auto second = Meet(b, "eve", 1000);
  EXPECT_EQ(first.get(), Zep::E_TIMEOUT);
  EXPECT_EQ(second.get(), Zep::E_TIMEOUT);
  EXPECT_TRUE(log.Contains("Rdv.peerName mismatch myName: eve != bob "));
  EXPECT_TRUE(log.Contains("rendezVous FAILED"));

  const int sent = log.Count("Sent to peer");
  auto alone = Meet(a, "bob", 10000);
  ASSERT_TRUE(WaitForLog(log, "Sent to peer", sent + 1));  // the exchange is under way
  relay.Stop();
  EXPECT_EQ(alone.get(), Zep::E_REMOTE_RESET);
  EXPECT_EQ(a.connection->GetState(), Zep::NOT_CONNECTED);
}

}  // namespace
