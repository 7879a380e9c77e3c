// Requests and replies between a buddy session and a scripted server, over a real pair of
// Zep UDP connections on loopback: each kind of reply and what it leads to (done, a new
// stream, a new connection), and the connection loop that acts on those results.
#include <gtest/gtest.h>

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
#include "Core/Client/tests/ClientCacheTestSupport.h"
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

namespace {

const char* const kKeyText = "00112233445566778899AABBCCDDEEFF";
// Printable, so that a log line quoting it would show it as it is.
const std::string kNotCiphertext = "QWERTYUIOPASDFGHJKLZXCVBNMqwertyuiopasdfghjklzxc";

std::vector<uint8_t> Pattern(uint32_t size) {
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

// The server end: reads each request of each stream the session opens, notes its element
// name and answers with the next scripted answer.
class ScriptedServer {
 public:
  using Answer = std::function<void(ZepConnection& connection, int streamId)>;

  ScriptedServer(ZepConnection& connection, const KivCrypto::Key& key)
      : _connection(connection), _key(key), _thread([this] { Run(); }) {}
  ~ScriptedServer() {
    _stop = true;
    _thread.join();
  }
  void Then(Answer answer) {
    std::lock_guard<std::mutex> lock(_mutex);
    _answers.push_back(std::move(answer));
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
  }
  std::set<int> Streams() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _streams;
  }
  // Waits (real time, bounded) until count requests came.
  bool WaitForRequests(size_t count) {
    for (int i = 0; i < 1000 && Requests().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Requests().size() >= count;
  }

 private:
  void Run() {
    while (!_stop) {
      int streamId = -1;
      if (_connection.WaitForNewStream(&streamId, 100) != Zep::E_OK) continue;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _streams.insert(streamId);
      }
      while (!_stop) {
        uint8_t* bytes = nullptr;
        uint32_t size = 0;
        const int32_t result = ZepUtils::AllocAndReadSizedBuffer(&_connection, streamId, &bytes, &size, 100);
        std::unique_ptr<uint8_t[]> owned(bytes);
        if (result == Zep::E_TIMEOUT) continue;
        if (result != Zep::E_OK) break;
        std::vector<unsigned char> plain;
        std::string name = "undecryptable";
        if (_key.Decrypt({owned.get(), size}, plain)) {
          std::unique_ptr<XRequestDatabase> database;
          std::unique_ptr<XRequestFileWithProfile> file;
          if (ParseXmlMessage(std::span<const unsigned char>(plain), &database)) name = "XRequestDatabase";
          if (ParseXmlMessage(std::span<const unsigned char>(plain), &file)) name = "XRequestFileWithProfile";
        }
        Answer answer;
        {
          std::lock_guard<std::mutex> lock(_mutex);
          _requests.push_back(name);
          if (!_answers.empty()) {
            answer = std::move(_answers.front());
            _answers.pop_front();
          }
        }
        if (answer) answer(_connection, streamId);
      }
    }
  }

  ZepConnection& _connection;
  const KivCrypto::Key _key;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::deque<Answer> _answers;
  std::vector<std::string> _requests;
  std::set<int> _streams;
  std::thread _thread;
};

// Answers of the server.
template <class T>
ScriptedServer::Answer Encrypted(T message, const char* keyText = kKeyText) {
  return [message = std::move(message), keyText](ZepConnection& connection, int streamId) {
    std::vector<unsigned char> bytes;
    SerializeAndEncryptXmlMessage(message, KivCrypto::Key(keyText), true, bytes);
    ZepUtils::WriteSizedBuffer(&connection, streamId, bytes.data(), static_cast<uint32_t>(bytes.size()));
  };
}
ScriptedServer::Answer RawReply(std::string bytes) {
  return [bytes = std::move(bytes)](ZepConnection& connection, int streamId) {
    ZepUtils::WriteSizedBuffer(&connection, streamId, reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()));
  };
}
ScriptedServer::Answer SizeOnly(uint32_t size) {
  return [size](ZepConnection& connection, int streamId) { ZepUtils::WriteSize(&connection, streamId, size); };
}
XResponseFile Response(uint32_t fileId, uint32_t length, XResponseFileError error = XRESPONSE_FILE_ERROR_OK,
                       bool transcoded = false) {
  XResponseFile response;
  response.error = error;
  response.requestId = fileId;
  response.fileId = fileId;
  response.length = length;
  response.fileSize = length;
  response.transcoded = transcoded;
  return response;
}
// The header, then the first `sent` bytes of the pattern scrambled with the key; the
// stream is closed after them when `close` is set.
ScriptedServer::Answer FileAnswer(XResponseFile response, uint32_t sent, bool close) {
  return [response, sent, close](ZepConnection& connection, int streamId) {
    Encrypted(response)(connection, streamId);
    const KivCrypto::Key key(kKeyText);
    ZepUtils::WriteSizeAndOffset(&connection, streamId, response.length, 0);
    std::vector<uint8_t> data = Pattern(sent);
    ZepUtils::Scramble(data.data(), sent, &key, 0);
    if (sent > 0) connection.Send(streamId, data.data(), sent);
    if (close) connection.CloseStream(streamId, false);
  };
}

