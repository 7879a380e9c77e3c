// The connection-server records: their form, their code texts, and what their readers
// accept from the connection server (or any other writer).
#include "Xml/XmlCommand.h"

#include <gtest/gtest.h>

#include <string>

#include "Xml/PeerProfile.h"
#include "Xml/SendSessionKey.h"
#include "Xml/UdpResponse.h"
#include "Xml/XmlCommandList.h"
#include "Xml/XmlCommandReport.h"
#include "Xml/XmlMessageBuffer.h"
#include "Xml/tests/XmlCommandsTestSupport.h"

namespace {

// The head of each document KivXmlToString writes. The tests wrap it in std::string first, because
// two character arrays can't be joined with a plus sign.
const char kProlog[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Drops the result of ParseXmlMessage and returns the pointer alone, so an empty pointer is how
// the tests see a failed read. The size is passed explicitly, which lets gzip data with zero bytes
// through whole. T can't be deduced from the argument and has to be named in each call.
template <class T>
std::unique_ptr<T> Parse(const std::string& text) {
  std::unique_ptr<T> message;
  ParseXmlMessage(text.data(), text.size(), &message);
  return message;
}

// Takes each command code through writing and reading. A value without a name is written as its
// decimal number, so 9 becomes "9" and -3 becomes "-3", and both come back unchanged.
TEST(XmlCommandTest, CodeTexts) {
  const struct {
    int value;
    const char* text;
  } commands[] = {{0, "XML-COMMAND-UNKNOWN"}, {1, "XML-COMMAND-RDV"},
                  {2, "XML-COMMAND-PING"},    {3, "XML-COMMAND-ACK"},
                  {4, "XML-COMMAND-ACCEPT"},  {5, "XML-COMMAND-CONNECT"},
                  {6, "XML-COMMAND-REQUEST-UDP"}, {7, "XML-COMMAND-REPORT"},
                  {8, "XML-COMMAND-ERROR"}, {9, "9"}, {-3, "-3"}};
  for (const auto& c : commands) {
    SCOPED_TRACE(c.text);
    XmlCommand command;
    command.commandType = static_cast<XmlCommandType>(c.value);
    const std::string text = KivXmlToString(command);
    // The tags are part of the search, so a short text such as "9" can only match as the whole
    // content of commandType.
    EXPECT_NE(text.find(std::string("<commandType>") + c.text + "</commandType>"),
              std::string::npos);
    auto back = Parse<XmlCommand>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->commandType, c.value);
  }
  const struct {
    int value;
    const char* text;
  } errors[] = {{0, "XML-ERROR-OK"}, {1, "XML-AUTHENTICATION-ERROR"},
                {2, "XML-INVALID-PEER-VERSION"}, {7, "7"}};
  for (const auto& c : errors) {
    SCOPED_TRACE(c.text);
    // Error codes are tested in the reading direction only. The empty n element stands in for the
    // message name: the first child is taken as the name whatever its tag, as ReadingRules shows,
    // so errorCode must not come first.
    auto read = Parse<XmlCommandListResponse>(
        std::string("<XmlCommandListResponse><n/><errorCode>") + c.text +
        "</errorCode></XmlCommandListResponse>");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->errorCode, c.value);
  }
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two character pointers would compare
  // addresses.
  EXPECT_STREQ(KivXmlCodesOf(PropertyType{}).TextOf(STRING), "STRING");
  EXPECT_STREQ(KivXmlCodesOf(PropertyType{}).TextOf(NUMBER), "NUMBER");
}

// A code that can't be read fails the whole message instead of falling back to a default. The
// three cases are a name in the wrong letter case, a shortened name, and a number beyond the
// 32-bit range, whose largest signed value is 2147483647.
TEST(XmlCommandTest, UnknownCodeTextFailsTheMessage) {
  // Has to exist before the first Parse() call so that it catches what the readers log.
  kivtest::LogCapture log;
  EXPECT_FALSE(Parse<XmlCommand>("<XmlCommand><n/><commandType>XML-COMMAND-ping</commandType>"
                                 "</XmlCommand>"));
  EXPECT_FALSE(Parse<XmlCommandListResponse>(
      "<XmlCommandListResponse><n/><errorCode>OK</errorCode></XmlCommandListResponse>"));
  EXPECT_FALSE(Parse<XmlCommand>("<XmlCommand><n/><commandType>99999999999</commandType>"
                                 "</XmlCommand>"));
  EXPECT_TRUE(log.Contains("not read"));
}

