// Streamed reply bodies and held requests over real sockets: a producer thread filling
// the ring through the content cache's sink while curl reads, chunked framing, HEAD,
// bodies that are not their announced length, and holds driven by the test clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpKit/KivChunkedInputStream.h"
#include "HttpKit/KivFileStream.h"
#include "HttpKit/KivHttpPulledBody.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpKit/KivRingBufferStream.h"
#include "HttpKit/KivUrlQuery.h"
#include "HttpKit/PlatinumOutputStreamWrapper.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "Shared/KivBase/KivPort.h"
#include "tests/support/KivScopedGlobal.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using kivhttptest::ClosedSilently;
using kivhttptest::Connect;
using kivhttptest::LambdaHandler;
using kivhttptest::ReadUntilClose;
using kivhttptest::SendText;

std::string Pattern(size_t size) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size; ++i) text.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  return text;
}

// A head and then bodyBytes more bytes.
std::string ReadCount(int fd, size_t bodyBytes) {
  std::string text;
  char c;
  while (text.find("\r\n\r\n") == std::string::npos ||
         text.size() < text.find("\r\n\r\n") + 4 + bodyBytes) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 2000) <= 0 || recv(fd, &c, 1, 0) != 1) break;
    text.push_back(c);
  }
  return text;
}

std::string Curl(int port, const std::string& arguments, const std::string& path) {
  std::string output;
  kivtest::RunCommand("curl -s " + arguments + " 'http://127.0.0.1:" + std::to_string(port) +
                          path + "'",
                      &output);
  return output;
}

// How long a test waits for a handler's thread to get somewhere.
constexpr int kWaitMs = 5000;

// Producer threads started by handlers, joined when the test ends.
class Producers {
 public:
  ~Producers() { JoinAll(); }
  // Writes blocks of body into the sink on a thread of its own, then closes it.
  // A gate, when given, runs first on the producer's thread (to hold the body back).
  void Start(std::unique_ptr<PlatinumOutputStreamWrapper> sink, std::vector<std::string> blocks,
             std::atomic<int>* failedWrites = nullptr, std::function<void()> gate = nullptr) {
    KivMutexLock lock(_mutex);
    _threads.emplace_back([sink = std::move(sink), blocks = std::move(blocks), failedWrites,
                           gate = std::move(gate)] {
      if (gate) gate();
      for (const std::string& block : blocks) {
        if (!sink->Write(reinterpret_cast<const uint8_t*>(block.data()),
                         static_cast<uint32_t>(block.size()))) {
          if (failedWrites) ++*failedWrites;
          break;
        }
      }
      sink->Close();
    });
  }
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      KivMutexLock lock(_mutex);
      threads.swap(_threads);
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  KivMutex _mutex;
  std::vector<std::thread> _threads KIV_GUARDED_BY(_mutex);
};

std::vector<std::string> Blocks(const std::string& body, size_t size) {
  std::vector<std::string> blocks;
  for (size_t at = 0; at < body.size(); at += size) blocks.push_back(body.substr(at, size));
  return blocks;
}

// Like the media handlers: a ring whose read side is the body and whose write side the
// producer fills through the content cache's sink.
std::unique_ptr<PlatinumOutputStreamWrapper> RingBody(KivHttpResponse& response, int64_t length) {
  std::shared_ptr<KivInputStream> in;
  std::shared_ptr<KivOutputStream> out;
  KivRingBufferStream::Create(in, out);
  response.GetEntity().SetInputStream(in);
  response.GetEntity().SetContentLength(length);
  return std::make_unique<PlatinumOutputStreamWrapper>(out, -1);
}

