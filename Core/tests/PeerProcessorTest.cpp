// The rendezvous loop against the connection-server double, in one process: the UDP
// request, the answer waits, the connection server's special answers and hostile answers,
// and what reaches the log of received messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <regex>

#include "Core/PeerConfigManager.h"
#include "Core/PeerInterface.h"
#include "Core/tests/PeerTestSupport.h"
#include "Core/tests/RendezVousTestRoles.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Xml/KivXmlGzip.h"
#include "tests/support/KivScopedGlobal.h"

namespace {

int Seq(const std::string& event) {
  std::smatch match;
  return std::regex_search(event, match, std::regex("\"seq\": (\\d+)")) ? std::stoi(match[1]) : 0;
}

std::string Field(const std::string& event, const std::string& name) {
  std::smatch match;
  return std::regex_search(event, match, std::regex("\"" + name + "\": ([^,}]+)")) ? match[1].str()
                                                                                     : "";
}

class PeerProcessorTest : public ::testing::Test {
 protected:
  void Initialize(const std::string& tls = "", int tlsTickets = 0) {
    kivtest::ConnectionServerDouble::Options options = peertest::DoubleOptions();
    options.tls = tls;
    options.tlsTickets = tlsTickets;
    ASSERT_TRUE(_cs.Start(options));
    ASSERT_TRUE(_cs.WritePeerFolder(_dir.Path()));
    ASSERT_TRUE(peertest::InitializePeer(_dir.Path(), {"-n", "bob", "-l", "home", "-p", "secret1"}));
    ThePeerConfig->SetServerAddress(static_cast<int32_t>(htonl(INADDR_LOOPBACK)));
    ThePeerConfig->SetLocalAddress(static_cast<int32_t>(htonl(INADDR_LOOPBACK)));
    _zep = std::make_unique<ZepManager>(false, 1);
    ASSERT_TRUE(_zep->Initialize());
  }
  void TearDown() override {
    StopRoles();
    _zep.reset();
    PeerTerminate();
  }
  void StartServer() {
    _server = std::make_unique<rdvtest::ServerRole>(Peer("bob", "home"), "secret1");
    ASSERT_TRUE(_server->Initialize());
    ASSERT_TRUE(_server->Start());
  }
  void StartClient() {
    _client = std::make_unique<rdvtest::ClientRole>(Peer("alice", "home"), Peer("bob", "home"),
                                                   "secret2");
    ASSERT_TRUE(_client->Initialize());
    ASSERT_TRUE(_client->Start());
  }
  void StopRoles() {
    for (rdvtest::TestRole* role : {static_cast<rdvtest::TestRole*>(_client.get()),
                                    static_cast<rdvtest::TestRole*>(_server.get())}) {
      if (role == nullptr) continue;
      role->Shutdown();
      EXPECT_TRUE(role->WaitShutdownCompletion());
    }
    _client.reset();
    _server.reset();
  }
  std::string Events() { return _cs.Control(R"({"cmd": "events"})"); }
  int CountEvents(const std::string& name) {
    const std::string all = Events();
    const std::string key = "\"event\": \"" + name + "\"";
    int count = 0;
    for (size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) ++count;
    return count;
  }
  int LastSeq() {
    const std::string all = Events();
    int last = 0;
    const std::regex seq("\"seq\": (\\d+)");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), seq); it != std::sregex_iterator(); ++it) {
      last = std::max(last, std::stoi((*it)[1]));
    }
    return last;
  }
  // An error answer makes the loop connect again at once: with the session it kept.
  void ExpectResumption() {
    ASSERT_TRUE(_cs.SetPolicy(R"("nextRegistration": "error")"));
    StartServer();
    std::string first;
    ASSERT_TRUE(_cs.WaitFor("registration", 10000, &first)) << _cs.Output();
    EXPECT_NE(first.find("\"tlsResumed\": false"), std::string::npos) << first;
    std::string next;
    ASSERT_TRUE(_cs.WaitFor("registration", 10000, &next, "", Seq(first))) << _cs.Output();
    EXPECT_NE(Field(next, "conn"), Field(first, "conn"));
    EXPECT_NE(next.find("\"tlsResumed\": true"), std::string::npos) << next;
  }
  // The seq of the next registration after `after`; 0 when none came.
  int NextRegistration(int after, int timeoutMs = 10000) {
    std::string event;
    return _cs.WaitFor("registration", timeoutMs, &event, "", after) ? Seq(event) : 0;
  }

  kivtest::TempDir _dir;
  kivtest::ConnectionServerDouble _cs;
  std::unique_ptr<ZepManager> _zep;
  std::unique_ptr<rdvtest::ServerRole> _server;
  std::unique_ptr<rdvtest::ClientRole> _client;
};

