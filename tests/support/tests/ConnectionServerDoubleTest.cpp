// The connection-server double through the peer's own code: its documents read with
// ParseXmlMessage over a real TLS ClientConnection, the builders' documents read by its
// parse subcommand, and the fixture's life (peer folder, openssl s_client, stop).
#include "tests/support/KivConnectionServerDouble.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Shared/KivConnection/ClientConnection.h"
#include "Shared/KivConnection/TlsClientContext.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Xml/PeerProfile.h"
#include "Xml/UdpResponse.h"
#include "Xml/XmlCommand.h"
#include "Xml/XmlCommandBuilders.h"
#include "Xml/XmlCommandList.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Bounds each blocking connect, write, read and event wait on its own, so a test with several
// steps can take longer in all.
constexpr uint32_t kTimeoutMs = 10000;
// In host byte order, as the addresses read back from the double are compared.
const uint32_t kLoopbackHost = INADDR_LOOPBACK;

sockaddr_in Loopback(int port) {
  return SocketUtilities::MakeSockAddrHostOrder(INADDR_LOOPBACK, static_cast<uint16_t>(port));
}

// The set fields all differ, so two counts mixed up on the way would show, and the negative
// signature shows that the sign survives. The video count is left alone and expected as 0.
PeerState SampleState() {
  PeerState state;
  state.databaseSignature = -5;
  state.databaseRevision = 9;
  state.mediaTypes = 3;
  state.musicFiles = 12;
  state.photoFiles = 4;
  return state;
}

// A sender on address, its three ports from firstPort on.
XmlPeerRegistration Sender(const Peer& me, const char* buddy, const char* address, uint16_t firstPort) {
  XmlPeerRegistration sender;
  sender.me = me;
  sender.password = "pw";
  sender.buddyNames = {buddy};
  sender.localAddress = inet_addr(address);
  sender.tcpPort = htons(firstPort);
  sender.udpPort = htons(static_cast<uint16_t>(firstPort + 1));
  sender.udpDiscoveryPort = htons(static_cast<uint16_t>(firstPort + 2));
  sender.timeout = 90;
  return sender;
}

// The document a server peer registers with. Its profile values differ from those in BuildConnect,
// so a test that reads both profiles notices when the two are swapped.
void BuildAccept(XmlMessageBuffer& buffer, const Peer& me) {
  XmlPeerRegistration sender = Sender(me, "alice", "192.168.1.5", 4000);
  sender.udpDiscoveryId = 77;
  sender.macAddress = "00:11:22:33:44:55";
  sender.natCategory = 0x1011;
  sender.zepUdpVersion = 2;
  sender.zepTcpVersion = 1;
  EncodeXmlCommandAccept(buffer, sender, SampleState());
}

// The document a client sends to reach buddy. The 4242 is the connection id that the RDV to either
// side must carry back.
void BuildConnect(XmlMessageBuffer& buffer, const Peer& me, const Peer& buddy) {
  XmlPeerRegistration sender = Sender(me, "bob", "10.0.0.2", 5000);
  sender.udpDiscoveryId = 88;
  sender.macAddress = "66:77:88:99:aa:bb";
  sender.natCategory = 0x1022;
  sender.zepUdpVersion = 1;
  sender.zepTcpVersion = 2;
  EncodeXmlCommandConnect(buffer, sender, buddy, 4242);
}

