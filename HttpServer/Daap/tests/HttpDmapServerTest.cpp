// The DMAP server base on a real catalogue store and real sockets, under the test clock.
#include "HttpServer/Daap/HttpDmapServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "HttpServer/Daap/tests/DmapReader.h"
#include "Xml/DaapServerList.h"
#include "tests/support/KivWait.h"
#include "tests/support/KivScopedGlobal.h"
#include "tests/support/KivThreadCount.h"

namespace {

using kivhttptest::Connect;
using kivhttptest::ReadUntilClose;
using kivhttptest::SendText;

// One HTTP reply, split into its header block and its decoded DMAP body. Text without a blank line
// leaves the fields empty, so a truncated or missing reply fails the checks made on it instead of
// crashing the test.
struct Reply {
  std::string head;
  std::string body;
  std::vector<kivtest::DmapElement> elements;

  bool StartsWith(const std::string& line) const { return head.rfind(line, 0) == 0; }
  // Matches a whole header line, exact in case and spacing, by requiring a CRLF on both sides. The
  // last header is found too because Parse leaves its CRLF in head; the status line has none
  // before it, so use StartsWith for that.
  bool Has(const std::string& header) const { return head.find("\r\n" + header + "\r\n") != std::string::npos; }
  // Looks up a number one level inside the single top-level container. A wrong container, several
  // top-level elements or an absent code give ~0ull, which keeps a missing value distinct from a
  // genuine 0.
  uint64_t Value(const std::string& container, const std::string& code) const {
    if (elements.size() != 1 || elements[0].code != container) return ~0ull;
    const kivtest::DmapElement* element = elements[0].Find(code);
    return element == nullptr ? ~0ull : element->Number();
  }
};

Reply Parse(const std::string& text) {
  Reply reply;
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  // Adding 2 keeps the CRLF that ends the last header and drops only the blank line; the body
  // starts 4 past the match, after both line ends.
  reply.head = text.substr(0, end + 2);
  reply.body = text.substr(end + 4);
  kivtest::DmapReader reader;
  // EXPECT rather than ASSERT: a function that returns a value cannot use the fatal form. A body
  // that does not decode marks the test as failed, and the reply is still returned.
  EXPECT_TRUE(reader.Read(reply.body, reply.elements)) << reader.Error();
  return reply;
}

// Replies of a share with no song and no playlist, enough for a DAAP client to connect:
// the catalogue requests belong to the DAAP server, not to this base.
class EmptyShareHandler : public HttpDmapRequestHandler {
 public:
  using HttpDmapRequestHandler::HttpDmapRequestHandler;
  // Chooses a fixed answer by path, then adds the headers and sends the tags in one common place
  // at the end. A path outside the list returns early with the response left as it came in.
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                    KivHttpResponse& response) override {
    const std::string& path = request.GetUrl().GetPath();
    // Done before the path is examined, so a request for an unknown path touches its session as
    // well.
    _server->TouchSession(request);
    TagOutput out;
    if (path == "/server-info") {
      // Each openTag needs its own closeTag: mpro and apro are closed straight away, while msrv
      // stays open until the last closeTag of this branch.
      out.openTag("msrv").intTag("mstt", 200);
      out.openTag("mpro").writeShort(2).writeShort(2).closeTag();
      out.openTag("apro").writeShort(3).writeShort(2).closeTag();
      out.stringTag("minm", "bud - den").byteTag("mslr", 0).intTag("mstm", 1800);
      out.byteTag("msal", 1).byteTag("msup", 1).intTag("msdc", 1).closeTag();
    } else if (path == "/databases") {
      // Three containers nest here, avdb, mlcl and mlit, which is why the branch ends in three
      // closeTag calls. The single mlit agrees with the 1 in mtco and mrco.
      out.openTag("avdb").intTag("mstt", 200).byteTag("muty", 0).intTag("mtco", 1).intTag("mrco", 1);
      out.openTag("mlcl").openTag("mlit").intTag("miid", 1).stringTag("minm", "bud - den");
      out.intTag("mimc", 0).intTag("mctc", 1).closeTag().closeTag().closeTag();
    } else if (path == "/databases/1/items") {
      out.openTag("adbs").intTag("mstt", 200).byteTag("muty", 0).intTag("mtco", 0).intTag("mrco", 0);
      out.openTag("mlcl").closeTag().closeTag();
    } else if (path == "/databases/1/containers") {
      out.openTag("aply").intTag("mstt", 200).byteTag("muty", 0).intTag("mtco", 0).intTag("mrco", 0);
      out.openTag("mlcl").openTag("mlit").intTag("miid", 1).stringTag("minm", "All");
      out.intTag("mpco", 0).intTag("mimc", 0).closeTag().closeTag().closeTag();
    } else if (path.rfind("/databases/1/containers/", 0) == 0) {
      // The prefix test above accepts any container number, so whichever playlist is asked for
      // gets this empty list. The mlcl container is still written when it has nothing in it.
      out.openTag("apso").intTag("mstt", 200).byteTag("muty", 0).intTag("mtco", 0).intTag("mrco", 0);
      out.openTag("mlcl").closeTag().closeTag();
    } else {
      return 0;
    }
    HttpServerBase::SetResponseHeaders(response, true);
    HttpDmapServer::SendDmapReply(response, out);
    return 0;
  }
};

