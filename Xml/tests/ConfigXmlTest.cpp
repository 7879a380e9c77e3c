// config.xml: the built-in document, the merge of a file into it, files written by other
// tools (xmlstarlet, Python) and broken files.
#include "Xml/ConfigXml.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Xml/KivXmlDocument.h"
#include "tests/support/KivTestSupport.h"

namespace {

// The built-in document as the tables give it, element by element.
const char kBuiltIn[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ConfigXml>"
    "<CommonConfig>"
    "<RunClient>true</RunClient><RunServer>true</RunServer>"
    "<StunServer><Name1>stun1.lumivast.net</Name1><Name2>stun2.lumivast.net</Name2>"
    "<Port1>9098</Port1><Port2>9099</Port2></StunServer>"
    "<ConnectionServer><Name>cs.lumivast.net</Name><UdpPort>9100</UdpPort>"
    "<TcpPort>443</TcpPort><TurnProcessorThreads>4</TurnProcessorThreads>"
    "<TlsAcceptProcessorThreads>4</TlsAcceptProcessorThreads>"
    "<TcpRendezVousProcessorThreads>4</TcpRendezVousProcessorThreads>"
    "<UdpHolePunchProcessorThreads>4</UdpHolePunchProcessorThreads>"
    "<AgentXSocket>/var/agentx/master</AgentXSocket><AcceptTimeExtra>10</AcceptTimeExtra>"
    "<PublicIP></PublicIP><MaxDevices>5</MaxDevices><SnmpContextName></SnmpContextName>"
    "<AcceptTimeout>30</AcceptTimeout><RendezvousTimeout>300</RendezvousTimeout>"
    "<TurnIdleTimeout>300</TurnIdleTimeout>"
    "<AcceptQueueProcessorThreads>2</AcceptQueueProcessorThreads>"
    "<AcceptQueueMaxSize>1024</AcceptQueueMaxSize><MaxListenBacklog>128</MaxListenBacklog>"
    "<EnableSSLSessionCaching>false</EnableSSLSessionCaching></ConnectionServer>"
    "<XmppServer><Name>xmpp.lumivast.net</Name><Port>443</Port>"
    "<Domain>lumivast.net</Domain></XmppServer>"
    "<SQLServer><Server>sql.lumivast.net</Server><Database>LumivastMedia</Database>"
    "<User>cs</User><Password>tulkimer</Password><Port>3306</Port></SQLServer>"
    "<PasswordResetMail><Server></Server><Port>443</Port><User>reset</User>"
    "<Password></Password><Mailbox></Mailbox></PasswordResetMail>"
    "<ProblemReportMail><Server></Server><Port>443</Port><Password></Password></ProblemReportMail>"
    "<UpdateServerName>update.lumivast.net</UpdateServerName>"
    "<NetworkScanInterval>3600</NetworkScanInterval>"
    "</CommonConfig>"
    "<ServerConfig>"
    "<MaxScanDelta>256</MaxScanDelta><MaxTestClients>0</MaxTestClients>"
    "<DatabaseResetIntervalInDays>90</DatabaseResetIntervalInDays>"
    "<DatabaseMaintenanceIntervalInDays>14</DatabaseMaintenanceIntervalInDays>"
    "<DatabaseMaintenanceDeletionThreshold>1024</DatabaseMaintenanceDeletionThreshold>"
    "<ProcessingParam>0</ProcessingParam>"
    "<ChapterGeneration><DurationGreaterThan>300</DurationGreaterThan>"
    "<Chapters>12</Chapters></ChapterGeneration>"
    "<ChapterGeneration><DurationGreaterThan>120</DurationGreaterThan>"
    "<Chapters>4</Chapters></ChapterGeneration>"
    "<ChapterGeneration><DurationGreaterThan>0</DurationGreaterThan>"
    "<Chapters>1</Chapters></ChapterGeneration>"
    "</ServerConfig>"
    "<ClientConfig>"
    "<PeerListUpdateInterval>60</PeerListUpdateInterval>"
    "<MaxContentCacheMBytes>256</MaxContentCacheMBytes>"
    "<ZepReceiveTimeout>15000</ZepReceiveTimeout><TlsEnabled>true</TlsEnabled>"
    "<TlsClientAuthenticationEnabled>false</TlsClientAuthenticationEnabled>"
    "<Tls><PrivateKeyFile>PrivateKey.pem</PrivateKeyFile>"
    "<CertificateFile>Certificate.pem</CertificateFile>"
    "<TrustedCAsFile>LumivastMediaRootCA.pem</TrustedCAsFile></Tls>"
    "<DAAPEnabled>true</DAAPEnabled><UPnPEnabled>true</UPnPEnabled>"
    "<DAAPShowsLocalPeerServer>true</DAAPShowsLocalPeerServer>"
    "<UPnPShowsLocalPeerServer>true</UPnPShowsLocalPeerServer>"
    "<ShowRemoteTestPeer>false</ShowRemoteTestPeer>"
    "<HttpServerScriptsBase></HttpServerScriptsBase><UseUdpDiscovery>true</UseUdpDiscovery>"
    "<DLNATesting>false</DLNATesting><MaxPhotoServerCacheMBytes>256</MaxPhotoServerCacheMBytes>"
    "<UdpDiscoveryTimeout>5</UdpDiscoveryTimeout><MaxiPhotoAlbums>70</MaxiPhotoAlbums>"
    "<MaxVideoServerCacheMBytes>1024</MaxVideoServerCacheMBytes><TestBuddyBaseUrl></TestBuddyBaseUrl>"
    "</ClientConfig>"
    "<InternalConfig><ClientStreamCount>2</ClientStreamCount>"
    "<ServerRegistrationCount>1</ServerRegistrationCount>"
    "<UdpPacketsToSend>10</UdpPacketsToSend></InternalConfig>"
    "</ConfigXml>\n\n";

// Documents are compared through their written text, so one comparison covers all the members that
// are written, and a failed check prints both documents in full.
std::string Text(const ConfigXml& config) {
  return KivXmlToString(config, "ConfigXml", KivXmlTextMode::Utf8);
}

KivUtf8String Path(const std::string& path) { return KivUtf8String(path); }

// Reads a file holding the given text into a built-in document.
int ReadText(const std::string& text, ConfigXml& config) {
  // The folder has to live until the read is done, which it does as a local of this function. The
  // given object is used as it stands and is not reset, so two calls with the same object merge
  // two files one after the other.
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("config.xml"), text);
  return config.ReadFromFile(Path(dir.File("config.xml")));
}

// The body goes in as raw markup without escaping, so a case can hold several sections, repeated
// sections or unknown elements.
std::string Doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ConfigXml>" + body + "</ConfigXml>\n";
}

