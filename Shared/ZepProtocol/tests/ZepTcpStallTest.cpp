// Two connections through a relay that stops reading what one side sends while both sides
// send on several streams each: the stalled side's reader still takes every byte the relay
// delivers, and both transfers finish once the relay reads again. The credit that waits for
// its interval is released by the test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/ZepTcpConnection.h"
#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"

namespace {

constexpr int kStreams = 4;
constexpr std::size_t kBytes = 3 * ZepTcpStream::INITIAL_SEND_WINDOW + 1000;

// Real time: the test clock holds every wait of the code under test.
bool WaitUntil(const std::function<bool()>& condition, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// kStreams streams that a opens; on each, a and b both send their own bytes, each ending
// them with a segment end; a then closes the stream. (Both ends number the streams they
// open from 0, so the streams of one exchange are opened by one side.) The streams open at
// once; the bytes flow after Go().
class Exchange {
 public:
  Exchange(ZepConnection& a, ZepConnection& b) : _go(_start.get_future().share()) {
    for (int s = 0; s < kStreams; ++s) {
      _sent[0].push_back(zeptest::PatternBytes(kBytes, 100 + s));
      _sent[1].push_back(zeptest::PatternBytes(kBytes, 200 + s));
    }
    _got[0].resize(kStreams);
    _got[1].resize(kStreams);
    for (int s = 0; s < kStreams; ++s) {
      _threads.emplace_back([this, &a, s] {
        int id = -1;
        const uint8_t tag = static_cast<uint8_t>(s);
        if (a.OpenStream(&id) != Zep::E_OK || a.Send(id, &tag, 1) != Zep::E_OK) return Fail();
        std::thread sender([this, &a, id, s] { SendAll(a, id, _sent[0][s]); });
        ReceiveSegment(a, id, &_got[0][s]);
        sender.join();
        if (a.CloseStream(id, false) != Zep::E_OK) Fail();
      });
      _threads.emplace_back([this, &b] {
        int id = -1;
        uint8_t tag = 0;
        int32_t count = 0;
        if (b.WaitForNewStream(&id, -1) != Zep::E_OK || b.Recv(id, &tag, 1, &count, -1) != Zep::E_OK ||
            tag >= kStreams) {
          return Fail();
        }
        std::thread sender([this, &b, id, tag] { SendAll(b, id, _sent[1][tag]); });
        ReceiveSegment(b, id, &_got[1][tag]);
        sender.join();
        if (b.Recv(id, &tag, 1, &count, -1) != Zep::E_END_OF_STREAM) Fail();
      });
    }
  }
  ~Exchange() {
    Go();
    Join();
  }
  void Go() {
    if (!_started.exchange(true)) _start.set_value();
  }
  void Join() {
    for (std::thread& thread : _threads) {
      if (thread.joinable()) thread.join();
    }
  }
  bool Done() const { return _ended.load() == 2 * kStreams || _failures.load() > 0; }
  int Failures() const { return _failures.load(); }
  // What each side received is what the other sent.
  bool Intact() const { return _got[0] == _sent[1] && _got[1] == _sent[0]; }

 private:
  void Fail() { ++_failures; }
  void SendAll(ZepConnection& from, int id, const std::vector<uint8_t>& data) {
    _go.wait();
    for (std::size_t off = 0; off < data.size(); off += 30000) {
      const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(30000, data.size() - off));
      if (from.Send(id, data.data() + off, n) != Zep::E_OK) return Fail();
    }
    if (from.CloseSegment(id) != Zep::E_OK) Fail();
  }
  void ReceiveSegment(ZepConnection& to, int id, std::vector<uint8_t>* got) {
    std::vector<uint8_t> buffer(7777);
    for (;;) {
      int32_t count = 0;
      const int32_t result = to.Recv(id, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, -1);
      got->insert(got->end(), buffer.begin(), buffer.begin() + count);
      if (result == Zep::E_END_OF_SEGMENT) break;
      if (result != Zep::E_OK) return Fail();
    }
    ++_ended;
  }

  std::promise<void> _start;
  std::shared_future<void> _go;
  std::atomic<bool> _started{false};
  std::vector<std::vector<uint8_t>> _sent[2];
  std::vector<std::vector<uint8_t>> _got[2];
  std::vector<std::thread> _threads;
  std::atomic<int> _ended{0};
  std::atomic<int> _failures{0};
};

// The relay stops reading what side `stalled` sends; the other side's bytes still flow.
void RunStall(int stalled) {
  KivScopedTestClock clock;
  zeptest::PausableRelay relay(8192);
  ZepTcpConnection a(1), b(1);
  ASSERT_EQ(a.RdVWithPeer(relay.End(0), nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "home", "bob", 1, 0),
            Zep::E_OK);
  ASSERT_EQ(b.RdVWithPeer(relay.End(1), nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "home", "bob", 1, 0),
            Zep::E_OK);
  ZepTcpConnection& held = stalled == 0 ? a : b;
  ZepTcpConnection& other = stalled == 0 ? b : a;
  {
    Exchange exchange(a, b);
    ASSERT_TRUE(WaitUntil([&] { return b.GetCounters().dataBytesIn == kStreams; }));  // the streams are open
    relay.SetReading(stalled, false);
    exchange.Go();
    // The held side's output stands still (its socket is full, bytes wait in the core or in
    // the writer's hands), and its reader takes every byte the other may send: its first
    // window on each stream (it sends until less than a frame of it is left), all read off
    // the socket.
    const uint64_t window = ZepTcpStream::INITIAL_SEND_WINDOW;
    ASSERT_TRUE(WaitUntil([&] {
      const uint64_t sent = other.GetCounters().dataBytesOut;
      const ZepTcpSocketCounters socket = held.GetSocketCounters();
      return socket.writesBlocked > 0 &&
             held.GetCounters().bytesTaken + held.GetQueuedBytes() > socket.bytesWritten &&
             sent > kStreams * (window - FRAME_MAX_PAYLOAD) && other.GetQueuedBytes() == 0 &&
             other.GetSocketCounters().bytesWritten == relay.Forwarded(1 - stalled) &&
             socket.bytesRead == relay.Forwarded(1 - stalled) && held.GetCounters().dataBytesIn == sent;
    })) << held.GetCounters().dataBytesIn << " of " << other.GetCounters().dataBytesOut << ", blocked "
        << held.GetSocketCounters().writesBlocked;
    EXPECT_LT(other.GetCounters().dataBytesIn, held.GetCounters().dataBytesOut);

    // The relay reads again; credit leaves when the clock reaches its time.
    relay.SetReading(stalled, true);
    const bool finished = WaitUntil([&] {
      if (exchange.Done()) return true;
      // Credit that waits for its time is the only wait the clock must end.
      if (a.IsCreditPending() || b.IsCreditPending()) clock.Advance(ZepTcpProtocol::WINDOW_UPDATE_INTERVAL_MS);
      return false;
    }, 60);
    EXPECT_TRUE(finished);
    EXPECT_EQ(exchange.Failures(), 0);
    if (!finished) relay.Stop();  // ends every wait, so the threads can be joined
    exchange.Join();
    EXPECT_TRUE(exchange.Intact());
  }
  const uint64_t total = kStreams * (kBytes + 1);
  EXPECT_EQ(a.GetCounters().dataBytesOut, total);
  EXPECT_EQ(b.GetCounters().dataBytesIn, total);
  EXPECT_EQ(b.GetCounters().dataBytesOut, kStreams * kBytes);
  EXPECT_EQ(a.GetCounters().dataBytesIn, kStreams * kBytes);
  EXPECT_EQ(a.CloseConnection(true), Zep::E_OK);
  EXPECT_EQ(b.CloseConnection(true), Zep::E_OK);
}

TEST(ZepTcpStallTest, ARelayThatStopsReadingStopsNeitherReader) {
  for (int stalled : {0, 1}) {
    SCOPED_TRACE(stalled == 0 ? "relay stops reading the opener" : "relay stops reading the other side");
    RunStall(stalled);
  }
}

}  // namespace