class BodyTest : public ::testing::Test {
 protected:
  void StartServer(bool keepAlive) {
    _server = std::make_unique<KivHttpServer>(KivHttpServerSettings{
        .localListen = true, .keepAlive = keepAlive, .reuseAddress = true, .stayAlive = true});
    _server->SetTimes(_times);
    for (auto& route : _routes) {
      _server->AddRequestHandler(std::move(route.second), route.first, false);
    }
    _routes.clear();
    if (_idle != nullptr) {
      ASSERT_EQ(_server->SetIdleHandler(std::move(_idle)), 0);
    }
    ASSERT_EQ(_server->Start(), 0);
    _port = _server->GetPort();
  }
  void Route(const char* path, kivhttptest::Body body) {
    _routes.emplace_back(path, std::make_unique<LambdaHandler>(std::move(body)));
  }
  void TearDown() override {
    if (_server) _server->Stop();
    _producers.JoinAll();
  }

  Producers _producers;
  // The listener's real-time poll far longer than any bound on Stop below, so that a Stop
  // that waited it out fails even on a loaded machine.
  KivHttpServerTimes _times{.acceptWaitMs = 60000};
  std::vector<std::pair<const char*, std::unique_ptr<KivHttpRequestHandler>>> _routes;
  std::unique_ptr<KivHttpIdleHandler> _idle;  // given to the next server started
  std::unique_ptr<KivHttpServer> _server;
  int _port = 0;
};

// 32 slow readers at once, each fed by its own producer thread through a ring: every one
// gets the whole body, byte for byte. No body starts before all 32 requests are being
// answered, which a server serving fewer connections at a time never reaches (the gate
// then gives up after its bound and the test fails).
TEST_F(BodyTest, SlowReadersGetWholeBodies) {
  constexpr int kReaders = 32;
  static const std::string body = Pattern(160 * 1024);
  struct Gate {
    std::mutex mutex;
    std::condition_variable allArrived;
    int arrived = 0;
    std::atomic<int> timeouts{0};
  };
  auto state = std::make_shared<Gate>();  // outlives the test body if an assertion ends it
  auto gate = [state] {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (++state->arrived == kReaders) state->allArrived.notify_all();
    if (!state->allArrived.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return state->arrived >= kReaders; })) {
      ++state->timeouts;
    }
  };
  Route("/song", [&](const KivHttpRequest&, const KivHttpRequestContext&,
                     KivHttpResponse& response) {
    _producers.Start(RingBody(response, static_cast<int64_t>(body.size())), Blocks(body, 4096),
                     nullptr, gate);
    return 0;
  });
  StartServer(false);
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("expected"), body));
  const std::string url = "http://127.0.0.1:" + std::to_string(_port) + "/song";
  std::string sums;
  const std::string readers = "for i in $(seq " + std::to_string(kReaders) +
                              "); do curl -s --limit-rate 200k -o got$i " + url + " & done; wait";
  ASSERT_EQ(kivtest::RunCommand("cd " + dir.Path() + " && " + readers +
                                    "; sha256sum got* expected | cut -d' ' -f1 | sort | uniq -c",
                                &sums),
            0);
  _producers.JoinAll();
  EXPECT_EQ(state->timeouts.load(), 0) << "fewer than " << kReaders << " requests answered at once";
  EXPECT_EQ(sums.substr(sums.find_first_not_of(' ')).substr(0, 3), "33 ") << sums;
}

