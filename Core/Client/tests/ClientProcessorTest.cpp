// A client processor meeting its buddy through the connection-server double, in one
// process: a scripted server role answers its requests on the connection the rendezvous
// made; hostile answers of the double end the rendezvous and a new one follows.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientProcessor.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Core/Client/tests/ClientExchangeTestSupport.h"
#include "Core/PeerConfigManager.h"
#include "Core/PeerInterface.h"
#include "Core/tests/PeerTestSupport.h"
#include "Core/tests/RendezVousTestRoles.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "tests/support/KivWait.h"

namespace {

using namespace clienttest;

// Registers as "bob - home" (the test server role's ACCEPT) and serves every rendezvous
// with a scripted server, which takes the answers given so far.
class ScriptedServerRole : public rdvtest::ServerRole {
 public:
  ScriptedServerRole() : ServerRole(Peer("bob", "home"), "secret1") {}
  ~ScriptedServerRole() override { CloseConnections(); }

  void ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) override {
    rdvtest::Outcome outcome;
    std::unique_ptr<ZepConnection> connection;
    outcome.rdvResult = rendezVous->CreateZepConnection(connection);
    if (outcome.rdvResult == Zep::E_OK) {
      std::lock_guard<std::mutex> lock(_mutex);
      _servers.push_back(std::make_unique<ScriptedServer>(
          *connection, KivCrypto::Key(rendezVous->GetSessionKey().c_str()), std::exchange(_answers, {})));
      _connections.push_back(std::move(connection));
    }
    Record(outcome);
  }
  // For the next server, or the current one.
  void Then(ScriptedServer::Answer answer, std::string request = {}) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_servers.empty()) {
      _answers.push_back({std::move(request), std::move(answer)});
    } else {
      _servers.back()->Then(std::move(answer), std::move(request));
    }
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> all;
    for (auto& server : _servers) {
      for (const std::string& request : server->Requests()) all.push_back(request);
    }
    return all;
  }
  // Closes the served connections, as a peer that goes away.
  void CloseConnections() {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& connection : _connections) connection->CloseConnection(true);
    _servers.clear();
    _connections.clear();
  }

 private:
  std::mutex _mutex;
  std::deque<ScriptedServer::Scripted> _answers;
  std::vector<std::unique_ptr<ZepConnection>> _connections;
  std::vector<std::unique_ptr<ScriptedServer>> _servers;
};

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ClientProcessorTest : public ::testing::Test {
 protected:
  // Keep-alives go every third of it, so a live connection under a sanitizer stays alive.
  static constexpr int32_t kConnectionTimeoutMs = 6000;

  void SetUp() override {
    ASSERT_TRUE(_cs.Start(peertest::DoubleOptions()));
    ASSERT_TRUE(_cs.WritePeerFolder(_dir.Path()));
    ASSERT_TRUE(peertest::InitializePeer(_dir.Path(), {"-n", "alice", "-l", "home", "-p", "secret2"}));
    ThePeerConfig->SetServerAddress(static_cast<int32_t>(htonl(INADDR_LOOPBACK)));
    ThePeerConfig->SetLocalAddress(static_cast<int32_t>(htonl(INADDR_LOOPBACK)));
    // A lost UDP peer shows after 6 s of silence instead of the transport's 15 s.
    ZepConfig config;
    config._connectionTimeoutMs = kConnectionTimeoutMs;
    _zep = std::make_unique<ZepManager>(false, 1, config);
    ASSERT_TRUE(_zep->Initialize());
    ASSERT_TRUE(_owner.Open(_dir));
  }
  void TearDown() override {
    for (Processor* processor : {static_cast<Processor*>(_client.get()), static_cast<Processor*>(_server.get())}) {
      if (processor == nullptr) continue;
      processor->Shutdown();
      EXPECT_TRUE(processor->WaitShutdownCompletion());
    }
    _client.reset();
    _server.reset();
    _owner.Close();
    _zep.reset();
    PeerTerminate();
  }
  void StartServer() {
    _server = std::make_unique<ScriptedServerRole>();
    ASSERT_TRUE(_server->Start());
    ASSERT_TRUE(_cs.WaitFor("registration", 10000, nullptr, R"("kind": "accept")"));
  }
  void StartClient() {
    _client = std::make_unique<ClientProcessor>(&_owner, Peer("bob", "home"));
    ASSERT_TRUE(_client->Start());
  }
  // The seq of the next CONNECT after `after`; 0 when none came.
  int NextConnect(int after, int timeoutMs = 10000) {
    std::string event;
    if (!_cs.WaitFor("registration", timeoutMs, &event, R"("kind": "connect")", after)) return 0;
    const size_t at = event.find("\"seq\": ");
    return at == std::string::npos ? 0 : std::stoi(event.substr(at + 7));
  }
  std::string Sql(const std::string& sql) { return kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME), sql); }

  kivtest::TempDir _dir;
  kivtest::ConnectionServerDouble _cs;
  std::unique_ptr<ZepManager> _zep;
  CacheOwner _owner;
  std::unique_ptr<ScriptedServerRole> _server;
  std::unique_ptr<ClientProcessor> _client;
  RecordingReceiver _receiver;
  KivScopedSeam<ClientFileResponseReceiver> _receiverSeam{&_receiver};
};

