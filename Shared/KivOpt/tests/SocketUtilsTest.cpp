/*
 * Runs the socket helpers mainly against real loopback sockets, from address texts and options
 * through connecting, sending and receiving to name resolution. The peers are threads, a listener
 * that never answers, a responder for one connection and a Python web server. Connect and resolver
 * functions are arguments of the helpers, so some tests pass local replacements, while other
 * faults come in through the socket seam. Results are compared with what the kernel reports and
 * with the captured log, and elapsed time tells a wait that ended early from one that ran out.
 */
#include "Shared/KivOpt/SocketUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivOpt/tests/SocketTestUtil.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"

namespace {

using namespace sockettest;
using Faults = kivtest::FaultySocketSystem;

TEST(SocketUtilsTest, AddressTexts) {
  std::string text;
  // The address is given in host order, first octet highest: 0x0A000001 is 10.0.0.1. The struct
  // must hold network order, which is what inet_addr and htons return for the comparison.
  const sockaddr_in address = SocketUtilities::MakeSockAddrHostOrder(0x0A000001, 8087);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(address.sin_addr.s_addr, inet_addr("10.0.0.1"));
  EXPECT_EQ(address.sin_port, htons(8087));
  ASSERT_TRUE(SocketUtilities::SockAddrToString(text, address));
  EXPECT_EQ(text, "10.0.0.1:8087");
  ASSERT_TRUE(SocketUtilities::SockAddrAndSocketToString(text, address, 7));
  EXPECT_EQ(text, "10.0.0.1:8087 socket=7");
  ASSERT_TRUE(SocketUtilities::AddrToString(text, inet_addr("192.168.1.254")));
  EXPECT_EQ(text, "192.168.1.254");
  sockaddr_in filled;
  // Every byte is filled with garbage first, so the memcmp below passes only if FillSockAddr
  // writes the whole struct, padding included. Unlike MakeSockAddrHostOrder it takes address and
  // port in network order.
  std::memset(&filled, 0xAB, sizeof filled);
  SocketUtilities::FillSockAddr(filled, inet_addr("10.0.0.1"), htons(8087));
  EXPECT_EQ(std::memcmp(&filled, &address, sizeof filled), 0);
}

TEST(SocketUtilsTest, LoopbackNames) {
  struct Case {
    const char* name;
    bool loopback;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"LocalHost", true}, Case{"127.0.0.1", true},
                        Case{"127.1.2.3", true}, Case{"127.255.255.255", true}, Case{"::1", true},
                        Case{"0:0:0:0:0:0:0:1", true},
                        // Names the resolver hands to DNS, which may answer anything.
                        Case{"LOCALHOST.", false}, Case{"[::1]", false}, Case{"localhost.example", false},
                        Case{"127.1", false}, Case{"128.0.0.1", false}, Case{"126.255.255.255", false},
                        Case{"::2", false}, Case{"::ffff:10.0.0.1", false}, Case{"10.0.0.1", false},
                        Case{"", false}}) {
    EXPECT_EQ(SocketUtilities::IsLoopbackName(c.name), c.loopback) << "\"" << c.name << "\"";
  }
  // The explicit length keeps the zero byte inside the string. A check that stopped at the first
  // zero would see plain "localhost" and accept the name.
  EXPECT_FALSE(SocketUtilities::IsLoopbackName(std::string("localhost\0.example", 17)));
}