// Runs one double per test and gives the test real TLS connections to it. A test builds a document
// into a buffer, passes it to Send, and takes the double's answer from Read as a parsed object.
// The fixture owns the connections, so the bare pointers it hands out are good until TearDown.
class CsDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_cs.Start()) << _cs.Output();
    _context = CreateTlsClientContext(_cs.CaFile().c_str());
    ASSERT_NE(_context, nullptr);
  }
  void TearDown() override {
    // The connections were given a bare pointer to the context, so they go before it.
    _connections.clear();
    _context.reset();
    if (HasFailure()) fprintf(stderr, "%s\n", _cs.Output().c_str());
  }

  // Returns the connection also when connecting failed: a function that returns a value cannot use
  // ASSERT, so the failure is recorded and the test goes on.
  ClientConnection* Connect() {
    const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
    auto connection = std::make_unique<ClientConnection>(
        fd, Loopback(_cs.TcpPort()), nullptr, true, _cs.CommonName().c_str(), _context.get(), true);
    EXPECT_TRUE(connection->Connect(nullptr, kTimeoutMs));
    _connections.push_back(std::move(connection));
    return _connections.back().get();
  }

  static void Send(ClientConnection* connection, const XmlMessageBuffer& buffer) {
    // A failure here leaves only Send, not the test that called it.
    ASSERT_EQ(connection->WriteStringBlocking(buffer.data, buffer.length, kTimeoutMs, nullptr),
              TcpStringIO::kDone);
  }

  template <class T>
  static std::unique_ptr<T> Read(ClientConnection* connection) {
    std::string message;
    // Starts out null and may still be null after a failed read or parse, so callers check the
    // result before they use it.
    std::unique_ptr<T> out;
    connection->Reset();
    EXPECT_EQ(connection->ReadStringBlocking(message, kTimeoutMs, nullptr), TcpStringIO::kDone);
    EXPECT_TRUE(ParseXmlMessage(message.data(), message.size(), &out)) << message;
    return out;
  }

  // A server peer registered and seen by the double.
  ClientConnection* Register(const Peer& peer) {
    ClientConnection* connection = Connect();
    XmlMessageBuffer accept(true);
    BuildAccept(accept, peer);
    Send(connection, accept);
    // Later requests come over other connections, so without this wait the double could handle a
    // connect or list request before it knows the peer.
    EXPECT_TRUE(_cs.WaitFor("registration", kTimeoutMs, nullptr,
                            "\"kind\": \"accept\", \"peer\": \"" + peer.screenName + " - " +
                                peer.location + "\""));
    return connection;
  }

  kivtest::ConnectionServerDouble _cs;
  TlsClientContextPtr _context;
  // The vector may move its elements as it grows, but the connections themselves stay where they
  // are, so pointers from earlier Connect calls remain good.
  std::vector<std::unique_ptr<ClientConnection>> _connections;
};

