// The peer-list loop against the connection-server double, under the test clock: the
// refresh cadence, every failure's retry over a new connection, the error codes, the
// refresh request and the size bounds of the exchange.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientProcessorManager.h"
#include "Core/PeerConfigManager.h"
#include "Core/PeerInterface.h"
#include "Core/tests/PeerTestSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivOpt/tests/KivSqliteShell.h"
#include "Xml/BuddyList.h"
#include "tests/support/KivScopedGlobal.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

constexpr int kUpdateInterval = 300;
constexpr int64_t kMinute = 60 * 1000;

// The list loop alone on thread 0: the catalogue cache is initialised, not started, so
// the loop's wait is the only one on the test clock.
class ListLoopManager : public ClientProcessorManager {
 public:
  bool Process(int32_t threadIndex) override {
    noteFirstEntry();
    if (threadIndex == 0) {
      runPeerListLoop();
    } else {
      WaitShutdownRequest();
    }
    return true;
  }
  using ClientProcessorManager::setListAnswerLimit;
};

struct ErrorWatcher : Slot1<PeerSignals::CriticalError> {
  void Receive(const PeerSignals::CriticalError& error) override { codes.push_back(error.code); }
  std::vector<int> codes;
};

int SeqOf(const std::string& event) {
  const size_t at = event.find("\"seq\": ");
  return at == std::string::npos ? 0 : std::stoi(event.substr(at + 7));
}

int ConnOf(const std::string& event) {
  const size_t at = event.find("\"conn\": ");
  return at == std::string::npos ? 0 : std::stoi(event.substr(at + 8));
}

class ClientProcessorManagerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TLS 1.3 with a ticket after each handshake: it arrives after the handshake, so only the
    // session taken after an answer can be resumed.
    kivtest::ConnectionServerDouble::Options options = peertest::DoubleOptions();
    options.tls = "1.3";
    options.tlsTickets = 1;
    ASSERT_TRUE(_cs.Start(options));
    ASSERT_TRUE(_cs.WritePeerFolder(_dir.Path()));
    std::string config = kivtest::ReadFile(_dir.File("config.xml"));
    const size_t end = config.find("</CommonConfig>");
    ASSERT_NE(end, std::string::npos);
    config.insert(end + 15, "<ClientConfig><PeerListUpdateInterval>" + std::to_string(UpdateInterval()) +
                                "</PeerListUpdateInterval></ClientConfig>");
    ASSERT_TRUE(kivtest::WriteFile(_dir.File("config.xml"), config));
    ASSERT_TRUE(peertest::InitializePeer(_dir.Path(), {"-n", "alice", "-l", "home", "-p", "secret2"}));
    ThePeerConfig->SetServerAddress(static_cast<int32_t>(htonl(INADDR_LOOPBACK)));
    ThePeerConfig->SetEmulateWindowsMediaConnect(false);
    PeerCriticalErrorSignal().Connect(&_errors);
  }
  virtual int UpdateInterval() const { return kUpdateInterval; }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : _log.Lines()) {
        if (line.find("ClientProcessorManager") != std::string::npos || line.find("ERROR") != std::string::npos) {
          std::cerr << line << "\n";
        }
      }
    }
    StopManager();
    Signal1<PeerSignals::CriticalError>::Disconnect(&_errors);
    PeerTerminate();
  }
  // Initialised on the real clock (its pauses), then run under the test clock.
  void StartManager(std::function<void(ListLoopManager&)> prepare = nullptr) {
    _manager = std::make_unique<ListLoopManager>();
    ASSERT_TRUE(_manager->Initialize());
    if (prepare) prepare(*_manager);
    _clock = std::make_unique<KivScopedTestClock>();
    ASSERT_TRUE(_manager->Start());
  }
  void StopManager() {
    if (!_manager) return;
    _manager->Shutdown();
    EXPECT_TRUE(_manager->WaitShutdownCompletion());
    _manager.reset();
    _clock.reset();
  }
  // The next list event after `after`; its seq and connection number.
  bool NextList(int after, int* seq, int* conn = nullptr, std::string* event = nullptr) {
    std::string text;
    if (!_cs.WaitFor("list", 10000, &text, "", after)) return false;
    *seq = SeqOf(text);
    if (conn) *conn = ConnOf(text);
    if (event) *event = text;
    return true;
  }
  bool NoListAfter(int after) {
    std::string event;
    if (!_cs.WaitFor("list", 300, &event, "", after)) return true;
    ADD_FAILURE() << "after " << after << ": " << event.substr(0, 200);
    return false;
  }
  // Moves the loop's wait to just before its end, checks that nothing was asked, then ends
  // it: the next list must come then.
  void ExpectNextListAfter(int64_t ms, int after, int* seq, int* conn = nullptr) {
    ASSERT_TRUE(_clock->WaitForWaiters(1));
    _clock->Advance(ms - 1000);
    ASSERT_TRUE(NoListAfter(after)) << "asked before " << ms << " ms";
    ASSERT_TRUE(_clock->WaitForWaiters(1));
    _clock->Advance(1000);
    ASSERT_TRUE(NextList(after, seq, conn)) << "nothing asked after " << ms << " ms";
  }
  // A retry that succeeds ends a cycle whose time is already up: the next cycle asks again
  // at once, on the same connection. *seq is that second list.
  void ExpectRetryListAfter(int64_t ms, int after, int* seq, int* conn) {
    int first = 0;
    ExpectNextListAfter(ms, after, &first, conn);
    int again = 0;
    ASSERT_TRUE(NextList(first, seq, &again));
    EXPECT_EQ(again, *conn);
  }
  void Policy(const std::string& members) { ASSERT_TRUE(_cs.SetPolicy(members)); }
  static std::string OwnServer(int revision) {
    return R"("listPeers": [{"screenName": "alice", "location": "home", "databaseRevision": )" +
           std::to_string(revision) + "}]";
  }

  kivtest::TempDir _dir;
  kivtest::ConnectionServerDouble _cs;
  kivtest::LogCapture _log;
  ErrorWatcher _errors;
  std::unique_ptr<ListLoopManager> _manager;
  std::unique_ptr<KivScopedTestClock> _clock;
};

