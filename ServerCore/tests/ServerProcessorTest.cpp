// The server processor's side of registration: the ACCEPT command read back with the XML
// reader, the short answer wait while the catalogue is young, the abort test on a rebuilt
// catalogue, and the number of rendezvous threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "Core/PeerCounters.h"
#include "Core/PeerRendezVous.h"
#include "MediaLibrary/FileServer.h"
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "ServerCore/ServerProcessor.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Xml/PeerLoad.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/ZepTcpConnection.h"
#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"
#include "ServerCore/tests/ServerTestSupport.h"
#include "Xml/XRequestFile.h"
#include "Xml/XmlCommand.h"
#include "tests/support/KivWait.h"
#include "tests/support/KivScopedGlobal.h"

namespace {

using kivtest::DatabaseFixture;
using kivtest::LogCapture;

// A rendezvous in the server role over one side of a relayed TCP connection (owned from
// here on), as the connection server arranges it for transport 2.
PeerRendezVousPtr RelayedRendezVous(int socket, const std::string& key) {
  return std::make_unique<PeerRendezVous>(true, Peer("bob", "home"), Peer("carol", "away"), sockaddr_in{}, 0, socket,
                                          sockaddr_in{}, 0, 42, Zep::TCP_TRANSPORT,
                                          ZepTcpConnection::CONNECT_TO_TURNSERVER, key, 2);
}


class ProbedServer : public ServerProcessor {
 public:
  using ServerProcessor::ServerProcessor;
  int32_t ThreadCount() const { return _threadsCount; }
};

class ServerProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One scan pass only, then the counts the test sets stay.
    _fixture.Config().SetMinimumMediaScanInterval(3600);
    _fixture.Config().SetEstimationStatus(1, -5);
    _fixture.Config().SetCollectionStatus(2, -5);
  }
  void SetCounts() {
    // The pass publishes its counts one after the other, the scan status (done: 3 or 4) last.
    EXPECT_TRUE(kivtest::WaitUntil([&] {
      const int32_t status = _fixture.Config().GetFileScanStatus();
      return status == 3 || status == 4;
    }));
    _fixture.Config().SetEstimationStatus(1, 7);
    _fixture.Config().SetCollectionStatus(1, 9);
    _fixture.Config().SetEstimationStatus(2, 20);
    _fixture.Config().SetCollectionStatus(2, 25);
  }
  void TearDown() override {
    if (_server) {
      _server->Shutdown();
      _server->WaitShutdownCompletion();
    }
  }
  bool Initialize() {
    _server = std::make_unique<ProbedServer>(Peer("me", "here"));
    return _server->Initialize();
  }
  // The command the processor builds, read back; null when none was encoded.
  std::unique_ptr<XmlCommand> Accept(bool* shortWait) {
    XmlMessageBuffer buffer(true);
    *shortWait = _server->BuildRendezVousCommand(buffer, 1000, 2000, 90);
    std::unique_ptr<XmlCommand> command;
    if (buffer.length == 0) return command;
    EXPECT_TRUE(ParseXmlMessage(buffer.data, buffer.length, &command));
    return command;
  }

  DatabaseFixture _fixture;
  std::unique_ptr<ProbedServer> _server;
};

