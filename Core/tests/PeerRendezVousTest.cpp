// The rendezvous answer without a connection server: how an answer becomes a rendezvous
// (the same-network shortcut and the connection server's choice), the form in which
// received messages reach the log, and the rendezvous's own socket operations.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "Core/PeerProcessor.h"
#include "Core/PeerRendezVous.h"
#include "Core/ReceivedMessageLog.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepTcpConnection.h"
#include "Shared/KivConnection/ClientConnection.h"
#include "Xml/KivXmlGzip.h"
#include "Xml/PeerProfile.h"
#include "Xml/XmlCommand.h"
#include "tests/support/KivTestSupport.h"

namespace {

// A side that keeps the rendezvous it is given.
class RecordingRole : public PeerProcessor {
 public:
  explicit RecordingRole(bool server)
      : PeerProcessor(server ? "ServerProcessor" : "ClientProcessor", server, Peer("bob", "home"), 1) {}
  // Takes ownership by move, so last stays null until a rendezvous is delivered; the tests use
  // that null to tell that an answer was turned away.
  void ProcessRendezVousResponse(PeerRendezVousPtr rendezVous) override { last = std::move(rendezVous); }
  // The tests hand the answer straight to the role, so there is no command to build and no server
  // address to look up, and both of these simply refuse.
  bool BuildRendezVousCommand(XmlMessageBuffer&, uint16_t, uint16_t, uint32_t) override { return false; }
  bool GetConnectionServerAddress(uint32_t*, uint16_t*, uint16_t*) override { return false; }
  bool ResetConnectionServerAddress() override { return true; }
  int32_t GetRendezVousTimeout() override { return 60; }
  PeerRendezVousPtr last;
};

uint32_t Ip(const char* dotted) { return ntohl(inet_addr(dotted)); }

// Both local addresses share one IP but not one port: the first has the fixed 4000, the second
// udpPort. A rendezvous built from the wrong one therefore shows up as port 4000 instead of 5001
// or 5002.
std::string Profile(const char* local, uint16_t udpPort, const char* mac, uint32_t nat,
                    uint32_t udpVersion, uint32_t tcpVersion) {
  PeerProfile profile(XmlSockAddr(Ip(local), 4000), XmlSockAddr(Ip(local), udpPort),
                      XmlSockAddr(0, 0), 0, mac, nat, 1601, udpVersion, tcpVersion);
  return profile.ToXmlString();
}

// The defaults meet the answer's side of the shortcut conditions: both local addresses start with
// 192.168, the card is the same and the transport is 2. A test changes just the field whose effect
// it wants to see.
struct Answer {
  const char* serverLocal = "192.168.1.5";
  const char* clientLocal = "192.168.7.9";
  const char* serverMac = "02:00:00:00:00:01";
  const char* clientMac = "02:00:00:00:00:01";
  uint32_t transport = 2;
  uint32_t traversal = 3;
  XmlCommandType type = XML_COMMAND_RDV;
  const char* key = "0123456789ABCDEF";
};

// Two address pairs go into the text: the profiles carry local ports 5001 and 5002, the socket
// addresses ports 6001 and 6002. The port found in the rendezvous thus tells whether the shortcut
// or the connection server's choice was taken. The versions differ too, 2 for the server and 1 for
// the client, so that picking the smaller one can be seen.
std::string AnswerText(const Answer& a) {
  XmlCommand command;
  command.commandType = a.type;
  command.aPeer = Peer("bob", "home");
  command.me = Peer("alice", "laptop");
  command.peerServerProfile = Profile(a.serverLocal, 5001, a.serverMac, 0x2011, 2, 2);
  command.peerClientProfile = Profile(a.clientLocal, 5002, a.clientMac, 0x3011, 1, 1);
  command.peerServerSockAddr = XmlSockAddr(Ip("198.51.100.1"), 6001);
  command.peerClientSockAddr = XmlSockAddr(Ip("198.51.100.2"), 6002);
  command.connectionId = 77;
  command.transportType = a.transport;
  command.traversalBehavior = a.traversal;
  command.sessionKey = a.key;
  std::vector<unsigned char> bytes;
  SerializeXmlMessage(command, false, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The caller owns the descriptor. A failure is recorded with EXPECT, because ASSERT cannot be used
// in a function that returns a value; the test then goes on with whatever fd holds.
int UdpSocket() {
  int fd = -1;
  sockaddr_in bound{};
  EXPECT_TRUE(SocketUtilities::GetSocketAndOrName(fd, IPPROTO_UDP, htonl(INADDR_LOOPBACK), bound));
  return fd;
}

// The local-network shortcut: same first two octets, transport 2, no failure flag, and
// the peer found (here: the same card). Otherwise the connection server's choice.
TEST(PeerRendezVousTest, SameNetworkShortcutOrTheConnectionServersChoice) {
  struct Case {
    const char* what;
    bool server;
    Answer answer;
    bool failure;
    bool direct;
  };
  Answer otherNetwork;
  otherNetwork.clientLocal = "192.169.1.5";
  Answer udpTransport;
  // The addresses still share their first two octets, so the transport alone rules the shortcut
  // out. Transport and traversal 1 are also what the shortcut reports, which leaves the ports and
  // the NAT categories to tell the two paths apart.
  udpTransport.transport = 1;
  udpTransport.traversal = 1;
  const Case cases[] = {
      {"same /16, server role", true, Answer(), false, true},
      {"same /16, client role", false, Answer(), false, true},
      {"second octet differs", true, otherNetwork, false, false},
      {"after a failed rendezvous", false, Answer(), true, false},
      {"transport 1, server role", true, udpTransport, false, false},
      {"transport 1, client role", false, udpTransport, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRole role(c.server);
    role.SetRendezVousFailure(c.failure);
    int udp = UdpSocket();
    // The call sets udp to -1, so this copy is needed to check that the very same descriptor ended
    // up in the rendezvous.
    const int udpBefore = udp;
    std::unique_ptr<ClientConnection> connection;
    const PeerProcessor::TcpOutcome outcome =
        role.processResponseFromRendezVousServer(AnswerText(c.answer), connection, udp);
    // Holds in every case, whether the socket moved into the rendezvous or was closed: the caller
    // must not use or close it afterwards.
    EXPECT_EQ(udp, -1);
    ASSERT_TRUE(role.last);
    const PeerRendezVous& r = *role.last;
    EXPECT_EQ(r.IsMyRoleServer(), c.server);
    // The names come from the answer, so bob is the server and alice the client in either role;
    // the role flag only says which of them is this side.
    EXPECT_EQ(r.GetServerPeer().screenName, "bob");
    EXPECT_EQ(r.GetClientPeer().location, "laptop");
    EXPECT_EQ(r.GetConnectionId(), 77u);
    EXPECT_EQ(r.GetSessionKey(), "0123456789ABCDEF");
    // The answer said transport 2 and traversal 3, but the shortcut replaces both with 1, drops
    // the NAT categories and uses the local addresses from the profiles.
    if (c.direct) {
      EXPECT_EQ(outcome, PeerProcessor::TcpOutcome::kClose);
      EXPECT_EQ(r.GetTransportType(), 1);
      EXPECT_EQ(r.GetTraversalBehavior(), 1);
      EXPECT_EQ(r.GetServerNatCategory(), PeerRendezVous::kNoNatCategory);
      EXPECT_EQ(r.GetClientNatCategory(), PeerRendezVous::kNoNatCategory);
      EXPECT_EQ(ntohl(r.GetServerAddress().sin_addr.s_addr), Ip("192.168.1.5"));
      EXPECT_EQ(ntohs(r.GetServerAddress().sin_port), 5001);
      EXPECT_EQ(ntohl(r.GetClientAddress().sin_addr.s_addr), Ip(c.answer.clientLocal));
      EXPECT_EQ(ntohs(r.GetClientAddress().sin_port), 5002);
      EXPECT_EQ(r.GetProtocolVersion(), 1u);  // the smaller UDP version
      EXPECT_EQ(r.GetSocket(), udpBefore);
      continue;
    }
    EXPECT_EQ(r.GetTransportType(), static_cast<int>(c.answer.transport));
    EXPECT_EQ(r.GetTraversalBehavior(), static_cast<int>(c.answer.traversal));
    EXPECT_EQ(r.GetServerNatCategory(), 0x2011);
    EXPECT_EQ(r.GetClientNatCategory(), 0x3011);
    EXPECT_EQ(ntohs(r.GetServerAddress().sin_port), 6001);
    EXPECT_EQ(ntohs(r.GetClientAddress().sin_port), 6002);
    EXPECT_EQ(r.GetProtocolVersion(), 1u);
    // With transport 1 the UDP socket goes on into the rendezvous, and the outcome for the
    // connection depends on the role: the server closes it, the client reports it released.
    if (c.answer.transport == 1) {
      EXPECT_EQ(r.GetSocket(), udpBefore);
      EXPECT_EQ(outcome, c.server ? PeerProcessor::TcpOutcome::kClose
                                  : PeerProcessor::TcpOutcome::kReleased);
    } else {
      // The relay takes the connection-server socket (none here); the UDP one is closed.
      EXPECT_EQ(r.GetSocket(), -1);
      EXPECT_EQ(outcome, PeerProcessor::TcpOutcome::kReleased);
    }
  }
}

// An answer of another type keeps the connection, and its line shows no key.
TEST(PeerRendezVousTest, AnswerOfAnotherTypeKeepsTheConnection) {
  kivtest::LogCapture log;
  RecordingRole role(true);
  int udp = UdpSocket();
  Answer ping;
  // Everything else in the answer is still a valid rendezvous, so the type alone is the reason for
  // turning it away.
  ping.type = XML_COMMAND_PING;
  ping.key = "A1B2C3D4E5F60718";
  std::unique_ptr<ClientConnection> connection;
  EXPECT_EQ(role.processResponseFromRendezVousServer(AnswerText(ping), connection, udp),
            PeerProcessor::TcpOutcome::kKeep);
  // The UDP socket is given up even though the connection is kept.
  EXPECT_EQ(udp, -1);
  EXPECT_FALSE(role.last);
  // Shows that the message text itself was logged; without this check, the next one would also
  // pass on an empty log.
  EXPECT_TRUE(log.Contains("RdV message is of invalid type: <?xml"));
  EXPECT_FALSE(log.Contains("A1B2C3D4E5F60718"));
}

// Seeding with 42 twice makes the next random() repeat the first value. Had a constructor drawn
// from that generator or seeded it anew, the sequence would have moved and the comparison would
// fail, so the ids must come from another source.
TEST(PeerRendezVousTest, RendezVousIdsAreDrawnWithoutReseedingTheProcess) {
  srandom(42);
  const long first = random();
  srandom(42);
  RecordingRole one(false);
  RecordingRole two(false);
  EXPECT_EQ(random(), first) << "the process's generator was reseeded";
  EXPECT_NE(one.GetRendezVousId(), two.GetRendezVousId());
}

// The rendezvous has no socket (-1), and its transport 7 must be answered with an error and a log
// line, not with a connection of some default kind.
TEST(PeerRendezVousTest, TransportOtherThanUdpOrTcpIsRefused) {
  kivtest::LogCapture log;
  PeerRendezVous rendezVous(false, Peer("bob", "home"), Peer("alice", "home"), sockaddr_in{}, 0, -1,
                            sockaddr_in{}, 0, 1, 7, 1, "0123456789ABCDEF", 1);
  // A connection the caller held before is let go, not handed back as this one's.
  std::unique_ptr<ZepConnection> connection = std::make_unique<ZepTcpConnection>(2);
  EXPECT_EQ(rendezVous.CreateZepConnection(connection), Zep::E_TRAVERSAL);
  EXPECT_EQ(connection, nullptr);
  EXPECT_TRUE(log.Contains("no Zep transport 7"));
}

// The local address, then the socket shut down both ways; an unconnected datagram socket
// cannot be shut down, and no socket has no address.
TEST(PeerRendezVousTest, LocalSocketAddressThenShutdown) {
  struct Case {
    const char* what;
    bool socket;
    bool connected;
    bool result;
    const char* line;
  };
  // The numbers closing the two log lines are Linux errno values: 107 is ENOTCONN, from shutting
  // down an unconnected socket, and 9 is EBADF, from asking descriptor -1 for its address.
  const Case cases[] = {
      {"connected", true, true, true, nullptr},
      {"unconnected", true, false, false, "GetLocalSockAddr(): FAILED to shutdown the socket 107"},
      {"no socket", false, false, false,
       "GetLocalSockAddr(): Failed to retrieve my socket address - error 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivtest::LogCapture log;
    const int fd = c.socket ? UdpSocket() : -1;
    sockaddr_in bound{};
    if (c.socket) {
      socklen_t length = sizeof bound;
      // The bound port is needed twice: as the destination when the socket is connected to itself,
      // and as the expected value for the address the rendezvous reports.
      ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    }
    if (c.connected) {
      // A datagram socket's connect only fixes the destination: nothing is sent.
      ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    }
    PeerRendezVous rendezVous(true, Peer("bob", "home"), Peer("alice", "home"), sockaddr_in{}, 0,
                              fd, sockaddr_in{}, 0, 1, 1, 1, "0123456789ABCDEF", 1);
    sockaddr_in local{};
    EXPECT_EQ(rendezVous.GetLocalSockAddr(&local), c.result);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
    if (!c.result) continue;
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(local.sin_port, bound.sin_port);
    // Cleared so that the EPIPE checked below can only come from send. MSG_NOSIGNAL keeps that
    // error from raising SIGPIPE, which would end the test process.
    errno = 0;
    EXPECT_EQ(send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EPIPE) << "not shut down for writing";
  }
}

// The result is complete only after Finish, which ends the gzip stream; without it the reader
// would see truncated data.
std::string Gzip(const std::string& text) {
  std::string out;
  KivXmlGzipWriter writer(out);
  writer.Write(text.data(), text.size());
  writer.Finish();
  return out;
}

TEST(ReceivedMessageLogTest, Forms) {
  // The text has 3 + 600 + 4 = 607 bytes. The log form keeps the first 512, which are "<a>" and
  // 509 x, then adds dots and the full length.
  const std::string longText = "<a>" + std::string(600, 'x') + "</a>";
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  // The length in brackets is that of the text before masking and after inflating: the gzip case
  // reports 36 bytes although its masked form has 35. A closing NUL is neither shown nor counted.
  // Names are matched whole, apart from a namespace prefix, so mypassword stays readable, and a
  // value without an end tag is hidden up to the end of the text. Literals with embedded NULs need
  // their explicit length, or the string would stop at the first one.
  const Case cases[] = {
      {"plain", "<m>hi</m>", "<m>hi</m> (9 bytes)"},
      {"closing NUL", std::string("<m/>\0", 5), "<m/> (4 bytes)"},
      {"key and password", "<c><sessionKey>00FF</sessionKey><password>pw</password></c>",
       "<c><sessionKey>***</sessionKey><password>***</password></c> (59 bytes)"},
      {"attributes", "<c sessionKey=\"00FF\" password = 'pw' mypassword=\"x\"/>",
       "<c sessionKey=\"***\" password = '***' mypassword=\"x\"/> (53 bytes)"},
      {"namespace prefix", "<ns:sessionKey a=\"1\">AB</ns:sessionKey><x:password>p</x:password>",
       "<ns:sessionKey a=\"1\">***</ns:sessionKey><x:password>***</x:password> (65 bytes)"},
      {"empty and unterminated", "<sessionKey/><password>secret",
       "<sessionKey/><password>*** (29 bytes)"},
      {"control and high bytes", "a\nb\x1b\xff", "a\\x0Ab\\x1B\\xFF (5 bytes)"},
      {"gzip", Gzip("<c><sessionKey>ABCD</sessionKey></c>"), "<c><sessionKey>***</sessionKey></c> (36 bytes)"},
      {"gzip that does not inflate", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\xde\xad", 12),
       "12 bytes that do not inflate, first bytes 1f8b08000000000000ffdead"},
      {"cut", longText, "<a>" + std::string(509, 'x') + "... (607 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReceivedMessageLog::Format(c.bytes), c.expected);
  }
}

}  // namespace