XFileSetDelta DeltaWithSongs(const char* server, uint32_t count) {
  XFileSetDelta delta;
  delta.server = Peer(server, "lair");
  delta.databaseSignature = 77;
  delta.toRevision = delta.currentRevision = 3;
  delta.addedFiles.emplace();
  for (uint32_t id = 1; id <= count; ++id) {
    XFile file({"Music"}, "song" + std::to_string(id) + ".mp3", 1000, 2000, 4096, false);
    file.id = id;
    file.fileType = FILETYPE_MP3;
    file.SetMediaType(XMEDIA_TYPE_MUSIC);
    file.GetMusic()->name = "Song " + std::to_string(id);
    delta.addedFiles->push_back(file);
  }
  return delta;
}

// Takes every byte of an OK response and keeps them; notes error responses.
class RecordingReceiver : public ClientFileResponseReceiver {
 public:
  bool ReceiveXResponse(ClientCache&, const Peer& peer, const XResponseFile& response,
                        InputStreamInterface& input) override {
    peers.push_back(peer.screenName);
    receivingDuring.push_back(PeerCounters::Instance().Get(PeerCounters::kFilesReceived));
    std::vector<uint8_t> buffer(4096);
    size_t got = 0;
    for (;;) {
      // A read waits for all it asks: never more than the announced length.
      const size_t want = response.transcoded ? buffer.size() : std::min<size_t>(buffer.size(), response.length - got);
      int32_t count = 0;
      const int32_t result = input.ReadRaw(buffer.data(), static_cast<uint32_t>(want), &count);
      if (count > 0) {
        data.insert(data.end(), buffer.begin(), buffer.begin() + count);
        got += count;
      }
      if (result == Zep::E_END_OF_STREAM) return response.transcoded;
      if (result != Zep::E_OK && result != Zep::E_END_OF_SEGMENT) return false;
      if (!response.transcoded && got == response.length) return true;
    }
  }
  void ReceiveErrorResponse(ClientCache&, const Peer& peer, const XResponseFile& response) override {
    peers.push_back(peer.screenName);
    errors.push_back(static_cast<int>(response.error));
  }
  std::vector<std::string> peers;
  std::vector<uint8_t> data;
  std::vector<int> errors;
  std::vector<int> receivingDuring;  // files being received, as the counters said
};

class Manager : public clientcachetest::FakeOwner {
 public:
  ClientCache* GetClientCache() override { return cache; }
  ClientCache* cache = nullptr;
};

class ClientPeerSessionExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { _manager = std::make_unique<ZepManager>(false, 1); }
  static void TearDownTestSuite() { _manager.reset(); }

  void SetUp() override {
    ASSERT_TRUE(_config.Start(_dir.Path()));
    _config._xmlDefaults.ClientConfig.ZepReceiveTimeout = 3000;
    ThePeerConfig = &_config;
    _cache = std::make_unique<ClientCache>(&_owner, KivFilePath(KivUtf8String(_dir.Path())));
    ASSERT_TRUE(_cache->Initialize());
    _owner.cache = _cache.get();
    ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                               "insert into PEERS (Id, Name, Location, DateLastAliveConnection, "
                               "DateLastSeenOnConnectionServer) values (4242, 'bob', 'home', 0, 0);"),
              "");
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
    _cache.reset();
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
  static std::unique_ptr<KivXml> DatabaseRequest() { return std::make_unique<XRequestDatabase>(0, 0, 3); }
  std::string Sql(const std::string& sql) { return kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME), sql); }

  static std::unique_ptr<ZepManager> _manager;
  kivtest::TempDir _dir;
  clientcachetest::TestConfig _config;
  Manager _owner;
  std::unique_ptr<ClientCache> _cache;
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

