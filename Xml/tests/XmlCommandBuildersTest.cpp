// The connection-server commands as the builders write them: exactly the members of each
// command, checked as literal text and through Python's expat, and read back.
#include "Xml/XmlCommandBuilders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Xml/PeerProfile.h"
#include "Xml/XmlCommand.h"
#include "Xml/XmlCommandList.h"
#include "Xml/tests/XmlCommandsTestSupport.h"

namespace {

using xmlcommandstest::Leaves;

sockaddr_in Sock(const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &address.sin_addr);
  address.sin_port = htons(port);
  return address;
}

// Gives the bare 32-bit address in network byte order, the form Ann() stores in localAddress
// beside ports passed through htons.
uint32_t NetAddress(const char* ip) {
  in_addr address{};
  inet_pton(AF_INET, ip, &address);
  return address.s_addr;
}

// Copies by length rather than up to the first zero, so the terminator of a plain document and the
// zero bytes of a gzip one are kept. The null test is needed because a std::string may not be
// built from a null pointer.
std::string Bytes(const XmlMessageBuffer& buffer) {
  return buffer.data ? std::string(buffer.data, buffer.length) : std::string();
}

// Every leaf of a new command, in writing order.
const char* const kDefaultLeaves[] = {
    "XmlCommand/xml-message-name=\"XmlCommand\"",
    "XmlCommand/commandType=\"XML-COMMAND-UNKNOWN\"",
    "XmlCommand/aPeer/screenName=\"\"",
    "XmlCommand/aPeer/location=\"\"",
    "XmlCommand/me/screenName=\"\"",
    "XmlCommand/me/location=\"\"",
    "XmlCommand/password=\"\"",
    "XmlCommand/peerServerSockAddr/ip=\"0\"",
    "XmlCommand/peerServerSockAddr/port=\"0\"",
    "XmlCommand/peerServerProfile=\"\"",
    "XmlCommand/peerClientSockAddr/ip=\"0\"",
    "XmlCommand/peerClientSockAddr/port=\"0\"",
    "XmlCommand/peerClientProfile=\"\"",
    "XmlCommand/natCategory=\"0\"",
    "XmlCommand/connectionId=\"0\"",
    "XmlCommand/timeout=\"0\"",
    "XmlCommand/udpToken=\"\"",
    "XmlCommand/transportType=\"0\"",
    "XmlCommand/traversalBehavior=\"0\"",
    "XmlCommand/peerServerState/databaseSignature=\"0\"",
    "XmlCommand/peerServerState/databaseRevision=\"0\"",
    "XmlCommand/peerServerState/peerLoad=\"0\"",
    "XmlCommand/peerServerState/connectionServerIP=\"0\"",
    "XmlCommand/peerServerState/connectionServerTCPPort=\"0\"",
    "XmlCommand/peerServerState/connectionServerUDPPort=\"0\"",
    "XmlCommand/peerServerState/mediaTypes=\"1\"",
    "XmlCommand/peerServerState/musicFiles=\"0\"",
    "XmlCommand/peerServerState/musicCollectionFiles=\"0\"",
    "XmlCommand/peerServerState/photoFiles=\"0\"",
    "XmlCommand/peerServerState/photoCollectionFiles=\"0\"",
    "XmlCommand/peerServerState/videoFiles=\"0\"",
    "XmlCommand/peerServerState/videoCollectionFiles=\"0\"",
    "XmlCommand/sessionKey=\"\"",
};

// The leaves of a command: the defaults with the given paths changed, and one "buddies"
// leaf per name after "password".
std::string ExpectedLeaves(const std::map<std::string, std::string>& changed,
                           const std::vector<std::string>& buddies = {}) {
  std::string out;
  // Records which requested paths were met in the table, for the check after the loop.
  std::set<std::string> used;
  for (const char* line : kDefaultLeaves) {
    std::string text = line;
    // The path ends at the first equals sign. The replacement value brings its own quotes:
    // XmlCommand/natCategory="0" with the entry "\"3\"" becomes XmlCommand/natCategory="3".
    const std::string path = text.substr(0, text.find('='));
    auto it = changed.find(path);
    if (it != changed.end()) {
      text = path + "=" + it->second;
      used.insert(path);
    }
    out += text + "\n";
    // An empty buddy list writes no element at all, so the default table has no leaf for it. Names
    // are added here, right after password, because the comparison depends on the order of the
    // leaves.
    if (path == "XmlCommand/password") {
      for (const std::string& name : buddies) out += "XmlCommand/buddies=\"" + name + "\"\n";
    }
  }
  // Without this check a misspelled path would be ignored and the defaults compared as if nothing
  // had been asked for. It is an EXPECT because the ASSERT macros return without a value and so
  // can't be used in a function that returns one.
  EXPECT_EQ(used.size(), changed.size()) << "a changed path is not a leaf";
  return out;
}