TEST(ConfigXmlTest, BuiltInDocumentIsWrittenInTableOrderAndReadsBackUnchanged) {
  kivtest::TempDir dir;
  ConfigXml config;
  ASSERT_TRUE(config.WriteToFile(Path(dir.File("config.xml"))));
  const std::string written = kivtest::ReadFile(dir.File("config.xml"));
  // The comparison is byte for byte, so the order of the members, the absence of indentation and
  // the two closing line feeds are all part of the file format.
  EXPECT_EQ(written, kBuiltIn);

  ConfigXml back;
  EXPECT_EQ(back.ReadFromFile(Path(dir.File("config.xml"))), 1);
  EXPECT_EQ(Text(back), Text(ConfigXml()));
  // Three and not six: the entries of the file take the place of the built-in ones and are not
  // added to them.
  ASSERT_EQ(back.ServerConfig.ChapterGeneration.size(), 3u);
  EXPECT_EQ(back.ServerConfig.ChapterGeneration[1].DurationGreaterThan, 120u);
  EXPECT_EQ(back.ServerConfig.ChapterGeneration[1].Chapters, 4u);
  // An empty list leaves no element in the file, while empty text, such as PublicIP, leaves an
  // empty one.
  EXPECT_TRUE(back.CommonConfig.Localizations.empty());
}

TEST(ConfigXmlTest, MissingFileLeavesBuiltInValues) {
  kivtest::TempDir dir;
  kivtest::LogCapture log;
  ConfigXml config;
  // An absent file returns 0 and a file that cannot be used returns -2, so a caller can go on with
  // the built-in values in the first case and still notice the second.
  EXPECT_EQ(config.ReadFromFile(Path(dir.File("absent.xml"))), 0);
  EXPECT_EQ(Text(config), Text(ConfigXml()));
  EXPECT_TRUE(log.Contains("Unable to open file"));
}

// A case pairs the file's content with the change it should make. An expect function that does
// nothing states that the file must leave the document as it was built.
struct MergeCase {
  const char* name;
  std::string body;  // children of the root
  std::function<void(ConfigXml&)> expect;  // applied to a built-in document
};