TEST(SocketUtilsTest, SocketOptionTimeouts) {
  kivtest::LogCapture log;
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SocketUtilities::SetSendTimeout(fd, 7));
  EXPECT_TRUE(SocketUtilities::SetReceiveTimeout(fd, 9));
  timeval value;
  socklen_t length = sizeof value;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, &length), 0);
  EXPECT_EQ(value.tv_sec, 7);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, &length), 0);
  EXPECT_EQ(value.tv_sec, 9);
  EXPECT_TRUE(log.Contains("Setting socket " + std::to_string(fd) + " receive timeout to 9 seconds"));
  EXPECT_TRUE(SocketUtilities::SetBlocking(fd, false));
  EXPECT_TRUE(IsNonBlocking(fd));
  EXPECT_TRUE(SocketUtilities::SetBlocking(fd, true));
  EXPECT_FALSE(IsNonBlocking(fd));
  // The closed descriptor makes the calls below fail. No socket may be opened in between, because
  // it could be given the same number and the calls would then succeed.
  EXPECT_EQ(SocketUtilities::CloseSocket(fd), 0);
  EXPECT_FALSE(SocketUtilities::SetSendTimeout(fd, 1));
  EXPECT_FALSE(SocketUtilities::SetReceiveTimeout(fd, 1));
  EXPECT_TRUE(log.Contains("Failed to set SNDTIMEO option."));
  EXPECT_TRUE(log.Contains("Failed to set RCVTIMEO option."));
  EXPECT_FALSE(SocketUtilities::SetBlocking(fd, true));
}

// A listener whose accept queue is full: the kernel drops every further SYN, so a connect
// to it is never answered (no root, no other address needed).
class SilentListener {
 public:
  // With a backlog of 0 Linux still queues one finished connection. Three attempts are more than
  // that, and Accept is not called here, so the queue stays full.
  SilentListener() : _listener(0) {
    const sockaddr_in address = Loopback(_listener.Port());
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because a blocking connect that finds the queue full would hang in this
      // constructor.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      _fillers.push_back(fd);
    }
    // Lets the loopback handshakes finish, so the queue is full before a test makes its own
    // connect.
    SleepMs(50);
  }
  ~SilentListener() {
    for (int fd : _fillers) close(fd);
  }
  int Port() const { return _listener.Port(); }

 private:
  Listener _listener;
  std::vector<int> _fillers;
};

class AbortOnSecondCall : public AbortCallback {
 public:
  // The first call answers false, the second and later ones true. A count of exactly 2 after the
  // connect therefore shows that the wait ended at the first true answer.
  bool MustAbort() override { return ++calls >= 2; }
  std::atomic<int> calls{0};
};

// Side by side: without an abort callback the wait goes in 5-second steps, so the deadline
// of 3000 ms is only seen after one; with one it goes in the callback's poll interval
// (1 s), and an abort that turns true at the second test ends the wait there.
TEST(SocketUtilsTest, ConnectToASilentAddressEndsAfterOneStep) {
  kivtest::LogCapture log;
  SilentListener silent;
  const sockaddr_in address = Loopback(silent.Port());
  const int timedFd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  const int abortedFd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  AbortOnSecondCall abort;
  // Each thread writes only its own result and time, and they are read after both joins, so they
  // need no lock.
  int timedResult = 0, abortedResult = 0;
  int64_t timedMs = 0, abortedMs = 0;
  std::thread timed([&] {
    const int64_t start = NowMs();
    timedResult = SocketUtilities::ConnectWithTimeout(timedFd, &address, nullptr, 3000, KivSystemConnect);
    timedMs = NowMs() - start;
  });
  std::thread aborted([&] {
    const int64_t start = NowMs();
    // The time-out of 60 s is far beyond the expected second, so only the abort can explain an
    // early end.
    abortedResult = SocketUtilities::ConnectWithTimeout(abortedFd, &address, &abort, 60000, KivSystemConnect);
    abortedMs = NowMs() - start;
  });
  timed.join();
  aborted.join();
  EXPECT_EQ(timedResult, -1);
  EXPECT_NEAR(timedMs, 5000, 1000);
  EXPECT_TRUE(log.Contains("ConnectWithTimeout(): The timeout of 3s has expired ( 127.0.0.1:" +
                           std::to_string(silent.Port()) + " socket=" + std::to_string(timedFd) + " )"));
  EXPECT_EQ(abortedResult, -1);
  EXPECT_NEAR(abortedMs, 1000, 500);
  EXPECT_EQ(abort.calls, 2);
  EXPECT_TRUE(log.Contains("ConnectWithTimeout(): MustAbort() true"));
  // An aborted connect leaves the socket non-blocking, whereas a successful one puts it back to
  // blocking. A caller that wants to keep the socket has to reset the mode itself.
  EXPECT_TRUE(IsNonBlocking(abortedFd));
  SocketUtilities::CloseSocket(timedFd);
  SocketUtilities::CloseSocket(abortedFd);
}