// Parses a buffer into a command. A failed parse is recorded as a non-fatal failure and the test
// goes on, so callers check the pointer with ASSERT_TRUE before they use it.
std::unique_ptr<XmlCommand> ReadBack(const XmlMessageBuffer& buffer) {
  std::unique_ptr<XmlCommand> command;
  EXPECT_TRUE(ParseXmlMessage(buffer.data, buffer.length, &command));
  return command;
}

// A profile as PeerProfile writes it, typed from its table.
const char kProfileText[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<PeerProfile>"
    "<peerLocalSockAddr><ip>3232235796</ip><port>5001</port></peerLocalSockAddr>"
    "<peerLocalUdpAddr><ip>3232235796</ip><port>5002</port></peerLocalUdpAddr>"
    "<peerLocalUdpDiscoveryAddr><ip>3232235796</ip><port>5003</port>"
    "</peerLocalUdpDiscoveryAddr>"
    "<peerLocalUdpDiscoveryId>77</peerLocalUdpDiscoveryId>"
    "<peerLocalMacAddr>00:11:22:33:44:55</peerLocalMacAddr>"
    "<peerLocalNatCategory>3</peerLocalNatCategory>"
    "<peerBuildNumber>1601</peerBuildNumber>"
    "<zepUdpVersion>2</zepUdpVersion><zepTcpVersion>1</zepTcpVersion>"
    "</PeerProfile>";

// Quotes a text the way Leaves() shows a leaf value, for values that are too long to type with
// escapes. Only the double quote and the newline are escaped, which is enough for kProfileText; a
// text with a backslash or another control character would need more cases.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Compares one whole document as literal text, which fixes what the leaf comparisons don't spell
// out: the prolog, the xsi:type attribute, the empty elements and the closing tags. Members that a
// PING doesn't use are still written with their default values.
TEST(XmlCommandBuildersTest, PingCarriesThePeerTheAddressesAndTheConnectionId) {
  XmlMessageBuffer buffer;
  EncodeXmlCommandPing(buffer, Peer("alice", "home"), Sock("192.168.1.5", 4000),
                       Sock("10.0.0.2", 5000), 7);
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<XmlCommand xsi:type=\"XmlCommand\"><xml-message-name>XmlCommand</xml-message-name>"
      "<commandType>XML-COMMAND-PING</commandType>"
      "<aPeer><screenName>alice</screenName><location>home</location></aPeer>"
      "<me><screenName></screenName><location></location></me><password></password>"
      "<peerServerSockAddr><ip>3232235781</ip><port>4000</port></peerServerSockAddr>"
      "<peerServerProfile></peerServerProfile>"
      "<peerClientSockAddr><ip>167772162</ip><port>5000</port></peerClientSockAddr>"
      "<peerClientProfile></peerClientProfile><natCategory>0</natCategory>"
      "<connectionId>7</connectionId><timeout>0</timeout><udpToken></udpToken>"
      "<transportType>0</transportType><traversalBehavior>0</traversalBehavior>"
      "<peerServerState><databaseSignature>0</databaseSignature>"
      "<databaseRevision>0</databaseRevision><peerLoad>0</peerLoad>"
      "<connectionServerIP>0</connectionServerIP>"
      "<connectionServerTCPPort>0</connectionServerTCPPort>"
      "<connectionServerUDPPort>0</connectionServerUDPPort><mediaTypes>1</mediaTypes>"
      "<musicFiles>0</musicFiles><musicCollectionFiles>0</musicCollectionFiles>"
      "<photoFiles>0</photoFiles><photoCollectionFiles>0</photoCollectionFiles>"
      "<videoFiles>0</videoFiles><videoCollectionFiles>0</videoCollectionFiles>"
      "</peerServerState><sessionKey></sessionKey></XmlCommand>";
  // The buffer's length counts the terminating zero. It is added as a one-character string because
  // appending the literal "\0" would stop at the zero and add nothing.
  EXPECT_EQ(Bytes(buffer), expected + std::string(1, '\0'));

  auto command = ReadBack(buffer);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->commandType, XML_COMMAND_PING);
  EXPECT_EQ(command->aPeer, Peer("alice", "home"));
  // The same addresses in hexadecimal, one byte for each part of the dotted form: C0.A8.01.05 is
  // 192.168.1.5.
  EXPECT_EQ(command->peerServerSockAddr, XmlSockAddr(0xC0A80105u, 4000));
  EXPECT_EQ(command->peerClientSockAddr, XmlSockAddr(0x0A000002u, 5000));
  EXPECT_EQ(command->connectionId, 7u);
  EXPECT_TRUE(command->buddies.empty());
}