TEST(ConfigXmlTest, FileIsMergedIntoBuiltInValues) {
  // The cases fix which values count as not given. For text that is the empty string, for a port
  // 0, for NetworkScanInterval 4294967295 and for ClientStreamCount -1; the member then keeps what
  // it had, so Port1 given as 0 stays 9098. A 0 in NetworkScanInterval is a real value and is
  // taken. When a section comes twice the first one counts: DLNATesting ends up true, and
  // MaxiPhotoAlbums from the second section is ignored.
  const MergeCase cases[] = {
      {"one client value", "<ClientConfig><PeerListUpdateInterval>120</PeerListUpdateInterval>"
                           "</ClientConfig>",
       [](ConfigXml& c) { c.ClientConfig.PeerListUpdateInterval = 120; }},
      {"unset interval", "<CommonConfig><NetworkScanInterval>4294967295</NetworkScanInterval>"
                         "</CommonConfig>",
       [](ConfigXml&) {}},
      {"zero interval", "<CommonConfig><NetworkScanInterval>0</NetworkScanInterval>"
                        "</CommonConfig>",
       [](ConfigXml& c) { c.CommonConfig.NetworkScanInterval = 0; }},
      {"zero port, empty name",
       "<CommonConfig><StunServer><Name1></Name1><Port1>0</Port1><Port2>7000</Port2>"
       "</StunServer></CommonConfig>",
       [](ConfigXml& c) { c.CommonConfig.StunServer.Port2 = 7000; }},
      {"booleans", "<CommonConfig><RunServer>false</RunServer><ConnectionServer>"
                   "<EnableSSLSessionCaching>false</EnableSSLSessionCaching>"
                   "</ConnectionServer></CommonConfig>",
       [](ConfigXml& c) { c.CommonConfig.RunServer = false; }},
      {"session caching on", "<CommonConfig><ConnectionServer><EnableSSLSessionCaching>true"
                             "</EnableSSLSessionCaching></ConnectionServer></CommonConfig>",
       [](ConfigXml& c) { c.CommonConfig.ConnectionServer.EnableSSLSessionCaching = true; }},
      {"tls off", "<ClientConfig><TlsEnabled>false</TlsEnabled>"
                  "<TlsClientAuthenticationEnabled>true</TlsClientAuthenticationEnabled>"
                  "<Tls><PrivateKeyFile>k.pem</PrivateKeyFile></Tls></ClientConfig>",
       [](ConfigXml& c) {
         // With TLS switched off the three file names are emptied, even PrivateKeyFile, for which
         // the file gives k.pem. The file's request for client authentication is not taken either,
         // so no change to that member is expected here.
         c.ClientConfig.TlsEnabled = false;
         c.ClientConfig.Tls.PrivateKeyFile.clear();
         c.ClientConfig.Tls.CertificateFile.clear();
         c.ClientConfig.Tls.TrustedCAsFile.clear();
       }},
      {"tls on, one name", "<ClientConfig><TlsEnabled>true</TlsEnabled><Tls>"
                           "<CertificateFile>mine.pem</CertificateFile>"
                           "<TrustedCAsFile></TrustedCAsFile></Tls></ClientConfig>",
       [](ConfigXml& c) { c.ClientConfig.Tls.CertificateFile = "mine.pem"; }},
      {"client authentication", "<ClientConfig><TlsClientAuthenticationEnabled>true"
                                "</TlsClientAuthenticationEnabled></ClientConfig>",
       [](ConfigXml& c) { c.ClientConfig.TlsClientAuthenticationEnabled = true; }},
      {"two chapter entries",
       "<ServerConfig><ChapterGeneration><DurationGreaterThan>600</DurationGreaterThan>"
       "<Chapters>20</Chapters></ChapterGeneration><MaxTestClients>3</MaxTestClients>"
       "<ChapterGeneration><DurationGreaterThan>60</DurationGreaterThan></ChapterGeneration>"
       "</ServerConfig>",
       [](ConfigXml& c) {
         // The two entries replace the three built-in ones and are gathered although
         // MaxTestClients stands between them. Each pair is DurationGreaterThan and then Chapters;
         // the second entry has no Chapters element and gets 0.
         c.ServerConfig.ChapterGeneration = {{600, 20}, {60, 0}};
         c.ServerConfig.MaxTestClients = 3;
       }},
      {"no chapter entries", "<ServerConfig><MaxScanDelta>512</MaxScanDelta></ServerConfig>",
       [](ConfigXml& c) { c.ServerConfig.MaxScanDelta = 512; }},
      {"zero test clients and parameter",
       "<ServerConfig><MaxTestClients>0</MaxTestClients><ProcessingParam>0</ProcessingParam>"
       "<DatabaseResetIntervalInDays>0</DatabaseResetIntervalInDays></ServerConfig>",
       [](ConfigXml& c) { c.ServerConfig.DatabaseResetIntervalInDays = 0; }},
      {"internal counts", "<InternalConfig><UdpPacketsToSend>3</UdpPacketsToSend>"
                          "<ClientStreamCount>-1</ClientStreamCount></InternalConfig>",
       [](ConfigXml& c) { c.InternalConfig.UdpPacketsToSend = 3; }},
      {"repeated section", "<ClientConfig><DLNATesting>true</DLNATesting></ClientConfig>"
                           "<ClientConfig><DLNATesting>false</DLNATesting>"
                           "<MaxiPhotoAlbums>9</MaxiPhotoAlbums></ClientConfig>",
       [](ConfigXml& c) { c.ClientConfig.DLNATesting = true; }},
      {"localizations",
       "<CommonConfig><Localizations><IsoCode>fr</IsoCode><EnglishName>French</EnglishName>"
       "<LocalizedName>Fran\xC3\xA7" "ais</LocalizedName></Localizations>"
       "<Localizations><IsoCode>ja</IsoCode></Localizations></CommonConfig>",
       [](ConfigXml& c) {
         // The built-in list is empty, so both entries come from the file. The second has nothing
         // but its code, and its two names stay empty.
         c.CommonConfig.Localizations.resize(2);
         c.CommonConfig.Localizations[0].IsoCode = "fr";
         c.CommonConfig.Localizations[0].EnglishName = "French";
         // The literal is split so that the letter a, itself a hex digit, is not read as part of
         // the escape before it.
         c.CommonConfig.Localizations[0].LocalizedName = "Fran\xC3\xA7" "ais";
         c.CommonConfig.Localizations[1].IsoCode = "ja";
       }},
      {"sql password replaced", "<CommonConfig><SQLServer><Password>other</Password>"
                                "<Port>0</Port></SQLServer></CommonConfig>",
       [](ConfigXml& c) { c.CommonConfig.SQLServer.Password = "other"; }},
      {"empty sections", "<CommonConfig/><ServerConfig></ServerConfig><ClientConfig/>"
                         "<InternalConfig/>",
       [](ConfigXml&) {}},
      {"unknown elements and order",
       "<Extra><a>1</a></Extra><InternalConfig><Other/><ServerRegistrationCount>4"
       "</ServerRegistrationCount></InternalConfig><CommonConfig><UpdateServerName>u.example"
       "</UpdateServerName><RunClient>false</RunClient></CommonConfig>",
       [](ConfigXml& c) {
         // The sections come in another order than the writer's, and unknown elements stand both
         // beside the sections and inside one. Neither may disturb the values around them.
         c.InternalConfig.ServerRegistrationCount = 4;
         c.CommonConfig.UpdateServerName = "u.example";
         c.CommonConfig.RunClient = false;
       }},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigXml config;
    ASSERT_EQ(ReadText(Doc(c.body), config), 1);
    // The expectation starts from a fresh built-in document, so a member that the merge changed
    // without being asked shows up as a difference as well.
    ConfigXml expected;
    c.expect(expected);
    EXPECT_EQ(Text(config), Text(expected));
  }
}