// A response without peers writes no activePeers element, and reading it gives an absent list, not
// an empty one. Code that uses activePeers has to test for its presence first.
TEST(XmlCommandTest, ListResponseWithoutPeersHasNoList) {
  XmlCommandListResponse response;
  EXPECT_EQ(KivXmlToString(response),
            std::string(kProlog) +
                "<XmlCommandListResponse xsi:type=\"XmlCommandListResponse\">"
                "<xml-message-name>XmlCommandListResponse</xml-message-name>"
                "<errorCode>XML-ERROR-OK</errorCode></XmlCommandListResponse>");
  auto read = Parse<XmlCommandListResponse>(KivXmlToString(response));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->activePeers.has_value());
}

TEST(XmlCommandTest, ListResponsePeersStartFromTheirResetValues) {
  // The second peer names no mediaTypes: a reset PeerState holds 1 (music).
  const std::string text =
      "<XmlCommandListResponse><xml-message-name>XmlCommandListResponse</xml-message-name>"
      "<activePeers><peer><screenName>bob</screenName><location>Den</location></peer>"
      "<peerState><databaseSignature>5</databaseSignature><mediaTypes>6</mediaTypes>"
      "<connectionServerIP>-1062731500</connectionServerIP></peerState></activePeers>"
      "<errorCode>XML-INVALID-PEER-VERSION</errorCode>"
      "<activePeers><peer><screenName>carl</screenName></peer></activePeers>"
      "</XmlCommandListResponse>";
  // The two activePeers elements are parted by errorCode and still end up in one list, in document
  // order.
  auto read = Parse<XmlCommandListResponse>(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->errorCode, XML_INVALID_PEER_VERSION);
  ASSERT_TRUE(read->activePeers);
  ASSERT_EQ(read->activePeers->size(), 2u);
  EXPECT_EQ((*read->activePeers)[0].peer, Peer("bob", "Den"));
  EXPECT_EQ((*read->activePeers)[0].peerState.mediaTypes, 6u);
  // The field is signed, so an address above 0x7FFFFFFF reads as a negative number: -1062731500
  // has the same 32 bits as 3232235796, which is 192.168.1.20.
  EXPECT_EQ((*read->activePeers)[0].peerState.connectionServerIP, -1062731500);
  EXPECT_EQ((*read->activePeers)[1].peer, Peer("carl", ""));
  // The first peer's 6 must not carry over. Each list element starts from a reset PeerState, where
  // mediaTypes is 1.
  EXPECT_EQ((*read->activePeers)[1].peerState.mediaTypes, 1u);
}

// Empty texts and a false flag are written out as elements, not left away.
TEST(XmlCommandTest, NewCommandsAndResponses) {
  UdpResponse udp;
  EXPECT_EQ(KivXmlToString(udp),
            std::string(kProlog) +
                "<UdpResponse xsi:type=\"UdpResponse\"><xml-message-name>UdpResponse"
                "</xml-message-name><udpToken></udpToken><server>false</server>"
                "<profile></profile></UdpResponse>");
  SendSessionKey key;
  key.encryptedSessionKey = "A1B2";
  EXPECT_EQ(KivXmlToString(key),
            std::string(kProlog) +
                "<SendSessionKey xsi:type=\"SendSessionKey\"><xml-message-name>SendSessionKey"
                "</xml-message-name><encryptedSessionKey>A1B2</encryptedSessionKey>"
                "</SendSessionKey>");
  Property property("plays", -5);
  // Written under a name passed by the caller, a Property gets neither the xsi:type attribute nor
  // the xml-message-name element that the messages above have.
  EXPECT_EQ(KivXmlToString(property, "Property"),
            std::string(kProlog) +
                "<Property><name>plays</name><str-value></str-value><num-value>-5</num-value>"
                "<type>NUMBER</type></Property>");
}

// A reset object isn't the same as a new one: soap_default() also clears the message name, which a
// new message holds as its class name. Nested records go back to their own defaults, so mediaTypes
// returns to 1 and not to 0.
TEST(XmlCommandTest, ResetEmptiesTheNameAndTheLists) {
  XmlCommandReport report;
  report.metrics = std::vector<Property>{Property("a", 1)};
  report.password = "x";
  report.soap_default();
  EXPECT_EQ(report.XmlMessageName(), "");
  EXPECT_FALSE(report.metrics);
  EXPECT_EQ(report.password, "");
  XmlCommand command;
  command.commandType = XML_COMMAND_RDV;
  command.buddies = {"a"};
  command.peerServerState.mediaTypes = 4;
  command.soap_default();
  EXPECT_EQ(command.commandType, XML_COMMAND_UNKNOWN);
  EXPECT_TRUE(command.buddies.empty());
  EXPECT_EQ(command.peerServerState.mediaTypes, 1u);
}

