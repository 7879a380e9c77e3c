// Requests and replies between a buddy session and a scripted server, over a real pair of
// Zep UDP connections on loopback: each kind of reply and what it leads to (done, a new
// stream, a new connection), and the connection loop that acts on those results.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientFileResponseReceiver.h"
#include "Core/Client/ClientPeerSession.h"
#include "Core/Client/ClientProcessor.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Core/Client/tests/ClientExchangeTestSupport.h"
#include "Core/PeerCounters.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivThread/Processor.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Shared/ZepProtocol/tests/ZepUdpTestPeers.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XRequestDatabase.h"
#include "Xml/XRequestFileWithProfile.h"
#include "Xml/XResponseFile.h"
#include "Xml/XmlMessageBuffer.h"
#include "tests/support/KivWait.h"

namespace {

using namespace clienttest;

class ClientPeerSessionExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { _manager = std::make_unique<ZepManager>(false, 1); }
  static void TearDownTestSuite() { _manager.reset(); }

  void SetUp() override {
    ASSERT_TRUE(_config.Start(_dir.Path()));
    _config._xmlDefaults.ClientConfig.ZepReceiveTimeout = 3000;
    ThePeerConfig = &_config;
    ASSERT_TRUE(_owner.Open(_dir));
    ASSERT_TRUE(_processor.Initialize());
    _session = std::make_unique<ClientPeerSession>(&_owner, _processor, _bob);
    _session->SetSessionKey(_key);
    ASSERT_TRUE(_pair.Meet()) << _pair.resultA << " " << _pair.resultB;
    _client = _pair.a.get();
    _session->GetConnectionHolder().SetCurrentObject(_pair.a.release());
    _server = std::make_unique<ScriptedServer>(*_pair.b, _key);
  }
  void TearDown() override {
    _processor.Shutdown();
    _session->Close();
    _server.reset();
    _session.reset();
    _owner.Close();
    ThePeerConfig = nullptr;
  }

  // One request sent on a new stream of the session's connection; the result.
  int32_t Exchange(std::unique_ptr<KivXml> request) {
    int streamId = -1;
    EXPECT_EQ(_client->OpenStream(&streamId), Zep::E_OK);
    _lastStream = streamId;
    return _session->sendRequestAndProcessResponse(std::move(request), _client, streamId, _key);
  }
  static std::unique_ptr<KivXml> FileRequest(uint32_t fileId = 5) {
    return std::make_unique<XRequestFileWithProfile>(fileId, fileId);
  }
  // Music: what bob's row takes (a delta asked for another media set is dropped).
  static std::unique_ptr<KivXml> DatabaseRequest() { return std::make_unique<XRequestDatabase>(0, 0, 1); }
  std::string Sql(const std::string& sql) { return kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME), sql); }

  static std::unique_ptr<ZepManager> _manager;
  kivtest::TempDir _dir;
  clientcachetest::TestConfig _config;
  CacheOwner _owner;
  Processor _processor{"ClientProcessor", 0};
  const Peer _bob{"bob", "home"};
  const KivCrypto::Key _key{kKeyText};
  std::unique_ptr<ClientPeerSession> _session;
  zeptest::ConnectedPair _pair;
  ZepConnection* _client = nullptr;
  std::unique_ptr<ScriptedServer> _server;
  RecordingReceiver _receiver;
  KivScopedSeam<ClientFileResponseReceiver> _receiverSeam{&_receiver};
  int _lastStream = -1;
};
std::unique_ptr<ZepManager> ClientPeerSessionExchange::_manager;

// One song whose title alone takes the delta past what a reader inflates, enciphered with
// the session key: made once (a slow build takes seconds over it), sent as it is.
ScriptedServer::Answer DeltaAboveTheInflatedBound() {
  static const std::string bytes = [] {
    XFileSetDelta delta = DeltaWithSongs("bob", 1);
    delta.addedFiles->front().GetMusic()->name = std::string(KIV_XML_MAX_MESSAGE_INFLATED_SIZE, 'x');
    std::vector<unsigned char> sealed;
    SerializeAndEncryptXmlMessage(delta, KivCrypto::Key(kKeyText), true, sealed);
    return std::string(sealed.begin(), sealed.end());
  }();
  return RawReply(bytes);
}