// One value of the table, reached through its elements from the root.
struct TableLeaf {
  std::vector<std::string> path;  // element names below the root
  std::string element;            // "<Name>value</Name>" as the file gives it
  // Set for list members, where the entry from the file must stand alone in the merged document.
  bool list = false;
};

// A value for every member kind that is neither its type's unset value nor the member's
// built-in value; a list gets one entry with every member so set.
std::string SetElement(const KivXmlFieldEntry& field, const void* builtIn) {
  const KivXmlFieldOps& ops = *field.ops;
  // This is the member's address inside the built-in object. Only the boolean case below reads
  // through it; text and numbers do not, so the members of a list entry can be handled with a null
  // object. A boolean inside a list entry would need a real object here.
  const void* value = ops.Member(builtIn);
  std::string text;
  switch (ops.Kind()) {
    case KivXmlFieldKind::kText: text = std::string("set-") + field.name; break;
    // The value 7 fits all three number types. It is not 0, -1 or 4294967295, which the merge can
    // take as not given, and no number in the built-in document equals it.
    case KivXmlFieldKind::kUInt16:
    case KivXmlFieldKind::kUInt32:
    case KivXmlFieldKind::kInt32: text = "7"; break;
    // A boolean has just two values, so the opposite of the built-in one is the only text that
    // makes a change visible: RunClient gets false and ShowRemoteTestPeer gets true.
    case KivXmlFieldKind::kBool: text = *static_cast<const bool*>(value) ? "false" : "true"; break;
    case KivXmlFieldKind::kList: {
      const KivXmlClassInfo* entry = ops.EntryInfo();
      // A list whose entries have no class information gets an element without content.
      if (!entry) break;
      // For ChapterGeneration this gives one entry with 7 for DurationGreaterThan and 7 for
      // Chapters, in the order of the table, which is also the order in which the entry is written
      // back.
      for (const KivXmlFieldEntry& member : entry->fields) {
        // An entry's built-in values are its constructor's; 7 and "set-" differ from all.
        text += SetElement(member, nullptr);
      }
      break;
    }
    default:
      // A new member kind has to fail the test until it gets a value above; otherwise its members
      // would be tried with empty text. Plain records do not come this way from CollectLeaves,
      // which goes into them instead.
      ADD_FAILURE() << field.name << ": a member kind the test does not know";
  }
  return std::string("<") + field.name + ">" + text + "</" + field.name + ">";
}

