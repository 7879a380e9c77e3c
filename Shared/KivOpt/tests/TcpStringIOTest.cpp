#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/KivOpt/tests/SocketTestUtil.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"

namespace {

using namespace sockettest;

// Connects a new socket to 127.0.0.1:port through the system's own connect path.
int ConnectTo(int port) {
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Loopback(port);
  if (SocketUtilities::ConnectWithTimeout(fd, &address, nullptr, 5000, KivSystemConnect) != 0) {
    SocketUtilities::CloseSocket(fd);
    return -1;
  }
  return fd;
}

// Counts the reads, so a test can tell that a message really came in pieces.
class CountingStringIO : public TcpStringIO {
 public:
  using TcpStringIO::TcpStringIO;
  int reads = 0;

 protected:
  int RecvBytes(char* buffer, int length) override {
    ++reads;
    return TcpStringIO::RecvBytes(buffer, length);
  }
};

// Bytes received on fd and not yet read.
int PendingBytes(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

class AbortAfter : public AbortCallback {
 public:
  explicit AbortAfter(int ms) : _deadline(NowMs() + ms) {}
  bool MustAbort() override { return NowMs() >= _deadline; }

 private:
  int64_t _deadline;
};

TEST(TcpStringIOTest, RoundTripsThroughAnEchoPeer) {
  kivtest::Daemon echo("socat echo");
  ASSERT_TRUE(echo.Start({"socat", "TCP-LISTEN:{port0},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"},
                         kivtest::Daemon::PortAnswers()));
  const int fd = ConnectTo(echo.Port());
  ASSERT_GE(fd, 0);
  TcpStringIO io(fd, 4096);
  for (size_t length : {0, 1, 4096}) {
    SCOPED_TRACE(length);
    const std::string sent = Payload(length);
    ASSERT_EQ(io.WriteStringBlocking(sent.data(), static_cast<uint32_t>(sent.size()), 5000, nullptr), 0);
    std::string received = "stale";
    ASSERT_EQ(io.ReadStringBlocking(received, 5000, nullptr), 0);
    EXPECT_EQ(received, sent);
    io.Reset();
  }
  // The one-message helpers on the same connection.
  ASSERT_EQ(SocketUtilities::WriteString(fd, std::string("helper"), 5000), 0);
  std::string echoed;
  EXPECT_EQ(SocketUtilities::ReadString(fd, echoed, 5000), 0);
  EXPECT_EQ(echoed, "helper");
  SocketUtilities::CloseSocket(fd);
  // socat runs a child per connection: stopping the daemon ends its whole process group.
  const pid_t group = echo.Pid();
  echo.Stop();
  EXPECT_EQ(kivtest::LiveProcessesInGroup(group), 0);
}

// Frames written here are read byte-exactly by a framer written apart (Python's struct) and
// the other way round; 4097 bytes are refused on reading and a 65536-byte message never
// reaches the wire (the framer would read its wrapped prefix instead of "end").
TEST(TcpStringIOTest, AgreesWithAnIndependentFramer) {
  kivtest::LogCapture log;
  kivtest::Daemon framer("python framer");
  ASSERT_TRUE(framer.Start({"python3", kivtest::SourceDir() + "/Shared/KivOpt/tests/framer_peer.py", "{port0}"},
                           kivtest::Daemon::OutputContains("listening")));
  const int fd = ConnectTo(framer.Port());
  ASSERT_GE(fd, 0);
  TcpStringIO io(fd, 4096);
  for (size_t length : {0, 1, 4096}) {
    std::string message;
    ASSERT_EQ(io.ReadStringBlocking(message, 5000, nullptr), 0) << length;
    EXPECT_EQ(message, Payload(length));
    io.Reset();
  }
  for (size_t length : {0, 1, 4096}) {
    const std::string message = Payload(length);
    ASSERT_EQ(io.WriteStringBlocking(message.data(), static_cast<uint32_t>(length), 5000, nullptr), 0);
  }
  TcpStringIO unlimited(fd, TcpStringIO::kNoLimit);
  const std::string tooLong(65536, 'x');
  EXPECT_EQ(unlimited.WriteStringBlocking(tooLong.data(), 65536, 5000, nullptr), 3);
  EXPECT_TRUE(log.Contains("message of 65536 bytes refused"));
  EXPECT_EQ(SocketUtilities::WriteString(fd, std::string("end"), 5000), 0);

  std::string message = "stale";
  EXPECT_EQ(io.ReadStringBlocking(message, 5000, nullptr), 3);
  EXPECT_EQ(message, "");
  EXPECT_TRUE(log.Contains("ReadMessage(): incoming string is too long: 4097"));
  // Nothing more is read from a refused message: the body stays in the socket.
  EXPECT_EQ(io.ReadMessage(false), 3);
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 1);
  SocketUtilities::CloseSocket(fd);
  EXPECT_EQ(framer.Wait(5000), 0);
  EXPECT_NE(framer.Output().find("frames ok"), std::string::npos) << framer.Output();
}

// The reading cases: what the peer writes (each piece read by a recv of its own), whether it
// then closes, and what two reads in a row give (Reset between them).
TEST(TcpStringIOTest, ReadingCases) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool close;
    int first;
    std::string firstMessage;
    int second;  // -1: no second read
  };
  const std::string body4097 = std::string("\x10\x01", 2) + Payload(4097);
  const Case cases[] = {
      {"prefix split over two reads", {std::string("\x00", 1), std::string("\x03" "abc")}, false, 0, "abc", -1},
      {"body one byte at a time", {std::string("\x00\x03", 2), "a", "b", "c"}, false, 0, "abc", -1},
      {"empty message", {std::string("\x00\x00", 2)}, false, 0, "", -1},
      {"close before the prefix", {}, true, 4, "", -1},
      {"close inside the prefix", {std::string("\x00", 1)}, true, 4, "", -1},
      {"close inside the body", {std::string("\x00\x05" "ab", 4)}, true, 4, "", -1},
      {"close right after a message", {std::string("\x00\x02" "hi", 4)}, true, 0, "hi", 4},
      {"two messages in one send", {std::string("\x00\x01" "a" "\x00\x01" "b", 6)}, false, 0, "a", 0},
      {"announced length above the maximum", {body4097}, false, 3, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    TcpPair pair;
    std::thread peer([&] {
      for (const auto& piece : c.pieces) {
        // Each piece only once the reader took the one before: a read of its own.
        for (int waited = 0; waited < 2000 && PendingBytes(pair.client) > 0; ++waited) SleepMs(1);
        pair.ServerWrites(piece);
      }
      if (c.close) pair.CloseServer();  // with the last piece: the message still comes first
    });
    CountingStringIO io(pair.client, 4096);
    std::string message = "stale";
    EXPECT_EQ(io.ReadStringBlocking(message, 5000, nullptr), c.first);
    EXPECT_EQ(message, c.firstMessage);
    if (c.pieces.size() > 1) {
      EXPECT_GE(io.reads, static_cast<int>(c.pieces.size()));
    }
    if (c.second >= 0) {
      io.Reset();
      EXPECT_EQ(io.ReadStringBlocking(message, 5000, nullptr), c.second);
    }
    if (c.first == 3) {
      EXPECT_TRUE(log.Contains("incoming string is too long: 4097"));
    }
    peer.join();
  }
}

