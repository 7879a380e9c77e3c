// The server over real sockets on loopback addresses: routes, exact replies, persistence,
// local acceptance, time-outs, limits, Stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpKit/KivHttpHostCheck.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpKit/KivUrlQuery.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSeam.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivThreadCount.h"
#include "tests/support/KivWait.h"

namespace {

using kivhttptest::Body;
using kivhttptest::ClosedSilently;
using kivhttptest::Connect;
using kivhttptest::LambdaHandler;
using kivhttptest::ReadUntilClose;
using kivhttptest::SendText;

// A handler that answers its own name as the body.
std::unique_ptr<KivHttpRequestHandler> Named(const std::string& name) {
  return std::make_unique<LambdaHandler>([name](const KivHttpRequest&, const KivHttpRequestContext&,
                                  KivHttpResponse& response) {
    response.GetEntity().SetBody(name);
    return 0;
  });
}

// A handler that holds every request for the idle handler.
std::unique_ptr<KivHttpRequestHandler> Holding() {
  return std::make_unique<LambdaHandler>(
      [](const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse&) {
        return static_cast<int>(kKivHttpHold);
      });
}

// Echoes scheme, path, raw query, host and port of the request URL.
std::unique_ptr<KivHttpRequestHandler> Echo() {
  return std::make_unique<LambdaHandler>(
      [](const KivHttpRequest& request, const KivHttpRequestContext&, KivHttpResponse& response) {
        const KivUrl& url = request.GetUrl();
        response.GetEntity().SetBody(url.GetScheme() + "|" + url.GetPath() + "|" +
                                     url.GetQuery() + "|" + url.GetHost() + ":" +
                                     std::to_string(url.GetPort()));
        return 0;
      });
}

// One reply (head and Content-Length body); empty when the connection closed first.
std::string ReadReply(int fd, int waitMs = 3000) {
  std::string text;
  char c;
  while (text.find("\r\n\r\n") == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, waitMs) <= 0 || recv(fd, &c, 1, 0) != 1) return text;
    text.push_back(c);
  }
  const size_t at = text.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
  while (length > 0) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, waitMs) <= 0 || recv(fd, &c, 1, 0) != 1) break;
    text.push_back(c);
    --length;
  }
  return text;
}

// True once the server closed the client's connection; false while it is open.
bool ClosedByServer(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

constexpr KivHttpServerSettings kLocalStayAlive{
    .localListen = true, .reuseAddress = true, .stayAlive = true};

struct Settings {
  bool localListen = true;
  bool keepAlive = false;
  bool stayAlive = true;
  bool checkHost = false;
  KivHttpServerTimes times;
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(const Settings& settings = Settings()) {
    _server = std::make_unique<KivHttpServer>(KivHttpServerSettings{
        .localListen = settings.localListen,
        .keepAlive = settings.keepAlive,
        .reuseAddress = true,
        .stayAlive = settings.stayAlive,
        .checkHost = settings.checkHost});
    _server->SetTimes(settings.times);
    // Part of the application server's table: exact and prefix rows in order.
    _server->AddRequestHandler(Named("containers"), "/Browse/Containers", false);
    _server->AddRequestHandler(Named("artists"), "/Browse/Artist", true);
    _server->AddRequestHandler(Named("container"), "/Browse/Container", true);
    _server->AddRequestHandler(Named("play"), "/Play", true);
    _server->AddRequestHandler(Named("status"), "/Status", false);
    _server->AddRequestHandler(Named("shutdown"), "/Shutdown", true);
    _server->AddRequestHandler(Echo(), "/update", false);
    _server->AddRequestHandler(Echo(), "/echo", true);
    _server->AddRequestHandler(std::make_unique<LambdaHandler>([](const KivHttpRequest&,
                                                    const KivHttpRequestContext&,
                                                    KivHttpResponse&) { return 0; }),
                               "/default", false);
    _server->AddRequestHandler(
        std::make_unique<LambdaHandler>([](const KivHttpRequest&, const KivHttpRequestContext&,
                             KivHttpResponse& response) {
          response.SetStatus(404, "File Not Found");
          response.SetProtocol("HTTP/1.0");
          return 0;
        }),
        "/refuse", false);
    _server->AddRequestHandler(
        std::make_unique<LambdaHandler>([](const KivHttpRequest& request, const KivHttpRequestContext&,
                             KivHttpResponse& response) {
          const KivUrlQuery query(request.GetUrl().GetQuery());
          const std::string* value = query.GetField("c");
          if (value) response.GetHeaders().Set("Connection", *value);
          return 0;
        }),
        "/conn", false);
    ASSERT_EQ(_server->Start(), 0);
    _port = _server->GetPort();
  }

  std::string Exchange(const std::string& request) {
    const int fd = Connect(_port);
    EXPECT_GE(fd, 0);
    SendText(fd, request);
    std::string reply = ReadUntilClose(fd);
    close(fd);
    return reply;
  }

  std::unique_ptr<KivHttpServer> _server;
  int _port = 0;
};

const char kDefault200[] =
    "HTTP/1.1 200 OK\r\nServer: Platinum/0.4.9\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string Named200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nServer: Platinum/0.4.9\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(ServerTest, RouteTableWithExactReplies) {
  StartServer();
  struct Case {
    const char* target;
    std::string reply;
  };
  const Case cases[] = {
      {"/Browse/Containers", Named200("containers")},
      {"/Browse/Containers/x", Named200("container")},   // falls to the prefix row
      {"/Browse/Artists", Named200("artists")},           // character prefix
      {"/Browse/Container/All", Named200("container")},
      {"/Playlists", Named200("play")},
      {"/Status", Named200("status")},
      {"/Status?format=json", Named200("status")},        // the query is not the path
      {"/Status/", kNotFound},                            // exact rows only
      {"/status", kNotFound},                             // case-sensitive
      {"/Shutdownx", Named200("shutdown")},
      {"/Shut%64own", Named200("shutdown")},              // decoded before routing
      {"/Status%00", kNotFound},                          // NUL matches no route
      {"/Play%00x", kNotFound},
      {"/nothing", kNotFound},
      {"/default", kDefault200},
      {"/refuse", "HTTP/1.0 404 File Not Found\r\nServer: Platinum/0.4.9\r\nContent-Length: "
                  "0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Exchange(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n"),
              c.reply);
  }
  // HEAD: the same head, no body.
  const std::string head = Exchange("HEAD /Status HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(head, Named200("status").substr(0, Named200("status").size() - 6));
}