TEST_F(ClientProcessorManagerListTest, CadenceFollowsTheOwnServerRevision) {
  Policy(OwnServer(1));
  StartManager();
  int seq = 0;
  int conn = 0;
  int next = 0;
  int nextConn = 0;
  ASSERT_TRUE(NextList(0, &seq, &conn));
  // Revision 1: the own catalogue is not there yet.
  ExpectNextListAfter(kMinute, seq, &next, &nextConn);
  EXPECT_EQ(nextConn, conn) << "the connection stays open between refreshes";
  Policy(OwnServer(2));
  ExpectNextListAfter(kMinute, next, &seq);
  // From now on the configured interval, also for lists without the own server.
  Policy(R"("listPeers": [{"screenName": "carol", "location": "home", "databaseRevision": 5}])");
  ExpectNextListAfter(kUpdateInterval * 1000, seq, &next);
  // An empty list: one cycle of a minute.
  Policy(R"("listPeers": [])");
  ExpectNextListAfter(kUpdateInterval * 1000, next, &seq);
  Policy(R"("listPeers": [{"screenName": "carol", "location": "home", "databaseRevision": 5}])");
  ExpectNextListAfter(kMinute, seq, &next);
  ExpectNextListAfter(kUpdateInterval * 1000, next, &seq, &nextConn);
  EXPECT_EQ(nextConn, conn);
  EXPECT_TRUE(_log.Contains("peer list not empty: updating client cache"));
}

// Each failure of the exchange: a new connection a minute later, the loop goes on.
// A buddy who appears after a list was answered is asked for at once, without waiting out
// the cycle; setting an unchanged list asks nothing, and the cadence restarts at the wake.
TEST_F(ClientProcessorManagerListTest, ChangedBuddyListsAskAgainAtOnce) {
  struct Case {
    const char* name;
    std::function<bool(const BuddyList&)> set;
    const char* buddies;  // the count the request carries afterwards
  };
  const Case cases[] = {
      {"buddies", [](const BuddyList& list) { return ThePeerConfig->SetBuddyList(list); }, "\"buddies\": 1"},
      {"available media", [](const BuddyList& list) { return ThePeerConfig->SetAvailableMediaBuddyList(list); },
       "\"buddies\": 0"},
  };
  Policy(OwnServer(1));
  StartManager();
  int seq = 0;
  ASSERT_TRUE(NextList(0, &seq));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuddyList bob;
    bob.buddies.emplace_back("bob", std::vector<std::string>{"Music"});
    // The loop waits out its cycle on the test clock: only the change can end the wait.
    ASSERT_TRUE(_clock->WaitForWaiters(1));
    ASSERT_TRUE(c.set(bob));
    int next = 0;
    std::string event;
    ASSERT_TRUE(NextList(seq, &next, nullptr, &event)) << "no list after the change";
    EXPECT_NE(event.find(c.buddies), std::string::npos) << event;
    ASSERT_TRUE(_clock->WaitForWaiters(1));
    ASSERT_TRUE(c.set(bob));
    ASSERT_TRUE(NoListAfter(next)) << "an unchanged list asked again";
    ExpectNextListAfter(kMinute, next, &seq);
    // Back to no buddies for the next case.
    ASSERT_TRUE(_clock->WaitForWaiters(1));
    ASSERT_TRUE(c.set(BuddyList()));
    ASSERT_TRUE(NextList(seq, &seq));
  }
  EXPECT_EQ(_log.Count("buddy lists changed, asking for the peer list now"), 4);
}