// Changing a metric through the copy must leave the source alone, so the two can't share one list.
TEST(XmlCommandTest, CopiesOwnTheirLists) {
  XmlCommandReport report;
  report.metrics = std::vector<Property>{Property("a", 1), Property("b", "x"),
                                         Property("c", 3)};
  XmlCommandReport copy(report);
  (*copy.metrics)[0].name = "changed";
  EXPECT_EQ((*report.metrics)[0].name, "a");
  ASSERT_EQ(copy.metrics->size(), 3u);
  XmlCommandReport none;
  // Assigning from a report without metrics has to drop the list the copy already held, while the
  // source of the first copy keeps its three entries.
  copy = none;
  EXPECT_FALSE(copy.metrics);
  EXPECT_EQ(report.metrics->size(), 3u);
  // A copy carries its class's own message name.
  report.SetXmlMessageName("Other");
  XmlCommandReport named(report);
  EXPECT_EQ(named.XmlMessageName(), "XmlCommandReport");
}

// What the readers accept: any order, a first child taken as the name, repeats skipped,
// split lists, numbers for codes, a prefixed root.
TEST(XmlCommandTest, ReadingRules) {
  // Only the message name has to come first. The members after it, and those inside me, are in a
  // different order from the one the writer uses.
  auto reversed = Parse<XmlCommand>(
      "<XmlCommand><xml-message-name>XmlCommand</xml-message-name>"
      "<sessionKey>00112233445566AA</sessionKey><connectionId>12</connectionId>"
      "<buddies>x</buddies><password>pw</password>"
      "<me><location>L</location><screenName>S</screenName></me>"
      "<commandType>XML-COMMAND-RDV</commandType></XmlCommand>");
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->commandType, XML_COMMAND_RDV);
  EXPECT_EQ(reversed->me, Peer("S", "L"));
  EXPECT_EQ(reversed->sessionKey, "00112233445566AA");
  EXPECT_EQ(reversed->connectionId, 12u);

  // With no name element, commandType is the first child and is used up as the name, so its value
  // never reaches the field, which stays UNKNOWN.
  auto noName = Parse<XmlCommand>(
      "<XmlCommand><commandType>XML-COMMAND-RDV</commandType></XmlCommand>");
  ASSERT_TRUE(noName);
  EXPECT_EQ(noName->XmlMessageName(), "XmlCommand");  // the copy carries the class's name
  EXPECT_EQ(noName->commandType, XML_COMMAND_UNKNOWN);

  // Single members and lists treat repeats differently: the first password wins, while each
  // buddies element is added even with others between them. An unknown element is skipped with all
  // its content, and the number 2 is read as PING.
  auto repeats = Parse<XmlCommand>(
      "<XmlCommand><n/><password>first</password><buddies>a</buddies>"
      "<password>second</password><buddies>b</buddies><commandType>2</commandType>"
      "<unknown><deep><x>1</x></deep></unknown><buddies>c</buddies></XmlCommand>");
  ASSERT_TRUE(repeats);
  EXPECT_EQ(repeats->password, "first");
  EXPECT_EQ(repeats->buddies, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(repeats->commandType, XML_COMMAND_PING);

  // The namespace prefix is ignored on the root and on the members alike.
  auto prefixed = Parse<XmlCommand>(
      "<ns1:XmlCommand xmlns:ns1=\"urn:x\"><ns1:n/><ns1:timeout>90</ns1:timeout>"
      "</ns1:XmlCommand>");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->timeout, 90u);

  kivtest::LogCapture log;
  // Five documents that must be refused: a root name that merely starts with the right one, a
  // number with a trailing letter, a port one above the 16-bit limit of 65535, a text that ends
  // inside an element, and a root that belongs to another message type.
  EXPECT_FALSE(Parse<XmlCommand>("<XmlCommandX><n/></XmlCommandX>"));
  EXPECT_FALSE(Parse<XmlCommand>("<XmlCommand><n/><natCategory>3x</natCategory></XmlCommand>"));
  EXPECT_FALSE(Parse<XmlCommand>("<XmlCommand><n/><peerServerSockAddr><port>65536</port>"
                                 "</peerServerSockAddr></XmlCommand>"));
  EXPECT_FALSE(Parse<XmlCommand>("<XmlCommand><n/><password>open"));
  EXPECT_FALSE(Parse<XmlCommandListResponse>("<XmlCommand><n/></XmlCommand>"));
}