// Fixture with one buddy at revision 1 and a server that each test starts when it is ready. Tests
// that need other settings change them before StartServer, and time moves only when a test
// advances the inherited clock.
class DmapServerTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    // The base has to come first: the following lines already use the catalogue it sets up.
    HandMadeCatalogueTest::SetUp();
    _peerId = ClientCache::makePeerId(Peer("bud", "den"));
    InsertPeer("bud", "den", _peerId);
    Bump(1);  // a new buddy: revision 1
  }
  // The server works on a raw pointer to the catalogue, so it is stopped, waited for and destroyed
  // while the catalogue still exists. Tests that never start a server skip this, and one that has
  // shut its server down itself passes through Shutdown a second time.
  void TearDown() override {
    if (_server) {
      _server->Shutdown();
      _server->WaitShutdownCompletion();
      _server.reset();
    }
  }

  // Port 0 lets the system choose a free port, which is read back after the start so that tests
  // can run side by side. Times and handlers are set before Start. A failing ASSERT leaves only
  // this helper, not the calling test.
  void StartServer(bool emptyShare = false) {
    _server = std::make_unique<HttpDmapServer>(_cache.get(), 0, Peer("bud", "den"), _peerId, 1);
    // The listener's real-time poll far longer than any bound on a shutdown, so that one that
    // waited it out fails even on a loaded machine.
    _server->SetTimes({.acceptWaitMs = 60000});
    if (emptyShare) {
      _server->AddRequestHandler(std::make_unique<EmptyShareHandler>(_server.get()), "/server-info", false);
      _server->AddRequestHandler(std::make_unique<EmptyShareHandler>(_server.get()), "/databases", true);
    }
    ASSERT_TRUE(_server->Processor::Start());
    _port = _server->GetPort();
  }

  // The buddy's next revisions, each adding files tracks.
  void Bump(int32_t to, int files = 1) {
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer("bud", "den");
    delta->databaseSignature = 7;
    // The delta must continue from where the catalogue stands. A negative revision, as for a buddy
    // with no files yet, counts as 0. One delta covers the whole span: Bump(8, 3) at revision 1
    // sends a single delta from 1 to 8 with three tracks.
    delta->fromRevision = static_cast<uint32_t>(std::max(_cache->GetRevisionByPeerId(_peerId), 0));
    delta->toRevision = delta->currentRevision = static_cast<uint32_t>(to);
    delta->addedFiles.emplace();
    for (int i = 0; i < files; ++i) {
      // The id keeps growing across calls, starting with 101, so a later delta never reuses an
      // earlier track's id or title.
      _nextFileId++;
      delta->addedFiles->push_back(clientcachetest::TrackFile(_nextFileId, "A", "t" + std::to_string(_nextFileId), "X"));
    }
    _cache->ReceiveXFileSetDelta(Peer("bud", "den"), std::move(delta));
    // Confirms that the delta was accepted, since the expected revisions in the tests depend on
    // it.
    ASSERT_EQ(_cache->GetRevisionByPeerId(_peerId), to);
  }

  // Connection: close is what lets ReadUntilClose find the end of the reply. Extra headers must
  // each bring their own CRLF, as in "Accept-Encoding: gzip\r\n", because only the closing blank
  // line is added here.
  std::string RequestText(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
  }
  // Sends a request and returns the open socket.
  int Send(const std::string& target, const std::string& headers = "") {
    const int fd = Connect(_port);
    EXPECT_GE(fd, 0);
    SendText(fd, RequestText(target, headers));
    return fd;
  }
  // Blocks until the server closes the connection, then closes the socket; fd must not be used
  // afterwards.
  Reply Receive(int fd) {
    Reply reply = Parse(ReadUntilClose(fd));
    close(fd);
    return reply;
  }
  Reply Get(const std::string& target, const std::string& headers = "") { return Receive(Send(target, headers)); }

  // Passes one hold round once every connection thread waits on the clock.
  void PassHoldRound() {
    // Advancing too early would be lost on a thread that has not begun to wait: it would start its
    // wait from the new time and sleep on. Hence the number of waiters has to reach the number of
    // connection threads first.
    ASSERT_TRUE(_clock.WaitForWaiters(static_cast<size_t>(_server->GetThreadCount())));
    _clock.Advance(5000);
  }

  int32_t _peerId = 0;
  uint32_t _nextFileId = 100;
  std::unique_ptr<HttpDmapServer> _server;
  int _port = 0;
};