TEST_F(ClientProcessorManagerListTest, EveryFailureRetriesAMinuteLaterOnANewConnection) {
  struct Case {
    const char* name;
    const char* policy;  // for the failing exchange only
    kivtest::FaultySocketSystem::Call call;
    int error;
    bool onSecondCycle;  // the fault hits the kept connection of the second cycle
    const char* line;
  };
  using Call = kivtest::FaultySocketSystem::Call;
  const Case cases[] = {
      {"connect", "", Call::kConnect, ECONNREFUSED, false, "ListRefresh: Error in TCP connect( 127.0.0.1:"},
      {"tls", "", Call::kRecv, EIO, false, "ListRefresh: Error in TCP connect( 127.0.0.1:"},
      {"send", "", Call::kSend, EIO, true, "Error when sending list command to RdV server"},
      {"read", "", Call::kRecv, EIO, true, "Error waiting for response from RdV server"},
      {"parse", R"("listMode": "raw", "rawAnswer": "3c6e6f7468696e673e00")", Call::kConnect, 0, true,
       "RefreshList: fail to parse list response"},
      {"bomb", R"("listMode": "bomb")", Call::kConnect, 0, true, "RefreshList: fail to parse list response"},
      {"deep", R"("listMode": "deep")", Call::kConnect, 0, true, "RefreshList: fail to parse list response"},
  };
  int last = 0;  // the double's events go on across the cases
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::FaultySocketSystem faults;
    KivScopedSeam<KivSocketSystem> seam(&faults);
    // The loop polls through the faults: it ends before they go, also when a step fails.
    kivtest::OnScopeExit stop([&] { StopManager(); });
    Policy(R"("listMode": "normal", "listPeers": [])");
    _log.Clear();
    int after = last;
    int conn = -1;
    if (!c.onSecondCycle) faults.FailNext(c.call, c.error);
    StartManager();
    if (c.onSecondCycle) {
      ASSERT_TRUE(NextList(last, &after, &conn));
      ASSERT_TRUE(_clock->WaitForWaiters(1));
      if (c.error != 0) faults.FailNext(c.call, c.error);
      if (*c.policy) Policy(c.policy);
      _clock->Advance(kMinute);
    }
    ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Contains(c.line); })) << c.line;
    // The failing request reached the double when the fault came after it.
    if (c.onSecondCycle && (*c.policy || c.call == Call::kRecv)) {
      ASSERT_TRUE(NextList(after, &after));
      Policy(R"("listMode": "normal")");
    }
    int retryConn = 0;
    ExpectRetryListAfter(kMinute, after, &last, &retryConn);
    EXPECT_NE(retryConn, conn);
    // The session of the last answer, when there was one, is offered again.
    std::string retry;
    ASSERT_TRUE(_cs.WaitFor("list", 1000, &retry, "", last - 1));
    EXPECT_NE(retry.find(c.onSecondCycle ? "\"tlsResumed\": true" : "\"tlsResumed\": false"), std::string::npos)
        << retry;
    EXPECT_EQ(_log.Count(c.line), 1);
  }
}

// A server that stalls, or closes in the middle of the answer without ending TLS: the read
// ends (at its time-out, or at once) and the next list comes a minute later over a new
// connection.
TEST_F(ClientProcessorManagerListTest, StalledOrCutAnswersRetryOnANewConnection) {
  struct Case {
    const char* mode;
    bool stalls;
    const char* line;
  };
  const Case cases[] = {
      {"stall", true, "Timeout waiting for response from RdV server"},
      {"close-mid-frame", false, "Error waiting for response from RdV server"},
  };
  int last = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Policy(std::string(R"("listPeers": [], "listMode": ")") + c.mode + "\"");
    _log.Clear();
    StartManager();
    int seq = 0;
    int conn = 0;
    ASSERT_TRUE(NextList(last, &seq, &conn));
    Policy(R"("listMode": "normal")");
    if (c.stalls) {
      // The read polls the clock about once a second; it may start just after the event.
      _clock->Advance(kMinute);
      if (!kivtest::WaitUntil([&] { return _log.Contains(c.line); }, 2500)) _clock->Advance(kMinute);
    }
    ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Contains(c.line); }));
    int next = 0;
    int nextConn = 0;
    ExpectRetryListAfter(kMinute, seq, &next, &nextConn);
    EXPECT_NE(nextConn, conn);
    StopManager();
    last = next;
  }
}

