// The proxy protocols against a scripted proxy on a socket pair: the whole answer is
// written before the connector runs (each answer is read by its own length, so the script
// needs no turns), the peer's side is shut for writing where the answer runs out, and the
// test checks the result, the log line, the request bytes, and that the bytes after the
// answer are still in the tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Shared/NetworkProxy/NetworkProxy.h"
#include "Shared/NetworkProxy/tests/ProxyTestUtil.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Picks the connector that the test body calls. The two SOCKS4 kinds are called without the
// password, so a password in such a row has no effect on the request.
enum Kind { kSocks4, kSocks4a, kSocks5, kHttp };

using proxytest::Bytes;

// Leaves _sockAddr as ProxyDestination makes it: a row built here is about a host name, and the
// connector has to send the name or refuse the call.
ProxyDestination ByName(const std::string& host, uint16_t port) {
  ProxyDestination destination;
  destination._byName = true;
  destination._hostname = host;
  destination._port = port;
  return destination;
}

ProxyDestination ByAddress(uint32_t hostOrderAddress, uint16_t port) {
  ProxyDestination destination;
  destination._sockAddr = proxytest::Address(hostOrderAddress, port);
  destination._port = port;
  return destination;
}

// Stands for the first data of the tunnelled connection. It is queued directly behind the proxy's
// answer, so a connector that reads even one byte too many takes it from here, and the last check
// of the test fails.
const std::string kTail = "TUNNEL-BYTES";
const std::string kGranted5 = Bytes({5, 0, 0, 1, 10, 0, 0, 9, 0x1F, 0x90});