bool IsUpperHex(const std::string& text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    // isdigit is defined only for unsigned char values and EOF, hence the cast. Lower-case digits
    // fail.
    if (!isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

// Every member of a command the double wrote that the given command type leaves alone.
void ExpectUntouched(const XmlCommand& command, bool rdv) {
  // A default-constructed command supplies the expected values for members whose defaults are not
  // spelled out here.
  const XmlCommand fresh;
  // An RDV fills these members, so they must be untouched only in the other commands.
  if (!rdv) {
    EXPECT_EQ(command.aPeer, fresh.aPeer);
    EXPECT_EQ(command.me, fresh.me);
    EXPECT_EQ(command.peerServerSockAddr, fresh.peerServerSockAddr);
    EXPECT_EQ(command.peerClientSockAddr, fresh.peerClientSockAddr);
    EXPECT_EQ(command.peerServerProfile, "");
    EXPECT_EQ(command.peerClientProfile, "");
    EXPECT_EQ(command.connectionId, 0u);
    EXPECT_EQ(command.transportType, 0u);
    EXPECT_EQ(command.traversalBehavior, 0u);
    EXPECT_EQ(command.sessionKey, "");
  }
  EXPECT_EQ(command.password, "");
  EXPECT_TRUE(command.buddies.empty());
  EXPECT_EQ(command.natCategory, 0u);
  EXPECT_EQ(command.timeout, 0u);
  // A UDP request carries a token, so it is left out for the non-RDV commands; a test whose answer
  // should have none checks that itself.
  if (rdv) {
    EXPECT_EQ(command.udpToken, "");
  }
  EXPECT_EQ(command.peerServerState.databaseRevision, fresh.peerServerState.databaseRevision);
  EXPECT_EQ(command.peerServerState.mediaTypes, fresh.peerServerState.mediaTypes);
  EXPECT_EQ(command.peerServerState.musicFiles, 0u);
}

// Plays both peers through a whole introduction. Bob registers, alice asks for him, and both get a
// UDP request with a token. Each side answers with a datagram from its own socket, after which
// both must get an RDV that names the addresses those datagrams came from, the policy's transport
// and traversal, and one shared session key.
TEST_F(CsDoubleTest, RequestUdpAndRdvReadByThePeer) {
  ASSERT_TRUE(_cs.SetPolicy("\"requestUdp\": true, \"keySize\": 16, \"transport\": 2, "
                            "\"traversal\": 3"));
  const Peer bob("bob", "work"), alice("alice", "home");
  ClientConnection* server = Register(bob);
  ClientConnection* client = Connect();
  XmlMessageBuffer connect(true);
  BuildConnect(connect, alice, bob);
  Send(client, connect);

  // Index 0 is bob, the server side, and index 1 is alice, in both arrays.
  uint16_t udpPorts[2] = {};
  ClientConnection* peers[2] = {server, client};
  std::vector<int> udpSockets;
  for (int side = 0; side < 2; ++side) {
    auto request = Read<XmlCommand>(peers[side]);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->commandType, XML_COMMAND_REQUEST_UDP);
    EXPECT_EQ(request->udpToken.size(), 16u);
    ExpectUntouched(*request, false);

    UdpResponse response;
    // The answer repeats the token of this side's own request, and the flag below tells the
    // server's answer from the client's.
    response.udpToken = request->udpToken;
    response.server = side == 0;
    response.profile = "<PeerProfile/>";
    XmlMessageBuffer datagram(true);
    SerializeXmlMessage(response, datagram);
    const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_DGRAM, 0);
    // The sockets stay open until both RDVs are read: a port freed early could be given to the
    // other side, and the two addresses would no longer differ.
    udpSockets.push_back(fd);
    // Port 0 lets the system pick a free port. getsockname reads it back, because the RDV is
    // checked against exactly this number.
    sockaddr_in local = Loopback(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    udpPorts[side] = ntohs(local.sin_port);
    const sockaddr_in destination = Loopback(_cs.UdpPort());
    ASSERT_EQ(sendto(fd, datagram.data, datagram.length, 0,
                     reinterpret_cast<const sockaddr*>(&destination), sizeof destination),
              static_cast<ssize_t>(datagram.length));
  }

  // Read only after both sides have answered, since each RDV names both UDP addresses.
  auto rdvServer = Read<XmlCommand>(server);
  auto rdvClient = Read<XmlCommand>(client);
  for (int fd : udpSockets) SocketUtilities::CloseSocket(fd);
  ASSERT_NE(rdvServer, nullptr);
  ASSERT_NE(rdvClient, nullptr);
  for (const XmlCommand* rdv : {rdvServer.get(), rdvClient.get()}) {
    EXPECT_EQ(rdv->commandType, XML_COMMAND_RDV);
    // Both sides get the same roles: aPeer is the server and me the client, also in the copy that
    // bob reads.
    EXPECT_EQ(rdv->aPeer, bob);
    EXPECT_EQ(rdv->me, alice);
    EXPECT_EQ(rdv->peerServerSockAddr, XmlSockAddr(kLoopbackHost, udpPorts[0]));
    EXPECT_EQ(rdv->peerClientSockAddr, XmlSockAddr(kLoopbackHost, udpPorts[1]));
    EXPECT_EQ(rdv->connectionId, 4242u);
    EXPECT_EQ(rdv->transportType, 2u);
    EXPECT_EQ(rdv->traversalBehavior, 3u);
    // The 32 digits are the 16 of keySize in the policy, at two hex digits a byte.
    EXPECT_TRUE(IsUpperHex(rdv->sessionKey, 32)) << rdv->sessionKey;
    ExpectUntouched(*rdv, true);

    // Starts with zeros and an empty string. None of the values expected below is zero or empty,
    // so a field that FromXmlString left alone would fail.
    PeerProfile serverProfile(XmlSockAddr(0, 0), XmlSockAddr(0, 0), XmlSockAddr(0, 0), 0, "", 0,
                              0, 0, 0);
    PeerProfile clientProfile = serverProfile;
    ASSERT_TRUE(serverProfile.FromXmlString(rdv->peerServerProfile.c_str()));
    ASSERT_TRUE(clientProfile.FromXmlString(rdv->peerClientProfile.c_str()));
    EXPECT_EQ(serverProfile.peerLocalUdpAddr, XmlSockAddr(0xC0A80105, 4001));
    EXPECT_EQ(serverProfile.peerLocalUdpDiscoveryId, 77);
    EXPECT_EQ(serverProfile.peerLocalMacAddr, "00:11:22:33:44:55");
    EXPECT_EQ(serverProfile.zepTcpVersion, 1u);
    EXPECT_EQ(clientProfile.peerLocalSockAddr, XmlSockAddr(0x0A000002, 5000));
    EXPECT_EQ(clientProfile.peerLocalNatCategory, 0x1022u);
    EXPECT_EQ(clientProfile.zepUdpVersion, 1u);
  }
  // Each key was checked for its form alone; the two peers can only talk if they were given the
  // same one.
  EXPECT_EQ(rdvServer->sessionKey, rdvClient->sessionKey);
  EXPECT_TRUE(_cs.WaitFor("relay-start", kTimeoutMs));
}

// Each case sets what the next registration is answered with and registers over a new connection.
// The peer's parser must read the answer as the expected type, with every other checked member at
// its default.
TEST_F(CsDoubleTest, ErrorAndWrongTypeAnswersReadByThePeer) {
  const struct {
    const char* policy;
    XmlCommandType expected;
  } cases[] = {{"\"nextRegistration\": \"error\"", XML_COMMAND_ERROR},
               {"\"nextRegistration\": \"wrong-type\", \"wrongType\": 2", XML_COMMAND_PING}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    ASSERT_TRUE(_cs.SetPolicy(c.policy));
    ClientConnection* peer = Connect();
    // Sent directly and not through Register, which would wait for a registration event; here the
    // answer itself is the result.
    XmlMessageBuffer accept(true);
    BuildAccept(accept, Peer("bob", "work"));
    Send(peer, accept);
    auto answer = Read<XmlCommand>(peer);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->commandType, c.expected);
    ExpectUntouched(*answer, false);
    EXPECT_EQ(answer->udpToken, "");
  }
}