// With a UDP request each peer sends "UdpPacketsToSend" datagrams, none more; without one
// it sends none. Either way the peers meet and exchange.
TEST_F(PeerProcessorTest, UdpRequestSendsTheConfiguredDatagrams) {
  ASSERT_NO_FATAL_FAILURE(Initialize());
  for (bool requestUdp : {true, false}) {
    SCOPED_TRACE(requestUdp);
    const int datagramsBefore = CountEvents("udp");
    ASSERT_TRUE(_cs.SetPolicy(std::string("\"requestUdp\": ") + (requestUdp ? "true" : "false")));
    StartServer();
    StartClient();
    ASSERT_TRUE(_client->WaitOutcomes(1, 20000)) << _cs.Output();
    ASSERT_TRUE(_server->WaitOutcomes(1, 20000)) << _cs.Output();
    for (rdvtest::TestRole* role : {static_cast<rdvtest::TestRole*>(_client.get()),
                                    static_cast<rdvtest::TestRole*>(_server.get())}) {
      const rdvtest::Outcome outcome = role->Outcomes()[0];
      EXPECT_TRUE(outcome.exchanged) << outcome.error;
      // The connection owns the socket now: it alone closes it.
      EXPECT_TRUE(outcome.socketMoved);
    }
    StopRoles();
    if (requestUdp) {
      for (const char* side : {"true", "false"}) {
        EXPECT_TRUE(_cs.WaitFor("udp", 5000, nullptr,
                                std::string("\"server\": ") + side + ", \"count\": 10"));
      }
      EXPECT_EQ(Events().find("\"count\": 11"), std::string::npos);
      EXPECT_NE(peertest::PeerLog().find("processRequestUdp sent successfully!"), std::string::npos);
    } else {
      EXPECT_EQ(CountEvents("udp"), datagramsBefore);
    }
  }
}

// The answer wait: 30 s when the command asks for the short wait, else the role's own; a
// wait that ends without an answer registers again at once.
TEST_F(PeerProcessorTest, AnswerWaitEndsAfterItsTime) {
  ASSERT_NO_FATAL_FAILURE(Initialize());
  struct Case {
    bool shortWait;
    int64_t waitMs;
  };
  for (const Case& c : {Case{true, 30000}, Case{false, 60000}}) {
    SCOPED_TRACE(c.shortWait);
    KivScopedTestClock clock;
    // The roles wait on this clock: they stop before it goes, also when a step fails.
    kivtest::OnScopeExit stop([&] { StopRoles(); });
    const int before = LastSeq();
    _server = std::make_unique<rdvtest::ServerRole>(Peer("bob", "home"), "secret1");
    _server->SetShortWait(c.shortWait);
    _server->SetAnswerSeconds(60);
    ASSERT_TRUE(_server->Initialize());
    ASSERT_TRUE(_server->Start());
    const int first = NextRegistration(before);
    ASSERT_NE(first, 0);
    clock.Advance(c.waitMs - 1);
    // The wait looks at the clock every 50 ms (the roles' abort interval): ten looks.
    EXPECT_EQ(NextRegistration(first, 500), 0) << "registered again before the wait ended";
    clock.Advance(1);
    EXPECT_NE(NextRegistration(first), 0);
  }
}

struct ErrorSlot : Slot1<PeerSignals::CriticalError> {
  void Receive(const PeerSignals::CriticalError& error) override {
    code.store(error.code);
    count.fetch_add(1);
  }
  std::atomic<int> code{-1};
  std::atomic<int> count{0};
};