// A configured interval under the loop's minute: the loop still runs on its minute until
// the own server is listed, and a failed exchange is retried only a minute later.
class ShortIntervalListTest : public ClientProcessorManagerListTest {
 protected:
  int UpdateInterval() const override { return 10; }
};

// A listed buddy must not drop offline between two lists of the loop's slowest cadence:
// its local servers would go and come back (byebye, a new DAAP session) for nothing.
TEST_F(ShortIntervalListTest, ListedBuddyStaysOnlineUntilALateRetry) {
  // One line: the double reads its control commands line by line.
  Policy(std::string(R"("listPeers": [{"screenName": "alice", "location": "home", "databaseRevision": 1}, )") +
         R"({"screenName": "carol", "location": "home", "databaseRevision": 5, "databaseSignature": 7, )" +
         R"("mediaTypes": 1}])");
  StartManager();
  int seq = 0;
  int conn = 0;
  ASSERT_TRUE(NextList(0, &seq, &conn));
  ClientCache* cache = _manager->GetClientCache();
  const Peer carol("carol", "home");
  // The loop waits again only once the list is applied: the row is not rewritten after this.
  ASSERT_TRUE(_clock->WaitForWaiters(1));
  // Her copy is current and her presence says so.
  kivtest::Sqlite3(_dir.File("ClientDatabase.db"),
                   "update PEERS set DatabaseRevision = 5, DatabaseSignature = 7, NeedMoreDelta = 0, "
                   "XmppPresence = 1 where Name = 'carol';");
  ASSERT_TRUE(cache->IsPeerServerOnline(carol));
  // The next exchange fails on the kept connection: the retry comes a minute after it.
  kivtest::FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  // The loop polls through the faults: it ends before they go, also when a step fails.
  kivtest::OnScopeExit stop([&] { StopManager(); });
  ASSERT_TRUE(_clock->WaitForWaiters(1));
  faults.FailNext(kivtest::FaultySocketSystem::kSend, EIO);
  _clock->Advance(kMinute);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Contains("Error when sending list command to RdV server"); }));
  ASSERT_TRUE(_clock->WaitForWaiters(1));
  _clock->Advance(kMinute - 2000);
  EXPECT_TRUE(cache->IsPeerServerOnline(carol)) << "offline 118 s after her last listing";
  ASSERT_TRUE(_clock->WaitForWaiters(1));
  _clock->Advance(2000);
  ASSERT_TRUE(NextList(seq, &seq));
  // The event comes before the answer is applied.
  EXPECT_TRUE(kivtest::WaitUntil([&] { return cache->IsPeerServerOnline(carol); }));
}

TEST_F(ClientProcessorManagerListTest, AuthenticationAndVersionErrorsAreSignalled) {
  Policy(R"("listError": 1)");
  StartManager();
  int seq = 0;
  ASSERT_TRUE(NextList(0, &seq));
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Count("Authentication error. Shutdown expected.") == 1; }));
  int next = 0;
  ExpectNextListAfter(kMinute, seq, &next);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Count("Authentication error. Shutdown expected.") == 2; }));
  Policy(R"("listError": 2)");
  ExpectNextListAfter(kMinute, next, &seq);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Contains("Unsupported client version. Shutdown expected."); }));
  StopManager();
  EXPECT_EQ(_errors.codes, (std::vector<int>{1, 1, 2}));
}

TEST_F(ClientProcessorManagerListTest, UnknownErrorCodeIsLogged) {
  // errorCode 7, text with a closing NUL.
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<XmlCommandListResponse xsi:type=\"XmlCommandListResponse\">"
      "<xml-message-name>XmlCommandListResponse</xml-message-name><errorCode>7</errorCode>"
      "</XmlCommandListResponse>";
  std::string hex;
  char pair[3];
  for (unsigned char byte : document) {
    snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  Policy(R"("listMode": "raw", "rawAnswer": ")" + hex + "00\"");
  StartManager();
  int seq = 0;
  ASSERT_TRUE(NextList(0, &seq));
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Contains("RefreshList: unknown error code 7"); }));
  EXPECT_TRUE(_errors.codes.empty());
}