// The rendezvous gives a connection and key on which the queued requests go, newest file
// first; a closed connection brings a new rendezvous, and the next request goes on it. Over
// Zep UDP (a lost peer shows after the transport's silence time-out) and through the
// double's relay (transport 2).
class ClientProcessorTransport : public ClientProcessorTest, public ::testing::WithParamInterface<int> {};

TEST_P(ClientProcessorTransport, MeetsTheBuddyServesQueuedRequestsAndRenewsALostConnection) {
  ASSERT_TRUE(_cs.SetPolicy("\"transport\": " + std::to_string(GetParam())));
  StartServer();
  // The session's second stream may carry the catalogue request while the first is open.
  _server->Then(FileAnswer(Response(5, 3000), 3000, false), "XRequestFileWithProfile");
  _server->Then(Encrypted(DeltaWithSongs("bob", 2)), "XRequestDatabase");
  StartClient();
  _client->SetRendezVousFailure(true);
  ASSERT_TRUE(_client->RequestFileDatabaseUpdate(0, 0, 1));
  ASSERT_TRUE(_client->RequestFileWithProfile(XRequestFileWithProfile(5, 5)));
  ASSERT_TRUE(kivtest::WaitUntil([&] { return Sql("select count(*) from XFILES;") == "2\n"; })) << _cs.Output();
  EXPECT_EQ(_receiver.Data(), Pattern(3000));
  EXPECT_EQ(_server->Requests(), (std::vector<std::string>{"XRequestFileWithProfile", "XRequestDatabase"}));
  EXPECT_TRUE(_client->HasAliveConnection());
  EXPECT_FALSE(_client->GetRendezVousFailure());
  // The CONNECT named us, the buddy, our connection id and the base's time-out value.
  EXPECT_TRUE(_cs.WaitFor("registration", 1000, nullptr,
                          R"("kind": "connect", "peer": "alice - home", "aPeer": "bob - home", "timeout": 90, )"
                          R"("connectionId": )" + std::to_string(_client->GetRendezVousId())))
      << _cs.Control(R"({"cmd": "events"})");
  EXPECT_TRUE(_cs.WaitFor("pair", 1000, nullptr, "\"transport\": " + std::to_string(GetParam())));
  const std::string log = peertest::PeerLog();
  EXPECT_NE(log.find("******** RdV established"), std::string::npos);
  EXPECT_EQ(log.find("sessionKey>"), std::string::npos);

  // The buddy goes away: the client meets it again and sends the next request there. (A
  // request a loop of the old connection took meanwhile is dropped, as taken requests are.)
  const int firstConnect = NextConnect(0);
  ASSERT_GT(firstConnect, 0);
  _server->CloseConnections();
  ASSERT_GT(NextConnect(firstConnect, 30000), 0) << _cs.Output();
  ASSERT_TRUE(kivtest::WaitUntil([&] { return Count(peertest::PeerLog(), "******** RdV established") == 2; }));
  EXPECT_NE(peertest::PeerLog().find("returned for connection renewal"), std::string::npos);
  // A loop still on the old connection may take a request and drop it (a taken request is
  // never queued again; its consumer asks again), so ask until one reaches the new one.
  for (int i = 0; i < 3; ++i) _server->Then(FileAnswer(Response(6, 1000), 1000, false));
  for (int attempt = 0; attempt < 3 && _receiver.Data().size() < 4000; ++attempt) {
    ASSERT_TRUE(_client->RequestFileWithProfile(XRequestFileWithProfile(6, 6)));
    kivtest::WaitUntil([&] { return _receiver.Data().size() >= 4000; }, 3000);
  }
  EXPECT_GE(_receiver.Data().size(), 4000u) << _cs.Output();
  EXPECT_TRUE(_client->HasAliveConnection());
}

INSTANTIATE_TEST_SUITE_P(Transport, ClientProcessorTransport, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? std::string("Udp") : std::string("Relay"); });

// Answers of the double that end the rendezvous: each is logged and a new CONNECT follows.
struct HostileRdv {
  const char* name;
  const char* overrides;
  const char* logged;
};