// Bob's state must travel from his accept document through the double into the list that alice
// reads. The connection server's address and ports are not in SampleState; they are compared with
// the double's own.
TEST_F(CsDoubleTest, ListResponseReadByThePeer) {
  Register(Peer("bob", "work"));
  ClientConnection* asker = Connect();
  XmlMessageBuffer request(true);
  ASSERT_TRUE(EncodeXmlCommandListRequest(request, Peer("alice", "home"), "pw", {"bob"}));
  Send(asker, request);
  auto list = Read<XmlCommandListResponse>(asker);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->errorCode, XML_ERROR_OK);
  ASSERT_TRUE(list->activePeers.has_value());
  ASSERT_EQ(list->activePeers->size(), 1u);
  const PeerWithState& entry = list->activePeers->front();
  EXPECT_EQ(entry.peer, Peer("bob", "work"));
  const PeerState expected = SampleState();
  EXPECT_EQ(entry.peerState.databaseSignature, expected.databaseSignature);
  EXPECT_EQ(entry.peerState.databaseRevision, expected.databaseRevision);
  EXPECT_EQ(entry.peerState.peerLoad, expected.peerLoad);
  EXPECT_EQ(entry.peerState.mediaTypes, expected.mediaTypes);
  EXPECT_EQ(entry.peerState.musicFiles, expected.musicFiles);
  EXPECT_EQ(entry.peerState.photoFiles, expected.photoFiles);
  EXPECT_EQ(entry.peerState.videoFiles, 0u);
  // The field is signed, hence the cast; 0x7F000001 is 2130706433 and still fits.
  EXPECT_EQ(entry.peerState.connectionServerIP, static_cast<int32_t>(kLoopbackHost));
  EXPECT_EQ(entry.peerState.connectionServerTCPPort, _cs.TcpPort());
  EXPECT_EQ(entry.peerState.connectionServerUDPPort, _cs.UdpPort());

  ASSERT_TRUE(_cs.SetPolicy("\"listError\": 2"));
  Send(asker, request);  // the connection stays open
  list = Read<XmlCommandListResponse>(asker);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->errorCode, XML_INVALID_PEER_VERSION);
  // An error answer has no list at all, which is not the same as an empty one.
  EXPECT_FALSE(list->activePeers.has_value());
}