// Goes through the table depth first and adds one leaf for each member that is not a record. A
// list counts as one leaf, however many members its entries have. The path is passed by value, so
// the names added for one record do not reach its neighbours.
void CollectLeaves(const KivXmlClassInfo& info, const void* builtIn,
                   std::vector<std::string> path, std::vector<TableLeaf>& leaves) {
  for (const KivXmlFieldEntry& field : info.fields) {
    // The owner is the object that Member needs to find the field. A null object is passed on as
    // null instead of being used to work out an address.
    const void* owner = builtIn ? field.Owner(builtIn) : nullptr;
    if (field.ops->Kind() == KivXmlFieldKind::kRecord) {
      std::vector<std::string> inner = path;
      inner.push_back(field.name);
      // The record inside the built-in object becomes the object for the next level, so booleans
      // deep in the tree are still compared with their real built-in values.
      CollectLeaves(*field.ops->EntryInfo(), field.ops->Member(owner), inner, leaves);
    } else {
      leaves.push_back({path, SetElement(field, owner),
                        field.ops->Kind() == KivXmlFieldKind::kList});
    }
  }
}

// Walks every member of the table: a file that sets only that member must change only it
// in the merged document, so a member the merge leaves out cannot go unnoticed.
TEST(ConfigXmlTest, MergeTakesEveryMemberOfTheTable) {
  // Declared here because the leaves are worked out from its members during the walk.
  const ConfigXml builtIn;
  std::vector<TableLeaf> leaves;
  CollectLeaves(ConfigXml::XmlInfo(), &builtIn, {}, leaves);
  // Guards against an empty or shortened walk, in which the loop below would pass while checking
  // little or nothing.
  ASSERT_GT(leaves.size(), 60u);
  for (const TableLeaf& leaf : leaves) {
    SCOPED_TRACE(leaf.element);
    std::string body = leaf.element;
    // The path is wrapped from the inside out. For Port1 with the path CommonConfig, StunServer
    // the element is first put into StunServer and then into CommonConfig.
    for (auto it = leaf.path.rbegin(); it != leaf.path.rend(); ++it) {
      body = "<" + *it + ">" + body + "</" + *it + ">";
    }
    ConfigXml config;
    ASSERT_EQ(ReadText(Doc(body), config), 1);
    const std::string merged = Text(config);
    // The element sits inside its section and records, in that order.
    std::size_t at = 0;
    // Each search starts where the last one ended, because names repeat across records: Port
    // occurs in XmppServer, SQLServer and both mail records. A search from the top would find the
    // one in XmppServer for each of them.
    for (const std::string& name : leaf.path) {
      at = merged.find("<" + name + ">", at);
      ASSERT_NE(at, std::string::npos) << name;
    }
    // Cuts out the opening tag, up to and including the first closing bracket, so the member is
    // found by name whatever value the merge left in it.
    const std::string name = leaf.element.substr(0, leaf.element.find('>') + 1);
    at = merged.find(name, at);
    ASSERT_NE(at, std::string::npos);
    // Compares the whole element with its value and closing tag. For a list this covers the
    // complete entry with its members.
    EXPECT_EQ(merged.compare(at, leaf.element.size(), leaf.element), 0)
        << merged.substr(at, leaf.element.size());
    // A list holds the one entry of the file, not the built-in ones beside it.
    if (leaf.list) {
      // Another opening tag after this one would be a built-in entry left beside the new one, as
      // with the three of ChapterGeneration.
      EXPECT_EQ(merged.find(name, at + 1), std::string::npos);
    }
  }
}