// The sink frames a chunked body; the server adds no framing and no Content-Length.
TEST_F(BodyTest, ChunkedBodyIsFramedByTheSink) {
  static const std::string a = Pattern(10), b = Pattern(255);
  Route("/chunked", [&](const KivHttpRequest&, const KivHttpRequestContext&,
                        KivHttpResponse& response) {
    response.GetHeaders().Set("Transfer-Encoding", "chunked");
    auto sink = RingBody(response, 0);
    sink->SetChunked(true);
    _producers.Start(std::move(sink), {a, "", b});
    return 0;
  });
  StartServer(true);
  EXPECT_EQ(Curl(_port, "--raw", "/chunked"), "a\r\n" + a + "\r\nff\r\n" + b + "\r\n0\r\n\r\n");
  const std::string headers = Curl(_port, "-D - -o /dev/null", "/chunked");
  EXPECT_NE(headers.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(headers.find("Content-Length"), std::string::npos);
  EXPECT_EQ(Curl(_port, "", "/chunked"), a + b);
}

// A stream of unknown length framed in chunks as it is read: curl takes the whole body over
// a kept connection; when the stream fails half-way the last chunk never comes, and curl
// reports the transfer incomplete (18) instead of taking the part for the whole.
TEST_F(BodyTest, ChunkedStreamEndsOnlyWhenItsStreamEnded) {
  static const std::string body = Pattern(70 * 1024);
  Route("/listing", [&](const KivHttpRequest& request, const KivHttpRequestContext&, KivHttpResponse& response) {
    std::shared_ptr<KivInputStream> in;
    std::shared_ptr<KivOutputStream> out;
    KivRingBufferStream::Create(in, out);
    response.GetHeaders().Set("Transfer-Encoding", "chunked");
    response.GetEntity().SetInputStream(std::make_shared<KivChunkedInputStream>(in));
    if (KivUrlQuery(request.GetUrl().GetQuery()).GetField("fail") != nullptr) {
      // A producer that leaves half-way.
      size_t written = 0;
      out->Write(body.data(), 1000, written);
      return 0;
    }
    _producers.Start(std::make_unique<PlatinumOutputStreamWrapper>(out, -1), Blocks(body, 3000));
    return 0;
  });
  StartServer(true);
  kivtest::TempDir dir;
  const struct {
    const char* path;
    int curlStatus;
    size_t bytes;
  } cases[] = {{"/listing", 0, body.size()}, {"/listing?fail=1", 18, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string file = dir.File("body");
    std::string headers;
    const int status = kivtest::RunCommand(
        "curl -s -D - -o " + file + " 'http://127.0.0.1:" + std::to_string(_port) + c.path + "'", &headers);
    EXPECT_EQ(status, c.curlStatus) << headers;
    EXPECT_NE(headers.find("Transfer-Encoding: chunked"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("Content-Length"), std::string::npos) << headers;
    EXPECT_TRUE(kivtest::ReadFile(file) == body.substr(0, c.bytes));
  }
}

// HEAD writes the head with the body's length and lets the producer go at once.
TEST_F(BodyTest, HeadReleasesTheBodyUnread) {
  std::atomic<int> failedWrites{0};
  static const std::string body = Pattern(200 * 1024);
  Route("/song", [&](const KivHttpRequest&, const KivHttpRequestContext&,
                     KivHttpResponse& response) {
    _producers.Start(RingBody(response, static_cast<int64_t>(body.size())), Blocks(body, 4096),
                     &failedWrites);
    return 0;
  });
  StartServer(false);
  const auto start = std::chrono::steady_clock::now();
  const std::string head = Curl(_port, "-I", "/song");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 204800\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  _producers.JoinAll();
  EXPECT_EQ(failedWrites, 1);
  // Let go, not ended by the ring's 30 s write time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A player that hangs up in the middle of a piece sent from the ring: the send fails, the
// ring's reader goes, and the producer's next write fails at once instead of waiting out
// the ring's time-out; the server goes on answering.
TEST_F(BodyTest, PlayerHangingUpMidPieceReleasesTheProducer) {
  std::atomic<int> failedWrites{0};
  static const std::string body = Pattern(8 * 1024 * 1024);
  Route("/song", [&](const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) {
    std::shared_ptr<KivInputStream> in;
    std::shared_ptr<KivOutputStream> out;
    KivRingBufferStream::Create(in, out, KivRingBufferStream::kDefaultWriteTimeoutMs, 512 * 1024);
    response.GetEntity().SetInputStream(in);
    response.GetEntity().SetContentLength(static_cast<int64_t>(body.size()));
    _producers.Start(std::make_unique<PlatinumOutputStreamWrapper>(out, -1), Blocks(body, 256 * 1024),
                     &failedWrites);
    return 0;
  });
  StartServer(true);
  const auto start = std::chrono::steady_clock::now();
  const int fd = Connect(_port);
  // A small receive buffer keeps the server's pieces in flight when the player leaves.
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  SendText(fd, "GET /song HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string part = ReadCount(fd, 20000);
  ASSERT_NE(part.find("\r\n\r\n"), std::string::npos);
  const size_t headEnd = part.find("\r\n\r\n") + 4;
  EXPECT_TRUE(part.compare(headEnd, std::string::npos, body, 0, part.size() - headEnd) == 0);
  // Reset rather than a clean close: the next send fails.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  _producers.JoinAll();
  EXPECT_EQ(failedWrites, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The server still answers.
  EXPECT_EQ(Curl(_port, "-o /dev/null -w '%{http_code} %{size_download}'", "/song"), "200 8388608");
}

// On a connection that stays open, a body that is not its Content-Length would shift the
// next reply: the server sends at most that length and closes. A closing connection
// still gets every byte.
TEST_F(BodyTest, BodyOfAnotherLengthClosesAKeptConnection) {
  Route("/body", [&](const KivHttpRequest& request, const KivHttpRequestContext&,
                     KivHttpResponse& response) {
    const KivUrlQuery query(request.GetUrl().GetQuery());
    const std::string body(std::stoul(*query.GetField("n")), 'x');
    if (*query.GetField("kind") == "memory") {
      response.GetEntity().SetBody(body);
    } else if (*query.GetField("kind") == "ring") {
      // Sent from the ring in place.
      _producers.Start(RingBody(response, 0), {body});
    } else {
      response.GetEntity().SetInputStream(std::make_shared<KivMemoryInputStream>(body));
    }
    response.GetEntity().SetContentLength(std::stoll(*query.GetField("length")));
    return 0;
  });
  StartServer(true);
  struct Case {
    const char* query;
    const char* connection;
    size_t bodyBytes;
    bool staysOpen;
    const char* logged;
  } cases[] = {
      {"kind=stream&n=10&length=10", "keep-alive", 10, true, nullptr},
      {"kind=stream&n=6&length=10", "keep-alive", 6, false, "ended after 6 of its 10 bytes"},
      {"kind=stream&n=16&length=10", "keep-alive", 10, false, "longer than its Content-Length"},
      {"kind=memory&n=8&length=4", "keep-alive", 4, false, "longer than its Content-Length"},
      {"kind=memory&n=8&length=8", "keep-alive", 8, true, nullptr},
      {"kind=stream&n=16&length=10", "close", 16, false, nullptr},
      {"kind=stream&n=0&length=0", "keep-alive", 0, true, nullptr},
      {"kind=ring&n=10&length=10", "keep-alive", 10, true, nullptr},
      {"kind=ring&n=6&length=10", "keep-alive", 6, false, "ended after 6 of its 10 bytes"},
      {"kind=ring&n=16&length=10", "keep-alive", 10, false, "longer than its Content-Length"},
      {"kind=ring&n=16&length=10", "close", 16, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    kivtest::LogCapture log;
    const int fd = Connect(_port);
    SendText(fd, std::string("GET /body?") + c.query + " HTTP/1.1\r\nHost: h\r\nConnection: " +
                     c.connection + "\r\n\r\n");
    // A connection that stays open is read up to its announced end, any other to its close.
    std::string reply = c.staysOpen ? ReadCount(fd, c.bodyBytes) : ReadUntilClose(fd, 2000);
    const size_t headEnd = reply.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(reply.size() - headEnd - 4, c.bodyBytes);
    // A connection that stayed open answers a second request.
    SendText(fd, "GET /body?kind=memory&n=1&length=1 HTTP/1.1\r\nHost: h\r\n"
                 "Connection: close\r\n\r\n");
    const std::string second = ReadUntilClose(fd, 2000);
    EXPECT_EQ(second.rfind("HTTP/1.1 200 OK", 0) == 0, c.staysOpen) << second;
    close(fd);
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
  }
}

// A producer that stops writing does not keep the connection thread: the reply ends after
// the write time-out of the test clock, or at once on Stop, and the producer is told.
TEST_F(BodyTest, StalledProducerReleasesTheConnection) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "Stop" : "time-out");
    KivScopedTestClock clock;
    std::shared_ptr<KivOutputStream> writer;
    std::atomic<bool> handled{false};
    // The server's threads wait on this clock and its handler uses these: it stops first.
    kivtest::OnScopeExit stopServer([&] { _server.reset(); });
    Route("/song", [&](const KivHttpRequest&, const KivHttpRequestContext&,
                       KivHttpResponse& response) {
      std::shared_ptr<KivInputStream> in;
      KivRingBufferStream::Create(in, writer);
      writer->WriteFully("start", 5);
      response.GetEntity().SetInputStream(in);
      response.GetEntity().SetContentLength(1000);
      handled = true;
      return 0;
    });
    StartServer(false);
    const int fd = Connect(_port);
    SendText(fd, "GET /song HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(kivtest::WaitUntil([&] { return handled.load(); }, kWaitMs));
    ASSERT_TRUE(clock.WaitForWaiters(1));
    if (stop) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(_server->Stop(), 0);
      // The test clock stands still: a wait of it not ended by Stop would never return.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    } else {
      clock.Advance(_times.writeTimeoutMs);
    }
    const std::string reply = ReadUntilClose(fd);
    EXPECT_EQ(reply.substr(reply.size() - 9), "\r\n\r\nstart") << reply;
    close(fd);
    size_t taken = 0;
    EXPECT_EQ(writer->Write("more", 4, taken), kKivStreamFailure);
  }
}

class AnsweringIdleHandler : public KivHttpIdleHandler {
 public:
  explicit AnsweringIdleHandler(int answerAt) : _answerAt(answerAt) {}
  int OnIdle(const KivHttpRequest&, const KivHttpRequestContext&,
             KivHttpResponse& response) override {
    if (++calls < _answerAt) return kKivHttpHold;
    response.GetEntity().SetBody("answered");
    return 0;
  }
  std::atomic<int> calls{0};

 private:
  const int _answerAt;
};


int HoldRoute(const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) {
  response.GetEntity().SetBody("must not be sent");
  return kKivHttpHold;
}

// A held request: nothing is sent; the idle handler runs at once, then after each 5 s of
// the clock, and its first 0 sends its "HTTP/1.0" reply.
TEST_F(BodyTest, HeldRequestIsAnsweredByTheIdleHandler) {
  KivScopedTestClock clock;
  // The server's threads wait on this clock: the server stops before it goes.
  kivtest::OnScopeExit stopServer([&] { _server.reset(); });
  auto owned = std::make_unique<AnsweringIdleHandler>(3);
  AnsweringIdleHandler* idle = owned.get();
  _idle = std::move(owned);
  Route("/update", HoldRoute);
  StartServer(false);
  const int fd = Connect(_port);
  SendText(fd, "GET /update HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(kivtest::WaitUntil([&] { return idle->calls == 1; }, kWaitMs));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(ReadUntilClose(fd, 100), "");
  clock.Advance(4999);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(idle->calls, 1);
  clock.Advance(1);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return idle->calls == 2; }, kWaitMs));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(5000);
  EXPECT_EQ(ReadUntilClose(fd),
            "HTTP/1.0 200 OK\r\nServer: Platinum/0.4.9\r\nContent-Length: 8\r\n"
            "Connection: close\r\n\r\nanswered");
  EXPECT_EQ(idle->calls, 3);
  close(fd);
}

// A hold ends without a reply: at once without an idle handler, on Stop without any time
// passing, and within one round when the client left.
TEST_F(BodyTest, HoldEnds) {
  enum class How { NoIdleHandler, Stop, ClientLeaves };
  for (How how : {How::NoIdleHandler, How::Stop, How::ClientLeaves}) {
    SCOPED_TRACE(static_cast<int>(how));
    kivtest::LogCapture log;
    KivScopedTestClock clock;
    // The server's threads wait on this clock: the server stops before it goes.
    kivtest::OnScopeExit stopServer([&] { _server.reset(); });
    auto owned = std::make_unique<AnsweringIdleHandler>(1000);
    AnsweringIdleHandler* idle = owned.get();
    if (how != How::NoIdleHandler) _idle = std::move(owned);
    Route("/update", HoldRoute);
    StartServer(false);
    const int fd = Connect(_port);
    SendText(fd, "GET /update HTTP/1.1\r\nHost: h\r\n\r\n");
    if (how == How::NoIdleHandler) {
      EXPECT_TRUE(ClosedSilently(fd));
    } else {
      ASSERT_TRUE(kivtest::WaitUntil([&] { return idle->calls == 1; }, kWaitMs));
      ASSERT_TRUE(clock.WaitForWaiters(1));
    }
    if (how == How::Stop) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(_server->Stop(), 0);
      // The test clock stands still: a wait of it not ended by Stop would never return.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      EXPECT_TRUE(ClosedSilently(fd, 500));
      EXPECT_EQ(idle->calls, 1);
    }
    if (how == How::ClientLeaves) {
      close(fd);
      clock.Advance(5000);
      EXPECT_TRUE(kivtest::WaitUntil([&] { return log.Contains("client of a held request left"); }, kWaitMs));
      EXPECT_EQ(idle->calls, 1);
    } else {
      close(fd);
    }
  }
}

}  // namespace