struct ReplyCase {
  const char* name;
  bool fileRequest;
  std::function<ScriptedServer::Answer()> answer;
  int32_t result;
  const char* logged;  // a line the case must log, or ""
};

const ReplyCase kReplyCases[] = {
    {"EmptyReply", true, [] { return RawReply(""); }, 20, "FAILED TO READ MORE DATA. Will rewew socket"},
    {"ReplyAboveOneMebibyte", true, [] { return SizeOnly(ZepUtils::kMaxAllocatedBuffer + 1); }, 20,
     "FAILED TO READ MORE DATA"},
    {"BytesThatDoNotDecrypt", true, [] { return RawReply(kNotCiphertext); }, 20, "UNEXPECTED MESSAGE <no element> of 48 bytes"},
    {"OtherKey", false, [] { return Encrypted(DeltaWithSongs("bob", 1), "0011223344556677"); }, 20,
     "UNEXPECTED MESSAGE"},
    {"DeltaAnsweringAFileRequest", true, [] { return Encrypted(DeltaWithSongs("bob", 1)); }, 20,
     "UNEXPECTED MESSAGE <XFileSetDelta>"},
    {"FileResponseAnsweringACatalogueRequest", false, [] { return Encrypted(Response(5, 0)); }, 20,
     "UNEXPECTED MESSAGE <XResponseFile>"},
    {"ErrorResponse", true, [] { return Encrypted(Response(5, 0, XRESPONSE_FILE_ERROR_CANNOT_OPEN)); }, 0,
     "receiving XResponseFile with ERROR 30"},
    {"UnfinishedBody", true, [] { return FileAnswer(Response(5, 3000), 1000, true); }, 10,
     "XResponseFile processing FAILED (last error 50)"},
    {"CompleteBody", true, [] { return FileAnswer(Response(5, 3000), 3000, false); }, 0, "received file of 3000 bytes"},
    {"TranscodedBodyToItsEnd", true,
     [] { return FileAnswer(Response(5, ZepUtils::kTranscodedBlockLength, XRESPONSE_FILE_ERROR_OK, true), 5000, true); },
     0, "received file of"},
    {"DeltaNamingAnotherServer", false, [] { return Encrypted(DeltaWithSongs("mallory", 2)); }, 0,
     "receiving XFileSetDelta from peer-server  <bob - home>"},
};

class ClientPeerSessionReplies : public ClientPeerSessionExchange,
                                 public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ClientPeerSessionReplies, Result) {
  const ReplyCase& c = GetParam();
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

TEST_F(ClientPeerSessionExchange, FileDataArrivesUnscrambledAndErrorsReachTheReceiver) {
  _server->Then(FileAnswer(Response(5, 3000), 3000, false));
  _server->Then(Encrypted(Response(6, 0, XRESPONSE_FILE_ERROR_INVALID_FILE_ID)));
  int streamId = -1;
  ASSERT_EQ(_client->OpenStream(&streamId), Zep::E_OK);
  EXPECT_EQ(_session->sendRequestAndProcessResponse(FileRequest(5), _client, streamId, _key), 0);
  EXPECT_EQ(_receiver.data, Pattern(3000));
  EXPECT_EQ(_receiver.receivingDuring, std::vector<int>{1});
  // The same stream carries the next request.
  EXPECT_EQ(_session->sendRequestAndProcessResponse(FileRequest(6), _client, streamId, _key), 0);
  EXPECT_EQ(_receiver.errors, std::vector<int>{XRESPONSE_FILE_ERROR_INVALID_FILE_ID});
  EXPECT_EQ(_receiver.peers, (std::vector<std::string>{"bob", "bob"}));
  EXPECT_TRUE(_client->IsStreamOpened(streamId));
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
  EXPECT_TRUE(log.Contains("Assertion failure <kivXml.get() != NULL>"));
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
  ASSERT_TRUE(_session->RequestFileDatabaseUpdate(9, 0, 3));
  ASSERT_TRUE(_session->RequestFileDatabaseUpdate(0, 0, 3));  // replaces the first, unsent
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