struct ReplyCase {
  const char* name;
  bool fileRequest;
  std::function<ScriptedServer::Answer()> answer;
  int32_t result;
  const char* logged;  // a line the case must log, or ""
};

const ReplyCase kReplyCases[] = {
    {"EmptyReply", true, [] { return RawReply(""); }, 20, "FAILED TO READ MORE DATA. Will rewew socket"},
    // A buddy silent past the receive time-out: only that stream is given up.
    {"NoReplyInTime", true,
     [] { return ScriptedServer::Answer([](ZepConnection&, int, const KivCrypto::Key&) {}); }, 10,
     "FAILED TO READ MORE DATA"},
    {"ReplyAboveOneMebibyte", true, [] { return SizeOnly(ZepUtils::kMaxAllocatedBuffer + 1); }, 20,
     "FAILED TO READ MORE DATA"},
    {"BytesThatDoNotDecrypt", true, [] { return RawReply(kNotCiphertext); }, 20,
     "UNEXPECTED MESSAGE <no element> of 48 bytes"},
    {"OtherKey", false, [] { return Encrypted(DeltaWithSongs("bob", 1), "0011223344556677"); }, 20,
     "UNEXPECTED MESSAGE"},
    {"DeltaAnsweringAFileRequest", true, [] { return Encrypted(DeltaWithSongs("bob", 1)); }, 20,
     "UNEXPECTED MESSAGE <XFileSetDelta>"},
    {"FileResponseAnsweringACatalogueRequest", false, [] { return Encrypted(Response(5, 0)); }, 20,
     "UNEXPECTED MESSAGE <XResponseFile>"},
    {"ErrorResponse", true, [] { return Encrypted(Response(5, 0, XRESPONSE_FILE_ERROR_CANNOT_OPEN)); }, 0,
     "receiving XResponseFile with ERROR 30"},
    {"UnfinishedBody", true, [] { return FileAnswer(Response(5, 3000), 1000, true); }, 10,
     "XResponseFile processing FAILED (last error 70)"},
    {"CompleteBody", true, [] { return FileAnswer(Response(5, 3000), 3000, false); }, 0, "received file of 3000 bytes"},
    {"TranscodedBodyToItsEnd", true,
     [] {
       return FileAnswer(Response(5, ZepUtils::kTranscodedBlockLength, XRESPONSE_FILE_ERROR_OK, true), 5000, true);
     },
     0, "received file of"},
    {"DeltaNamingAnotherServer", false, [] { return Encrypted(DeltaWithSongs("mallory", 2)); }, 0,
     "receiving XFileSetDelta from peer-server  <bob - home>"},
    // Read whole, then refused for its inflated size: told why, and the stream goes on.
    {"DeltaAboveTheInflatedBound", false, [] { return DeltaAboveTheInflatedBound(); }, 0,
     "is refused: it does not inflate within 16777216 bytes"},
};