TEST_F(DmapServerTest, LoginGivesDistinctSessions) {
  StartServer();
  const Reply first = Get("/login");
  const Reply second = Get("/login");  // the test clock stands still: the same millisecond
  ASSERT_TRUE(first.StartsWith("HTTP/1.1 200 OK\r\n")) << first.head;
  EXPECT_TRUE(first.Has("Content-Type: application/x-dmap-tagged"));
  EXPECT_TRUE(first.Has("DAAP-Server: Lumivast Media, Inc."));
  EXPECT_EQ(first.Value("mlog", "mstt"), 200u);
  const uint64_t a = first.Value("mlog", "mlid");
  const uint64_t b = second.Value("mlog", "mlid");
  EXPECT_GE(a, 1u);
  // The upper bound keeps the id positive in a signed 32-bit number. It also catches a reply
  // without mlid, for which Value gives ~0ull.
  EXPECT_LE(a, 0x7FFFFFFFu);
  EXPECT_NE(a, b);
  EXPECT_EQ(_server->GetSessions().Size(), 2u);
}

TEST_F(DmapServerTest, Logout) {
  StartServer();
  // An id that names no live session still gets 204 and leaves the live one alone, whereas a
  // missing, empty or negative id gets 400. Both spellings of the parameter work; when both are
  // present, the live id in session-id is the one that counts.
  const struct {
    const char* query;  // %d: a live session
    const char* status;
    size_t sessionsLeft;
  } cases[] = {
      {"session-id=%d", "HTTP/1.0 204 OK\r\n", 0},
      {"sessionId=%d", "HTTP/1.0 204 OK\r\n", 0},
      {"session-id=%d&sessionId=1", "HTTP/1.0 204 OK\r\n", 0},
      {"session-id=1", "HTTP/1.0 204 OK\r\n", 1},
      {"", "HTTP/1.1 400 Bad Request\r\n", 1},
      {"session-id=", "HTTP/1.1 400 Bad Request\r\n", 1},
      {"session-id=-%d", "HTTP/1.1 400 Bad Request\r\n", 1},
      {"session-id=%2500", "HTTP/1.1 400 Bad Request\r\n", 1},
  };
  for (const auto& c : cases) {
    // A fresh login for each row gives the query a live id to use.
    const auto id = static_cast<int32_t>(Get("/login").Value("mlog", "mlid"));
    char query[64];
    snprintf(query, sizeof query, c.query, id);
    const Reply reply = Get("/logout?" + std::string(query));
    EXPECT_TRUE(reply.StartsWith(c.status)) << c.query << ": " << reply.head;
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(_server->GetSessions().Size(), c.sessionsLeft) << c.query;
    // Removes the session where the row left it alive, so that the next row again starts from none
    // and its count is exact.
    _server->GetSessions().Remove(id);
  }
}