// The connection server's special answers: each gives its line and a new registration at
// once, on the same connection only after an answer of the wrong type (TLS kept).
TEST_F(PeerProcessorTest, SpecialAnswers) {
  ASSERT_NO_FATAL_FAILURE(Initialize("1.3"));
  ErrorSlot slot;
  PeerCriticalErrorSignal().Connect(&slot);
  struct Case {
    const char* special;
    bool requestUdp;  // the answer comes after a UDP request, where the RDV would
    const char* line;
    bool sameConnection;
  };
  const Case cases[] = {
      {"error", false, "PEER SHUTTING DOWN on Connection Server instruction", false},
      {"foreign-rdv", false, "Unexpected RdV message with screenName mismatch", false},
      {"wrong-type", false, "Incorrect XML command (Expecting Request UDP", false},
      {"wrong-type", true, "RdV message is of invalid type", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.special) + (c.requestUdp ? " after a UDP request" : ""));
    const int before = LastSeq();
    ASSERT_TRUE(_cs.SetPolicy(std::string("\"nextRegistration\": \"") + c.special +
                              "\", \"requestUdp\": " + (c.requestUdp ? "true" : "false")));
    StartServer();
    std::string answered;
    ASSERT_TRUE(_cs.WaitFor("answered", 10000, &answered, "", before)) << _cs.Output();
    std::string next;
    // At once: well before the pause that follows a failed send.
    ASSERT_TRUE(_cs.WaitFor("registration", 3000, &next, "", Seq(answered))) << _cs.Output();
    EXPECT_EQ(Field(next, "conn") == Field(answered, "conn"), c.sameConnection) << next;
    EXPECT_NE(peertest::PeerLog().find(c.line), std::string::npos);
    StopRoles();
  }
  EXPECT_EQ(slot.count.load(), 1);
  EXPECT_EQ(slot.code.load(), 0);
  EXPECT_EQ(Events().find("conn-error"), std::string::npos) << "nothing left in the clear";
  PeerCriticalErrorSignal().Disconnect(&slot);
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string Gzip(const std::string& text) {
  std::string out;
  KivXmlGzipWriter writer(out);
  writer.Write(text.data(), text.size());
  writer.Finish();
  return out;
}

// The TLS session kept from one connection resumes on the next.
TEST_F(PeerProcessorTest, NextConnectionResumesTheTls12Session) {
  ASSERT_NO_FATAL_FAILURE(Initialize("1.2"));
  ExpectResumption();
}

// A TLS 1.3 session exists only once its ticket came, after the handshake: the session is
// taken after the exchange.
TEST_F(PeerProcessorTest, NextConnectionResumesTheTls13Session) {
  ASSERT_NO_FATAL_FAILURE(Initialize("1.3", 1));
  ExpectResumption();
}

