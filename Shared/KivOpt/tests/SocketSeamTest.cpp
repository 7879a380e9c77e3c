// Faults injected through the socket seam into the small callers: an interrupted call is
// retried, a short write completed, a failed resolution reported with its text.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/KivOpt/tests/SocketTestUtil.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"

namespace {

using namespace sockettest;
using Faults = kivtest::FaultySocketSystem;

TEST(SocketSeamTest, SendFullRetriesInterruptionsAndCompletesShortWrites) {
  TcpPair pair;
  // The seam is given the address of faults, so faults is declared first and destroyed after it;
  // the other tests keep the same order.
  Faults faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(Faults::kSend, EINTR, 2);
  faults.ShortenNextSends(3, 3);
  const std::string data = Payload(20);
  EXPECT_EQ(SocketUtilities::SendFull(pair.client, data.data(), 20, 0), 0);
  EXPECT_EQ(pair.ServerReads(), data);
  // 2 interrupted, 3 short (9 bytes), one for the remaining 11.
  EXPECT_EQ(faults.Calls(Faults::kSend), 6);
}

TEST(SocketSeamTest, SendFullReportsAResetConnection) {
  kivtest::LogCapture log;
  TcpPair pair;
  Faults faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(Faults::kSend, ECONNRESET);
  EXPECT_EQ(SocketUtilities::SendFull(pair.client, "abc", 3, 0), -1);
  EXPECT_TRUE(log.Contains("SendFull Socket error sending"));
  // The reset must leave the peer without a single byte. Silence is the expected result, so the
  // whole wait is spent and is kept to 50 ms.
  EXPECT_EQ(pair.ServerReads(50), "");
}

TEST(SocketSeamTest, RecvFullRetriesInterruptions) {
  TcpPair pair;
  Faults faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(Faults::kRecv, EINTR, 2);
  // ServerWrites calls send itself, not the replaced socket system, so the peer's side stays free
  // of the injected faults.
  pair.ServerWrites("abcd");
  char buffer[4];
  EXPECT_EQ(SocketUtilities::RecvFull(pair.client, buffer, 4, 0, 5000), 0);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST(SocketSeamTest, ResolutionFailureIsReportedWithItsText) {
  kivtest::LogCapture log;
  Faults faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(Faults::kGetAddrInfo, EAI_AGAIN);
  // Port 1 is put in first, so the zero seen after the failure must have been written by
  // GetHostResolution.
  sockaddr_in address = Loopback(1);
  EXPECT_FALSE(SocketUtilities::GetHostResolution("localhost", 8087, address, KivSystemGetAddrInfo,
                                                  KivSystemFreeAddrInfo));
  EXPECT_EQ(address.sin_port, 0);
  EXPECT_TRUE(log.Contains(
      "SocketUtilities::GetHostResolution() Failed getaddrinfo remoteHost=localhost"));
  // The next resolution reaches the real resolver.
  EXPECT_TRUE(SocketUtilities::GetHostResolution("localhost", 8087, address, KivSystemGetAddrInfo,
                                                 KivSystemFreeAddrInfo));
  EXPECT_EQ(ntohs(address.sin_port), 8087);
  // One failed and one real resolution make 2: EAI_AGAIN is handed to the caller and not retried
  // inside.
  EXPECT_EQ(faults.Calls(Faults::kGetAddrInfo), 2);
}

// The framed writer survives interruptions, short writes and a full socket buffer; a reset
// ends it with 3 and the errno in the log.
TEST(SocketSeamTest, FramedWritesHandleEachFault) {
  struct Case {
    const char* name;
    int error;  // 0: none
    // How many sends in a row fail with that error.
    int errors;
    int shortSends;
    int expect;
  };
  const Case cases[] = {
      {"interrupted", EINTR, 3, 0, 0},
      {"short writes", 0, 0, 4, 0},
      {"interrupted and short", EINTR, 2, 5, 0},
      {"would block", EAGAIN, 2, 0, 0},
      {"reset", ECONNRESET, 1, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    TcpPair pair;
    Faults faults;
    KivScopedSeam<KivSocketSystem> seam(&faults);
    if (c.errors) faults.FailNext(Faults::kSend, c.error, c.errors);
    if (c.shortSends) faults.ShortenNextSends(1, c.shortSends);
    // A failed write leaves its frame pending in the object, so each case gets a fresh one, along
    // with its own pair and faults.
    TcpStringIO io(pair.client, 4096);
    // With its two length bytes the message is a frame of 102 bytes. Short writes fall on the
    // frame's start, so the writer has to resume at the right offset across length and text alike.
    const std::string message = Payload(100);
    EXPECT_EQ(io.WriteStringBlocking(message.data(), 100, 5000, nullptr), c.expect);
    if (c.expect == 0) {
      // Comparing the whole frame shows a byte sent twice after a retry as well as one left out.
      EXPECT_EQ(pair.ServerReads(), Frame(message));
    } else {
      EXPECT_TRUE(log.Contains("WriteOutboundBuffer(): socket failure while reading message: " +
                               std::to_string(c.error)));
      EXPECT_TRUE(io.HasPendingOutboundString());
    }
  }
}

TEST(SocketSeamTest, FramedReadsRetryInterruptedWaitsAndReads) {
  TcpPair pair;
  Faults faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(Faults::kPoll, EINTR, 2);
  faults.FailNext(Faults::kRecv, EINTR, 2);
  // The whole frame is in place before the reader starts, so the 5000 ms are only an upper bound
  // and the retries cost no real waiting.
  pair.ServerWrites(Frame("hello"));
  TcpStringIO io(pair.client, 4096);
  std::string message;
  EXPECT_EQ(io.ReadStringBlocking(message, 5000, nullptr), 0);
  EXPECT_EQ(message, "hello");
}

TEST(SocketSeamTest, FramedReadReportsAResetConnection) {
  kivtest::LogCapture log;
  TcpPair pair;
  Faults faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(Faults::kRecv, ECONNRESET);
  // The frame is sent although it will not be read: with data waiting, the result 3 can only come
  // from the injected reset, which hits the read of the message size.
  pair.ServerWrites(Frame("hello"));
  TcpStringIO io(pair.client, 4096);
  std::string message;
  EXPECT_EQ(io.ReadStringBlocking(message, 5000, nullptr), 3);
  EXPECT_TRUE(log.Contains("ReadMessage(): socket failure while reading message size: " +
                           std::to_string(ECONNRESET)));
}

}  // namespace