TEST_F(DmapServerTest, QueryNumbers) {
  // Digits are read up to the first other character, so "7abc" gives 7, and larger numbers stop at
  // 2147483647. A sign, a blank or a NUL in front means no number. The NUL row passes its length
  // explicitly, as a plain C string would end there, and splits the literal so that \0 and 5 do
  // not merge into one octal escape.
  const struct {
    std::string text;
    bool present;
    int32_t value;
  } cases[] = {
      {"12", true, 12},         {"0", true, 0},
      {"7abc", true, 7},        {"2147483647", true, 2147483647},
      {"2147483648", true, 2147483647},
      {"123456789012345678901234567890", true, 2147483647},
      {"-5", false, 0},         {"+5", false, 0},
      {"", false, 0},           {std::string("\0" "5", 2), false, 0},
      {" 5", false, 0},
  };
  for (const auto& c : cases) {
    // The -99 shows whether the function leaves its output untouched when it finds no number.
    int32_t value = -99;
    EXPECT_EQ(ReadDmapQueryNumber(std::string_view(c.text), value), c.present) << c.text;
    EXPECT_EQ(value, c.present ? c.value : -99) << c.text;
  }
}

TEST_F(DmapServerTest, UpdateDecisions) {
  // addedCount(c) = 3 files a revision after `requested`.
  const struct {
    const char* name;
    int32_t current, requested;
    bool first;
    uint32_t limit;
    bool hold;
    int32_t revision;
  } cases[] = {
      {"level: held", 5, 5, false, 256, true, 5},
      {"ahead: held", 5, 9, false, 256, true, 9},
      {"behind by one", 3, 2, false, 256, false, 3},
      {"behind, few changes: one short", 10, 5, false, 256, false, 9},
      {"behind, many changes: next", 10, 5, false, 2, false, 6},
      {"first at 1: at once", 1, 1, true, 256, false, 1},
      {"first at 8: the current one", 8, 1, true, 2, false, 8},
      {"first with an empty catalogue", 0, 1, true, 256, false, 1},
      {"not first at 1: held", 1, 1, false, 256, true, 1},
      {"revision 0 behind", 3, 0, false, 256, false, 2},
      {"largest numbers", 2147483647, 2147483646, false, 256, false, 2147483647},
  };
  for (const auto& c : cases) {
    const DmapUpdateDecision decision = DecideDmapUpdate(
        c.current, c.requested, c.first, c.limit, [&](int32_t candidate) { return (candidate - c.requested) * 3; });
    EXPECT_EQ(decision.hold, c.hold) << c.name;
    EXPECT_EQ(decision.revision, c.revision) << c.name;
  }
}

TEST_F(DmapServerTest, FirstUpdateIsAnsweredAtOnce) {
  // A buddy at revision 1; libdmapsharing's first update names revision 1.
  StartServer();
  const auto session = Get("/login").Value("mlog", "mlid");
  const std::string target = "/update?session-id=" + std::to_string(session) + "&revision-number=1";
  Reply reply = Get(target);
  ASSERT_TRUE(reply.StartsWith("HTTP/1.1 200 OK\r\n")) << reply.head;
  EXPECT_EQ(reply.Value("mupd", "musr"), 1u);
  EXPECT_EQ(reply.Value("mupd", "mstt"), 200u);
  // Revision 8 with many changes behind: the first update still gets 8.
  Bump(8, 3);
  // This request names no session and counts as a first update of its own, although the session
  // above has had one. An ordinary update from 1 would get at most 7, one short of the current
  // revision.
  reply = Get("/update?revision-number=1");
  EXPECT_EQ(reply.Value("mupd", "musr"), 8u);
}

TEST_F(DmapServerTest, HeldUntilTheRevisionPasses) {
  StartServer();
  const auto session = std::to_string(Get("/login").Value("mlog", "mlid"));
  // Uses up the session's first update. Otherwise the next request for revision 1 would be
  // answered at once instead of held.
  EXPECT_EQ(Get("/update?session-id=" + session + "&revision-number=1").Value("mupd", "musr"), 1u);
  // Level with the buddy: held, now that this session had its first update.
  const int level = Send("/update?session-id=" + session + "&revision-number=1");
  const int second = Send("/update?session-id=" + session + "&revision-number=1&delta=1");
  // Both requests must be on hold before the revision changes; one that arrived later would find
  // itself behind and be answered without a hold.
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _server->GetHeldRequestCount() == 2; }));
  // A client behind is answered at once and releases nobody.
  Bump(5);
  Reply behind = Get("/update?session-id=" + session + "&revision-number=3");
  EXPECT_EQ(behind.Value("mupd", "musr"), 4u);  // one short: the next update moves on
  // Both held requests are answered within one round.
  PassHoldRound();
  const Reply a = Receive(level);
  const Reply b = Receive(second);
  for (const Reply* reply : {&a, &b}) {
    // A reply after a hold starts with HTTP/1.0, unlike the HTTP/1.1 of an update answered at
    // once.
    EXPECT_TRUE(reply->StartsWith("HTTP/1.0 200 OK\r\n")) << reply->head;
    EXPECT_EQ(reply->Value("mupd", "musr"), 5u);
    EXPECT_EQ(reply->Value("mupd", "mstt"), 200u);
  }
  EXPECT_EQ(_server->GetHeldRequestCount(), 0);
}