// A pass that cannot start (a local address no interface holds any more), that has no
// command to send, or that ends on a final answer that does not parse pauses 5 s and
// registers again, where the loop used to end for good.
TEST_F(PeerProcessorTest, FailedPassPausesAndRegistersAgain) {
  ASSERT_NO_FATAL_FAILURE(Initialize());
  struct Case {
    const char* what;
    std::string policy;
    bool noRegistration;  // the first pass never reaches the double
    bool staleAddress;
    bool emptyCommand;
    const char* line;
  };
  const Case cases[] = {
      {"stale local address", "", true, true, false, "FATAL ERROR - GetSocketAndOrName failed with error"},
      {"no command", "", true, false, true, "PeerProcessor: no rendezvous command to send"},
      {"unparsable final answer",
       "\"requestUdp\": true, \"nextRegistration\": \"raw\", \"rawAnswer\": \"" + Hex("<nope") + "\"",
       false, false, false, "Fail to parse Xml message: <nope (5 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KivScopedTestClock clock;
    // The roles wait on this clock: they stop before it goes, also when a step fails.
    kivtest::OnScopeExit stop([&] { StopRoles(); });
    int after = LastSeq();
    if (!c.policy.empty()) {
      ASSERT_TRUE(_cs.SetPolicy(c.policy));
    }
    // 192.0.2.1 (documentation range) is on no interface here: the bind fails at once.
    if (c.staleAddress) ThePeerConfig->SetLocalAddress(static_cast<int32_t>(inet_addr("192.0.2.1")));
    _server = std::make_unique<rdvtest::ServerRole>(Peer("bob", "home"), "secret1");
    _server->SetEmptyCommand(c.emptyCommand);
    ASSERT_TRUE(_server->Initialize());
    ASSERT_TRUE(_server->Start());
    if (!c.noRegistration) {
      std::string answered;
      ASSERT_TRUE(_cs.WaitFor("answered", 10000, &answered, "", after)) << _cs.Output();
      after = Seq(answered);
    }
    ASSERT_TRUE(clock.WaitForWaiters(1));  // the pause
    EXPECT_NE(peertest::PeerLog().find(c.line), std::string::npos) << c.line;
    EXPECT_EQ(NextRegistration(after, 500), 0);
    ThePeerConfig->SetLocalAddress(static_cast<int32_t>(htonl(INADDR_LOOPBACK)));
    _server->SetEmptyCommand(false);
    clock.Advance(PeerProcessor::kRetryPauseSeconds * 1000);
    EXPECT_NE(NextRegistration(after), 0);
  }
}

// The known key of the hostile answers: it must never reach the log.
constexpr const char* kKnownKey = "A1B2C3D4E5F60718";
// Broken XML carrying the key, a control byte and bytes from 0x80.
const std::string kBrokenWithKey = std::string("<XmlCommand><sessionKey>") + kKnownKey +
                                   "</sessionKey><password>pw</password>\x01\x1b[31m\xff\xfe<broken";

// Answers from the network that must neither crash nor stall the loop: each gives a clear
// line and a new registration at once; no line shows the key or a raw control or high byte.
TEST_F(PeerProcessorTest, HostileAnswers) {
  ASSERT_NO_FATAL_FAILURE(Initialize());
  const std::string key = std::string("\"sessionKey\": \"") + kKnownKey + "\"";
  auto rdv = [&](const std::string& overrides) {
    return "\"nextRegistration\": \"rdv\", \"rdvOverrides\": {" + overrides + "}";
  };
  auto raw = [](const std::string& bytes) {
    return "\"nextRegistration\": \"raw\", \"rawAnswer\": \"" + Hex(bytes) + "\"";
  };
  struct Case {
    const char* what;
    std::string policy;
    const char* line;
    bool reachesRole = false;  // the rendezvous is built and fails in the role's thread
  };
  const Case cases[] = {
      {"missing profiles", rdv(key + R"(, "peerServerProfile": "", "peerClientProfile": "")"),
       "Fail to parse Client and/or Server Profiles"},
      {"unparsable profile",
       rdv(key + R"(, "peerClientProfile": "<PeerProfile><peerLocalNatCategory>1</peerLoc\u0001\u00e9")"),
       "Fail to parse Client and/or Server Profiles"},
      {"zero addresses",
       rdv(key + R"(, "peerServerSockAddr": {"ip": 0, "port": 0}, "peerClientSockAddr": {"ip": 0, "port": 0})"),
       "RdV message without the address of the remote peer"},
      {"unknown transport", rdv(key + R"(, "transportType": 7)"), "no Zep transport 7", true},
      {"unknown traversal", rdv(key + R"(, "traversalBehavior": 9)"), "Unknown traversal method", true},
      {"short key", rdv(R"("sessionKey": "A1B2C3D4E5F607")"), "without a usable session key (14 hex digits)"},
      {"non-hex key", rdv(R"("sessionKey": "A1B2C3D4E5F6071G")"), "without a usable session key (16 hex digits)"},
      {"other screen name", rdv(key + R"(, "aPeer": {"screenName": "mall\u00f6ry", "location": "x"})"),
       "Unexpected RdV message with screenName mismatch"},
      {"unexpected type", rdv(key + R"(, "commandType": 2)"), "Incorrect XML command (Expecting Request UDP"},
      {"broken XML", raw(kBrokenWithKey), "Fail to parse Xml message"},
      {"broken gzip XML", raw(Gzip(kBrokenWithKey)), "Fail to parse Xml message"},
      {"gzip that does not inflate", raw(std::string("\x1f\x8b\x08\x00garbage\x01\xff", 14)), "14 bytes that do not inflate, first bytes 1f8b080067617262616765"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = LastSeq();
    ASSERT_TRUE(_cs.SetPolicy(c.policy));
    StartServer();
    std::string answered;
    ASSERT_TRUE(_cs.WaitFor("answered", 10000, &answered, "", before)) << _cs.Output();
    EXPECT_NE(NextRegistration(Seq(answered), 3000), 0) << "no new registration at once";
    if (c.reachesRole) {
      ASSERT_TRUE(_server->WaitOutcomes(1, 20000));
      EXPECT_NE(_server->Outcomes()[0].rdvResult, 0);
      EXPECT_FALSE(_server->Outcomes()[0].socketMoved) << "a failed rendezvous keeps its socket";
    }
    EXPECT_NE(peertest::PeerLog().find(c.line), std::string::npos) << c.line;
    StopRoles();
  }
  const std::string log = peertest::PeerLog();
  EXPECT_EQ(log.find(kKnownKey), std::string::npos);
  EXPECT_NE(log.find("<sessionKey>***</sessionKey>"), std::string::npos);
  for (unsigned char c : log) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x80)) << "raw byte " << static_cast<int>(c);
  }
}

}  // namespace