TEST_F(ServerProcessorTest, AcceptCommandCarriesTheCatalogueState) {
  struct Case {
    const char* name;
    int32_t music;
    int32_t photos;
    uint32_t mediaTypes;
  };
  const Case cases[] = {{"both", 0, 0, 3}, {"photos only", 4, 0, 2}, {"music only", 0, 4, 1}};
  ASSERT_TRUE(Initialize());
  SetCounts();
  PeerCounters::Instance().Add(PeerCounters::kFilesServed, 1);  // load 40
  kivtest::OnScopeExit served([] { PeerCounters::Instance().Add(PeerCounters::kFilesServed, -1); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _fixture.Config().SetFilesSharing(c.music);
    _fixture.Config().SetPhotoFilesSharing(c.photos);
    bool shortWait = false;
    const std::unique_ptr<XmlCommand> command = Accept(&shortWait);
    ASSERT_TRUE(command);
    const PeerState& state = command->peerServerState;
    LocalFileDatabase* database = _server->GetFileServer()->GetFileDatabase();
    EXPECT_EQ(database->GetSignature(), state.databaseSignature);
    EXPECT_NE(0, state.databaseSignature);
    EXPECT_EQ(shortWait, state.databaseRevision < 2);
    EXPECT_EQ(EncodePeerLoad(40, 7), state.peerLoad);
    EXPECT_EQ(c.mediaTypes, state.mediaTypes);
    const bool music = (c.mediaTypes & 1) != 0;
    const bool photos = (c.mediaTypes & 2) != 0;
    EXPECT_EQ(music ? 7u : 0u, state.musicFiles);
    EXPECT_EQ(music ? 9u : 0u, state.musicCollectionFiles);
    EXPECT_EQ(photos ? 20u : 0u, state.photoFiles);
    EXPECT_EQ(photos ? 25u : 0u, state.photoCollectionFiles);
    EXPECT_EQ(90u, command->timeout);
  }

  // Nothing shared: no command, and the accept state stays usable (its lock was released).
  _fixture.Config().SetFilesSharing(4);
  _fixture.Config().SetPhotoFilesSharing(4);
  bool shortWait = true;
  EXPECT_FALSE(Accept(&shortWait));
  EXPECT_FALSE(shortWait);
  EXPECT_TRUE(_server->CreateReadAbortCallback());
}

TEST_F(ServerProcessorTest, ShortWaitWhileTheCatalogueIsYoung) {
  ASSERT_TRUE(Initialize());
  bool shortWait = false;
  const std::unique_ptr<XmlCommand> command = Accept(&shortWait);
  ASSERT_TRUE(command);
  ASSERT_LT(command->peerServerState.databaseRevision, 2u);  // a new, empty catalogue
  EXPECT_TRUE(shortWait);
}

TEST_F(ServerProcessorTest, AbortOnRebuiltCatalogueOrShutdown) {
  ASSERT_TRUE(Initialize());
  bool shortWait = false;
  ASSERT_TRUE(Accept(&shortWait));
  std::unique_ptr<AbortCallback> abort = _server->CreateReadAbortCallback();
  EXPECT_LE(abort->GetPollInterval(), 1000u);
  EXPECT_FALSE(abort->MustAbort());
  LocalFileDatabase* database = _server->GetFileServer()->GetFileDatabase();
  {
    DatabaseHandle handle(*database->GetDatabase());
    ASSERT_TRUE(database->GenerateSignature(handle));
  }
  EXPECT_TRUE(abort->MustAbort());
  ASSERT_TRUE(Accept(&shortWait));  // registers the new signature
  abort = _server->CreateReadAbortCallback();
  EXPECT_FALSE(abort->MustAbort());
  _server->Shutdown();
  EXPECT_TRUE(abort->MustAbort());
}

// The answer wait is a host's setting (tests shorten it so that a new revision is registered
// within seconds); a wait of 0 would register again without pause.
TEST_F(ServerProcessorTest, RegistrationWaitFollowsTheHostsSetting) {
  kivtest::OnScopeExit restore([] { ServerProcessor::SetRegistrationWait(ServerProcessor::kRendezVousTimeoutSeconds); });
  ProbedServer server(Peer("me", "here"));
  EXPECT_EQ(server.GetRendezVousTimeout(), 60);
  for (const auto& [set, wait] : {std::pair{5, 5}, std::pair{0, 1}, std::pair{-7, 1}, std::pair{90, 90}}) {
    ServerProcessor::SetRegistrationWait(set);
    EXPECT_EQ(server.GetRendezVousTimeout(), wait) << set;
  }
}

TEST_F(ServerProcessorTest, RendezVousThreads) {
  struct Case {
    int32_t configured;
    int32_t threads;
  };
  for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{3, 3}}) {
    _fixture.Config()._xmlDefaults.InternalConfig.ServerRegistrationCount = c.configured;
    EXPECT_EQ(c.threads, ProbedServer(Peer("me", "here")).ThreadCount()) << c.configured;
  }
}

// Each rendezvous is served on a thread of its own, which ends soon after its connection
// dies; one that cannot start is recorded for the next rendezvous answer.
TEST_F(ServerProcessorTest, TransientThreadPerRendezVous) {
  ASSERT_TRUE(Initialize());
  ZepManager manager(false, 1);
  {
    zeptest::JoinedSockets joined;
    ASSERT_TRUE(joined.Start());
    LogCapture log;
    _server->ProcessRendezVousResponse(RelayedRendezVous(joined.a, "not a key"));
    joined.a = -1;
    EXPECT_TRUE(kivtest::WaitForLine(log, "ServerConnectionProcessor failed to startup"));
    EXPECT_EQ(1, log.Count("FAILED TO DECODE SESSION KEY"));
    EXPECT_TRUE(kivtest::WaitUntil([&] { return _server->GetTransientThreadCount() == 0; }));
    EXPECT_TRUE(_server->GetRendezVousFailure());
  }
  zeptest::JoinedSockets joined;
  ASSERT_TRUE(joined.Start());
  LogCapture log;
  _server->ProcessRendezVousResponse(RelayedRendezVous(joined.a, servertest::kDesKey));
  joined.a = -1;
  ZepTcpConnection client(2);
  ASSERT_EQ(Zep::E_OK,
            client.RdVWithPeer(joined.b, nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "home", "bob", 42, 5000));
  joined.b = -1;
  EXPECT_TRUE(kivtest::WaitForLine(log, "ServerConnectionProcessor started up"));
  EXPECT_FALSE(_server->GetRendezVousFailure());
  // Served as the rendezvous's other peer, a stranger here.
  servertest::RequestingPeer peer(&client, servertest::kDesKey);
  const int stream = peer.OpenStream();
  ASSERT_TRUE(peer.Send(stream, XRequestFile(1, 1, XREQUEST_TYPE_RAW)));
  EXPECT_EQ(XRESPONSE_FILE_ERROR_INVALID_FILE_ID, peer.Read(stream).header.error);
  EXPECT_EQ(1u, _server->GetTransientThreadCount());

  client.CloseConnection(true);
  // One 2 s check, then the workers' 500 ms waits: well within 10 s, where a thread kept
  // until a protocol time-out would take tens of seconds.
  EXPECT_TRUE(kivtest::WaitUntil([&] { return _server->GetTransientThreadCount() == 0; }, 10000));
  EXPECT_EQ(1, log.Count("ServerConnectionProcessor has shutdown"));
}

}  // namespace