class ClientPeerSessionReplies : public ClientPeerSessionExchange,
                                 public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ClientPeerSessionReplies, Result) {
  const ReplyCase& c = GetParam();
  _config._xmlDefaults.ClientConfig.ZepReceiveTimeout = 1000;  // a silent buddy is given up soon
  kivtest::LogCapture log;
  _server->Then(c.answer());
  EXPECT_EQ(Exchange(c.fileRequest ? FileRequest() : DatabaseRequest()), c.result);
  ASSERT_TRUE(_server->WaitForRequests(1));
  EXPECT_EQ(_server->Requests()[0], c.fileRequest ? "XRequestFileWithProfile" : "XRequestDatabase");
  if (*c.logged) {
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
  // Whatever came, neither the key nor received bytes reach the log.
  const std::string text = log.Text();
  EXPECT_EQ(text.find(kKeyText), std::string::npos);
  EXPECT_EQ(text.find(kNotCiphertext.substr(0, 12)), std::string::npos);
  EXPECT_EQ(_client->GetState(), Zep::CONNECTED);
  EXPECT_EQ(_session->GetReceivingFileCount(), 0);
  EXPECT_EQ(PeerCounters::Instance().Get(PeerCounters::kFilesReceived), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientPeerSessionReplies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same refused answer to the same request, asked again, is told once; nothing of it is
// applied.
TEST_F(ClientPeerSessionExchange, ARefusedDeltaIsToldOnce) {
  kivtest::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    _server->Then(DeltaAboveTheInflatedBound());
    EXPECT_EQ(Exchange(DatabaseRequest()), 0);
  }
  EXPECT_EQ(log.Count("is refused: it does not inflate"), 1) << log.Text();
  EXPECT_EQ(log.Count("UNEXPECTED MESSAGE"), 0);
  EXPECT_EQ(_client->GetState(), Zep::CONNECTED);
}

TEST_F(ClientPeerSessionExchange, FileDataArrivesUnscrambledAndErrorsReachTheReceiver) {
  _server->Then(FileAnswer(Response(5, 3000), 3000, false));
  _server->Then(Encrypted(Response(6, 0, XRESPONSE_FILE_ERROR_INVALID_FILE_ID)));
  int streamId = -1;
  ASSERT_EQ(_client->OpenStream(&streamId), Zep::E_OK);
  EXPECT_EQ(_session->sendRequestAndProcessResponse(FileRequest(5), _client, streamId, _key), 0);
  EXPECT_EQ(_receiver.Data(), Pattern(3000));
  EXPECT_EQ(_receiver.ReceivingDuring(), std::vector<int>{1});
  // The same stream carries the next request.
  EXPECT_EQ(_session->sendRequestAndProcessResponse(FileRequest(6), _client, streamId, _key), 0);
  EXPECT_EQ(_receiver.Errors(), std::vector<int>{XRESPONSE_FILE_ERROR_INVALID_FILE_ID});
  EXPECT_EQ(_receiver.Peers(), (std::vector<std::string>{"bob", "bob"}));
  EXPECT_TRUE(_client->IsStreamOpened(streamId));
}

// One decryption per reply: bytes that do not decrypt fail once, not once per type tried.
TEST_F(ClientPeerSessionExchange, ReplyIsDecryptedOnce) {
  kivtest::LogCapture log;
  _server->Then(RawReply(kNotCiphertext));
  EXPECT_EQ(Exchange(FileRequest()), 20);
  EXPECT_EQ(log.Count("Error calling padDecrypt") + log.Count("Decryption error"), 1) << log.Text();
}

TEST_F(ClientPeerSessionExchange, DeltaLandsUnderTheConnectionsPeerWhateverItNames) {
  _server->Then(Encrypted(DeltaWithSongs("mallory", 2)));
  EXPECT_EQ(Exchange(DatabaseRequest()), 0);
  EXPECT_EQ(Sql("select PeerId, count(*) from XFILES group by PeerId;"), "4242|2\n");
  EXPECT_EQ(Sql("select Name, DatabaseRevision from PEERS;"), "bob|3\n");
}

TEST_F(ClientPeerSessionExchange, UnknownMessageIsNotSent) {
  kivtest::LogCapture log;
  EXPECT_EQ(Exchange(std::make_unique<XResponseFile>()), 20);
  EXPECT_EQ(Exchange(nullptr), 20);
  EXPECT_TRUE(log.Contains("cannot send a message <XResponseFile>"));
  EXPECT_TRUE(log.Contains("ClientPeerSession: no request to send to <"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(_server->Requests().empty());
}

// The loop: a complete file, then an unfinished one renews the stream on the same
// connection; an undecryptable reply ends the loop with the connection left to its owner.
TEST_F(ClientPeerSessionExchange, LoopRenewsTheStreamAfterAnUnfinishedFileAndReturnsOnABadReply) {
  kivtest::LogCapture log;
  _server->Then(FileAnswer(Response(2, 3000), 3000, false));
  _server->Then(FileAnswer(Response(1, 3000), 100, true));
  _server->Then(Encrypted(DeltaWithSongs("bob", 1)));
  _server->Then(RawReply(kNotCiphertext));
  ASSERT_TRUE(_session->RequestFileWithProfile(XRequestFileWithProfile(1, 1)));
  ASSERT_TRUE(_session->RequestFileWithProfile(XRequestFileWithProfile(2, 2)));
  ASSERT_TRUE(_session->RequestFileDatabaseUpdate(9, 0, 1));
  ASSERT_TRUE(_session->RequestFileDatabaseUpdate(0, 0, 1));  // replaces the first, unsent
  auto loop = std::async(std::launch::async, [&] { _session->connectionProcessingLoop(0); });
  ASSERT_TRUE(_server->WaitForRequests(3));
  ASSERT_TRUE(_session->RequestFileWithProfile(XRequestFileWithProfile(3, 3)));
  const bool ended = loop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) {
    _processor.Shutdown();
    _session->Close();
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(_server->Requests(),
            (std::vector<std::string>{"XRequestFileWithProfile", "XRequestFileWithProfile", "XRequestDatabase",
                                      "XRequestFileWithProfile"}));
  EXPECT_EQ(_server->Streams().size(), 2u);
  EXPECT_TRUE(log.Contains("Processing Stream Error=10"));
  EXPECT_TRUE(log.Contains("renewing stream"));
  EXPECT_TRUE(log.Contains("returning because of bad connection"));
  EXPECT_EQ(Sql("select count(*) from XFILES;"), "1\n");  // the delta answered the catalogue request
  EXPECT_TRUE(_session->HasAliveConnection());
}

// A file request whose stream ends before its answer: aborted (a spoofed abort cannot be
// told from the buddy's), cut in the answer's header, or answered with something else.
struct UnansweredCase {
  const char* name;
  // The server's answer; it stores when the stream's end was sent into *endedAt.
  std::function<ScriptedServer::Answer(std::atomic<int64_t>* endedAt)> answer;
  bool streamRenewed;  // the connection is kept and the retry goes out on a new stream
  bool silent = false;  // told only once the receive time-out passed
};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const UnansweredCase kUnansweredCases[] = {
    {"Aborted",
     [](std::atomic<int64_t>* endedAt) {
       return [endedAt](ZepConnection& connection, int streamId, const KivCrypto::Key&) {
         *endedAt = SteadyNowNs();
         connection.CloseStream(streamId, true);
       };
     },
     true},
    {"AbortedInTheHeader",
     [](std::atomic<int64_t>* endedAt) {
       return [endedAt](ZepConnection& connection, int streamId, const KivCrypto::Key& key) {
         SizeOnly(200)(connection, streamId, key);
         *endedAt = SteadyNowNs();
         connection.CloseStream(streamId, true);
       };
     },
     true},
    // No answer at all: the stream is given up at the receive time-out and aborted.
    {"Silent",
     [](std::atomic<int64_t>* endedAt) {
       return [endedAt](ZepConnection&, int, const KivCrypto::Key&) { *endedAt = SteadyNowNs(); };
     },
     true, true},
    {"DeltaInstead",
     [](std::atomic<int64_t>* endedAt) {
       return [endedAt](ZepConnection& connection, int streamId, const KivCrypto::Key& key) {
         *endedAt = SteadyNowNs();
         Encrypted(DeltaWithSongs("bob", 1))(connection, streamId, key);
       };
     },
     false},
};

class ClientPeerSessionUnanswered : public ClientPeerSessionExchange,
                                    public ::testing::WithParamInterface<UnansweredCase> {
 protected:
  std::atomic<int64_t> _endedAt{0};
};

// The receiver hears at once that the request gets no answer, so that its player's reply
// ends; the player's retry gets the file.
TEST_P(ClientPeerSessionUnanswered, ReceiverIsToldAtOnceAndTheRetryPlays) {
  const UnansweredCase& c = GetParam();
  // Short, so that the silent stream is given up soon; long enough for the retry's answer.
  _config._xmlDefaults.ClientConfig.ZepReceiveTimeout = 1000;
  _server->Then(c.answer(&_endedAt));
  _server->Then(FileAnswer(Response(5, 3000), 3000, false));
  ASSERT_TRUE(_session->RequestFileWithProfile(XRequestFileWithProfile(41, 5)));
  auto loop = std::async(std::launch::async, [&] {
    // A loop that returns for a new connection is entered again, as the processor would
    // after its renewal; the connection's end stops it.
    while (!_processor.GetMustShutdownFlag() && _session->HasAliveConnection()) {
      _session->connectionProcessingLoop(1);
    }
  });
  const bool told = kivtest::WaitUntil([&] { return !_receiver.ErrorRequests().empty(); }, 10000);
  if (told) {
    EXPECT_EQ(_receiver.ErrorRequests(), std::vector<uint32_t>{41});
    EXPECT_NE(_receiver.Errors().front(), XRESPONSE_FILE_ERROR_OK);
    const int64_t toldAt =
        std::chrono::duration_cast<std::chrono::nanoseconds>(_receiver.LastErrorAt().time_since_epoch()).count();
    const int64_t after = toldAt - _endedAt.load();
    if (c.silent) {
      EXPECT_GE(after, 900000000) << "ns after the request: told before the receive time-out";
      EXPECT_LT(after, 3000000000) << "ns after the request";
    } else {
      EXPECT_LT(after, 1000000000) << "ns after the stream ended";
    }
  }
  ASSERT_TRUE(_session->RequestFileWithProfile(XRequestFileWithProfile(42, 5)));
  EXPECT_TRUE(kivtest::WaitUntil([&] { return _receiver.Data().size() == 3000; }, 10000));
  _client->CloseConnection(true);
  _processor.Shutdown();
  _session->Close();
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(told);
  EXPECT_EQ(_receiver.Data(), Pattern(3000));
  if (c.streamRenewed) EXPECT_EQ(_server->Streams().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientPeerSessionUnanswered, ::testing::ValuesIn(kUnansweredCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientPeerSessionExchange, LoopReturnsAtOnceWithoutALiveConnection) {
  kivtest::LogCapture log;
  _client->CloseConnection(true);
  _session->connectionProcessingLoop(1);
  EXPECT_TRUE(log.Contains("returning for connection renewal - connection stale"));
  EXPECT_FALSE(_session->HasAliveConnection());
  _session->GetConnectionHolder().SetCurrentObject(nullptr);
  _session->connectionProcessingLoop(1);
  EXPECT_EQ(log.Count("connection stale"), 2);
}

TEST_F(ClientPeerSessionExchange, ShutdownEndsAWaitingLoop) {
  auto loop = std::async(std::launch::async, [&] { _session->connectionProcessingLoop(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  _processor.Shutdown();
  _session->Close();
  EXPECT_EQ(loop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace

namespace {

// What a processor takes from the configuration and the catalogue store.
class ClientProcessorSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_config.Start(_dir.Path()));
    ThePeerConfig = &_config;
    ASSERT_TRUE(_owner.Open(_dir));
  }
  void TearDown() override {
    _owner.Close();
    ThePeerConfig = nullptr;
  }

  kivtest::TempDir _dir;
  clientcachetest::TestConfig _config;
  CacheOwner _owner;
};

TEST_F(ClientProcessorSettings, ThreadsFollowTheStreamCountWithTwoAtLeast) {
  for (const auto& [configured, threads] : {std::pair{0, 2}, {1, 2}, {2, 2}, {3, 3}}) {
    _config._xmlDefaults.InternalConfig.ClientStreamCount = configured;
    EXPECT_EQ(ClientProcessor(&_owner, Peer("bob", "home")).GetThreadCount(), threads) << configured;
  }
}

// The connection server the buddy registered with when the store knows it completely,
// else the configured one; all in network byte order.
TEST_F(ClientProcessorSettings, ConnectionServerOfTheBuddyElseTheConfiguredOne) {
  ASSERT_TRUE(_config.SetServerAddress(static_cast<int32_t>(htonl(0x7F000009))));
  _config._xmlDefaults.CommonConfig.ConnectionServer.TcpPort = 4430;
  _config._xmlDefaults.CommonConfig.ConnectionServer.UdpPort = 9101;
  const struct {
    const char* columns;  // IP, TCP and UDP port of bob's row
    uint32_t address;
    uint16_t tcp, udp;
  } cases[] = {
      {"0, 0, 0", 0x7F000009, 4430, 9101},
      {"2130706437, 443, 9100", 0x7F000005, 443, 9100},
      {"2130706437, 0, 9100", 0x7F000009, 4430, 9101},
      {"0, 443, 9100", 0x7F000009, 4430, 9101},
  };
  ClientProcessor processor(&_owner, Peer("bob", "home"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string set = std::string("update PEERS set (ConnectionServerIP, ConnectionServerTCPPort, "
                                        "ConnectionServerUDPPort) = (") + c.columns + ");";
    ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME), set), "");
    uint32_t address = 0;
    uint16_t tcp = 0, udp = 0;
    EXPECT_TRUE(processor.GetConnectionServerAddress(&address, &tcp, &udp));
    EXPECT_EQ(ntohl(address), c.address);
    EXPECT_EQ(ntohs(tcp), c.tcp);
    EXPECT_EQ(ntohs(udp), c.udp);
  }
  EXPECT_EQ(processor.GetRendezVousTimeout(), 180);
}

}  // namespace