const HostileRdv kHostileRdvs[] = {
    {"ConnectionIdNotOurs", R"({"connectionId": 1})",
     "ClientProcessor::ProcessRendezVousResponse(): Unexpected RdV message with connectionId mismatch"},
    // The rendezvous base refuses these before the processor sees them.
    {"KeyOf24Bytes", R"({"sessionKey": "000102030405060708090A0B0C0D0E0F1011121314151617"})",
     "RdV message without a usable session key (48 hex digits)"},
    {"KeyOfOddHex", R"({"sessionKey": "0011223344556677A"})", "RdV message without a usable session key (17 hex"},
    {"KeyNotHex", R"({"sessionKey": "00112233445566ZZ"})", "RdV message without a usable session key (16 hex"},
};

class ClientProcessorHostileRdv : public ClientProcessorTest, public ::testing::WithParamInterface<HostileRdv> {};

TEST_P(ClientProcessorHostileRdv, EndsTheRendezvousAndMeetsAgain) {
  const HostileRdv& c = GetParam();
  ASSERT_TRUE(_cs.SetPolicy(std::string(R"("nextRegistration": "rdv", "rdvOverrides": )") + c.overrides));
  StartClient();
  const int first = NextConnect(0);
  ASSERT_GT(first, 0) << _cs.Output();
  ASSERT_GT(NextConnect(first), 0) << _cs.Output();
  const std::string log = peertest::PeerLog();
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  EXPECT_EQ(log.find("RdV established"), std::string::npos);
  EXPECT_FALSE(_client->HasAliveConnection());
  EXPECT_EQ(log.find("000102030405060708090A0B0C0D0E0F"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientProcessorHostileRdv, ::testing::ValuesIn(kHostileRdvs),
                         [](const auto& info) { return std::string(info.param.name); });

// The hook itself, given rendezvous objects directly: each refusal is logged, the key text
// never is, and no connection becomes current.
TEST(ClientProcessorRendezVous, RefusesAnswersItCannotUse) {
  const struct {
    const char* name;
    bool ourId;
    const char* key;
    int transport;
    const char* logged;
  } cases[] = {
      {"other id", false, "0011223344556677", 1, "Unexpected RdV message with connectionId mismatch"},
      {"24-byte key", true, "000102030405060708090A0B0C0D0E0F1011121314151617", 1,
       "ClientProcessor::ProcessRendezVousResponse(): FAILED TO DECODE SESSION KEY (len=24)"},
      {"odd hex", true, "0011223344556677A", 1, "FAILED TO DECODE SESSION KEY (len=0)"},
      {"unknown transport", true, "0011223344556677", 9,
       "ClientProcessor::ProcessRendezVousResponse(): rdv failed with error 1030"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    ClientProcessor processor(nullptr, Peer("bob", "home"));
    processor.SetRendezVousFailure(true);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    const uint32_t id = c.ourId ? processor.GetRendezVousId() : processor.GetRendezVousId() + 1;
    processor.ProcessRendezVousResponse(std::make_unique<PeerRendezVous>(
        false, Peer("bob", "home"), Peer("alice", "home"), address, 0, -1, address, 0, id, c.transport, 1, c.key, 2));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_FALSE(log.Contains(c.key));
    EXPECT_TRUE(processor.GetRendezVousFailure());  // neither a time-out nor a reset
    EXPECT_FALSE(processor.HasAliveConnection());
  }
}

// A time-out or a reset flips the shortcut flag, so two such failures leave it as it was;
// other failures leave it alone.
TEST(ClientProcessorFailures, TimeOutsAndResetsAlternateTheShortcut) {
  const struct {
    std::vector<int32_t> results;
    bool before, after;
  } cases[] = {
      {{Zep::E_TIMEOUT}, false, true},
      {{Zep::E_TIMEOUT, Zep::E_TIMEOUT}, false, false},
      {{Zep::E_TIMEOUT, Zep::E_TIMEOUT}, true, true},
      {{Zep::E_REMOTE_RESET}, true, false},
      {{Zep::E_ERROR, Zep::E_TRAVERSAL, Zep::E_NOT_CONNECTED}, true, true},
      {{Zep::E_ERROR}, false, false},
  };
  for (const auto& c : cases) {
    ClientProcessor processor(nullptr, Peer("bob", "home"));
    processor.SetRendezVousFailure(c.before);
    for (int32_t result : c.results) processor.noteZepConnectionFailure(result);
    EXPECT_EQ(processor.GetRendezVousFailure(), c.after) << c.results.size() << " " << c.results[0];
  }
}

}  // namespace