struct Case {
  const char* name;
  Kind kind;
  ProxyDestination destination;
  std::string username;
  std::string password;
  // The tail is also left off when closeAfter is set, whatever the result is.
  std::string answer;     // what the proxy writes, then kTail when the result is 0
  // Needed where the answer is cut short: the connector then meets the end of the stream at once,
  // instead of waiting for the missing bytes until the receive timeout.
  bool closeAfter;        // the proxy shuts its side after the answer
  int result;
  // Matched as a part of the captured text, so a row may give just the piece that tells its
  // failure from others, such as "code=93".
  const char* logLine;    // expected in the log ("" for none)
  // An empty string means that the bytes are not compared. It does not claim that nothing was
  // sent.
  std::string request;    // the exact request bytes expected ("" to skip)
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Case. Without it
// a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Rows with an empty answer and an open proxy are calls that must be refused before anything is
// read. If one did wait for an answer it would still end in -1, through the timeout, and the
// expected log line is what tells the two apart.
std::vector<Case> Cases() {
  // Version 4, command 1, the port 0x1F90 (8080), the four address bytes, then the user name
  // closed by a zero byte. The SOCKS4a row with an address expects the same bytes, since the
  // longer form is for names.
  const std::string socks4Request = Bytes({4, 1, 0x1F, 0x90, 10, 0, 0, 9}) + "me" + Bytes({0});
  // Two messages in one string, because the proxy side reads the stream without message borders:
  // the greeting offering the single method 0, then the connect request with address type 3, the
  // name length 11, the name and the port 0x01BB (443).
  const std::string socks5ByName =
      Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 11}) + "example.org" + Bytes({0x01, 0xBB});
  // The length of a SOCKS5 connect reply depends on its address type: 4 address bytes for type 1,
  // 16 for type 4, and for type 3 a length byte plus that many. With "proxy.lan" this is 4 + 1 + 9
  // + 2 = 16 bytes. The Bound rows succeed just when this length is read right, as the tail must
  // follow untouched. Type 7 gives no length to read by, so it is an error even with code 0.
  return {
      {"Socks4Granted", kSocks4, ByAddress(0x0A000009, 8080), "me", "", Bytes({0, 90, 0, 0, 0, 0, 0, 0}),
       false, 0, "", socks4Request},
      {"Socks4Rejected", kSocks4, ByAddress(0x0A000009, 8080), "me", "", Bytes({0, 91, 0, 0, 0, 0, 0, 0}),
       false, -1, "Error response (code=91, msg=Request rejected or failed)", socks4Request},
      {"Socks4NoIdentd", kSocks4, ByAddress(0x0A000009, 8080), "", "", Bytes({0, 92, 0, 0, 0, 0, 0, 0}),
       false, -1, "code=92, msg=Request failed because client is not running identd", ""},
      {"Socks4UnknownCode", kSocks4, ByAddress(0x0A000009, 8080), "", "", Bytes({0, 7, 0, 0, 0, 0, 0, 0}),
       false, -1, "code=7, msg=Unknown reason", ""},
      {"Socks4ShortReply", kSocks4, ByAddress(0x0A000009, 8080), "", "", Bytes({0, 90, 0}), true, -1,
       "Failed reading response", ""},
      {"Socks4RefusesName", kSocks4, ByName("example.org", 80), "", "", "", false, -1,
       "SOCKS4 supports only IPv4 addresses, not hostnames.", ""},
      {"Socks4aByName", kSocks4a, ByName("example.org", 443), "me", "", Bytes({0, 90, 0, 0, 0, 0, 0, 0}),
       false, 0, "", Bytes({4, 1, 0x01, 0xBB, 0, 0, 0, 1}) + "me" + Bytes({0}) + "example.org" + Bytes({0})},
      {"Socks4aByAddress", kSocks4a, ByAddress(0x0A000009, 8080), "me", "", Bytes({0, 90, 0, 0, 0, 0, 0, 0}),
       false, 0, "", socks4Request},
      {"Socks4aRejected", kSocks4a, ByName("example.org", 443), "", "", Bytes({0, 93, 0, 0, 0, 0, 0, 0}),
       false, -1, "code=93", ""},
      {"Socks5NoAuthByName", kSocks5, ByName("example.org", 443), "", "", Bytes({5, 0}) + kGranted5, false, 0,
       "Using noauth", socks5ByName},
      {"Socks5ByAddress", kSocks5, ByAddress(0x0A000001, 8080), "", "", Bytes({5, 0}) + kGranted5, false, 0, "",
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0x1F, 0x90})},
      {"Socks5BoundDomain", kSocks5, ByName("example.org", 443), "", "",
       Bytes({5, 0}) + Bytes({5, 0, 0, 3, 9}) + "proxy.lan" + Bytes({0x12, 0x34}), false, 0, "", ""},
      {"Socks5BoundIpv6", kSocks5, ByName("example.org", 443), "", "",
       Bytes({5, 0}) + Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0x12, 0x34}), false, 0, "", ""},
      {"Socks5BoundEmptyDomain", kSocks5, ByName("example.org", 443), "", "",
       Bytes({5, 0}) + Bytes({5, 0, 0, 3, 0, 0x12, 0x34}), false, 0, "", ""},
      {"Socks5UnknownAddressType", kSocks5, ByName("example.org", 443), "", "",
       Bytes({5, 0}) + Bytes({5, 0, 0, 7, 1, 2, 3, 4, 5, 6}), false, -1,
       "Unknown address type in the connect reply: 7", ""},
      {"Socks5ShortConnectReply", kSocks5, ByName("example.org", 443), "", "",
       Bytes({5, 0}) + Bytes({5, 0, 0, 1, 10, 0}), true, -1, "Failed to read the connect reply", ""},
      {"Socks5ShortDomainReply", kSocks5, ByName("example.org", 443), "", "",
       Bytes({5, 0}) + Bytes({5, 0, 0, 3, 20}) + "short", true, -1, "Failed to read the connect reply", ""},
      {"Socks5Refused", kSocks5, ByName("example.org", 443), "", "",
       Bytes({5, 0}) + Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), false, -1,
       "Error response (code=5, msg=Connection refused by destination host)", ""},
      {"Socks5UnknownCode", kSocks5, ByName("example.org", 443), "", "",
       Bytes({5, 0}) + Bytes({5, 42, 0, 1, 0, 0, 0, 0, 0, 0}), false, -1, "code=42, msg=Unknown)", ""},
      {"Socks5NoMethod", kSocks5, ByName("example.org", 443), "", "", Bytes({5, 0xFF}), false, -1,
       "Server didn't pick authentication", ""},
      {"Socks5OtherMethodWithoutUser", kSocks5, ByName("example.org", 443), "", "",
       Bytes({5, 1}) + kGranted5, false, 0, "", ""},
      {"Socks5WrongVersion", kSocks5, ByName("example.org", 443), "", "", Bytes({4, 0}), false, -1,
       "Wrong auth response: version = 4", ""},
      {"Socks5ShortAuthAnswer", kSocks5, ByName("example.org", 443), "", "", Bytes({5}), true, -1,
       "Failed reading auth response", ""},
      {"Socks5UserPassword", kSocks5, ByName("example.org", 443), "user", "secret",
       Bytes({5, 2}) + Bytes({1, 0}) + kGranted5, false, 0, "",
       Bytes({5, 2, 0, 2}) + Bytes({1, 4}) + "user" + Bytes({6}) + "secret" + Bytes({5, 1, 0, 3, 11}) +
           "example.org" + Bytes({0x01, 0xBB})},
      {"Socks5UserPasswordRefused", kSocks5, ByName("example.org", 443), "user", "wrong",
       Bytes({5, 2}) + Bytes({1, 1}), false, -1, "The user/password auth failed", ""},
      {"Socks5UserPasswordNoAnswer", kSocks5, ByName("example.org", 443), "user", "secret", Bytes({5, 2}),
       true, -1, "Failed reading the user/password auth response", ""},
      {"Socks5UserButNoAuthChosen", kSocks5, ByName("example.org", 443), "user", "secret",
       Bytes({5, 0}) + kGranted5, false, 0, "Using noauth", ""},
      {"Socks5LongHostName", kSocks5, ByName(std::string(256, 'h'), 443), "", "", "", false, -1,
       "Host name is longer than 255 characters", ""},
      {"Socks5LongUser", kSocks5, ByName("example.org", 443), std::string(256, 'u'), "", "", false, -1,
       "Username is longer than 255 characters", ""},
      {"Socks5LongPassword", kSocks5, ByName("example.org", 443), "user", std::string(256, 'p'), "", false,
       -1, "Password is longer than 255 characters", ""},
      {"HttpOk", kHttp, ByName("example.org", 443), "", "", "HTTP/1.0 200 Connection established\r\n\r\n",
       false, 0, "", "CONNECT example.org:443 HTTP/1.1\r\n\r\n"},
      {"HttpOkWithHeaders", kHttp, ByAddress(0x0A000009, 8080), "", "",
       "HTTP/1.1 200 OK\r\nProxy-agent: x\r\n\r\n", false, 0, "", "CONNECT 10.0.0.9:8080 HTTP/1.1\r\n\r\n"},
      {"HttpBareLineFeeds", kHttp, ByName("example.org", 443), "", "", "HTTP/1.1 200 OK\n\n", false, 0, "", ""},
      {"HttpTwoSpaces", kHttp, ByName("example.org", 443), "", "", "HTTP/1.1  200 OK\r\n\r\n", false, 0, "", ""},
      {"HttpCredentials", kHttp, ByName("example.org", 443), "user", "secret", "HTTP/1.1 200 OK\r\n\r\n", false,
       0, "", "CONNECT example.org:443 HTTP/1.1\r\nProxy-authorization: basic dXNlcjpzZWNyZXQ=\r\n\r\n"},
      {"HttpNameWithLineBreak", kHttp, ByName("example.org\r\nX-Injected: 1", 443), "", "", "", false, -1,
       "Host name unfit for a request line: example.org\\x0D\\x0AX-Injected: 1", ""},
      {"Http407", kHttp, ByName("example.org", 443), "user", "wrong",
       "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, -1, "Response code is not OK", ""},
      {"HttpTooShort", kHttp, ByName("example.org", 443), "", "", "HTTP/1\r\n\r\n", false, -1,
       "Response too short", ""},
      {"HttpNotHttp", kHttp, ByName("example.org", 443), "", "", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, -1,
       "Response is not HTTP", ""},
      {"HttpMissingDot", kHttp, ByName("example.org", 443), "", "", "HTTP/11 200 OK\r\n\r\n", false, -1,
       "Missing dot 7", ""},
      {"HttpMissingSpace", kHttp, ByName("example.org", 443), "", "", "HTTP/1.1-200 OK\r\n\r\n", false, -1,
       "Missing space 8", ""},
      {"HttpNoCode", kHttp, ByName("example.org", 443), "", "", "HTTP/1.1       2", true, -1,
       "Parsing HTTP version", ""},
      {"HttpClosedWithoutBlankLine", kHttp, ByName("example.org", 443), "", "", "HTTP/1.1 200 OK\r\n", true,
       0, "Read full response", ""},
      {"HttpClosedAtOnce", kHttp, ByName("example.org", 443), "", "", "", true, -1, "Response too short", ""},
      {"HttpEndlessHeader", kHttp, ByName("example.org", 443), "", "",
       "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(20000, 'x'), false, -1,
       "Response longer than 16384 bytes without its end", ""},
  };
}