// Takes the place of connect and reports success without connecting anything. A non-blocking TCP
// connect normally answers EINPROGRESS first, so this path is hard to reach with a real peer.
int ConnectedAtOnce(int, const sockaddr*, socklen_t) { return 0; }

TEST(SocketUtilsTest, ConnectThatSucceedsAtOnceNeedsNoWait) {
  // No fault is set here; the seam only counts the polls, and a count of 0 shows that the wait was
  // skipped.
  Faults faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Loopback(9);
  EXPECT_EQ(SocketUtilities::ConnectWithTimeout(fd, &address, nullptr, 3000, ConnectedAtOnce), 0);
  EXPECT_EQ(faults.Calls(Faults::kPoll), 0);
  EXPECT_FALSE(IsNonBlocking(fd));
  SocketUtilities::CloseSocket(fd);
}

TEST(SocketUtilsTest, ConnectToAListenerAndToARefusingPort) {
  kivtest::LogCapture log;
  Listener listener;
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(listener.Port());
  EXPECT_EQ(SocketUtilities::ConnectWithTimeout(fd, &address, nullptr, 3000, KivSystemConnect), 0);
  EXPECT_FALSE(IsNonBlocking(fd));
  EXPECT_TRUE(log.Contains("ConnectWithTimeout(): Successfully connected"));
  SocketUtilities::CloseSocket(fd);

  const int refused = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  address = Loopback(kivtest::FreePort());
  const int64_t start = NowMs();
  // Cleared so that the ECONNREFUSED below must have been set by this connect and is not left over
  // from an earlier call.
  errno = 0;
  EXPECT_EQ(SocketUtilities::ConnectWithTimeout(refused, &address, nullptr, 3000, KivSystemConnect), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // A loopback port without a listener refuses at once, so the failure has to arrive well before
  // the 3 s time-out.
  EXPECT_LT(NowMs() - start, 1000);
  EXPECT_TRUE(log.Contains("ConnectWithTimeout(): Connection failed ( 127.0.0.1:" +
                           std::to_string(ntohs(address.sin_port)) + " socket=" +
                           std::to_string(refused) + " )"));
  SocketUtilities::CloseSocket(refused);

  // A connect function that fails outright ends at once with its errno.
  Faults faults;
  // Installed only now, so that the two connects above reach the real system. KivSystemConnect is
  // passed as before, yet now meets the injected error.
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(Faults::kConnect, ENETUNREACH);
  const int unreachable = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(SocketUtilities::ConnectWithTimeout(unreachable, &address, nullptr, 3000, KivSystemConnect), -1);
  EXPECT_TRUE(log.Contains("ConnectWithTimeout(): Error " + std::to_string(ENETUNREACH) +
                           " in connect ( 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                           " socket=" + std::to_string(unreachable) + " ) "));
  // The connect never got under way, so there was nothing to wait for and poll was not called.
  EXPECT_EQ(faults.Calls(Faults::kPoll), 0);
  SocketUtilities::CloseSocket(unreachable);
}

TEST(SocketUtilsTest, SendFullAndRecvFull) {
  kivtest::LogCapture log;
  {
    TcpPair pair;
    Faults faults;
    KivScopedSeam<KivSocketSystem> seam(&faults);
    char buffer[1];
    // A length of 0 succeeds without a system call. A receive loop that called recv anyway would
    // get 0 back and could take it for a closed connection.
    EXPECT_EQ(SocketUtilities::SendFull(pair.client, "x", 0, 0), 0);
    EXPECT_EQ(SocketUtilities::RecvFull(pair.client, buffer, 0, 0, 1000), 0);
    EXPECT_EQ(faults.Calls(Faults::kSend), 0);
    EXPECT_EQ(faults.Calls(Faults::kRecv), 0);
  }
  {  // a megabyte in one call, read whole on the other side
    TcpPair pair;
    const std::string data = Payload(1 << 20);
    std::string received(data.size(), '\0');
    // Starts at a value that is neither success (0) nor failure (-1), so a result that was never
    // written would show.
    int readResult = -2;
    // The reader needs its own thread: a megabyte can be more than the socket buffers hold, and
    // SendFull would then block until the other side reads.
    std::thread reader([&] { readResult = SocketUtilities::RecvFull(pair.server, received.data(),
                                                                    static_cast<int>(received.size()), 0, 5000); });
    EXPECT_EQ(SocketUtilities::SendFull(pair.client, data.data(), static_cast<int>(data.size()), 0), 0);
    reader.join();
    EXPECT_EQ(readResult, 0);
    // Compared outside EXPECT_EQ so that a mismatch does not print two strings of a megabyte each.
    EXPECT_TRUE(received == data);
  }
  {  // the peer closes before all bytes came
    TcpPair pair;
    pair.ServerWrites("ab");
    // The two bytes still arrive, then the end of the stream. RecvFull wants three, so it must
    // fail right there and not sit out its 5000 ms.
    pair.CloseServer();
    char buffer[3];
    const int64_t start = NowMs();
    EXPECT_EQ(SocketUtilities::RecvFull(pair.client, buffer, 3, 0, 5000), -1);
    EXPECT_LT(NowMs() - start, 1000);
  }
  {  // the time-out bounds the time between reads
    TcpPair pair;
    std::thread peer([&] {
      pair.ServerWrites("a");
      SleepMs(300);
      pair.ServerWrites("b");
    });
    char buffer[3];
    // The first byte arrives, then 300 ms of silence exceed the limit of 100 ms, so the call gives
    // up before "b" is sent.
    EXPECT_EQ(SocketUtilities::RecvFull(pair.client, buffer, 3, 0, 100), -1);
    EXPECT_TRUE(log.Contains("SocketUtilities::RecvFull(): Timeout"));
    // The peer may still be in its pause at this point. It writes through pair, so it must end
    // before pair is destroyed.
    peer.join();
  }
}

// A server that answers one connection with the given bytes and closes it.
class OneShotResponder {
 public:
  explicit OneShotResponder(std::string response)
      : _thread([this, response] {
          const int fd = _listener.Accept();
          char request[512];
          // The request is read before the answer goes out. Closing a socket with unread data
          // makes the kernel send a reset, which could cost the client part of the answer.
          recv(fd, request, sizeof request, 0);
          send(fd, response.data(), response.size(), MSG_NOSIGNAL);
          close(fd);
        }) {}
  // Waits for the thread, which first waits for a connection. A test that makes a responder must
  // connect to it, or this join does not return.
  ~OneShotResponder() { _thread.join(); }
  int Port() const { return _listener.Port(); }

 private:
  // Must stay declared before _thread: members are built in this order, and the thread uses the
  // listener as soon as it starts.
  Listener _listener;
  std::thread _thread;
};

// Sends a GET to 127.0.0.1:port and reads the answer into a buffer of `size` bytes, with
// guard bytes behind it that must stay untouched.
int GetAndRead(int port, int size, std::string& text) {
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Loopback(port);
  EXPECT_EQ(SocketUtilities::ConnectWithTimeout(fd, &address, nullptr, 3000, KivSystemConnect), 0);
  const std::string request = "GET /sample.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(SocketUtilities::SendFull(fd, request.data(), static_cast<int>(request.size()), 0), 0);
  // The filler is not zero, so the terminating zero that HttpReadFull writes can be told from
  // bytes it left alone.
  std::vector<char> buffer(static_cast<size_t>(size) + 16, '\x5A');
  const int received = SocketUtilities::HttpReadFull(fd, buffer.data(), size, 0);
  SocketUtilities::CloseSocket(fd);
  // One byte of the buffer is kept for the terminating zero, so a size of 256 yields at most 255.
  EXPECT_LT(received, size);
  // Guards the index below as well: on a negative or too large result text stays as it was and
  // only the guard bytes are checked.
  if (received >= 0 && received < size) {
    EXPECT_EQ(buffer[static_cast<size_t>(received)], '\0');
    text.assign(buffer.data(), static_cast<size_t>(received));
  }
  for (size_t i = static_cast<size_t>(size); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '\x5A') << i;
  return received;
}

TEST(SocketUtilsTest, HttpReadFullReadsExactlyHeadersAndBody) {
  kivtest::LogCapture log;
  kivtest::Daemon http("python http.server");
  // 3000 bytes of Payload run through all 256 byte values, zero included, so a body copied as a C
  // string would come out short.
  const std::string body = Payload(3000);
  ASSERT_TRUE(kivtest::WriteFile(http.Dir() + "/sample.bin", body));
  ASSERT_TRUE(http.Start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                          "{dir}", "{port0}"},
                         kivtest::Daemon::PortAnswers()));
  std::string text;
  const int received = GetAndRead(http.Port(), 65536, text);
  const size_t headers = text.find("\r\n\r\n");
  ASSERT_NE(headers, std::string::npos);
  // headers is where the blank line's "\r\n\r\n" begins; the 4 adds its length, which the reader
  // counts as part of the headers.
  EXPECT_EQ(static_cast<size_t>(received), headers + 4 + body.size());
  EXPECT_TRUE(text.substr(headers + 4) == body);
  EXPECT_FALSE(log.Contains("Content length is wrong"));
  EXPECT_TRUE(log.Contains("HttpReadFull: received=" + std::to_string(received) +
                           ", headersLength=" + std::to_string(headers + 4) + ", contentLength=3000"));
}