// Encodes both commands from the same arguments and turns the PING text into the expected ACK
// text, so a difference in another member shows up without typing the document again.
TEST(XmlCommandBuildersTest, AckDiffersFromPingOnlyInItsType) {
  XmlMessageBuffer ping, ack;
  EncodeXmlCommandPing(ping, Peer("a", "b"), Sock("1.2.3.4", 1), Sock("5.6.7.8", 2), 9);
  EncodeXmlCommandAck(ack, Peer("a", "b"), Sock("1.2.3.4", 1), Sock("5.6.7.8", 2), 9);
  std::string expected = Bytes(ping);
  const std::string from = "XML-COMMAND-PING";
  // The two names differ in length, 16 characters against 15, so the text is replaced and not
  // overwritten in place. If the PING text were absent, find would return npos and replace would
  // throw, which also fails the test.
  expected.replace(expected.find(from), from.size(), "XML-COMMAND-ACK");
  EXPECT_EQ(Bytes(ack), expected);
}

// The sender of the ACCEPT and CONNECT tests: every field with a value of its own.
XmlPeerRegistration Ann(const char* password, std::vector<std::string> buddies) {
  XmlPeerRegistration sender;
  sender.me = Peer("ann", "Office");
  sender.password = password;
  sender.buddyNames = std::move(buddies);
  sender.localAddress = NetAddress("192.168.1.20");
  sender.tcpPort = htons(5001);
  sender.udpPort = htons(5002);
  sender.udpDiscoveryPort = htons(5003);
  sender.udpDiscoveryId = 77;
  sender.macAddress = "00:11:22:33:44:55";
  // This value is expected in two places: inside the profile as peerLocalNatCategory and in the
  // command's own natCategory.
  sender.natCategory = 3;
  // The timeout isn't part of the profile; it is expected only as the command's own timeout
  // member.
  sender.timeout = 90;
  sender.buildNumber = 1601;
  sender.zepUdpVersion = 2;
  sender.zepTcpVersion = 1;
  return sender;
}

// The sender of an ACCEPT appears both as aPeer and as me, and its profile goes into
// peerServerProfile. The two socket addresses stay zero in the command itself, since the sender's
// addresses travel inside the profile.
TEST(XmlCommandBuildersTest, AcceptRegistersTheServerWithItsProfileAndState) {
  // Six fields are given values and the rest are left alone, so the comparison also shows that
  // untouched fields keep the defaults of the table. The negative signature checks that this field
  // is signed.
  PeerState state;
  state.databaseSignature = -12;
  state.databaseRevision = 44;
  state.peerLoad = 356;
  state.mediaTypes = 3;
  state.musicFiles = 1000;
  state.photoFiles = 20;
  XmlMessageBuffer buffer;
  // The password holds markup characters on purpose. It must be escaped when written, and both
  // expat and the project's own reader must give back the original text.
  EncodeXmlCommandAccept(buffer, Ann("se<cr>et&", {"bob", "carl"}), state);
  EXPECT_EQ(Leaves(Bytes(buffer)),
            ExpectedLeaves({{"XmlCommand/commandType", "\"XML-COMMAND-ACCEPT\""},
                            {"XmlCommand/aPeer/screenName", "\"ann\""},
                            {"XmlCommand/aPeer/location", "\"Office\""},
                            {"XmlCommand/me/screenName", "\"ann\""},
                            {"XmlCommand/me/location", "\"Office\""},
                            {"XmlCommand/password", "\"se<cr>et&\""},
                            {"XmlCommand/peerServerProfile", Json(kProfileText)},
                            {"XmlCommand/natCategory", "\"3\""},
                            {"XmlCommand/timeout", "\"90\""},
                            {"XmlCommand/peerServerState/databaseSignature", "\"-12\""},
                            {"XmlCommand/peerServerState/databaseRevision", "\"44\""},
                            {"XmlCommand/peerServerState/peerLoad", "\"356\""},
                            {"XmlCommand/peerServerState/mediaTypes", "\"3\""},
                            {"XmlCommand/peerServerState/musicFiles", "\"1000\""},
                            {"XmlCommand/peerServerState/photoFiles", "\"20\""}},
                           {"bob", "carl"}));

  auto command = ReadBack(buffer);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->commandType, XML_COMMAND_ACCEPT);
  EXPECT_EQ(command->password, "se<cr>et&");
  EXPECT_EQ(command->buddies, (std::vector<std::string>{"bob", "carl"}));
  // The profile text comes back byte for byte and reads as the profile it describes.
  EXPECT_EQ(command->peerServerProfile, kProfileText);
  // The profile is an XML document carried as text inside another one. Once the outer reader has
  // undone the escaping, the text can be parsed on its own, prolog included.
  PeerProfile profile;
  ASSERT_TRUE(profile.FromXmlString(command->peerServerProfile.c_str()));
  EXPECT_EQ(profile.peerLocalUdpAddr, XmlSockAddr(3232235796u, 5002));
  EXPECT_EQ(profile.peerLocalNatCategory, 3u);
  EXPECT_EQ(command->peerServerState.databaseSignature, -12);
  EXPECT_EQ(command->peerServerState.photoFiles, 20u);
}