TEST_F(ServerTest, AbsoluteTargetsWithCurl) {
  StartServer();
  for (const char* scheme : {"daap", "dpap", "DAAP"}) {
    SCOPED_TRACE(scheme);
    std::string output;
    const std::string command = std::string("curl -s --max-time 10 --request-target '") + scheme +
                                "://h:3689/update?session-id=1&revision-number=5' "
                                "http://127.0.0.1:" + std::to_string(_port) + "/";
    ASSERT_EQ(kivtest::RunCommand(command, &output), 0);
    std::string lower = scheme;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    EXPECT_EQ(output, lower + "|/update|session-id=1&revision-number=5|h:3689");
  }
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("curl -s --max-time 10 -H 'Host: example:81' 'http://127.0.0.1:" +
                                    std::to_string(_port) + "/echo/a%20b?x=%20'",
                                &output),
            0);
  EXPECT_EQ(output, "http|/echo/a b|x=%20|example:81");
}

// Without a usable Host header the URL names the address and port the client reached.
TEST_F(ServerTest, MissingHostUsesLocalAddress) {
  StartServer();
  const std::string local = "127.0.0.1:" + std::to_string(_port);
  const struct {
    const char* head;
    std::string body;
  } cases[] = {
      {"GET /echo HTTP/1.0\r\n\r\n", "http|/echo||" + local},
      {"GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", "http|/echo||" + local},
      {"GET /echo HTTP/1.1\r\nHost: a:0\r\n\r\n", "http|/echo||" + local},
      {"GET /echo HTTP/1.1\r\nHost: peer.local\r\n\r\n", "http|/echo||peer.local:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string reply = Exchange(c.head);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body);
  }
}

// With checkHost, a request naming another machine (a rebound DNS name) is refused before
// any handler sees it; the names of this machine and IP literals pass.
TEST_F(ServerTest, HostCheckRefusesOtherNames) {
  Settings settings;
  settings.checkHost = true;
  kivtest::LogCapture log;
  StartServer(settings);
  const std::string machine = KivHttpMachineName();
  ASSERT_FALSE(machine.empty());
  const std::string port = std::to_string(_port);
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const struct {
    std::string head;
    bool passes;
  } cases[] = {
      {"GET /status HTTP/1.1\r\nHost: evil.example\r\n\r\n", false},
      {"GET /Status HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", false},
      {"GET /Status HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n\r\n", false},
      {"GET /Status HTTP/1.1\r\nHost: 2130706433\r\n\r\n", false},
      {"GET /Status HTTP/1.1\r\nHost: 127.1\r\n\r\n", false},
      {"GET /Status HTTP/1.1\r\nHost: localhost.\r\n\r\n", false},
      {"GET /Status HTTP/1.1\r\nHost: " + machine + ".evil.example\r\n\r\n", false},
      {"GET /Status HTTP/1.1\r\nHost: a b\r\n\r\n", false},  // unparsable
      {"GET /Status HTTP/1.1\r\nHost: [::1\r\n\r\n", false},
      {"GET http://evil.example/Status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"GET daap://evil.example:3689/Status HTTP/1.1\r\n\r\n", false},
      // A second Host field may not smuggle another name past the first.
      {"GET /Status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", false},
      {"GET /Status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", true},
      {"GET /Status HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      {"GET /Status HTTP/1.1\r\nHost: LocalHost:" + port + "\r\n\r\n", true},
      {"GET /Status HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", true},
      {"GET /Status HTTP/1.1\r\nHost: 192.168.1.5\r\n\r\n", true},
      {"GET /Status HTTP/1.1\r\nHost: " + machine + "\r\n\r\n", true},
      {"GET /Status HTTP/1.1\r\nHost: " + machine + ".LOCAL:" + port + "\r\n\r\n", true},
      {"GET http://127.0.0.1:" + port + "/Status HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       true},
      {"GET /Status HTTP/1.0\r\n\r\n", true},
      {"GET /Status HTTP/1.1\r\nHost:\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string reply = Exchange(c.head);
    if (c.passes) {
      EXPECT_EQ(reply, Named200("status"));
    } else {
      EXPECT_EQ(reply, forbidden);
    }
  }
  EXPECT_GE(log.Count("naming another host"), 1);
  EXPECT_TRUE(log.Contains("<evil.example:" + port + "> (403)"));
  // curl names the host it was given.
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 5 "
                                "--resolve evil.example:" + port + ":127.0.0.1 http://evil.example:" +
                                    port + "/Status",
                                &output),
            0);
  EXPECT_EQ(output, "403");
  std::string named;
  ASSERT_EQ(kivtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 5 "
                                "http://localhost:" + port + "/Status",
                                &named),
            0);
  EXPECT_EQ(named, "200");
}

// Without checkHost (the default) any name is served.
TEST_F(ServerTest, HostCheckIsOffByDefault) {
  StartServer();
  EXPECT_EQ(Exchange("GET /Status HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
            Named200("status"));
}

TEST_F(ServerTest, LocalListenerOnLoopbackAliases) {
  StartServer();
  const struct {
    const char* from;
    const char* to;
    bool accepted;
  } cases[] = {
      {"127.0.1.77", "127.0.1.5", true},
      {"127.0.2.9", "127.0.1.5", false},
      {"127.0.0.1", "127.0.1.5", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.3.1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const int fd = Connect(_port, c.to, c.from);
    ASSERT_GE(fd, 0);
    SendText(fd, "GET /Status HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string reply = ReadUntilClose(fd);
    close(fd);
    if (c.accepted) {
      EXPECT_EQ(reply, Named200("status"));
    } else {
      EXPECT_EQ(reply, "");
    }
  }
}

TEST_F(ServerTest, OpenListenerAcceptsEveryPeer) {
  Settings settings;
  settings.localListen = false;
  StartServer(settings);
  const int fd = Connect(_port, "127.0.1.5", "127.0.2.9");
  ASSERT_GE(fd, 0);
  SendText(fd, "GET /Status HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadUntilClose(fd), Named200("status"));
  close(fd);
}

// Whether a second request on the same socket is served, and what "Connection" says.
TEST_F(ServerTest, Persistence) {
  const struct {
    bool keepAlive;
    const char* request;  // first line and headers after the path
    const char* connection;
    bool second;
  } cases[] = {
      {true, "/conn HTTP/1.0\r\n", "close", false},
      {true, "/conn HTTP/1.0\r\nConnection: Keep-Alive\r\n", "keep-alive", true},
      {true, "/conn HTTP/1.1\r\n", "keep-alive", true},
      {true, "/conn HTTP/1.1\r\nConnection: close\r\n", "close", false},
      {true, "/conn?c=close HTTP/1.1\r\n", "close", false},
      {true, "/conn?c=Keep-Alive HTTP/1.1\r\n", "close", false},  // not exactly keep-alive
      {true, "/conn?c=keep-alive HTTP/1.1\r\n", "keep-alive", true},
      {true, "/conn?c=keep-alive HTTP/1.0\r\n", "close", false},
      {true, "/nothing HTTP/1.1\r\n", "keep-alive", true},  // the 404 keeps the connection
      // keepAlive off: one request per connection, and the reply says so.
      {false, "/conn HTTP/1.1\r\n", "close", false},
      {false, "/conn HTTP/1.0\r\nConnection: keep-alive\r\n", "close", false},
      {false, "/conn?c=keep-alive HTTP/1.1\r\n", "close", false},
  };
  for (bool keepAlive : {true, false}) {
    Settings settings;
    settings.keepAlive = keepAlive;
    StartServer(settings);
    for (const auto& c : cases) {
      if (c.keepAlive != keepAlive) continue;
      SCOPED_TRACE(c.request);
      const int fd = Connect(_port);
      ASSERT_GE(fd, 0);
      const std::string request = std::string("GET ") + c.request + "Host: h\r\n\r\n";
      SendText(fd, request);
      const std::string first = ReadReply(fd);
      EXPECT_NE(first.find(std::string("\r\nConnection: ") + c.connection + "\r\n"),
                std::string::npos)
          << first;
      SendText(fd, "GET /Status HTTP/1.1\r\nHost: h\r\n\r\n");
      const std::string second = ReadReply(fd);
      EXPECT_EQ(second.find("status") != std::string::npos, c.second) << second;
      close(fd);
    }
    _server.reset();
  }
}

// Read time-outs of 40 ms: pieces of a request sent with pauses of 200 ms between them.
// Under stayAlive the connection and its partial request outlast the time-outs.
TEST_F(ServerTest, ReadTimeouts) {
  const struct {
    const char* name;
    bool stayAlive;
    std::vector<std::string> pieces;  // a pause before each
    bool answered;
  } cases[] = {
      {"idle then request", true, {"GET /Status HTTP/1.1\r\nHost: h\r\n\r\n"}, true},
      {"partial request kept", true, {"GET /Sta", "tus HTTP/1.1\r\nHo", "st: h\r\n\r\n"}, true},
      {"no stayAlive", false, {"GET /Status HTTP/1.1\r\nHost: h\r\n\r\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.stayAlive = c.stayAlive;
    settings.times.readTimeoutMs = 40;
    StartServer(settings);
    const int fd = Connect(_port);
    for (const std::string& piece : c.pieces) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    }
    EXPECT_EQ(ReadUntilClose(fd), c.answered ? Named200("status") : "");
    close(fd);
    _server.reset();
  }
}

TEST_F(ServerTest, IncompleteHeadAndIdleConnectionAreClosed) {
  Settings settings;
  settings.times.readTimeoutMs = 20;
  settings.times.headDeadlineMs = 300;
  settings.times.idleConnectionMs = 400;
  StartServer(settings);
  kivtest::LogCapture log;
  const int partial = Connect(_port);
  const int idle = Connect(_port);
  const int drip = Connect(_port);
  SendText(partial, "GET /Status HTTP/1.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  // One byte every 10 ms, faster than the read time-out: still closed at the deadline.
  const std::string slow = "GET /Status HTTP/1.1\r\nX-Long: " + std::string(1000, 'x');
  size_t sent = 0;
  while (sent < slow.size() && send(drip, &slow[sent], 1, MSG_NOSIGNAL) == 1) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cut before its last byte: the whole drip lasts over 10 s.
  EXPECT_LT(sent, slow.size());
  // Nothing else would ever close them: the long waits only guard against a hang.
  EXPECT_TRUE(ClosedSilently(drip, 20000));
  EXPECT_TRUE(ClosedSilently(partial, 20000));
  EXPECT_TRUE(ClosedSilently(idle, 20000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  close(partial);
  close(idle);
  close(drip);
  _server.reset();
  EXPECT_EQ(log.Count("request incomplete after 300 ms"), 2);
  EXPECT_TRUE(log.Contains("no request for 400 ms"));
}

// The loop reads its deadlines on the clock: a head past its bound and an idle connection
// past its keep-alive time close as the test clock passes them, to the millisecond.
TEST_F(ServerTest, DeadlinesOnTheTestClock) {
  KivScopedTestClock clock;
  Settings settings;
  settings.times.acceptWaitMs = 5;  // the loop reads the clock often
  StartServer(settings);
  const int idle = Connect(_port);
  const int drip = Connect(_port);
  SendText(drip, "GET /Sta");
  // Sent after the others: once it is answered the loop has read their bytes.
  EXPECT_EQ(Exchange("GET /Status HTTP/1.1\r\nHost: h\r\n\r\n"), Named200("status"));
  clock.Advance(9999);
  SendText(drip, "t");  // more bytes do not move the head's bound
  EXPECT_EQ(Exchange("GET /Status HTTP/1.1\r\nHost: h\r\n\r\n"), Named200("status"));
  EXPECT_FALSE(ClosedByServer(drip));
  clock.Advance(1);
  EXPECT_TRUE(ClosedSilently(drip, 10000));
  EXPECT_FALSE(ClosedByServer(idle));
  clock.Advance(300000 - 10000 - 1);
  EXPECT_EQ(Exchange("GET /Status HTTP/1.1\r\nHost: h\r\n\r\n"), Named200("status"));
  EXPECT_FALSE(ClosedByServer(idle));
  clock.Advance(1);
  EXPECT_TRUE(ClosedSilently(idle, 10000));
  close(idle);
  close(drip);
  _server.reset();  // before its clock goes
}

// The server's end of a client's connection (the test shares its process): -1 if none.
int ServerSocketOf(int client) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in peer{};
    length = sizeof peer;
    if (fd != client && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// Every connection sends a reply's segments at once (no wait for the client's delayed ACK)
// and bounds a write by the write time-out, with no system call of its own for either.
TEST_F(ServerTest, ConnectionsSendAtOnceWithABoundedWrite) {
  Settings settings;
  settings.keepAlive = true;
  settings.times.writeTimeoutMs = 7500;
  StartServer(settings);
  const int fd = Connect(_port);
  SendText(fd, "GET /Status HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(ReadReply(fd).find("status"), std::string::npos);
  const int served = ServerSocketOf(fd);
  ASSERT_GE(served, 0);
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(getsockopt(served, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
  timeval sendTimeout{};
  length = sizeof sendTimeout;
  ASSERT_EQ(getsockopt(served, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, &length), 0);
  EXPECT_EQ(sendTimeout.tv_sec, 8);  // whole seconds, rounded up
  close(fd);
}

// A request over a size limit, a method or a coding the server does not implement, and a
// request line holding a control character get the status that says which; other malformed
// input is closed without a reply.
TEST_F(ServerTest, HostileInput) {
  StartServer();
  kivtest::LogCapture log;
  std::string manyFields = "GET /Status HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  auto refusal = [](const char* status) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  };
  const struct {
    std::string request;
    std::string reply;  // "": closed silently
  } cases[] = {
      {"GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", refusal("414 URI Too Long")},
      {"GET /Status HTTP/1.1\r\nX: " + std::string(33000, 'b') + "\r\n\r\n",
       refusal("431 Request Header Fields Too Large")},
      {manyFields + "\r\n", refusal("431 Request Header Fields Too Large")},
      {"POST /Status HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", refusal("413 Content Too Large")},
      {"POST /Status HTTP/1.1\r\nTransfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n",
       refusal("501 Not Implemented")},
      {"get /Status HTTP/1.1\r\n\r\n", refusal("501 Not Implemented")},
      {"BREW /Status HTTP/1.1\r\n\r\n", refusal("501 Not Implemented")},
      {"GET Status HTTP/1.1\r\n\r\n", ""},
      {"GET http://h:0/Status HTTP/1.1\r\n\r\n", ""},
      {"GET /Status HTTP/1.1\r\nBad Field: \x01\r\n\r\n", ""},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", ""},
      {"GET /Status\x1b[31m HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
      {std::string("G\0ET /Status HTTP/1.1\r\n\r\n", 25), refusal("400 Bad Request")},
      {"GET\t/Status HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
      {"POST /Status HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       refusal("501 Not Implemented")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const int fd = Connect(_port);
    send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    if (c.reply.empty()) {
      EXPECT_TRUE(ClosedSilently(fd));
    } else {
      EXPECT_EQ(ReadReply(fd), c.reply);
      // The server reads and drops the rest until the client is done.
      send(fd, "more", 4, MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      EXPECT_TRUE(ClosedSilently(fd));
    }
    close(fd);
  }
  EXPECT_GE(log.Count("(-20801)"), 9);
  EXPECT_EQ(log.Text().find('\x1b'), std::string::npos);
}

// Behind a request served on a kept-alive connection, a refused one still gets its status.
TEST_F(ServerTest, RefusalBehindAPipelinedRequest) {
  Settings settings;
  settings.keepAlive = true;
  StartServer(settings);
  const int fd = Connect(_port);
  SendText(fd, "GET /Status HTTP/1.1\r\nHost: h\r\n\r\nGET /" + std::string(8200, 'a') +
                   " HTTP/1.1\r\n\r\n");
  const std::string first = ReadReply(fd);
  EXPECT_NE(first.find("keep-alive\r\n\r\nstatus"), std::string::npos) << first;
  EXPECT_EQ(ReadReply(fd), "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  shutdown(fd, SHUT_WR);
  EXPECT_TRUE(ClosedSilently(fd));
  close(fd);
}

// Idle connections hold no thread; at the cap the oldest idle ones close for new clients,
// and past its bound an address's own oldest ones close.
TEST_F(ServerTest, IdleConnectionsMakeRoomForNewClients) {
  StartServer();
  const int threadsBefore = kivtest::CountProcessThreads();
  constexpr int kIdle = kKivHttpMaxConnections + 44;
  std::vector<int> fds;
  for (int i = 0; i < kIdle; ++i) {
    // 60 from each address: under the per-address bound.
    const std::string from = "127.0.0." + std::to_string(2 + i / 60);
    fds.push_back(Connect(_port, "127.0.0.1", from.c_str()));
    ASSERT_GE(fds.back(), 0);
  }
  // The last eviction before the new client: the 44th oldest.
  EXPECT_TRUE(ClosedSilently(fds[43], 10000));
  // The client may see the eviction before the loop counts the connection that caused it.
  EXPECT_TRUE(kivtest::WaitUntil([&] { return _server->GetConnectionCount() == kKivHttpMaxConnections; }))
      << _server->GetConnectionCount();
  EXPECT_EQ(_server->GetThreadCount(), 0);
  EXPECT_EQ(kivtest::CountProcessThreads(), threadsBefore);
  // The first new client takes one more idle one's place; the connections that closed after
  // their replies leave room for the next, which evict no more.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Exchange("GET /Status HTTP/1.1\r\nHost: h\r\n\r\n"), Named200("status"));
  }
  for (int i = 0; i < kIdle; ++i) EXPECT_EQ(ClosedByServer(fds[i]), i <= 44) << i;
  // An idle connection still serves its request.
  SendText(fds[45], "GET /Status HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadUntilClose(fds[45]), Named200("status"));
  for (int fd : fds) close(fd);
  fds.clear();
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _server->GetConnectionCount() == 0; }));

  // One address past its bound: its own oldest go first.
  std::vector<int> same;
  for (int i = 0; i < kKivHttpMaxConnectionsPerAddress + 3; ++i) {
    same.push_back(Connect(_port, "127.0.0.1", "127.0.0.9"));
    ASSERT_GE(same.back(), 0);
  }
  const int other = Connect(_port, "127.0.0.1", "127.0.0.10");
  EXPECT_TRUE(ClosedSilently(same[2], 10000));
  ASSERT_TRUE(kivtest::WaitUntil(
      [&] { return _server->GetConnectionCount() == kKivHttpMaxConnectionsPerAddress + 1; }));
  for (size_t i = 0; i < same.size(); ++i) EXPECT_EQ(ClosedByServer(same[i]), i < 3) << i;
  EXPECT_FALSE(ClosedByServer(other));
  for (int fd : same) close(fd);
  close(other);
}

// Connections of one address sending bodies at a crawl: at its bound each new one takes the
// place of that address's oldest, so they never fill the server, and another address is
// served beside them.
TEST_F(ServerTest, SlowBodiesOfOneAddressLeaveRoomForOthers) {
  KivScopedTestClock clock;  // no body deadline passes meanwhile
  StartServer();
  constexpr int kSlow = kKivHttpMaxConnections + 8;
  std::vector<int> fds;
  for (int i = 0; i < kSlow; ++i) {
    fds.push_back(Connect(_port, "127.0.0.1", "127.0.0.2"));
    ASSERT_GE(fds.back(), 0);
    SendText(fds.back(), "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nab");
  }
  const int newest = kSlow - kKivHttpMaxConnectionsPerAddress;
  EXPECT_TRUE(ClosedSilently(fds[newest - 1], 10000));
  EXPECT_EQ(Exchange("GET /Status HTTP/1.1\r\nHost: h\r\n\r\n"), Named200("status"));
  ASSERT_TRUE(kivtest::WaitUntil(
      [&] { return _server->GetConnectionCount() == kKivHttpMaxConnectionsPerAddress; }))
      << _server->GetConnectionCount();
  for (int i = 0; i < kSlow; ++i) EXPECT_EQ(ClosedByServer(fds[i]), i < newest) << i;
  // The ones left still finish their bodies.
  SendText(fds[kSlow - 1], std::string(100000 - 2, 'x'));
  EXPECT_NE(ReadReply(fds[kSlow - 1], 10000).find("200 OK"), std::string::npos);
  for (int fd : fds) close(fd);
  _server.reset();  // before its clock goes
}

// Replies an address's clients are slow to take count for its bound too: a new connection
// of that address at its bound ends its oldest slow reply (the worker's write fails), and
// another address's slow reply stays.
TEST_F(ServerTest, SlowRepliesCountForTheirAddress) {
  Settings settings;
  // The replies wait on their readers for the whole test, which a loaded sanitizer run
  // stretched past the default write time-out.
  settings.times.writeTimeoutMs = 600000;
  StartServer(settings);
  static const std::string big(8 * 1024 * 1024, 'b');
  _server->AddRequestHandler(
      std::make_unique<LambdaHandler>([](const KivHttpRequest&, const KivHttpRequestContext&,
                                         KivHttpResponse& response) {
        response.GetEntity().SetBody(big);
        return 0;
      }),
      "/big", false);
  // One at a time, so that their replies wait on them in this order.
  auto slowReader = [&](const char* from) {
    const int fd = Connect(_port, "127.0.0.1", from);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int before = _server->GetSlowReplyCount();
    SendText(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(kivtest::WaitUntil([&] { return _server->GetSlowReplyCount() == before + 1; }));
    return fd;
  };
  const int other = slowReader("127.0.0.6");
  std::vector<int> fds;
  for (int i = 0; i < kKivHttpMaxConnectionsPerAddress; ++i) fds.push_back(slowReader("127.0.0.5"));
  const int newcomer = Connect(_port, "127.0.0.1", "127.0.0.5");
  SendText(newcomer, "GET /Status HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadUntilClose(newcomer, 10000), Named200("status"));
  // The oldest slow reply of the address ends (its worker's write fails); the others go on.
  EXPECT_TRUE(kivtest::WaitUntil(
      [&] { return _server->GetConnectionCount() == kKivHttpMaxConnectionsPerAddress; }));
  // Counted out before its worker closes its socket.
  EXPECT_TRUE(kivtest::WaitUntil([&] { return ServerSocketOf(fds[0]) == -1; }));
  EXPECT_NE(ServerSocketOf(fds[1]), -1);
  EXPECT_NE(ServerSocketOf(other), -1);
  for (int fd : fds) close(fd);
  close(other);
  close(newcomer);
}

// Kept-alive connections between their requests wait in the connection loop: with 50 of
// them open, no worker is left once the replies are out, and each is served again.
TEST_F(ServerTest, KeptAliveConnectionsHoldNoWorker) {
  Settings settings;
  settings.keepAlive = true;
  settings.times.threadKeepMs = 1;
  StartServer(settings);
  constexpr int kKept = 50;
  std::vector<int> fds;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kKept; ++i) {
      if (round == 0) fds.push_back(Connect(_port));
      SendText(fds[i], "GET /Status HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    for (int fd : fds) EXPECT_NE(ReadReply(fd).find("\r\n\r\nstatus"), std::string::npos);
    EXPECT_TRUE(kivtest::WaitUntil([&] { return _server->GetThreadCount() == 0; }));
    EXPECT_EQ(_server->GetConnectionCount(), kKept);
  }
  for (int fd : fds) close(fd);
}

// The next request on a kept-alive connection, however it comes after a reply: at once
// (the worker still waits for it), split with its rest sent once no worker is left (the
// loop completes it), or not at all (the client leaves, and the connection is let go).
TEST_F(ServerTest, NextRequestOnAKeptAliveConnection) {
  Settings settings;
  settings.keepAlive = true;
  settings.times.threadKeepMs = 1;
  StartServer(settings);
  struct Case {
    const char* first;   // sent right after the reply
    const char* second;  // sent once no worker is left ("" sends nothing)
    bool leaves;         // the client closes instead
  } cases[] = {
      {"GET /Status HTTP/1.1\r\nHost: h\r\n\r\n", "", false},
      {"GET /Status HTTP/1.1\r\nHo", "st: h\r\n\r\n", false},
      {"", "GET /Status HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "|" + c.second);
    const int fd = Connect(_port);
    SendText(fd, "GET /Status HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(ReadReply(fd).find("\r\n\r\nstatus"), std::string::npos);
    if (c.leaves) {
      close(fd);
      EXPECT_TRUE(kivtest::WaitUntil([&] { return _server->GetConnectionCount() == 0; }));
      continue;
    }
    if (*c.first != '\0') SendText(fd, c.first);
    EXPECT_TRUE(kivtest::WaitUntil([&] { return _server->GetThreadCount() == 0; }));
    if (*c.second != '\0') SendText(fd, c.second);
    EXPECT_NE(ReadReply(fd).find("\r\n\r\nstatus"), std::string::npos);
    EXPECT_EQ(_server->GetConnectionCount(), 1);
    close(fd);
    EXPECT_TRUE(kivtest::WaitUntil([&] { return _server->GetConnectionCount() == 0; }));
  }
}

TEST_F(ServerTest, ThreadsAreReused) {
  Settings settings;
  settings.times.threadKeepMs = 2000;
  StartServer(settings);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Exchange("GET /Status HTTP/1.1\r\nHost: h\r\n\r\n"), Named200("status"));
    for (int j = 0; j < 100 && _server->GetThreadCount() != 1; ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(_server->GetThreadCount(), 1);
}

TEST_F(ServerTest, IdleThreadsEnd) {
  Settings settings;
  settings.times.threadKeepMs = 50;
  StartServer(settings);
  EXPECT_EQ(Exchange("GET /Status HTTP/1.1\r\nHost: h\r\n\r\n"), Named200("status"));
  for (int j = 0; j < 200 && _server->GetThreadCount() != 0; ++j) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(_server->GetThreadCount(), 0);
}

class HoldingIdleHandler : public KivHttpIdleHandler {
 public:
  int OnIdle(const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse&) override {
    return kKivHttpHold;
  }
};

TEST_F(ServerTest, StopEndsEveryConnection) {
  const int threadsBefore = kivtest::CountProcessThreads();
  std::atomic<bool> inHandler{false};
  std::atomic<bool> release{false};
  // Every wait of the server far longer than the bound below, so that a Stop that waited
  // one out fails even on a loaded machine.
  _server = std::make_unique<KivHttpServer>(kLocalStayAlive);
  _server->SetTimes({.acceptWaitMs = 60000, .readTimeoutMs = 60000, .writeTimeoutMs = 60000,
                     .headDeadlineMs = 60000, .idleConnectionMs = 60000, .threadKeepMs = 60000,
                     .holdIntervalMs = 60000});
  _server->AddRequestHandler(
      std::make_unique<LambdaHandler>([&](const KivHttpRequest&, const KivHttpRequestContext&,
                            KivHttpResponse&) {
        inHandler = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
      }),
      "/slow", false);
  _server->AddRequestHandler(
      Holding(),
      "/hold", false);
  _server->SetIdleHandler(std::make_unique<HoldingIdleHandler>());
  ASSERT_EQ(_server->Start(), 0);
  _port = _server->GetPort();
  const int idle = Connect(_port);
  const int half = Connect(_port);
  SendText(half, "GET /slow HTTP/1.1\r\nHo");
  const int busy = Connect(_port);
  SendText(busy, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  const int held = Connect(_port);
  SendText(held, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  // A worker only for the request in its handler: the idle, the half-sent and the held
  // connections are parked in the loop.
  while (!inHandler || _server->GetHeldRequestCount() < 1 || _server->GetConnectionCount() < 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_server->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  releaser.join();
  EXPECT_EQ(_server->GetThreadCount(), 0);
  EXPECT_EQ(kivtest::CountProcessThreads(), threadsBefore);
  EXPECT_TRUE(ClosedSilently(idle, 500));
  EXPECT_TRUE(ClosedSilently(half, 500));
  EXPECT_TRUE(ClosedSilently(busy, 500));  // the handler ended after Stop: no reply
  EXPECT_TRUE(ClosedSilently(held, 500));
  close(held);
  close(idle);
  close(half);
  close(busy);
  EXPECT_LT(Connect(_port), 0);
}

// Every server of the process waits in one loop thread, which ends with the last server.
TEST(KivHttpServerLoopTest, ServersShareOneLoopThread) {
  const int threadsBefore = kivtest::CountProcessThreads();
  {
    std::vector<std::unique_ptr<KivHttpServer>> servers;
    for (int i = 0; i < 5; ++i) {
      servers.push_back(std::make_unique<KivHttpServer>(kLocalStayAlive));
      servers.back()->AddRequestHandler(Named("s" + std::to_string(i)), "/", true);
      ASSERT_EQ(servers.back()->Start(), 0);
    }
    EXPECT_EQ(kivtest::CountProcessThreads(), threadsBefore + 1);
    std::vector<int> idle;
    for (const auto& server : servers) idle.push_back(Connect(server->GetPort()));
    for (int i = 0; i < 5; ++i) {
      const int fd = Connect(servers[static_cast<size_t>(i)]->GetPort());
      SendText(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(ReadUntilClose(fd), Named200("s" + std::to_string(i)));
      close(fd);
    }
    // One stops while the others keep serving.
    servers[0].reset();
    EXPECT_TRUE(ClosedSilently(idle[0], 500));
    const int fd = Connect(servers[4]->GetPort());
    SendText(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ReadUntilClose(fd), Named200("s4"));
    close(fd);
    for (int each : idle) close(each);
  }
  EXPECT_EQ(kivtest::CountProcessThreads(), threadsBefore);
}

// A reply that closes its connection runs its written callback once the client has closed
// its side too (it has read the reply), or kKivHttpLingerMs after the write when it keeps it.
TEST_F(ServerTest, WrittenCallbackOfAClosingReplyAwaitsTheClientsClose) {
  std::atomic<int> written{0};
  _server = std::make_unique<KivHttpServer>(KivHttpServerSettings{.localListen = true, .keepAlive = true});
  _server->AddRequestHandler(
      std::make_unique<LambdaHandler>([&](const KivHttpRequest&, const KivHttpRequestContext&,
                                          KivHttpResponse& response) {
        response.GetHeaders().Set("Connection", "close");
        response.SetWrittenCallback([&] { ++written; });
        return 0;
      }),
      "/subscribe", false);
  ASSERT_EQ(_server->Start(), 0);
  _port = _server->GetPort();

  const int reader = Connect(_port);
  ASSERT_GE(reader, 0);
  SendText(reader, "GET /subscribe HTTP/1.1\r\nHost: h\r\n\r\n");
  // The server's half of the connection ends after the reply; ours is still open.
  EXPECT_NE(ReadUntilClose(reader).find("Connection: close"), std::string::npos);
  EXPECT_EQ(written, 0);
  close(reader);
  EXPECT_TRUE(kivtest::WaitUntil([&] { return written == 1; }));

  const int keeper = Connect(_port);
  ASSERT_GE(keeper, 0);
  SendText(keeper, "GET /subscribe HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_NE(ReadUntilClose(keeper).find("200 OK"), std::string::npos);
  EXPECT_TRUE(kivtest::WaitUntil([&] { return written == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kKivHttpLingerMs / 2));
  close(keeper);
}

class FixedPorts : public KivHttpPortSource {
 public:
  explicit FixedPorts(uint32_t value) : _value(value) {}
  uint32_t NextRandom() override {
    ++calls;
    return _value;
  }
  int calls = 0;

 private:
  uint32_t _value;
};

TEST(KivHttpServerPortTest, ChosenPortRange) {
  for (int i = 0; i < 5; ++i) {
    KivHttpServer server(kLocalStayAlive);
    ASSERT_EQ(server.Start(), 0);
    EXPECT_GE(server.GetPort(), 50000);
    EXPECT_LE(server.GetPort(), 64999);
  }
  // A source whose every number names a taken port: 100 tries, then -1.
  KivHttpServer taken({.localListen = true, .stayAlive = true});
  ASSERT_EQ(taken.Start(), 0);
  FixedPorts fixed(static_cast<uint32_t>(taken.GetPort() - 50000 + 15000 * 7));
  KivScopedSeam<KivHttpPortSource> seam(&fixed);
  KivHttpServer second({.localListen = true, .stayAlive = true});
  EXPECT_EQ(second.Start(), -1);
  EXPECT_EQ(fixed.calls, 100);
  // A taken configured port is not replaced without rebindOnFailure.
  KivHttpServer configured(
      {.port = taken.GetPort(), .localListen = true, .reuseAddress = true, .stayAlive = true});
  EXPECT_EQ(configured.Start(), -1);
  EXPECT_EQ(fixed.calls, 100);
  KivHttpServer rebind({.port = taken.GetPort(),
                        .localListen = true,
                        .rebindOnFailure = true,
                        .reuseAddress = true,
                        .stayAlive = true});
  EXPECT_EQ(rebind.Start(), -1);
  EXPECT_EQ(fixed.calls, 200);
}

}  // namespace

namespace {

class CountingIdleHandler : public KivHttpIdleHandler {
 public:
  int OnIdle(const KivHttpRequest&, const KivHttpRequestContext&,
             KivHttpResponse& response) override {
    if (++calls < 3) return kKivHttpHold;
    response.GetEntity().SetBody("answered");
    return 0;
  }
  std::atomic<int> calls{0};
};

// A held request is answered by the idle handler, with the idle reply's protocol.
TEST(KivHttpServerHoldTest, IdleHandlerAnswers) {
  for (bool withIdleHandler : {true, false}) {
    KivHttpServer server(kLocalStayAlive);
    KivHttpServerTimes times;
    times.holdIntervalMs = 20;
    server.SetTimes(times);
    server.AddRequestHandler(
        Holding(),
        "/update", false);
    auto owned = std::make_unique<CountingIdleHandler>();
    CountingIdleHandler* idle = owned.get();
    if (withIdleHandler) server.SetIdleHandler(std::move(owned));
    ASSERT_EQ(server.Start(), 0);
    const int fd = Connect(server.GetPort());
    SendText(fd, "GET /update HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string reply = ReadUntilClose(fd);
    close(fd);
    if (withIdleHandler) {
      EXPECT_EQ(reply,
                "HTTP/1.0 200 OK\r\nServer: Platinum/0.4.9\r\nContent-Length: 8\r\n"
                "Connection: close\r\n\r\nanswered");
      EXPECT_EQ(idle->calls, 3);
    } else {
      EXPECT_EQ(reply, "");
    }
  }
}

// The server owns its idle handler: a replaced one is deleted, the last one with the
// server; once started the handler in use stays and the one offered is refused.
TEST(KivHttpServerHoldTest, IdleHandlerOwnership) {
  struct Tracked : KivHttpIdleHandler {
    explicit Tracked(std::vector<int>& deleted, int id) : _deleted(deleted), _id(id) {}
    ~Tracked() override { _deleted.push_back(_id); }
    int OnIdle(const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) override {
      response.GetEntity().SetBody("idle " + std::to_string(_id));
      return 0;
    }
    std::vector<int>& _deleted;
    const int _id;
  };
  kivtest::LogCapture log;
  std::vector<int> deleted;
  {
    KivHttpServer server(kLocalStayAlive);
    server.AddRequestHandler(
        std::make_unique<LambdaHandler>([](const KivHttpRequest&, const KivHttpRequestContext&,
                                           KivHttpResponse&) { return static_cast<int>(kKivHttpHold); }),
        "/update", false);
    EXPECT_EQ(server.SetIdleHandler(std::make_unique<Tracked>(deleted, 1)), 0);
    EXPECT_EQ(server.SetIdleHandler(std::make_unique<Tracked>(deleted, 2)), 0);
    EXPECT_EQ(deleted, std::vector<int>({1}));
    ASSERT_EQ(server.Start(), 0);
    EXPECT_EQ(server.SetIdleHandler(std::make_unique<Tracked>(deleted, 3)), kKivHttpFailure);
    EXPECT_EQ(log.Count("idle handler set after Start"), 1);
    EXPECT_EQ(deleted, std::vector<int>({1, 3}));
    const int fd = Connect(server.GetPort());
    SendText(fd, "GET /update HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ReadUntilClose(fd),
              "HTTP/1.0 200 OK\r\nServer: Platinum/0.4.9\r\nContent-Length: 6\r\n"
              "Connection: close\r\n\r\nidle 2");
    close(fd);
  }
  EXPECT_EQ(deleted, std::vector<int>({1, 3, 2}));
}

}  // namespace

namespace {

// Held requests wait for their rounds with no thread: workers only during a round; a wake
// runs a round at once, and a client that leaves ends its hold.
TEST(KivHttpServerHoldTest, HeldRequestsHoldNoThread) {
  class CountingRounds : public KivHttpIdleHandler {
   public:
    int OnIdle(const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse&) override {
      ++rounds;
      return kKivHttpHold;
    }
    std::atomic<int> rounds{0};
  };
  KivHttpServer server(kLocalStayAlive);
  server.SetTimes({.threadKeepMs = 1, .holdIntervalMs = 600000});
  server.AddRequestHandler(
      Holding(),
      "/update", false);
  auto owned = std::make_unique<CountingRounds>();
  CountingRounds* idle = owned.get();
  server.SetIdleHandler(std::move(owned));
  ASSERT_EQ(server.Start(), 0);
  constexpr int kHeld = 40;
  std::vector<int> fds;
  for (int i = 0; i < kHeld; ++i) {
    fds.push_back(Connect(server.GetPort()));
    SendText(fds.back(), "GET /update HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(kivtest::WaitUntil([&] { return server.GetHeldRequestCount() == kHeld; }));
  ASSERT_TRUE(kivtest::WaitUntil([&] { return server.GetThreadCount() == 0; }));
  EXPECT_EQ(idle->rounds, kHeld);
  server.WakeHeldRequests();
  ASSERT_TRUE(kivtest::WaitUntil([&] { return idle->rounds == 2 * kHeld; }));
  close(fds[0]);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return server.GetHeldRequestCount() == kHeld - 1; }));
  for (size_t i = 1; i < fds.size(); ++i) close(fds[i]);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return server.GetHeldRequestCount() == 0; }));
  ASSERT_TRUE(kivtest::WaitUntil([&] { return server.GetThreadCount() == 0; }));
  EXPECT_EQ(idle->rounds, 2 * kHeld);
}

// The held requests of several servers wait on the process's one timer, which the test
// clock moves: a round comes when its interval has passed since the round before, to the
// millisecond; a wake runs one at once; a request released by its handler is answered at
// the next round, one whose time is up at the first round after that time. No thread is
// added per server or per hold, and the timer ends with the last server.
TEST(KivHttpServerHoldTest, RoundsOfSeveralServersRunOnTheProcessTimer) {
  // "?release" is answered once its server releases it, "?timeout" once 12 s passed since
  // the hold began.
  class LongPoll : public KivHttpIdleHandler {
   public:
    int OnIdle(const KivHttpRequest& request, const KivHttpRequestContext& context,
               KivHttpResponse& response) override {
      ++rounds;
      const std::string& query = request.GetUrl().GetQuery();
      if (query == "release" && released) {
        response.GetEntity().SetBody("released");
        return 0;
      }
      if (query == "timeout" && kiv_get_time_ms() - context.holdStartMs >= 12000) {
        response.GetEntity().SetBody("timed out");
        return 0;
      }
      return kKivHttpHold;
    }
    std::atomic<int> rounds{0};
    std::atomic<bool> released{false};
  };
  constexpr int kServers = 3;
  const int threadsBefore = kivtest::CountProcessThreads();
  KivScopedTestClock clock;
  std::vector<LongPoll*> polls;
  std::vector<std::unique_ptr<KivHttpServer>> servers;  // stopped before the clock goes
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(std::make_unique<KivHttpServer>(kLocalStayAlive));
    // A worker ends once idle: a thread count of 0 says every round is back in the loop.
    servers.back()->SetTimes({.threadKeepMs = 0});
    servers.back()->AddRequestHandler(Holding(), "/update", false);
    auto poll = std::make_unique<LongPoll>();
    polls.push_back(poll.get());
    servers.back()->SetIdleHandler(std::move(poll));
    ASSERT_EQ(servers.back()->Start(), 0);
  }
  const int threadsServing = kivtest::CountProcessThreads();
  std::vector<std::pair<int, std::string>> clients;  // socket, the body it must get
  for (const auto& server : servers) {
    for (const char* query : {"release", "timeout"}) {
      clients.emplace_back(Connect(server->GetPort()), query == std::string("release") ? "released" : "timed out");
      SendText(clients.back().first, std::string("GET /update?") + query + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
  }
  const struct Step {
    int64_t advanceMs;
    int release;  // the server whose "?release" is released, or -1
    bool wake;    // and woken at once
    int rounds[kServers];
    int held[kServers];
  } steps[] = {
      {0, -1, false, {2, 2, 2}, {2, 2, 2}},     // the first rounds, at once
      {4999, 0, true, {4, 2, 2}, {1, 2, 2}},    // not due yet; a wake runs server 0's now
      {1, -1, false, {4, 4, 4}, {1, 2, 2}},     // due, but for server 0's woken one
      {5000, 1, false, {5, 6, 6}, {1, 1, 2}},   // 10 s: released one answered, times not up
      {5000, -1, false, {6, 7, 8}, {0, 0, 1}},  // 15 s: every time-out answered
      {0, 2, true, {6, 7, 9}, {0, 0, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advanceMs);
    // Released before the clock moves: the round it brings sees it.
    if (step.release >= 0) polls[static_cast<size_t>(step.release)]->released = true;
    if (step.advanceMs > 0) clock.Advance(step.advanceMs);
    if (step.wake) servers[static_cast<size_t>(step.release)]->WakeHeldRequests();
    for (int i = 0; i < kServers; ++i) {
      SCOPED_TRACE(i);
      KivHttpServer& server = *servers[static_cast<size_t>(i)];
      ASSERT_TRUE(kivtest::WaitUntil([&] {
        return polls[static_cast<size_t>(i)]->rounds >= step.rounds[i] &&
               server.GetHeldRequestCount() == step.held[i] && server.GetThreadCount() == 0;
      }));
      EXPECT_EQ(polls[static_cast<size_t>(i)]->rounds, step.rounds[i]);
    }
    // Between rounds: the loop and one timer for every server and hold.
    EXPECT_TRUE(kivtest::WaitUntil([&] { return kivtest::CountProcessThreads() == threadsServing + 1; }));
    // A new thread takes its name a moment after it is counted.
    EXPECT_TRUE(kivtest::WaitUntil([&] { return kivtest::CountProcessThreadsNamed("http-timer") == 1; }));
  }
  for (const auto& [fd, body] : clients) {
    const std::string reply = ReadUntilClose(fd);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), body) << reply;
    close(fd);
  }
  servers.clear();
  EXPECT_EQ(kivtest::CountProcessThreads(), threadsBefore);
}

// Past its bound a hold is refused with 503 at once; holds that end make room again.
TEST(KivHttpServerHoldTest, HeldRequestsAreBounded) {
  kivtest::LogCapture log;
  KivScopedTestClock clock;
  KivHttpServer server(kLocalStayAlive);
  server.SetMaxHeldRequests(2);
  server.AddRequestHandler(
      Holding(),
      "/update", false);
  server.SetIdleHandler(std::make_unique<HoldingIdleHandler>());
  ASSERT_EQ(server.Start(), 0);
  EXPECT_EQ(server.GetHeldRequestCount(), 0);
  const std::string request = "GET /update HTTP/1.1\r\nHost: h\r\n\r\n";
  const int first = Connect(server.GetPort());
  const int second = Connect(server.GetPort());
  SendText(first, request);
  SendText(second, request);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return server.GetHeldRequestCount() == 2; }));
  for (int i = 0; i < 2; ++i) {
    const int third = Connect(server.GetPort());
    SendText(third, request);
    EXPECT_EQ(ReadUntilClose(third),
              "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
    close(third);
  }
  EXPECT_EQ(log.Count("2 requests held already, answering 503"), 1);  // rate-limited
  // A client that leaves frees its place within a round.
  close(first);
  // The idle workers wait on the clock, and the loop's timer for the next round.
  ASSERT_TRUE(clock.WaitForWaiters(static_cast<size_t>(server.GetThreadCount()) + 1));
  clock.Advance(5000);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return server.GetHeldRequestCount() == 1; }));
  const int fourth = Connect(server.GetPort());
  SendText(fourth, request);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return server.GetHeldRequestCount() == 2; }));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.GetHeldRequestCount(), 0);
  close(second);
  close(fourth);
}

}  // namespace

namespace {

// A handler waiting for a reply's first bytes (another thread's news) does not hold up Stop:
// the news it gets is that the body ended. Outside a worker the notice does nothing.
TEST(KivHttpServerStopNotice, StopEndsAHandlersWaitForFirstBytes) {
  KivScopedTestClock clock;  // the wait's own deadline never comes
  std::atomic<bool> waiting{false};
  std::atomic<int> news{-1};
  KivHttpServer server(kLocalStayAlive);
  server.AddRequestHandler(
      std::make_unique<LambdaHandler>([&](const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse&) {
        ReplyStartSignal signal;
        const KivHttpServer::StopNotice stopping(signal);
        waiting = true;
        news = static_cast<int>(signal.WaitUntil(INT64_MAX));
        return 0;
      }),
      "/wait", false);
  ASSERT_EQ(server.Start(), 0);
  const int fd = Connect(server.GetPort());
  SendText(fd, "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(kivtest::WaitUntil([&] { return waiting.load(); }));
  server.Stop();
  EXPECT_EQ(news.load(), static_cast<int>(ReplyStart::kEnded));
  close(fd);

  ReplyStartSignal alone;
  { const KivHttpServer::StopNotice notice(alone); }
  EXPECT_EQ(alone.Get(), ReplyStart::kPending);
}

}  // namespace