// A file whose TLS switch is off empties the names even when a later file turns it on
// again: the merge works on the values in memory, not on the built-in ones.
TEST(ConfigXmlTest, MergeKeepsWhatAnEarlierMergeSet) {
  // The same object goes through both reads; a new object for the second would hold the built-in
  // names again.
  ConfigXml config;
  ASSERT_EQ(ReadText(Doc("<ClientConfig><TlsEnabled>false</TlsEnabled></ClientConfig>"),
                     config), 1);
  ASSERT_EQ(ReadText(Doc("<ClientConfig><TlsEnabled>true</TlsEnabled></ClientConfig>"),
                     config), 1);
  EXPECT_TRUE(config.ClientConfig.TlsEnabled);
  // The second file turns the switch on but gives no names, and nothing brings the built-in ones
  // back.
  EXPECT_EQ(config.ClientConfig.Tls.TrustedCAsFile, "");
}

TEST(ConfigXmlTest, BrokenFilesAreReportedAndChangeNothing) {
  const struct {
    const char* name;
    // This is a string and not a plain pointer because two of the cases contain a zero byte. They
    // are built with explicit lengths, 6 and 11, so that the bytes after the zero reach the file.
    std::string text;
  } cases[] = {
      {"value not a number",
       Doc("<ClientConfig><PeerListUpdateInterval>5</PeerListUpdateInterval></ClientConfig>"
           "<ServerConfig><MaxScanDelta>abc</MaxScanDelta></ServerConfig>")},
      {"port out of range", Doc("<CommonConfig><StunServer><Port1>70000</Port1></StunServer>"
                                "</CommonConfig>")},
      {"boolean", Doc("<CommonConfig><RunServer>maybe</RunServer></CommonConfig>")},
      {"wrong root", "<?xml version=\"1.0\"?><Config><CommonConfig/></Config>"},
      {"not closed", "<ConfigXml><CommonConfig><RunServer>false</RunServer>"},
      {"mismatched tags", "<ConfigXml><CommonConfig></ClientConfig></ConfigXml>"},
      {"empty file", ""},
      {"binary", std::string("\x00\xFF\xFE<\x01\x80", 6)},
      {"not gzip", std::string("\x1F\x8B\x08\x00garbage", 11)},
      {"deep nesting", [] {
         std::string s = "<ConfigXml><CommonConfig>";
         // With the two elements before them this leaves 3002 elements open at the end of the
         // text. The read has to come back with -2 from that depth like from any other broken
         // file.
         for (int i = 0; i < 3000; ++i) s += "<a>";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    ConfigXml config;
    // The value 77 is neither the built-in 60 nor the 5 in the first case. That case has a sound
    // client value ahead of a bad server value, so a merge made while reading would leave 5, and a
    // reset on failure would leave 60.
    config.ClientConfig.PeerListUpdateInterval = 77;
    ConfigXml before = config;
    EXPECT_EQ(ReadText(c.text, config), -2);
    EXPECT_EQ(Text(config), Text(before));
    // Each refused file must also leave a message, since the return value is the same for all of
    // them.
    EXPECT_TRUE(log.Contains("not read")) << log.Text();
  }
}

TEST(ConfigXmlTest, FolderIsNotAFile) {
  kivtest::TempDir dir;
  kivtest::LogCapture log;
  ConfigXml config;
  // The path exists, so it counts as unusable, -2, and not as absent, 0.
  EXPECT_EQ(config.ReadFromFile(Path(dir.Path())), -2);
  EXPECT_EQ(Text(config), Text(ConfigXml()));
}

TEST(ConfigXmlTest, WriteFailuresAreReported) {
  kivtest::TempDir dir;
  kivtest::LogCapture log;
  ConfigXml config;
  EXPECT_FALSE(config.WriteToFile(Path(dir.File("no/such/folder/config.xml"))));
  EXPECT_TRUE(log.Contains("Unable to open file"));
  // The device accepts the open and refuses the bytes.
  EXPECT_FALSE(config.WriteToFile(Path("/dev/full")));
  // The message differs from the one for a failed open. Buffered output may reach the device only
  // when it is flushed or closed, so the writer can't report success before that is done.
  EXPECT_TRUE(log.Contains("Unable to write file"));
}

TEST(ConfigXmlTest, NonAsciiTextAndFoldersTravelAsUtf8) {
  kivtest::TempDir dir;
  // The name holds a space as well as characters of two and three bytes, which is why the shell
  // commands below put it in quotes.
  const std::string folder = dir.File("M\xC3\xBCsik \xE6\x97\xA5\xE6\x9C\xAC");
  ASSERT_EQ(kivtest::RunCommand("mkdir '" + folder + "'"), 0);
  ConfigXml config;
  config.ClientConfig.HttpServerScriptsBase = "/St\xC3\xBFles/\xE2\x82\xAC";
  config.ClientConfig.Tls.PrivateKeyFile = "cl\xC3\xA9.pem";
  const std::string file = folder + "/config.xml";
  ASSERT_TRUE(config.WriteToFile(Path(file)));
  // The bytes are in the file as they are, not as character references.
  const std::string written = kivtest::ReadFile(file);
  // The search text ends with the bracket of the closing tag, so the value must be complete and
  // not just begin this way.
  EXPECT_NE(written.find("<HttpServerScriptsBase>/St\xC3\xBFles/\xE2\x82\xAC<"),
            std::string::npos);
  // An independent parser sees the same characters.
  std::string out;
  // The script prints the value as hex, so the result doesn't depend on the character set of the
  // console. It sits in single quotes for the shell and therefore uses double quotes itself.
  ASSERT_EQ(kivtest::RunCommand(
                "python3 -c 'import sys,xml.etree.ElementTree as E; "
                "r=E.parse(sys.argv[1]).getroot(); "
                "print(r.find(\"ClientConfig/HttpServerScriptsBase\").text.encode().hex())' '" +
                    file + "'",
                &out),
            0);
  // In these bytes c3bf is the accented letter and e282ac the euro sign, each in its UTF-8 form;
  // the line feed comes from print.
  EXPECT_EQ(out, "2f5374c3bf6c65732fe282ac\n");

  ConfigXml back;
  ASSERT_EQ(back.ReadFromFile(Path(file)), 1);
  EXPECT_EQ(back.ClientConfig.HttpServerScriptsBase, "/St\xC3\xBFles/\xE2\x82\xAC");
  EXPECT_EQ(back.ClientConfig.Tls.PrivateKeyFile, "cl\xC3\xA9.pem");
}

// Python writes an indented document with its own choices (single quotes, a character
// reference, CDATA, comments) in a folder with a non-ASCII name.
TEST(ConfigXmlTest, ReadsDocumentOfAnIndependentWriter) {
  kivtest::TempDir dir;
  const std::string folder = dir.File("\xC3\x85lbum");
  ASSERT_EQ(kivtest::RunCommand("mkdir '" + folder + "'"), 0);
  // The doubled backslashes leave the escapes for Python to resolve, so the script itself stays
  // plain ASCII. The ampersand and the brackets are given as plain text, and Python escapes them
  // when it writes the file.
  const std::string script =
      "import sys, xml.etree.ElementTree as E\n"
      "r = E.Element('ConfigXml')\n"
      "c = E.SubElement(r, 'ClientConfig')\n"
      "E.SubElement(c, 'HttpServerScriptsBase').text = '/Musique/\\u00e9t\\u00e9 & <x>'\n"
      "E.SubElement(c, 'ZepReceiveTimeout').text = ' 20000 '\n"
      "E.SubElement(c, 'DAAPEnabled').text = 'false'\n"
      "i = E.SubElement(r, 'InternalConfig')\n"
      "E.SubElement(i, 'ClientStreamCount').text = '4'\n"
      "E.indent(r)\n"
      "E.ElementTree(r).write(sys.argv[1], encoding='utf-8', xml_declaration=True)\n";
  kivtest::WriteFile(dir.File("w.py"), script);
  const std::string file = folder + "/config.xml";
  ASSERT_EQ(kivtest::RunCommand("python3 " + dir.File("w.py") + " '" + file + "'"), 0);

  ConfigXml config;
  ASSERT_EQ(config.ReadFromFile(Path(file)), 1);
  ConfigXml expected;
  expected.ClientConfig.HttpServerScriptsBase = "/Musique/\xC3\xA9t\xC3\xA9 & <x>";
  // The file has blanks around this number, and they must not make it invalid.
  expected.ClientConfig.ZepReceiveTimeout = 20000;
  expected.ClientConfig.DAAPEnabled = false;
  expected.InternalConfig.ClientStreamCount = 4;
  EXPECT_EQ(Text(config), Text(expected));
}

// xmlstarlet rewrites the whole document (indentation, its own prolog) while it changes
// values; the result reads as the edit says.
TEST(ConfigXmlTest, ReadsDocumentEditedByXmlstarlet) {
  kivtest::TempDir dir;
  ConfigXml config;
  ASSERT_TRUE(config.WriteToFile(Path(dir.File("config.xml"))));
  std::string edited;
  // The edit changes a number, replaces a name with one that is not ASCII, and deletes a list
  // entry. XPath counts from 1, so the entry removed is the middle one, with 120 and 4.
  ASSERT_EQ(kivtest::RunCommand(
                "xmlstarlet ed -u /ConfigXml/ClientConfig/PeerListUpdateInterval -v 90 "
                "-u //StunServer/Name1 -v 'st\xC3\xBCn.example' "
                "-d //ServerConfig/ChapterGeneration[2] "
                "-u //InternalConfig/UdpPacketsToSend -v 4 '" +
                    dir.File("config.xml") + "' > '" + dir.File("edited.xml") + "'"),
            0);
  edited = kivtest::ReadFile(dir.File("edited.xml"));
  // Makes sure that the tool did indent the document; otherwise the read below would not cover the
  // blanks between elements.
  ASSERT_NE(edited.find("\n  <CommonConfig>"), std::string::npos) << edited;

  ConfigXml back;
  ASSERT_EQ(back.ReadFromFile(Path(dir.File("edited.xml"))), 1);
  ConfigXml expected;
  expected.ClientConfig.PeerListUpdateInterval = 90;
  expected.CommonConfig.StunServer.Name1 = "st\xC3\xBCn.example";
  // The first and the last built-in entry remain, in their old order.
  expected.ServerConfig.ChapterGeneration = {{300, 12}, {0, 1}};
  expected.InternalConfig.UdpPacketsToSend = 4;
  EXPECT_EQ(Text(back), Text(expected));
}

TEST(ConfigXmlTest, CopiesAreIndependent) {
  ConfigXml a;
  a.CommonConfig.Localizations.resize(1);
  ConfigXml b = a;
  // Both lists are changed in the copy, one inside an entry and one as a whole, so storage shared
  // with the original would show in the checks that follow.
  b.CommonConfig.Localizations[0].IsoCode = "de";
  b.ServerConfig.ChapterGeneration.clear();
  EXPECT_EQ(a.CommonConfig.Localizations[0].IsoCode, "");
  EXPECT_EQ(a.ServerConfig.ChapterGeneration.size(), 3u);
  a = b;
  EXPECT_EQ(a.CommonConfig.Localizations[0].IsoCode, "de");
  // Assignment replaces the three entries that were there with the empty list of the source.
  EXPECT_TRUE(a.ServerConfig.ChapterGeneration.empty());
}

TEST(ConfigXmlTest, ResetGivesTheResetValues) {
  ConfigXml config;
  // Reset and construction give different documents. NetworkScanInterval goes from 3600 to the
  // unset mark, Port1 from 9098 to 0 and ClientStreamCount from 2 to -1, and the chapter list
  // becomes empty.
  config.soap_default();
  EXPECT_EQ(config.CommonConfig.NetworkScanInterval, CONFIG_XML_UNSET_U32);
  EXPECT_EQ(config.CommonConfig.StunServer.Port1, 0);
  // Not every member has an unset mark as its reset value: this one, the SQL port,
  // UdpDiscoveryTimeout and TlsEnabled go to the same values that the constructor gives them.
  EXPECT_EQ(config.CommonConfig.ConnectionServer.MaxDevices, 5);
  EXPECT_EQ(config.CommonConfig.SQLServer.Port, 3306);
  EXPECT_EQ(config.CommonConfig.SQLServer.Password, "");
  EXPECT_TRUE(config.ServerConfig.ChapterGeneration.empty());
  EXPECT_EQ(config.ClientConfig.UdpDiscoveryTimeout, 5u);
  EXPECT_EQ(config.ClientConfig.MaxVideoServerCacheMBytes, CONFIG_XML_UNSET_U32);
  EXPECT_TRUE(config.ClientConfig.TlsEnabled);
  EXPECT_EQ(config.InternalConfig.ClientStreamCount, -1);
}

// The built-in SQL password is a setting; reading and writing config.xml never logs it.
TEST(ConfigXmlTest, PasswordIsNeverLogged) {
  kivtest::TempDir dir;
  kivtest::LogCapture log(0);
  ConfigXml config;
  EXPECT_EQ(config.CommonConfig.SQLServer.Password, CONFIG_XML_SQL_DEFAULT_PASSWORD);
  ASSERT_TRUE(config.WriteToFile(Path(dir.File("c.xml"))));
  ASSERT_EQ(config.ReadFromFile(Path(dir.File("c.xml"))), 1);
  // The bad boolean comes after the password, so the read fails with the password already in the
  // text it has taken in. The message about that failure must not quote it.
  ASSERT_EQ(ReadText(Doc("<CommonConfig><SQLServer><Password>tulkimer</Password></SQLServer>"
                         "<RunServer>x</RunServer></CommonConfig>"),
                     config),
            -2);
  EXPECT_FALSE(log.Contains("tulkimer"));
}

}  // namespace