TEST_F(ClientProcessorManagerListTest, RefreshAbortsTheReadWithinASecond) {
  Policy(R"("listPeers": [], "listMode": "stall")");
  StartManager();
  int seq = 0;
  int conn = 0;
  ASSERT_TRUE(NextList(0, &seq, &conn));
  Policy(R"("listMode": "normal")");
  // The test clock stands still: only the abort, asked every second, can end this read.
  _manager->RefreshConnections();
  ASSERT_TRUE(kivtest::WaitForLine(_log, "Aborting connection. Refresh requested."));
  // The cycle ends without a list: its interval from its start, then a further minute.
  ASSERT_TRUE(_clock->WaitForWaiters(1));
  _clock->Advance(kMinute);
  int next = 0;
  int nextConn = 0;
  ExpectRetryListAfter(kMinute, seq, &next, &nextConn);
  EXPECT_NE(nextConn, conn);
}

TEST_F(ClientProcessorManagerListTest, LongListsAreReadUpToTheFrameBound) {
  // About 20 KB of text: beyond the message bound of other exchanges.
  Policy(R"("listPadding": 40, "listCompress": false, "listPeers": [])");
  StartManager();
  int seq = 0;
  std::string event;
  ASSERT_TRUE(NextList(0, &seq, nullptr, &event));
  const size_t at = event.find("\"size\": ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoi(event.substr(at + 8)), 16000);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Contains("peer list not empty: updating client cache"); }));
  EXPECT_FALSE(_log.Contains("exceeds"));
}

TEST_F(ClientProcessorManagerListTest, AnswerBeyondTheBoundGivesOneLineAMinute) {
  Policy(R"("listPadding": 40, "listCompress": false, "listPeers": [])");
  StartManager([](ListLoopManager& manager) { manager.setListAnswerLimit(8192); });
  int seq = 0;
  ASSERT_TRUE(NextList(0, &seq));
  const std::string line = "bytes exceeds 8192 bytes (0 buddies)";
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Count(line) == 1; }));
  int next = 0;
  ExpectNextListAfter(kMinute, seq, &next);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Count(line) == 2; }));
  // Each failed attempt waits its minute, also when the cycle's time is up.
  ExpectNextListAfter(kMinute, next, &seq);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Count(line) == 3; }));
  EXPECT_FALSE(_log.Contains("peer list not empty"));
}

TEST_F(ClientProcessorManagerListTest, RequestBeyondItsBoundGivesOneLineAMinute) {
  BuddyList buddies;
  // Names that do not compress away.
  std::mt19937 random(7);
  for (int n = 0; n < 600; ++n) {
    char name[40];
    snprintf(name, sizeof name, "%08x%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()),
             static_cast<unsigned>(random()));
    buddies.buddies.emplace_back(name);
  }
  ASSERT_TRUE(ThePeerConfig->SetBuddyList(buddies));
  StartManager();
  const std::string line = "list command of ";
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Count(line) == 1; }));
  EXPECT_TRUE(_log.Contains("exceeds 4096 bytes (600 buddies)"));
  ASSERT_TRUE(_clock->WaitForWaiters(1));
  _clock->Advance(kMinute);
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _log.Count(line) == 2; }));
  EXPECT_FALSE(_cs.WaitFor("list", 200));
}

// The whole manager on the real clock: its children start, the list reaches the catalogue
// store, and a shutdown ends both loops promptly, also in the middle of a read.
TEST_F(ClientProcessorManagerListTest, RunsWithItsChildrenAndStopsPromptly) {
  for (const char* mode : {"normal", "stall"}) {
    SCOPED_TRACE(mode);
    Policy(OwnServer(2) + R"(, "listMode": ")" + mode + "\"");
    _log.Clear();
    ClientProcessorManager manager;
    ASSERT_TRUE(manager.Initialize());
    ASSERT_TRUE(manager.Start());
    std::string event;
    ASSERT_TRUE(_cs.WaitFor("list", 10000, &event, std::string(R"("mode": ")") + mode + "\""));
    if (std::string(mode) == "normal") {
      ASSERT_TRUE(kivtest::WaitUntil([&] {
        return kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME), "select Name, Location from PEERS;") ==
               "alice|home\n";
      }));
    }
    // A read that ignored the shutdown would wait out its 300 s; the abort is asked every
    // second. 20 s leaves a sanitizer's slowness room and still tells the two apart.
    const auto start = std::chrono::steady_clock::now();
    manager.Shutdown();
    EXPECT_TRUE(manager.WaitShutdownCompletion());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(_log.Contains("ClientProcessorManager::Process() returns"));
    if (std::string(mode) == "stall") {
      EXPECT_TRUE(_log.Contains("Aborting connection. Must shutdown"));
    }
  }
}

}  // namespace