TEST_F(DmapServerTest, RevisionChangeReleasesHeldUpdatesWithoutARound) {
  StartServer();
  const auto session = std::to_string(Get("/login").Value("mlog", "mlid"));
  EXPECT_EQ(Get("/update?session-id=" + session + "&revision-number=1").Value("mupd", "musr"), 1u);
  const int held = Send("/update?session-id=" + session + "&revision-number=1");
  // Without this wait the request could arrive after the change, and the test would pass without
  // any hold having been released.
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _server->GetHeldRequestCount() == 1; }));
  // The test clock stands still: only the catalogue's signal can release it.
  Bump(2);
  const Reply reply = Receive(held);
  EXPECT_TRUE(reply.StartsWith("HTTP/1.0 200 OK\r\n")) << reply.head;
  // The client is behind by one, so it gets revision 2 itself and not one short of it.
  EXPECT_EQ(reply.Value("mupd", "musr"), 2u);
}

TEST_F(DmapServerTest, BehindByManyChangesMovesOnInSteps) {
  // Set before the server starts. With a limit of 2, the three tracks that come with revision 3
  // are too many for one step.
  _config._xmlDefaults.ServerConfig.MaxScanDelta = 2;
  StartServer();
  Bump(3, 3);
  Bump(6, 1);
  Get("/update?revision-number=1");  // the first one
  // From 2, the candidate 5 would take in the three tracks of revision 3, above the limit, so the
  // client moves only to 3. From 3, at most one track lies before 5, so it goes there directly,
  // and from 5 the remaining step is 6.
  EXPECT_EQ(Get("/update?revision-number=2").Value("mupd", "musr"), 3u);
  EXPECT_EQ(Get("/update?revision-number=3").Value("mupd", "musr"), 5u);
  EXPECT_EQ(Get("/update?revision-number=5").Value("mupd", "musr"), 6u);
}

TEST_F(DmapServerTest, RepliesAreNeverCompressed) {
  StartServer();
  const Reply reply = Get("/login", "Accept-Encoding: gzip\r\n");
  EXPECT_TRUE(reply.Has("Content-Type: application/x-dmap-tagged"));
  EXPECT_EQ(reply.head.find("Content-Encoding"), std::string::npos);
  // The length of the plain reply: a DMAP element has an 8-byte head, so mlog takes 8 and its two
  // 4-byte numbers, mstt and mlid, take 12 each, 8 + 12 + 12 = 32.
  EXPECT_TRUE(reply.Has("Content-Length: 32"));
  EXPECT_EQ(reply.Value("mlog", "mstt"), 200u);
}

TEST_F(DmapServerTest, HeldRequestsAreBoundedAndEndWithTheirClients) {
  StartServer();
  // Taken once the server is running but before the first request, so that its own threads belong
  // to the baseline and only connection threads and the hold timer come on top.
  const int threadsBefore = kivtest::CountProcessThreads();
  std::vector<int> held;
  const auto session = std::to_string(Get("/login").Value("mlog", "mlid"));
  Get("/update?session-id=" + session + "&revision-number=1");
  // Revision 2 is ahead of the buddy at 1, and the session's first update is already spent, so
  // each of these is held.
  for (int i = 0; i < 50; ++i) held.push_back(Send("/update?session-id=" + session + "&revision-number=2"));
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _server->GetHeldRequestCount() == 50; }));
  for (int fd : held) close(fd);
  // The clients have closed without reading a reply. The held requests are let go when their round
  // ends, so the clock has to move once before the count can fall to 0.
  PassHoldRound();
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _server->GetHeldRequestCount() == 0; }));
  // Ended connections' threads wait 3 s for another socket, then go.
  PassHoldRound();
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _server->GetThreadCount() == 0; }));
  // The idle announcer may have ended too; the process's one hold timer, started by the
  // first hold, stays with the connection loop.
  EXPECT_TRUE(kivtest::WaitUntil([&] { return kivtest::CountProcessThreads() <= threadsBefore + 1; }));
}