// The double's reading of what the builders write, through its parse subcommand.
TEST(CsDoubleParseTest, ReadsWhatTheBuildersWrite) {
  const Peer alice("alice", "home"), bob("bob", "work");
  // Each leaf is a piece of text that must occur somewhere in the output of the parse subcommand.
  struct Case {
    const char* name;
    std::function<void(XmlMessageBuffer&)> build;
    std::vector<std::string> leaves;
  };
  const std::vector<Case> cases = {
      {"accept", [&](XmlMessageBuffer& b) { BuildAccept(b, bob); },
       {"\"root\": \"XmlCommand\"", "\"commandType\": 4", "\"aPeer/screenName\": \"bob\"",
        "\"me/location\": \"work\"", "\"buddies\": [\n   \"alice\"\n  ]", "\"timeout\": 90",
        "\"natCategory\": 4113", "\"peerServerState/databaseSignature\": -5",
        "\"peerServerState/musicFiles\": 12", "\"peerServerProfile#peerLocalUdpAddr/port\": 4001",
        "\"peerServerProfile#peerLocalUdpDiscoveryId\": 77",
        "\"peerServerProfile#peerBuildNumber\": 1601", "\"password\": \"pw\""}},
      {"connect", [&](XmlMessageBuffer& b) { BuildConnect(b, alice, bob); },
       {"\"commandType\": 5", "\"aPeer/screenName\": \"bob\"", "\"me/screenName\": \"alice\"",
        "\"connectionId\": 4242", "\"peerClientProfile#peerLocalSockAddr/ip\": 167772162",
        "\"peerClientProfile#peerLocalMacAddr\": \"66:77:88:99:aa:bb\"",
        "\"peerClientProfile#zepTcpVersion\": 2"}},
      {"list request",
       [&](XmlMessageBuffer& b) { EncodeXmlCommandListRequest(b, alice, "pw", {"bob", "carl"}); },
       {"\"root\": \"XmlCommandListRequest\"", "\"peer/screenName\": \"alice\"",
        "\"peerBuildNumber\": 1601", "\"bob\",\n   \"carl\""}},
      {"report",
       [&](XmlMessageBuffer& b) {
         // One text and one number, because they end up in different leaves, str-value and
         // num-value.
         EncodeXmlCommandReport(b, alice, "pw", {Property("os_name", "Linux"),
                                                 Property("last_played_time", 17)});
       },
       {"\"root\": \"XmlCommandReport\"", "\"metrics/0/name\": \"os_name\"",
        "\"metrics/0/str-value\": \"Linux\"", "\"metrics/1/num-value\": 17",
        "\"metrics/1/type\": 1"}},
      {"udp response",
       [&](XmlMessageBuffer& b) {
         UdpResponse response;
         response.udpToken = "tok";
         response.server = true;
         // The three ports differ, so finding 7001 under peerLocalUdpAddr shows that the second
         // address landed there.
         PeerProfile profile(XmlSockAddr(0x7F000001, 7000), XmlSockAddr(0x7F000001, 7001),
                             XmlSockAddr(0x7F000001, 7002), 5, "m", 2, 1601, 2, 2);
         response.profile = profile.ToXmlString();
         SerializeXmlMessage(response, b);
       },
       {"\"root\": \"UdpResponse\"", "\"udpToken\": \"tok\"", "\"server\": true",
        "\"profile#peerLocalUdpAddr/port\": 7001"}},
  };
  kivtest::TempDir dir;
  for (const Case& c : cases) {
    // Each message goes through in both forms and must give the same leaves.
    for (bool compressed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? " gzip" : " text"));
      XmlMessageBuffer buffer(compressed);
      c.build(buffer);
      const std::string file = dir.File("message");
      // The length is passed along because compressed bytes can contain zeros, at which a plain C
      // string would end.
      ASSERT_TRUE(kivtest::WriteFile(file, std::string(buffer.data, buffer.length)));
      std::string output;
      // With -B Python writes no bytecode cache next to the script. The quotes keep paths with
      // spaces in one piece.
      ASSERT_EQ(kivtest::RunCommand("python3 -B '" +
                                        kivtest::ConnectionServerDouble::ScriptPath() +
                                        "' parse '" + file + "'",
                                    &output),
                0)
          << output;
      for (const std::string& leaf : c.leaves) {
        EXPECT_NE(output.find(leaf), std::string::npos) << leaf << "\n" << output;
      }
    }
  }
}