// In a CONNECT, aPeer is the buddy to reach and me is the sender, where ACCEPT has the sender in
// both. The sender's profile moves to peerClientProfile, and peerServerProfile stays empty. The
// empty buddy list leaves no buddies leaf.
TEST(XmlCommandBuildersTest, ConnectAsksToMeetTheBuddy) {
  XmlMessageBuffer buffer;
  EncodeXmlCommandConnect(buffer, Ann("pw", {}), Peer("bob", "Den"), 4242);
  EXPECT_EQ(Leaves(Bytes(buffer)),
            ExpectedLeaves({{"XmlCommand/commandType", "\"XML-COMMAND-CONNECT\""},
                            {"XmlCommand/aPeer/screenName", "\"bob\""},
                            {"XmlCommand/aPeer/location", "\"Den\""},
                            {"XmlCommand/me/screenName", "\"ann\""},
                            {"XmlCommand/me/location", "\"Office\""},
                            {"XmlCommand/password", "\"pw\""},
                            {"XmlCommand/peerClientProfile", Json(kProfileText)},
                            {"XmlCommand/natCategory", "\"3\""},
                            {"XmlCommand/connectionId", "\"4242\""},
                            {"XmlCommand/timeout", "\"90\""}}));
  auto command = ReadBack(buffer);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->commandType, XML_COMMAND_CONNECT);
  EXPECT_EQ(command->peerClientProfile, kProfileText);
}

// Checks that these two commands leave each remaining member at its default; for REQUEST-UDP the
// token is the one addition.
TEST(XmlCommandBuildersTest, RequestUdpAndErrorCarryOnlyTheirType) {
  XmlMessageBuffer udp, error;
  EncodeXmlCommandRequestUdp(udp, "tok-1");
  EncodeXmlCommandError(error);
  // Given several documents, Leaves() returns one text for each, in the order passed, so leaves[0]
  // is the UDP request and leaves[1] the error.
  const std::vector<std::string> leaves = Leaves({Bytes(udp), Bytes(error)});
  EXPECT_EQ(leaves[0],
            ExpectedLeaves({{"XmlCommand/commandType", "\"XML-COMMAND-REQUEST-UDP\""},
                            {"XmlCommand/udpToken", "\"tok-1\""}}));
  EXPECT_EQ(leaves[1],
            ExpectedLeaves({{"XmlCommand/commandType", "\"XML-COMMAND-ERROR\""}}));
  auto command = ReadBack(udp);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->commandType, XML_COMMAND_REQUEST_UDP);
  EXPECT_EQ(command->udpToken, "tok-1");
  command = ReadBack(error);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->commandType, XML_COMMAND_ERROR);
}

// Accepts exactly 16 characters from 0-9 and A-F, the text of an 8-byte key; lower-case letters
// fail. The cast is needed because isdigit is undefined for a negative char.
bool IsUpperHex16(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
  }
  return true;
}