// Whatever the Content-Length says, the buffer is never overrun and stays terminated.
TEST(SocketUtilsTest, HttpReadFullStaysInsideItsBuffer) {
  struct Case {
    const char* name;
    std::string contentLength;  // empty: no header
    // The bytes really sent, whatever the header claims.
    int bodyBytes;
    int size;
    int expect;  // bytes returned
  };
  const std::string head = "HTTP/1.0 200 OK\r\n";
  // A length that is missing, negative, out of range or not a number does not limit the read,
  // which goes on to the close. The case "negative" sends 17 bytes of status line, 20 of header, 2
  // of blank line and 40 of body, and all 79 must come back.
  const Case cases[] = {
      {"no Content-Length: read to the close", "", 40, 4096, -1},
      {"negative", "-5", 40, 4096, -1},
      {"huge", "99999999999999999999", 40, 4096, -1},
      {"100 digits", std::string(100, '9'), 40, 4096, -1},
      {"not a number", "abc", 40, 4096, -1},
      {"larger than the buffer", "5000", 5000, 256, 255},
      {"exact", "40", 40, 4096, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    std::string response = head;
    if (!c.contentLength.empty()) response += "Content-Length: " + c.contentLength + "\r\n";
    response += "\r\n" + Payload(static_cast<size_t>(c.bodyBytes));
    OneShotResponder responder(response);
    std::string text;
    const int received = GetAndRead(responder.Port(), c.size, text);
    // -1 in the table stands for the whole response, whose size depends on the header text. Only
    // the buffer that is too small names a number: 256 bytes hold 255 and the terminator.
    const int expect = c.expect >= 0 ? c.expect : static_cast<int>(response.size());
    EXPECT_EQ(received, expect);
    EXPECT_TRUE(text == response.substr(0, static_cast<size_t>(expect)));
    // Without the header the log reports a content length of -1. The headers are then 17 + 2 = 19
    // bytes, the 2 being the blank line, and with 40 bytes of body received is 59.
    if (c.contentLength.empty()) {
      EXPECT_TRUE(log.Contains("HttpReadFull: Content length is wrong: received=" +
                               std::to_string(received) + ", headersLength=" +
                               std::to_string(head.size() + 2) + ", contentLength=-1"));
    }
  }
}

// Counts calls of Release, not list entries. It is global because Release is handed over as a
// plain function, and a test must reset it before counting.
int gReleases = 0;

void Release(addrinfo* list) {
  ++gReleases;
  while (list) {
    // The link is read before its entry is deleted. The address was allocated as a sockaddr_in and
    // is deleted as one; a null address, as from ResultWithoutAddress, is harmless to delete.
    addrinfo* next = list->ai_next;
    delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
    delete list;
    list = next;
  }
}

// Two IPv4 results, 10.0.0.1 then 10.0.0.2, with the service as port.
int TwoResults(const char*, const char* service, const addrinfo*, addrinfo** result) {
  addrinfo* first = nullptr;
  for (const char* dotted : {"10.0.0.2", "10.0.0.1"}) {
    auto* entry = new addrinfo();
    entry->ai_family = AF_INET;
    entry->ai_addrlen = sizeof(sockaddr_in);
    entry->ai_addr = reinterpret_cast<sockaddr*>(new sockaddr_in(SocketUtilities::MakeSockAddr(
        inet_addr(dotted), htons(static_cast<uint16_t>(std::atoi(service))))));
    entry->ai_next = first;
    first = entry;
  }
  *result = first;
  return 0;
}

// Reports success with an entry whose fields are all zero, so its address and its link to a next
// entry are null.
int ResultWithoutAddress(const char*, const char*, const addrinfo*, addrinfo** result) {
  *result = new addrinfo();
  return 0;
}

TEST(SocketUtilsTest, GetHostResolution) {
  kivtest::LogCapture log;
  sockaddr_in address;
  std::string text;
  ASSERT_TRUE(SocketUtilities::GetHostResolution("localhost", 8087, address, KivSystemGetAddrInfo,
                                                 KivSystemFreeAddrInfo));
  SocketUtilities::SockAddrToString(text, address);
  EXPECT_EQ(text, "127.0.0.1:8087");

  gReleases = 0;
  ASSERT_TRUE(SocketUtilities::GetHostResolution("two.example", 443, address, TwoResults, Release));
  SocketUtilities::SockAddrToString(text, address);
  // Of the two results the first is taken, with the port that was passed as a number and reached
  // the resolver as text.
  EXPECT_EQ(text, "10.0.0.1:443");
  // One call frees the whole list, so two entries still count as one release.
  EXPECT_EQ(gReleases, 1);

  // A result without an address is refused, and the list still given back.
  EXPECT_FALSE(SocketUtilities::GetHostResolution("bad\nhost", 443, address, ResultWithoutAddress,
                                                  Release));
  EXPECT_EQ(gReleases, 2);
  // The line break in the host name is logged as \x0A, which keeps the message on one line.
  EXPECT_TRUE(log.Contains("SocketUtilities::GetHostResolution() Failed getAddrInfoFunction "
                           "remoteHost=bad\\x0Ahost. The info is missing."))
      << log.Text();
  EXPECT_EQ(address.sin_family, 0);

  // The top-level name "invalid" is reserved and does not resolve, so the real resolver has to
  // fail here.
  EXPECT_FALSE(SocketUtilities::GetHostResolution("name.invalid", 80, address, KivSystemGetAddrInfo,
                                                  KivSystemFreeAddrInfo));
  EXPECT_TRUE(log.Contains("SocketUtilities::GetHostResolution() Failed getaddrinfo remoteHost=name.invalid"));
}

TEST(SocketUtilsTest, GetSocketAndOrName) {
  kivtest::LogCapture log;
  std::string text;
  for (int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    SCOPED_TRACE(protocol);
    // -1 asks for a new socket, which is stored in fd; the second call below passes a valid
    // descriptor instead.
    int fd = -1;
    sockaddr_in bound;
    ASSERT_TRUE(SocketUtilities::GetSocketAndOrName(fd, protocol, htonl(INADDR_LOOPBACK), bound));
    ASSERT_GE(fd, 0);
    int type = 0;
    socklen_t length = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
    EXPECT_EQ(type, protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(bound.sin_port, 0);
    SocketUtilities::SockAddrToString(text, bound);
    EXPECT_TRUE(log.Contains("Socket " + std::to_string(fd) + " is bound to port " + text));

    // An existing socket only has its address read.
    const int existing = fd;
    sockaddr_in again;
    // INADDR_ANY differs on purpose from the address the socket is bound to. Getting the loopback
    // address back shows that the argument is not used for an existing socket.
    ASSERT_TRUE(SocketUtilities::GetSocketAndOrName(fd, protocol, htonl(INADDR_ANY), again));
    EXPECT_EQ(fd, existing);
    EXPECT_EQ(std::memcmp(&again, &bound, sizeof again), 0);
    SocketUtilities::CloseSocket(fd);
  }
  // An address of no local interface cannot be bound; the socket stays with the caller.
  int fd = -1;
  sockaddr_in bound;
  EXPECT_FALSE(SocketUtilities::GetSocketAndOrName(fd, IPPROTO_UDP, inet_addr("192.0.2.1"), bound));
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(log.Contains("FATAL ERROR - Cannot bind socket " + std::to_string(fd) +
                           " at address 192.0.2.1:0 with error " + std::to_string(EADDRNOTAVAIL)));
  SocketUtilities::CloseSocket(fd);
}

TEST(SocketUtilsTest, RecvFromWithTimeout) {
  kivtest::LogCapture log;
  int receiver = -1;
  sockaddr_in receiverAddress;
  ASSERT_TRUE(SocketUtilities::GetSocketAndOrName(receiver, IPPROTO_UDP, htonl(INADDR_LOOPBACK), receiverAddress));
  bool timedOut = false;
  // Old text is put in to show that a time-out empties data. The result is 0 for a time-out as
  // well, so a caller has to look at timedOut to tell it from a received datagram.
  std::string data = "stale";
  sockaddr_in sender;
  const int64_t start = NowMs();
  EXPECT_EQ(SocketUtilities::RecvFromWithTimeout(receiver, 100, timedOut, data, &sender), 0);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(data, "");
  // 90 and not 100 leaves room for the rounding of the clock readings to whole milliseconds.
  EXPECT_GE(NowMs() - start, 90);

  int from = -1;
  sockaddr_in fromAddress;
  ASSERT_TRUE(SocketUtilities::GetSocketAndOrName(from, IPPROTO_UDP, htonl(INADDR_LOOPBACK), fromAddress));
  const std::string datagram = Payload(2000);
  ASSERT_EQ(sendto(from, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&receiverAddress), sizeof receiverAddress),
            2000);
  EXPECT_EQ(SocketUtilities::RecvFromWithTimeout(receiver, 1000, timedOut, data, &sender), 0);
  EXPECT_FALSE(timedOut);
  // At most 1024 bytes of a datagram are delivered. The other 976 of these 2000 are lost, as UDP
  // drops what one read does not take.
  EXPECT_EQ(data, datagram.substr(0, 1024));
  EXPECT_EQ(std::memcmp(&sender, &fromAddress, sizeof sender), 0);

  Faults faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(Faults::kPoll, EBADF);
  // The error number itself is the result, not -1. The descriptor is still open, so EBADF can only
  // come from the injected fault.
  EXPECT_EQ(SocketUtilities::RecvFromWithTimeout(receiver, 1000, timedOut, data, &sender), EBADF);
  EXPECT_TRUE(log.Contains("Error at select(): " + std::to_string(EBADF)));
  SocketUtilities::CloseSocket(receiver);
  SocketUtilities::CloseSocket(from);
}

}  // namespace