TEST_F(DmapServerTest, HoldBeyondTheBoundGets503AndShutdownEndsHoldsAtOnce) {
  StartServer();
  const auto session = std::to_string(Get("/login").Value("mlog", "mlid"));
  Get("/update?session-id=" + session + "&revision-number=1");
  std::vector<int> held;
  for (int i = 0; i < kDmapMaxHeldUpdates; ++i) {
    held.push_back(Send("/update?session-id=" + session + "&revision-number=2"));
  }
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _server->GetHeldRequestCount() == kDmapMaxHeldUpdates; }));
  // One more than the bound. Get can be used here because the refusal comes at once; if this
  // request were held, the call would block.
  const Reply refused = Get("/update?session-id=" + session + "&revision-number=2");
  EXPECT_TRUE(refused.StartsWith("HTTP/1.1 503 Service Unavailable\r\n")) << refused.head;
  EXPECT_TRUE(refused.Has("Retry-After: 5"));
  // The other paths still answer.
  EXPECT_EQ(Get("/login").Value("mlog", "mstt"), 200u);
  // Real time, not the test clock. The 10 s limit lies far below the listener's 60 s poll set in
  // StartServer, so a shutdown that sat through the poll would be caught.
  const auto start = std::chrono::steady_clock::now();
  _server->Shutdown();
  EXPECT_TRUE(_server->WaitShutdownCompletion());
  // The holds wait on the test clock, which stands still: only the shutdown ends them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(_server->GetHeldRequestCount(), 0);
  EXPECT_EQ(_server->GetThreadCount(), 0);
  for (int fd : held) {
    EXPECT_TRUE(kivhttptest::ClosedSilently(fd, 1000));
    close(fd);
  }
}

TEST_F(DmapServerTest, GracePeriod) {
  kivtest::LogCapture log;
  StartServer();
  // The first question at 0 starts a wait, and going online at 12000 cancels it. The question at
  // 15001, just past the 15000 ms of that first wait, therefore starts a new one. At 30001 exactly
  // 15000 ms have passed, which is not enough; at 30002 the period is exceeded.
  const struct {
    int64_t atMs;
    const char* call;
    bool ready;
  } steps[] = {
      {0, "ready?", false},     {10000, "ready?", false}, {12000, "online", false},
      {15001, "ready?", false},  // a new wait starts here
      {30001, "ready?", false}, {30002, "ready?", true},
  };
  int64_t now = 0;
  for (const auto& step : steps) {
    // The table holds absolute times, while the clock takes a difference.
    _clock.Advance(step.atMs - now);
    now = step.atMs;
    if (std::string(step.call) == "online") {
      _server->SetPeerOnline();
    } else {
      EXPECT_EQ(_server->IsReadyForShutdown(), step.ready) << step.atMs;
    }
  }
  // Two waits were started, at 0 and at 15001; the repeated questions in between log nothing new.
  EXPECT_EQ(log.Count("Peer went off line. Waiting a bit before allowing shutdown."), 2);
  EXPECT_EQ(log.Count("Peer went back online before HttpDmapServer has shutdown."), 1);
}

// A shortened grace (the whole-program tests' setting) holds for servers already running.
TEST_F(DmapServerTest, ShortenedGracePeriod) {
  StartServer();
  const uint32_t saved = HttpDmapServer::GetOfflineGraceMs();
  // The grace period is static and shared by all servers in the process, so it is put back even if
  // the test ends early; later tests would otherwise run with 2 seconds.
  kivtest::OnScopeExit restore([saved] { HttpDmapServer::SetOfflineGraceMs(saved); });
  HttpDmapServer::SetOfflineGraceMs(2000);
  // The first question starts the wait and is itself answered with no. After exactly 2000 ms the
  // answer is still no, and one more millisecond makes it yes.
  EXPECT_FALSE(_server->IsReadyForShutdown());
  _clock.Advance(2000);
  EXPECT_FALSE(_server->IsReadyForShutdown());
  _clock.Advance(1);
  EXPECT_TRUE(_server->IsReadyForShutdown());
}