// Documents from another writer, built in one run of Python: an indented RDV answer with
// the profile text as escaped content, in its own member order, and a gzip list response;
// a zero byte, which XML text cannot hold, parts them.
TEST(XmlCommandTest, ReadsDocumentsOfAnIndependentWriter) {
  const std::string script =
      "import sys, gzip, xml.etree.ElementTree as E\n"
      "r = E.Element('XmlCommand')\n"
      "E.SubElement(r, 'xml-message-name').text = 'XmlCommand'\n"
      "E.SubElement(r, 'sessionKey').text = '0123456789ABCDEF'\n"
      "E.SubElement(r, 'commandType').text = 'XML-COMMAND-RDV'\n"
      "a = E.SubElement(r, 'aPeer')\n"
      "E.SubElement(a, 'screenName').text = 'b\\u00f6b'\n"
      "E.SubElement(a, 'location').text = 'Den'\n"
      "s = E.SubElement(r, 'peerServerSockAddr')\n"
      "E.SubElement(s, 'ip').text = '3232235796'\n"
      "E.SubElement(s, 'port').text = '9100'\n"
      "E.SubElement(r, 'peerServerProfile').text = "
      "'<?xml version=\"1.0\"?>\\n<PeerProfile><peerLocalNatCategory>4</peerLocalNatCategory>"
      "</PeerProfile>'\n"
      "E.SubElement(r, 'transportType').text = '2'\n"
      "E.SubElement(r, 'connectionId').text = '4294967295'\n"
      "E.indent(r)\n"
      "sys.stdout.buffer.write(E.tostring(r, encoding='utf-8', xml_declaration=True) + b'\\0')\n"
      "r = E.Element('XmlCommandListResponse')\n"
      "E.SubElement(r, 'xml-message-name').text = 'XmlCommandListResponse'\n"
      "for n in ('ann', 'bob'):\n"
      "    p = E.SubElement(r, 'activePeers')\n"
      "    q = E.SubElement(p, 'peer')\n"
      "    E.SubElement(q, 'screenName').text = n\n"
      "    E.SubElement(E.SubElement(p, 'peerState'), 'databaseRevision').text = '3'\n"
      "E.SubElement(r, 'errorCode').text = '1'\n"
      "sys.stdout.buffer.write(gzip.compress(E.tostring(r, encoding='utf-8')))\n";
  const std::string output = xmlcommandstest::RunPython(script, "");
  // The first zero is the separator, since the XML before it can't hold one. The gzip data after
  // it may contain more zeros, so a search from the end would cut in the wrong place.
  const std::size_t zero = output.find('\0');
  // Also catches a script that failed, and then prints whatever it did write.
  ASSERT_NE(zero, std::string::npos) << output;
  const std::string text = output.substr(0, zero);
  const std::string packed = output.substr(zero + 1);
  auto command = Parse<XmlCommand>(text);
  ASSERT_TRUE(command) << text;
  EXPECT_EQ(command->commandType, XML_COMMAND_RDV);
  EXPECT_EQ(command->sessionKey, "0123456789ABCDEF");
  // Messages use the default text mode: a character up to U+00FF reads as one byte.
  EXPECT_EQ(command->aPeer, Peer("b\xF6" "b", "Den"));
  EXPECT_EQ(command->peerServerSockAddr, XmlSockAddr(3232235796u, 9100));
  EXPECT_EQ(command->transportType, 2u);
  // 4294967295 is the largest unsigned 32-bit value, so the whole range of the id is accepted.
  EXPECT_EQ(command->connectionId, 4294967295u);
  PeerProfile profile;
  // Unlike a message, a profile has no name element: its first child, peerLocalNatCategory, is
  // read as a value and gives 4.
  ASSERT_TRUE(profile.FromXmlString(command->peerServerProfile.c_str()));
  EXPECT_EQ(profile.peerLocalNatCategory, 4u);

  // The packed bytes go through the same Parse() as the plain text, with nothing to announce the
  // compression.
  auto list = Parse<XmlCommandListResponse>(packed);
  ASSERT_TRUE(list);
  // The script wrote the number 1, not the name, and it is read as the code with that value.
  EXPECT_EQ(list->errorCode, XML_AUTHENTICATION_ERROR);
  ASSERT_TRUE(list->activePeers);
  ASSERT_EQ(list->activePeers->size(), 2u);
  EXPECT_EQ((*list->activePeers)[1].peer.screenName, "bob");
  EXPECT_EQ((*list->activePeers)[1].peerState.databaseRevision, 3u);
}

}  // namespace