// Encodes the same input twice, so a key that was fixed or derived only from the input would show
// up as two equal keys.
TEST(XmlCommandBuildersTest, RdvCarriesBothPeersAndAFreshSessionKey) {
  XmlRendezVous rendezVous;
  rendezVous.aPeer = Peer("bob", "Den");
  rendezVous.me = Peer("ann", "Office");
  rendezVous.serverSockAddr = Sock("1.2.3.4", 80);
  // The profiles here aren't real ones: the builder carries them as plain text, and their angle
  // brackets and ampersand test the escaping.
  rendezVous.serverProfile = "<server/>";
  rendezVous.clientSockAddr = Sock("5.6.7.8", 81);
  rendezVous.clientProfile = "client & co";
  rendezVous.connectionId = 5;
  rendezVous.transportType = 1;
  rendezVous.traversalBehavior = 2;
  XmlMessageBuffer first, second;
  EncodeXmlCommandRdv(first, rendezVous);
  EncodeXmlCommandRdv(second, rendezVous);
  auto a = ReadBack(first);
  auto b = ReadBack(second);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsUpperHex16(a->sessionKey)) << a->sessionKey;
  EXPECT_TRUE(IsUpperHex16(b->sessionKey)) << b->sessionKey;
  EXPECT_NE(a->sessionKey, b->sessionKey);
  // The key is the one member that differs; it is what both peers build their cipher from.
  KivCrypto::Key key(a->sessionKey.c_str());
  // Sixteen hex digits make eight bytes. Turning the key back into the same text shows that each
  // digit was understood and that the upper-case form is the one the key class writes itself.
  EXPECT_EQ(key.GetSize(), 8);
  EXPECT_EQ(key.ToHexString(), a->sessionKey);

  EXPECT_EQ(Leaves(Bytes(first)),
            ExpectedLeaves({{"XmlCommand/commandType", "\"XML-COMMAND-RDV\""},
                            {"XmlCommand/aPeer/screenName", "\"bob\""},
                            {"XmlCommand/aPeer/location", "\"Den\""},
                            {"XmlCommand/me/screenName", "\"ann\""},
                            {"XmlCommand/me/location", "\"Office\""},
                            {"XmlCommand/peerServerSockAddr/ip", "\"16909060\""},
                            {"XmlCommand/peerServerSockAddr/port", "\"80\""},
                            {"XmlCommand/peerServerProfile", "\"<server/>\""},
                            {"XmlCommand/peerClientSockAddr/ip", "\"84281096\""},
                            {"XmlCommand/peerClientSockAddr/port", "\"81\""},
                            {"XmlCommand/peerClientProfile", "\"client & co\""},
                            {"XmlCommand/connectionId", "\"5\""},
                            {"XmlCommand/transportType", "\"1\""},
                            {"XmlCommand/traversalBehavior", "\"2\""},
                            {"XmlCommand/sessionKey", "\"" + a->sessionKey + "\""}}));
}

TEST(XmlCommandBuildersTest, ReportCarriesACopyOfTheMetrics) {
  XmlMessageBuffer buffer;
  // The constructor argument decides the type: a text gives STRING with a num-value of 0, and a
  // number gives NUMBER with an empty str-value. Both value members are written in either case.
  std::vector<Property> metrics = {Property("os", "Linux 6.1"), Property("plays", -5)};
  EncodeXmlCommandReport(buffer, Peer("ann", "Office"), "pw", metrics);
  XmlMessageBuffer empty;
  // An empty list of metrics is passed to see how it differs from an empty password: the password
  // is still written as an empty element, while the metrics leave no trace in the document.
  EncodeXmlCommandReport(empty, Peer("ann", "Office"), "", {});
  const std::vector<std::string> leaves = Leaves({Bytes(buffer), Bytes(empty)});
  EXPECT_EQ(leaves[0],
            "XmlCommandReport/xml-message-name=\"XmlCommandReport\"\n"
            "XmlCommandReport/peer/screenName=\"ann\"\n"
            "XmlCommandReport/peer/location=\"Office\"\n"
            "XmlCommandReport/password=\"pw\"\n"
            "XmlCommandReport/metrics/name=\"os\"\n"
            "XmlCommandReport/metrics/str-value=\"Linux 6.1\"\n"
            "XmlCommandReport/metrics/num-value=\"0\"\n"
            "XmlCommandReport/metrics/type=\"STRING\"\n"
            "XmlCommandReport/metrics/name=\"plays\"\n"
            "XmlCommandReport/metrics/str-value=\"\"\n"
            "XmlCommandReport/metrics/num-value=\"-5\"\n"
            "XmlCommandReport/metrics/type=\"NUMBER\"\n");
  std::unique_ptr<XmlCommandReport> report;
  ASSERT_TRUE(ParseXmlMessage(buffer.data, buffer.length, &report));
  // The list may be absent altogether, so its presence is tested before its size and elements are
  // read.
  ASSERT_TRUE(report->metrics);
  ASSERT_EQ(report->metrics->size(), 2u);
  EXPECT_EQ((*report->metrics)[1].type, NUMBER);
  EXPECT_EQ((*report->metrics)[1].numValue, -5);

  EXPECT_EQ(leaves[1],
            "XmlCommandReport/xml-message-name=\"XmlCommandReport\"\n"
            "XmlCommandReport/peer/screenName=\"ann\"\n"
            "XmlCommandReport/peer/location=\"Office\"\n"
            "XmlCommandReport/password=\"\"\n");
}