// libdmapsharing's client connects (its first update names revision 1) and logs out.
TEST_F(DmapServerTest, LibdmapsharingConnectsAndLogsOut) {
  kivtest::LogCapture log;
  StartServer(true);
  for (int32_t revision : {1, 8}) {
    // SetUp has already brought the buddy to revision 1, so only the second pass needs a change.
    if (revision > 1) Bump(revision);
    std::string output;
    const int status = kivtest::RunCommand("/usr/bin/python3 " + kivtest::SourceDir() +
                                               "/HttpServer/Daap/tests/daap_client.py 127.0.0.1 " +
                                               std::to_string(_port) + " 20 2>&1",
                                           &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("connected 1"), std::string::npos) << output;
    EXPECT_NE(output.find("songs 0"), std::string::npos) << output;
    EXPECT_NE(output.find("disconnected 1"), std::string::npos) << output;
    // The client names revision 1 in both passes. In the second it must be sent 8 straight away,
    // as a first update, and not 7. The log runs on across the passes, and the different numbers
    // keep their counts apart.
    EXPECT_EQ(log.Count("DMAP REQUEST UPDATE: send update for " + std::to_string(revision)), 1);
    EXPECT_EQ(_server->GetSessions().Size(), 0u);  // logged out
  }
}

// Replies fetched with curl decode in Net::DAAP::DMAP and pack to the same bytes.
TEST_F(DmapServerTest, PerlDecoderReadsLoginAndUpdate) {
  StartServer();
  // Only the start of the decoder's output is compared, since the session id at the end of the
  // login reply differs from run to run.
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/login", "/dmap.loginresponse/dmap.status = 200\n/dmap.loginresponse/dmap.sessionid = "},
      {"/update?revision-number=1", "/dmap.updateresponse/dmap.status = 200\n"
                                    "/dmap.updateresponse/dmap.serverrevision = 1\n"},
  };
  for (const auto& c : cases) {
    const std::string file = _dir.File("reply");
    std::string output;
    // With -f, curl exits with an error on an HTTP failure status, so an error page never reaches
    // the decoder. The quotes keep the shell from treating the ? in the path as a pattern.
    ASSERT_EQ(kivtest::RunCommand("curl -sf --max-time 10 -o " + file + " 'http://127.0.0.1:" +
                                  std::to_string(_port) + c.path + "'"),
              0);
    ASSERT_EQ(kivtest::RunCommand("perl " + kivtest::SourceDir() + "/HttpServer/Daap/tests/dmap_check.pl " + file + " 2>&1",
                                  &output),
              0)
        << output;
    EXPECT_EQ(output.rfind(c.expected, 0), 0u) << output;
  }
}

// A taken port is given up once for a chosen one.
TEST_F(DmapServerTest, TakenPortIsReplacedByAChosenOne) {
  kivtest::LogCapture log;
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  // The address starts zeroed, so bind sees port 0 and the system picks a free one; getsockname
  // then tells which. A fixed number could clash with another process.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening makes the port truly taken: on Linux a listening socket blocks a second bind even
  // where SO_REUSEADDR is set.
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  // Built here rather than by StartServer, which passes port 0 and would never meet the conflict.
  // TearDown still stops it.
  _server = std::make_unique<HttpDmapServer>(_cache.get(), port, Peer("bud", "den"), _peerId, 1);
  ASSERT_TRUE(_server->Processor::Start());
  EXPECT_NE(_server->GetPort(), port);
  EXPECT_GE(_server->GetPort(), 50000);
  EXPECT_TRUE(log.Contains("Could not initialize HttpDmapServer using pre-determined port, re-trying"));
  EXPECT_TRUE(log.Contains("HttpDmapServer:Initialize() done"));
  // Kept open until the server has started and the checks are done, as closing it earlier would
  // free the port.
  close(taken);
}

TEST_F(DmapServerTest, FillDaapServer) {
  StartServer();
  DaapServer entry;
  _server->FillDaapServer(entry);
  EXPECT_EQ(entry.name, "bud - den");
  EXPECT_EQ(entry.host, "127.0.0.1");
  // The entry carries the port actually bound, not the 0 given to the constructor.
  EXPECT_EQ(entry.port, static_cast<uint32_t>(_port));
}

}  // namespace