TEST(TcpStringIOTest, AnAbortEndsAWaitingReadWithinASecond) {
  TcpPair pair;
  TcpStringIO io(pair.client, 4096);
  pair.ServerWrites(std::string("\x00\x05" "ab", 4));  // a message that never completes
  AbortAfter abort(300);
  std::string message = "stale";
  const int64_t start = NowMs();
  EXPECT_EQ(io.ReadStringBlocking(message, 30000, &abort), 5);
  EXPECT_LT(NowMs() - start, 300 + 1000 + 1000);
  EXPECT_EQ(message, "");
}

TEST(TcpStringIOTest, TimeOutsEndTheWaitAndAZeroTimeOutTouchesNothing) {
  TcpPair pair;
  TcpStringIO io(pair.client, 4096);
  std::string message = "stale";
  int64_t start = NowMs();
  EXPECT_EQ(io.ReadStringBlocking(message, 200, nullptr), 2);
  EXPECT_GE(NowMs() - start, 190);
  EXPECT_LT(NowMs() - start, 1200);

  kivtest::FaultySocketSystem counting;
  KivScopedSeam<KivSocketSystem> seam(&counting);
  EXPECT_EQ(io.ReadStringBlocking(message, 0, nullptr), 2);
  EXPECT_EQ(io.WriteStringBlocking("x", 1, 0, nullptr), 2);
  EXPECT_EQ(counting.Calls(kivtest::FaultySocketSystem::kPoll), 0);
  EXPECT_EQ(counting.Calls(kivtest::FaultySocketSystem::kRecv), 0);
  EXPECT_EQ(counting.Calls(kivtest::FaultySocketSystem::kSend), 0);
  EXPECT_EQ(pair.ServerReads(50), "");
}