class ConnectorScriptTest : public ::testing::TestWithParam<Case> {};

// One thread plays both sides. That works because the kernel buffers each direction: the answer
// waits for the connector, and the request waits until the connector has returned.
TEST_P(ConnectorScriptTest, AnswerResultLogAndTunnel) {
  const Case& c = GetParam();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int client = pair[0];
  const int proxy = pair[1];
  // Bounds a connector that wants more than the script gives: its read fails after 3 s and the row
  // reports a wrong result or log line instead of hanging the run.
  proxytest::SetReceiveTimeoutMs(client, 3000);
  std::string answer = c.answer;
  // HttpClosedWithoutBlankLine is the row that needs the second condition. It returns 0 after
  // reading to the end of the stream, so a tail would be taken for part of the response.
  if (c.result == 0 && !c.closeAfter) answer += kTail;
  // Nobody reads yet, so the whole answer has to fit into the socket buffer. The longest is the
  // endless header with a little over 20000 bytes; a much larger one could block here for good.
  ASSERT_EQ(send(proxy, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
  // Shuts one direction only. A close would also take away the receiving side, and the connector's
  // request could then neither be sent nor be checked.
  if (c.closeAfter) shutdown(proxy, SHUT_WR);

  // Has to exist before the connector runs, as the checks below look for lines written during that
  // call.
  kivtest::LogCapture log;
  // Neither 0 nor -1, so a kind without a branch in the switch fails the comparison instead of
  // passing as some row's expected result.
  int result = 99;
  switch (c.kind) {
    case kSocks4: result = NetworkProxy::Socks4Connect(client, c.destination, c.username); break;
    case kSocks4a: result = NetworkProxy::Socks4aConnect(client, c.destination, c.username); break;
    case kSocks5:
      result = NetworkProxy::Socks5Connect(client, c.destination, c.username, c.password);
      break;
    case kHttp:
      result = NetworkProxy::HttpTunnelConnect(client, c.destination, c.username, c.password);
      break;
  }
  EXPECT_EQ(result, c.result);
  if (*c.logLine) {
    EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
  }
  // The password never reaches the log.
  if (c.password.size() > 3) {
    // The length condition keeps out the empty password, which any text contains, and very short
    // ones that could turn up by chance. A new row should likewise avoid a password that is an
    // ordinary word of the log lines.
    EXPECT_FALSE(log.Contains(c.password)) << log.Text();
  }
  // The header carries the credentials in encoded form, which the search for the plain password
  // would miss, so a logged request is caught by the header's name.
  EXPECT_FALSE(log.Contains("Proxy-authorization")) << log.Text();

  // Gives the loop below an end of stream right after the request, so it does not sit out its
  // timeout. Only the sending side is shut, because the tail is still to be read from this socket.
  shutdown(client, SHUT_WR);
  proxytest::SetReceiveTimeoutMs(proxy, 3000);
  std::string sent;
  char buffer[4096];
  // Ends on 0, the end of the stream, and on -1, an error or the timeout. What has arrived by then
  // is kept for the comparison.
  for (ssize_t n; (n = recv(proxy, buffer, sizeof buffer, 0)) > 0;) sent.append(buffer, n);
  if (!c.request.empty()) {
    EXPECT_EQ(sent, c.request);
  }
  if (c.result == 0 && !c.closeAfter) {
    std::string rest(kTail.size(), '\0');
    // MSG_WAITALL asks for the full 12 bytes. If the connector had taken some of them, this read
    // would come back short after the client's 3 s timeout, since the proxy side is still open.
    EXPECT_EQ(recv(client, rest.data(), rest.size(), MSG_WAITALL), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(rest, kTail);
  }
  close(client);
  close(proxy);
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores; GoogleTest rejects the suite otherwise.
INSTANTIATE_TEST_SUITE_P(Answers, ConnectorScriptTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Long names still fit the SOCKS5 fields at 255 bytes; nothing is sent past that.
TEST(Socks5RequestTest, FieldLimitsAndNothingSentWhenRefused) {
  // 255 is the largest length that the one-byte length field can hold.
  const std::string name255(255, 'n');
  std::vector<uint8_t> request;
  NetworkProxy::Socks5CreateConnectRequest(ByName(name255, 80), request);
  // The 7 bytes around the name are four of header, one of length and two of port. The name
  // therefore fills positions 5 to 259, and port 80 follows as 0 and 80 at 260 and 261.
  ASSERT_EQ(request.size(), 255u + 7u);
  EXPECT_EQ(request[4], 255);
  EXPECT_EQ(request[260], 0);
  EXPECT_EQ(request[261], 80);
  // The same vector is passed on purpose: it still holds the 262 bytes of the request above, and
  // the comparison shows that a call replaces the contents instead of appending. An empty password
  // is sent as a length of 0.
  NetworkProxy::Socks5CreateUserPasswordAuthRequest("u", "", request);
  EXPECT_EQ(request, (std::vector<uint8_t>{1, 1, 'u', 0}));
  // Without a user name one method, 0, is offered. With one, the table's Socks5UserPassword row
  // expects the two methods 0 and 2.
  NetworkProxy::Socsk5CreateInitRequest("", request);
  EXPECT_EQ(request, (std::vector<uint8_t>{5, 1, 0}));

  int pair[2];
  // Non-blocking, so that the read below returns -1 at once when there is nothing to read, rather
  // than waiting for a byte that must not come.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  // The user name would first be needed after the greeting, yet the call must fail before the
  // greeting goes out: the lengths are checked ahead of the first send.
  EXPECT_EQ(NetworkProxy::Socks5Connect(pair[0], ByName("example.org", 80), std::string(256, 'u'), "p"),
            -1);
  char byte;
  EXPECT_EQ(recv(pair[1], &byte, 1, 0), -1);  // nothing was sent
  close(pair[0]);
  close(pair[1]);
}

// A proxy gone before the request fails the call, without a signal ending the process.
TEST(ConnectorClosedProxyTest, SendFailuresAreResults) {
  struct Sender {
    // Names the function that does the sending, which need not be the one called: the SOCKS4a row
    // expects the line of Socks4Connect.
    const char* line;
    // A plain function pointer is enough because the lambdas capture nothing.
    int (*connect)(int fd);
  } senders[] = {
      {"NetworkProxy::Socks4Connect(): Failed sending request",
       [](int fd) { return NetworkProxy::Socks4Connect(fd, ByAddress(0x0A000009, 80), ""); }},
      {"NetworkProxy::Socks4Connect(): Failed sending request",
       [](int fd) { return NetworkProxy::Socks4aConnect(fd, ByName("example.org", 80), ""); }},
      {"NetworkProxy::Socks5Connect(): Failed sending auth request",
       [](int fd) { return NetworkProxy::Socks5Connect(fd, ByName("example.org", 80), "", ""); }},
      {"NetworkProxy::HttpTunnelConnect(): Failed sending request",
       [](int fd) { return NetworkProxy::HttpTunnelConnect(fd, ByName("example.org", 80), "", ""); }},
  };
  for (const Sender& sender : senders) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // With the peer gone, a send fails with EPIPE, and by default also raises SIGPIPE, which would
    // end the whole test program. The senders have to suppress the signal for the -1 below to be
    // seen at all.
    close(pair[1]);
    kivtest::LogCapture log;
    EXPECT_EQ(sender.connect(pair[0]), -1);
    EXPECT_TRUE(log.Contains(sender.line)) << log.Text();
    close(pair[0]);
  }
}

// Pins how loose the status check is. The version numbers may have several digits or be missing on
// one side of the dot, and text after 200 is not looked at, so "2000" passes. The upper-case
// "HTTP", a space rather than a tab before the code, and all three digits are required.
TEST(CheckHttpResponseTest, StatusLines) {
  struct Line {
    const char* text;
    int result;
  } lines[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 0},   {"HTTP/1.1 200\r\n\r\n", 0},
      {"HTTP/10.25 200 x\r\n", 0},      {"HTTP/1.1 2000", 0},
      {"HTTP/1.1 201 Created\r\n", -1}, {"HTTP/1.1 407 Auth\r\n\r\n", -1},
      {"http/1.1 200 OK\r\n", -1},      {"HTTP/1. 200 OK\r\n", 0},
      {"HTTP/.1 200 OK\r\n", 0},        {"HTTP/1.1\t200 OK\r\n", -1},
      {"HTTP/1.1 20", -1},
  };
  for (const Line& line : lines) {
    EXPECT_EQ(NetworkProxy::CheckHttpResponse(line.text), line.result) << line.text;
  }
}

// Codes on both sides of the SOCKS5 table, 9 and -1, must give the fallback text and not read
// outside it. For SOCKS4 the texts describe failures, so the granting code 90 has none and also
// gets the fallback.
TEST(ReplyTextTest, Tables) {
  EXPECT_STREQ(NetworkProxy::Socks5ReplyText(0), "Request granted");
  EXPECT_STREQ(NetworkProxy::Socks5ReplyText(8), "Address type not supported");
  EXPECT_STREQ(NetworkProxy::Socks5ReplyText(9), "Unknown");
  EXPECT_STREQ(NetworkProxy::Socks5ReplyText(-1), "Unknown");
  EXPECT_STREQ(NetworkProxy::Socks4ReplyText(91), "Request rejected or failed");
  EXPECT_STREQ(NetworkProxy::Socks4ReplyText(90), "Unknown reason");
}

}  // namespace