namespace {

// Bodies whose length is not known when the handler answers: of unknown length (no
// Content-Length; the close ends it, even on a kept connection), or from the body (read
// whole first; a failed or empty body is answered 404).
TEST_F(BodyTest, LengthUnknownOrFromBody) {
  static const std::string body = Pattern(70 * 1024);
  Route("/body", [&](const KivHttpRequest& request, const KivHttpRequestContext&,
                     KivHttpResponse& response) {
    const KivUrlQuery query(request.GetUrl().GetQuery());
    if (query.GetField("fail") != nullptr) {
      // A producer that leaves half-way: the reader must not take it for a whole body.
      std::shared_ptr<KivInputStream> in;
      std::shared_ptr<KivOutputStream> out;
      KivRingBufferStream::Create(in, out);
      response.GetEntity().SetInputStream(in);
      response.GetEntity().SetContentLength(KivHttpEntity::kLengthFromBody);
      size_t written = 0;
      out->Write(body.data(), 1000, written);
      return 0;
    }
    const std::string& length = *query.GetField("length");
    auto sink = RingBody(response, length == "unknown" ? KivHttpEntity::kLengthUnknown
                                                       : KivHttpEntity::kLengthFromBody);
    _producers.Start(std::move(sink), Blocks(length == "empty" ? std::string() : body, 4096));
    return 0;
  });
  StartServer(true);
  struct Case {
    const char* query;
    const char* status;
    const char* contentLength;  // nullptr: none
    bool wholeBody;
  } cases[] = {
      {"length=unknown", "HTTP/1.1 200 OK", nullptr, true},
      {"length=body", "HTTP/1.1 200 OK", "71680", true},
      {"fail=1", "HTTP/1.0 404 File Not Found", "0", false},
      // A producer that made nothing (a photo that could not be made): never an empty 200.
      {"length=empty", "HTTP/1.0 404 File Not Found", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const int fd = Connect(_port);
    // Only the unknown length asks for no close: it must close all the same.
    const bool unknown = c.contentLength == nullptr;
    SendText(fd, std::string("GET /body?") + c.query + " HTTP/1.1\r\nHost: h\r\n" +
                     (unknown ? "" : "Connection: close\r\n") + "\r\n");
    const std::string reply = ReadUntilClose(fd, 5000);
    close(fd);
    const size_t headEnd = reply.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << reply;
    const std::string head = reply.substr(0, headEnd + 2);
    EXPECT_EQ(head.rfind(std::string(c.status) + "\r\n", 0), 0u) << head;
    if (c.contentLength != nullptr) {
      EXPECT_NE(head.find(std::string("Content-Length: ") + c.contentLength + "\r\n"), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(reply.substr(headEnd + 4), c.wholeBody ? body : "");
  }
}

// A body pulled piece by piece from its producer: sent whole when it makes what it
// announced; when it fails, or makes fewer or more bytes, the client sees a cut reply and a
// closed connection (never a kept one that looks complete), and it is logged.
TEST_F(BodyTest, PulledBodyIsSentAsMadeOrCut) {
  static const std::string body = Pattern(300 * 1024);
  std::atomic<int> wrongLengths{0};
  Route("/pulled", [&](const KivHttpRequest& request, const KivHttpRequestContext&,
                       KivHttpResponse& response) {
    const KivUrlQuery query(request.GetUrl().GetQuery());
    const size_t made = std::stoul(*query.GetField("made"));
    const size_t failAt = query.GetField("failAt") ? std::stoul(*query.GetField("failAt")) : SIZE_MAX;
    auto at = std::make_shared<size_t>(0);
    // Pieces of 7 KiB, not a divisor of the server's blocks.
    auto producer = [at, made, failAt](std::string& out) {
      if (*at >= failAt) return KivHttpPulledBody::Step::kFailed;
      const size_t n = std::min<size_t>(7 * 1024, made - *at);
      out.append(body, *at, n);
      *at += n;
      return *at == made ? KivHttpPulledBody::Step::kEnd : KivHttpPulledBody::Step::kMore;
    };
    auto pulled = std::make_shared<KivHttpPulledBody>(producer, std::stoull(*query.GetField("length")), "Test list");
    pulled->SetWrongLengthCallback([&] { ++wrongLengths; });
    response.GetEntity().SetInputStream(pulled);
    response.GetEntity().SetContentLength(std::stoll(*query.GetField("length")));
    return 0;
  });
  StartServer(true);
  struct Case {
    const char* query;
    size_t bodyBytes;  // what reaches the client
    bool staysOpen;
    const char* logged;
    bool wrongLength;  // the owner of the measure is told
  } cases[] = {
      {"made=307200&length=307200", 307200, true, nullptr, false},
      {"made=0&length=0", 0, true, nullptr, false},
      {"made=307200&length=307200&failAt=143360", 143360, false, "Test list: failed after 143360 of 307200", false},
      {"made=100000&length=307200", 100000, false, "Test list: 100000 bytes made of the 307200 announced", true},
      {"made=307200&length=100000", 100000 - 100000 % 7168, false, "more than the 100000 bytes announced", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    kivtest::LogCapture log;
    wrongLengths = 0;
    const int fd = Connect(_port);
    SendText(fd, std::string("GET /pulled?") + c.query + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string reply = c.staysOpen ? ReadCount(fd, c.bodyBytes) : ReadUntilClose(fd, 5000);
    const size_t headEnd = reply.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(reply.substr(headEnd + 4), body.substr(0, c.bodyBytes));
    SendText(fd, "GET /pulled?made=1&length=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ReadUntilClose(fd, 2000).rfind("HTTP/1.1 200 OK", 0) == 0, c.staysOpen);
    close(fd);
    if (c.logged) {
      EXPECT_TRUE(kivtest::WaitUntil([&] { return log.Contains(c.logged); }, kWaitMs)) << c.logged;
    }
    // Told before the cut reply's connection closed.
    EXPECT_EQ(wrongLengths.load(), c.wrongLength ? 1 : 0);
  }
}

// A slow reader of a long pulled body: the producer is pulled as the socket drains, so what
// the reply holds beyond what the client has read is at most one piece plus the two
// sockets' kernel buffers, however far the body goes.
TEST_F(BodyTest, SlowReaderHoldsAtMostOnePieceBeyondTheSockets) {
  static constexpr uint64_t kLength = 64ull * 1024 * 1024;
  static constexpr size_t kPiece = 16 * 1024;
  // Shared with the producer: the worker pulls it until Stop, after this test's body has
  // returned (a reference to a local here added to whatever the stack held there then).
  const auto produced = std::make_shared<std::atomic<uint64_t>>(0);
  Route("/pulled", [produced](const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) {
    auto producer = [produced](std::string& out) {
      out.assign(kPiece, 'x');
      return produced->fetch_add(kPiece) + kPiece == kLength ? KivHttpPulledBody::Step::kEnd
                                                             : KivHttpPulledBody::Step::kMore;
    };
    response.GetEntity().SetInputStream(std::make_shared<KivHttpPulledBody>(producer, kLength, "Test list"));
    response.GetEntity().SetContentLength(static_cast<int64_t>(kLength));
    return 0;
  });
  StartServer(true);
  const int fd = Connect(_port);
  SendText(fd, "GET /pulled HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The kernel's ceilings of a send and a receive buffer.
  auto ceiling = [](const char* path) {
    std::ifstream values(path);
    uint64_t low = 0, initial = 0, most = 8 * 1024 * 1024;
    values >> low >> initial >> most;
    return most;
  };
  const uint64_t sendMax = ceiling("/proc/sys/net/ipv4/tcp_wmem");
  const uint64_t receive = ceiling("/proc/sys/net/ipv4/tcp_rmem");
  const uint64_t bound = kPiece + sendMax + receive + 1024;
  ASSERT_TRUE(kivtest::WaitUntil([&] { return produced->load() >= kPiece; }));
  // A byte at a time, then larger reads: the producer never runs ahead of the bound.
  uint64_t received = 0;
  char buffer[4096];
  for (int step = 0; step < 1200; ++step) {
    pollfd entry{fd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    const ssize_t count = recv(fd, buffer, step < 1000 ? 1 : sizeof buffer, 0);
    ASSERT_GT(count, 0);
    received += static_cast<uint64_t>(count);
    ASSERT_LE(produced->load(), received + bound) << step;
  }
  EXPECT_LT(produced->load(), kLength / 4);
  close(fd);
}

// A client that stops reading a large pulled body does not keep the worker: the write
// time-out ends the reply, the producer (and what it holds) is let go, and the server
// answers the next client.
TEST_F(BodyTest, PulledBodyOfAClientThatStopsReadingIsLetGo) {
  _times.writeTimeoutMs = 1000;
  struct Held {
    explicit Held(std::atomic<bool>& gone) : _gone(gone) {}
    ~Held() { _gone = true; }
    std::atomic<bool>& _gone;
  };
  std::atomic<bool> released{false};
  constexpr uint64_t kLength = 256ull * 1024 * 1024;
  Route("/pulled", [&](const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) {
    auto held = std::make_shared<Held>(released);
    auto at = std::make_shared<uint64_t>(0);
    auto producer = [held, at](std::string& out) {
      out.assign(64 * 1024, 'x');
      *at += out.size();
      return *at == kLength ? KivHttpPulledBody::Step::kEnd : KivHttpPulledBody::Step::kMore;
    };
    response.GetEntity().SetInputStream(std::make_shared<KivHttpPulledBody>(producer, kLength, "Test list"));
    response.GetEntity().SetContentLength(static_cast<int64_t>(kLength));
    return 0;
  });
  Route("/small", [](const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) {
    response.GetEntity().SetBody("small");
    return 0;
  });
  StartServer(true);
  kivtest::LogCapture log;
  const int fd = Connect(_port);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  SendText(fd, "GET /pulled HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_NE(ReadCount(fd, 1000).find("\r\n\r\n"), std::string::npos);
  // Reads nothing more.
  EXPECT_TRUE(kivtest::WaitUntil([&] { return released.load(); }, 30000));
  EXPECT_TRUE(kivtest::WaitUntil([&] { return log.Contains("Test list: the reader left after"); }, kWaitMs));
  close(fd);
  EXPECT_EQ(Curl(_port, "", "/small"), "small");
}

}  // namespace