TEST(TcpStringIOTest, ACompleteMessageStaysUntilReset) {
  TcpPair pair;
  TcpStringIO io(pair.client, 4096);
  pair.ServerWrites(Frame("hi"));
  std::string message;
  ASSERT_EQ(io.ReadStringBlocking(message, 5000, nullptr), 0);
  pair.ServerWrites(Frame("next"));
  EXPECT_EQ(io.ReadStringBlocking(message, 5000, nullptr), 0);
  EXPECT_EQ(message, "hi");
  io.Reset();
  EXPECT_EQ(io.ReadStringBlocking(message, 5000, nullptr), 0);
  EXPECT_EQ(message, "next");
}

// A message longer than the maximum or than the 2-byte prefix can carry is refused: nothing
// reaches the socket and the error names its length.
TEST(TcpStringIOTest, OversizedOutgoingMessagesAreRefused) {
  struct Case {
    uint32_t maximum;
    size_t length;
    int expect;
  };
  const Case cases[] = {
      {4096, 4096, 0}, {4096, 4097, 3}, {TcpStringIO::kNoLimit, 65535, 0},
      {TcpStringIO::kNoLimit, 65536, 3}, {TcpStringIO::kNoLimit, 131072 + 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    kivtest::LogCapture log;
    TcpPair pair;
    TcpStringIO io(pair.client, c.maximum);
    const std::string message = Payload(c.length);
    // Even the largest frame fits the loopback socket's buffers: no reader needed.
    EXPECT_EQ(io.WriteStringBlocking(message.data(), static_cast<uint32_t>(c.length), 5000, nullptr), c.expect);
    const std::string received = pair.ServerReads(c.expect == 0 ? 200 : 50);
    if (c.expect == 0) {
      EXPECT_EQ(received, Frame(message));
    } else {
      EXPECT_EQ(received, "");
      EXPECT_TRUE(log.Contains("message of " + std::to_string(c.length) + " bytes refused"));
      EXPECT_FALSE(io.HasPendingOutboundString());
    }
  }
}

TEST(TcpStringIOTest, PendingOutboundString) {
  kivtest::LogCapture log;
  TcpPair pair;
  TcpStringIO io(pair.client, TcpStringIO::kNoLimit);
  EXPECT_FALSE(io.HasPendingOutboundString());
  EXPECT_FALSE(io.SetOutboundString(std::string(65536, 'x')));
  EXPECT_FALSE(io.HasPendingOutboundString());
  ASSERT_TRUE(io.SetOutboundString(std::string("hello")));
  EXPECT_TRUE(io.HasPendingOutboundString());
  std::string text;
  EXPECT_EQ(io.GetPendingOutboundString(text), 5u);
  EXPECT_EQ(text, "hello");
  // A frame not yet started may be replaced; one partly on the wire may not.
  ASSERT_TRUE(io.SetOutboundString(std::string("howdy")));
  {
    kivtest::FaultySocketSystem faults;
    KivScopedSeam<KivSocketSystem> seam(&faults);
    faults.ShortenNextSends(3);
    faults.FailNext(kivtest::FaultySocketSystem::kSend, 0);  // the short send goes through
    faults.FailNext(kivtest::FaultySocketSystem::kSend, EAGAIN);
    EXPECT_EQ(io.WriteOutboundBuffer(), 1);
  }
  EXPECT_FALSE(io.SetOutboundString(std::string("other")));
  EXPECT_EQ(io.WriteOutboundBuffer(), 0);
  EXPECT_FALSE(io.HasPendingOutboundString());
  EXPECT_EQ(pair.ServerReads(), Frame("howdy"));
  EXPECT_EQ(io.WriteOutboundBuffer(), 3);
  EXPECT_TRUE(log.Contains("WriteOutboundBuffer(): no message to write"));
}

// Waits work for descriptors beyond select's fixed set of 1024.
TEST(TcpStringIOTest, WorksOnADescriptorAbove1024) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1600) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
  const rlimit saved = limit;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  TcpPair pair;
  const int high = 1500;
  ASSERT_EQ(dup2(pair.client, high), high);
  TcpStringIO io(high, 4096);
  pair.ServerWrites(Frame("far"));
  std::string message;
  EXPECT_EQ(io.ReadStringBlocking(message, 5000, nullptr), 0);
  EXPECT_EQ(message, "far");
  EXPECT_EQ(io.WriteStringBlocking("back", 4, 5000, nullptr), 0);
  EXPECT_EQ(pair.ServerReads(), Frame("back"));
  close(high);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