// The build number isn't among the arguments, so 1601 has to come from the builder; the
// expectations here change along with that number.
TEST(XmlCommandBuildersTest, ListRequestCarriesTheBuildNumber) {
  XmlMessageBuffer buffer(true);
  // The repeated "bob" is deliberate: names are written as given, in order and with duplicates,
  // and three come back.
  ASSERT_TRUE(EncodeXmlCommandListRequest(buffer, Peer("ann", "Office"), "pw",
                                          {"bob", "carl", "bob"}));
  EXPECT_TRUE(buffer.compressed);
  // Stops the test before data[0] is read if there is hardly any output. A gzip stream opens with
  // the two bytes 0x1F 0x8B, and the first is checked next.
  ASSERT_GT(buffer.length, 2u);
  EXPECT_EQ(static_cast<unsigned char>(buffer.data[0]), 0x1F);
  // Python inflates the document itself.
  EXPECT_EQ(Leaves(Bytes(buffer)),
            "XmlCommandListRequest/xml-message-name=\"XmlCommandListRequest\"\n"
            "XmlCommandListRequest/peer/screenName=\"ann\"\n"
            "XmlCommandListRequest/peer/location=\"Office\"\n"
            "XmlCommandListRequest/password=\"pw\"\n"
            "XmlCommandListRequest/buddies=\"bob\"\n"
            "XmlCommandListRequest/buddies=\"carl\"\n"
            "XmlCommandListRequest/buddies=\"bob\"\n"
            "XmlCommandListRequest/peerBuildNumber=\"1601\"\n");
  std::unique_ptr<XmlCommandListRequest> request;
  // The call says nothing about compression, so the reader has to recognise gzip from the bytes
  // themselves.
  ASSERT_TRUE(ParseXmlMessage(buffer.data, buffer.length, &request));
  EXPECT_EQ(request->peerBuildNumber, 1601u);
  EXPECT_EQ(request->buddies.size(), 3u);
}

// The flag given to the buffer's constructor decides the form, and encoding leaves it unchanged. A
// plain document ends in a counted zero byte, a packed one starts with the gzip byte 0x1F, and
// ReadBack() takes both through the same call.
TEST(XmlCommandBuildersTest, CompressedFlagIsTheCallersChoice) {
  XmlMessageBuffer plain(false), packed(true);
  EncodeXmlCommandError(plain);
  EncodeXmlCommandError(packed);
  EXPECT_FALSE(plain.compressed);
  EXPECT_TRUE(packed.compressed);
  EXPECT_EQ(plain.data[plain.length - 1], '\0');
  EXPECT_EQ(static_cast<unsigned char>(packed.data[0]), 0x1F);
  auto a = ReadBack(plain);
  auto b = ReadBack(packed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->commandType, XML_COMMAND_ERROR);
}

// A null token and a default-built registration must both encode without trouble and read back as
// empty texts. The buffer is used for two messages in turn, so the second encoding has to replace
// the first.
TEST(XmlCommandBuildersTest, NullTextsCountAsEmpty) {
  XmlMessageBuffer buffer;
  EncodeXmlCommandRequestUdp(buffer, nullptr);
  auto command = ReadBack(buffer);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->udpToken, "");
  EncodeXmlCommandAccept(buffer, XmlPeerRegistration(), PeerState());
  command = ReadBack(buffer);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->password, "");
}

}  // namespace