// The fixture's life: a peer folder, a TLS client trusting the written CA, an event, a stop
// that leaves no process.
TEST(CsDoubleFixtureTest, StartsFillsAPeerFolderAndStops) {
  // Declared outside the block so that the process can be looked for once the double has been
  // destroyed.
  pid_t pid = -1;
  kivtest::TempDir peer;
  {
    kivtest::ConnectionServerDouble cs;
    kivtest::ConnectionServerDouble::Options options;
    // The name set here must show up in the peer's config and pass the host name check of the TLS
    // client.
    options.commonName = "cs.fixture.test";
    ASSERT_TRUE(cs.Start(options)) << cs.Output();
    pid = cs.Pid();
    ASSERT_TRUE(cs.WritePeerFolder(peer.Path()));
    const std::string config = kivtest::ReadFile(peer.File("config.xml"));
    EXPECT_NE(config.find("<ConnectionServer><Name>cs.fixture.test</Name><UdpPort>" +
                          std::to_string(cs.UdpPort()) + "</UdpPort><TcpPort>" +
                          std::to_string(cs.TcpPort()) + "</TcpPort>"),
              std::string::npos)
        << config;
    EXPECT_NE(config.find("<Name1>127.0.0.1</Name1><Name2>127.0.0.2</Name2>"), std::string::npos);

    std::string output;
    // A client that shares no code with the peer checks the certificate. -verify_return_error
    // turns a bad chain into a failure, the empty input ends the session at once, and 2>&1 brings
    // error text into the output, since RunCommand reads stdout only.
    const int status = kivtest::RunCommand(
        "openssl s_client -connect 127.0.0.1:" + std::to_string(cs.TcpPort()) +
            " -CAfile '" + peer.File("LumivastMediaRootCA.pem") +
            "' -verify_return_error -verify_hostname cs.fixture.test </dev/null 2>&1",
        &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
    EXPECT_TRUE(cs.WaitFor("closed", 10000)) << cs.Output();
    // A connection that registered nobody must not lead to a pair. The short limit keeps the wait
    // for an event that should not come cheap.
    EXPECT_FALSE(cs.WaitFor("pair", 100));
    EXPECT_EQ(cs.Stop(), 0) << cs.Output();
  }
  // kill gives a special meaning to 0 and -1, so the check below needs a real process id.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only looks the process up. A child that ended but was not waited
  // for would still be found, so -1 also shows that it was reaped.
  EXPECT_EQ(kill(pid, 0), -1);
}

}  // namespace
