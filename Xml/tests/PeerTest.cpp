// Peer identity, state and network profile: documents and defaults as peers exchange them.
#include "Xml/Peer.h"

#include <gtest/gtest.h>

#include <map>

#include "Xml/HttpXmlPeer.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/PeerProfile.h"
#include "Xml/PeerWithState.h"
#include "Xml/tests/XmlCatalogueTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using xmlcataloguetest::kProlog;

// The key is the screen name, the separator " - " and the location, joined byte for byte. Nothing
// is trimmed or escaped, so a separator inside a name cannot be told from the real one.
TEST(PeerTest, KeyTextIsScreenNameDashLocation) {
  struct Case {
    const char* screenName;
    const char* location;
    const char* key;
  } cases[] = {
      {"Ann", "Office", "Ann - Office"},
      {"", "", " - "},
      {" Ann ", " Office ", " Ann  -  Office "},  // nothing trimmed
      {"a - b", "c", "a - b - c"},
  };
  for (const Case& c : cases) {
    Peer peer(c.screenName, c.location);
    // Starts with old text to show that GetKey replaces the string's content and does not append
    // to it.
    std::string key = "old";
    peer.GetKey(key);
    EXPECT_EQ(key, c.key);
    std::string other = "x";
    GetPeerKey(peer, other);
    EXPECT_EQ(other, c.key);
  }
  std::string key;
  Peer().GetKey(key);
  EXPECT_EQ(key, " - ");
  // Null pointers are accepted by the constructor and count as empty strings, so the key is the
  // bare separator.
  Peer(nullptr, nullptr).GetKey(key);
  EXPECT_EQ(key, " - ");
}

// Peers are ordered by their key text, not member by member. Bytes compare as unsigned: 0xC3 is
// 195 and sorts after 'z' at 122, whereas as a signed char it would be -61 and sort first.
TEST(PeerTest, KeyOrderIsUnsignedBytesUpToNul) {
  struct Case {
    Peer a, b;
    bool less;
  } cases[] = {
      {Peer("Ann", "Office"), Peer("Bob", "Home"), true},
      {Peer("Bob", "Home"), Peer("Ann", "Office"), false},
      {Peer("Ann", "Office"), Peer("Ann", "Office"), false},
      {Peer("", ""), Peer("", ""), false},
      {Peer("Ann", "Off"), Peer("Ann", "Office"), true},    // shorter text first
      {Peer("ann", "x"), Peer("Ann", "x"), false},          // 'a' 0x61 > 'A' 0x41
      {Peer("\xC3\xA9", "x"), Peer("z", "x"), false},       // 0xC3 is above 'z'
      {Peer("z", "x"), Peer("\xC3\xA9", "x"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerKeyLess(c.a, c.b), c.less) << c.a.screenName << "/" << c.b.screenName;
  }
  // A NUL inside a member ends the key text there: "A" then NUL equals "A".
  Peer withNul;
  // The explicit length keeps the bytes after the NUL in the string. They differ between the two
  // peers, so an ordering that read past the NUL would find one of them smaller.
  withNul.screenName = std::string("A\0zzz", 5);
  Peer plain("A", "");
  plain.screenName = std::string("A\0aaa", 5);
  EXPECT_FALSE(PeerKeyLess(withNul, plain));
  // Neither peer is less than the other, which an ordered map treats as the same key.
  EXPECT_FALSE(PeerKeyLess(plain, withNul));
}

TEST(PeerTest, PeersWithTheSameKeyTextShareOneMapEntry) {
  std::map<Peer, int, PeerKeyLessFn> peers;
  peers[Peer("a - b", "c")] = 1;
  // Both pairs join to "a - b - c", so this assignment reaches the entry made one line earlier.
  // Four assignments therefore leave three entries.
  peers[Peer("a", "b - c")] = 2;
  peers[Peer("Zed", "Home")] = 3;
  peers[Peer("Ann", "Office")] = 4;
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers.begin()->first.screenName, "Ann");
  EXPECT_EQ(peers[Peer("a - b", "c")], 2);
  // The map keeps the key object it first stored and replaces only the value, so the entry now
  // pairs the first peer with the second peer's 2. It comes last because lower-case 'a' sorts
  // after 'Z'.
  EXPECT_EQ(peers.rbegin()->first.screenName, "a - b");  // first insertion keeps its key
  // But equality compares the members.
  EXPECT_FALSE(Peer("a - b", "c") == Peer("a", "b - c"));
  EXPECT_TRUE(Peer("a", "b") == Peer("a", "b"));
}

TEST(PeerTest, PeerAndHttpXmlPeerDocuments) {
  Peer peer("Ann & Co", "Office <1>");
  // A plain Peer is written without a type attribute, while the HttpXmlPeer below carries one even
  // under the same kind of caller-chosen root name.
  EXPECT_EQ(KivXmlToString(peer, "aPeer"),
            std::string(kProlog) +
                "<aPeer><screenName>Ann &amp; Co</screenName><location>Office &lt;1&gt;</location></aPeer>");
  HttpXmlPeer http("Ann", "Office", 12);
  EXPECT_EQ(KivXmlToString(http, "peer"),
            std::string(kProlog) +
                "<peer xsi:type=\"HttpXmlPeer\"><screenName>Ann</screenName><location>Office</location>"
                "<id>12</id></peer>");
  HttpXmlPeer read;
  // The elements come in reverse order and the root has no type attribute; the reader accepts
  // both.
  ASSERT_TRUE(KivXmlFromString("<peer><id>5</id><location>L</location><screenName>S</screenName></peer>",
                               read, "peer"));
  EXPECT_EQ(read.id, 5u);
  EXPECT_EQ(read.screenName, "S");
  read.soap_default();
  EXPECT_EQ(read.id, 0u);
  EXPECT_EQ(read.location, "");
  // Read where a Peer is declared, the id is an unknown element and is skipped.
  Peer asPeer;
  // The type attribute HttpXmlPeer on the root does not stop the read into a Peer, although a row
  // in Peers with that attribute is refused.
  ASSERT_TRUE(KivXmlFromString(KivXmlToString(http, "peer"), asPeer, "peer"));
  EXPECT_TRUE(asPeer == Peer("Ann", "Office"));
}

TEST(PeerTest, PeerStateDocumentAndDefaults) {
  PeerState state;
  // A new state starts with media type 1, not 0, and the reset further down restores the same 1.
  EXPECT_EQ(state.mediaTypes, 1u);
  state.databaseSignature = -7;
  state.databaseRevision = 3;
  // The packed form from the peer load tests: load 40 with an estimate of 10000. Here it travels
  // as a plain number.
  state.peerLoad = 10240808;
  // The address member is signed, so one with its top bit set is written as a negative number:
  // 3232235796 - 4294967296 = -1062731500.
  state.connectionServerIP = -1062731500;  // 192.168.1.20
  state.connectionServerTCPPort = 443;
  state.connectionServerUDPPort = 3478;
  state.mediaTypes = 3;
  state.musicFiles = 10;
  state.musicCollectionFiles = 11;
  state.photoFiles = 20;
  state.photoCollectionFiles = 21;
  state.videoFiles = 30;
  state.videoCollectionFiles = 31;
  const std::string expected =
      std::string(kProlog) +
      "<peerState><databaseSignature>-7</databaseSignature><databaseRevision>3</databaseRevision>"
      "<peerLoad>10240808</peerLoad><connectionServerIP>-1062731500</connectionServerIP>"
      "<connectionServerTCPPort>443</connectionServerTCPPort>"
      "<connectionServerUDPPort>3478</connectionServerUDPPort><mediaTypes>3</mediaTypes>"
      "<musicFiles>10</musicFiles><musicCollectionFiles>11</musicCollectionFiles>"
      "<photoFiles>20</photoFiles><photoCollectionFiles>21</photoCollectionFiles>"
      "<videoFiles>30</videoFiles><videoCollectionFiles>31</videoCollectionFiles></peerState>";
  EXPECT_EQ(KivXmlToString(state, "peerState"), expected);
  PeerState back;
  ASSERT_TRUE(KivXmlFromString(expected, back, "peerState"));
  // Comparing the written text again checks the thirteen members without needing an equality
  // operator.
  EXPECT_EQ(KivXmlToString(back, "peerState"), expected);

  // Only the six required members: a reset object ends with music, an existing one keeps
  // what it had.
  const char sixOnly[] =
      "<s><databaseSignature>1</databaseSignature><databaseRevision>2</databaseRevision>"
      "<peerLoad>3</peerLoad><connectionServerIP>4</connectionServerIP>"
      "<connectionServerTCPPort>5</connectionServerTCPPort>"
      "<connectionServerUDPPort>6</connectionServerUDPPort></s>";
  PeerState reset = back;
  // The copy held media types 3 and file counts from the full document; the reset brings these
  // back to 1 and 0 before the short document is read.
  reset.soap_default();
  EXPECT_EQ(reset.mediaTypes, 1u);
  EXPECT_EQ(reset.videoCollectionFiles, 0u);
  ASSERT_TRUE(KivXmlFromString(sixOnly, reset, "s"));
  EXPECT_EQ(reset.mediaTypes, 1u);
  EXPECT_EQ(reset.connectionServerUDPPort, 6);
  PeerState existing = back;
  // Reading does not reset the target first. Elements in the document overwrite their members, and
  // absent ones leave 3 and 20 from the earlier read in place, so callers who want defaults must
  // reset beforehand.
  ASSERT_TRUE(KivXmlFromString(sixOnly, existing, "s"));
  EXPECT_EQ(existing.mediaTypes, 3u);
  EXPECT_EQ(existing.photoFiles, 20u);
  EXPECT_EQ(existing.databaseSignature, 1);
}

TEST(PeerTest, PeerWithStateConstructorsAndDocument) {
  PeerState state;
  state.musicFiles = 9;
  PeerWithState withState("Ann", "Office", state);
  EXPECT_EQ(withState.peerState.musicFiles, 9u);
  // The constructor without a state gives a default one, so its media type is 1.
  PeerWithState plain("Bob", "Home");
  EXPECT_EQ(plain.peerState.mediaTypes, 1u);
  EXPECT_EQ(plain.peer.location, "Home");
  const std::string text = KivXmlToString(withState, "peers");
  // The text is cut before the first state member, which leaves the nesting to check: the peer
  // comes before its state, and neither has a type attribute.
  EXPECT_EQ(text.substr(0, text.find("<databaseSignature>")),
            std::string(kProlog) +
                "<peers><peer><screenName>Ann</screenName><location>Office</location></peer><peerState>");
  PeerWithState back("x", "y");
  back.peerState.videoFiles = 4;
  // The reset reaches into both nested parts. The state returns to its own defaults, so its media
  // type becomes 1 while the video count becomes 0.
  back.soap_default();
  EXPECT_EQ(back.peer.screenName, "");
  EXPECT_EQ(back.peerState.videoFiles, 0u);
  EXPECT_EQ(back.peerState.mediaTypes, 1u);
  ASSERT_TRUE(KivXmlFromString(text, back, "peers"));
  EXPECT_EQ(KivXmlToString(back, "peers"), text);
}

TEST(PeerTest, SockAddrNumberForm) {
  // The first address byte is the highest: 10 * 16777216 + 1 = 167772161. Unlike the address in
  // PeerState, this one is unsigned.
  XmlSockAddr addr(167772161u, 9100);  // 10.0.0.1
  EXPECT_EQ(KivXmlToString(addr, "a"), std::string(kProlog) + "<a><ip>167772161</ip><port>9100</port></a>");
  XmlSockAddr read;
  // 65535 is the highest port accepted, so 65536 fails instead of wrapping to 0. An empty port is
  // an error too.
  EXPECT_FALSE(KivXmlFromString("<a><ip>1</ip><port>65536</port></a>", read, "a"));
  EXPECT_FALSE(KivXmlFromString("<a><ip>1</ip><port></port></a>", read, "a"));
  // The port comes before the address here, and the read still succeeds because the order is free.
  // 3232235796 would not fit a signed 32-bit member.
  ASSERT_TRUE(KivXmlFromString("<a><port>65535</port><ip>3232235796</ip></a>", read, "a"));
  EXPECT_EQ(read, XmlSockAddr(3232235796u, 65535));  // 192.168.1.20
}

// A profile as the rendezvous sends it: 10.0.0.1 with three ports, MAC text, NAT category.
PeerProfile SampleProfile() {
  // The three ports differ so that mixing up the socket addresses would show in the text. The last
  // two arguments are the UDP and then the TCP version, with different values for the same reason.
  return PeerProfile(XmlSockAddr(167772161u, 9100), XmlSockAddr(167772161u, 9101),
                     XmlSockAddr(167772161u, 9102), -5, "00:1A:2B:3C:4D:5E", 3, 1234, 2, 1);
}

// The exact text of SampleProfile(); the two must change together. It has no buddyListMediaTypes
// elements because the sample's list is empty.
const char kSampleProfileDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<PeerProfile>"
    "<peerLocalSockAddr><ip>167772161</ip><port>9100</port></peerLocalSockAddr>"
    "<peerLocalUdpAddr><ip>167772161</ip><port>9101</port></peerLocalUdpAddr>"
    "<peerLocalUdpDiscoveryAddr><ip>167772161</ip><port>9102</port></peerLocalUdpDiscoveryAddr>"
    "<peerLocalUdpDiscoveryId>-5</peerLocalUdpDiscoveryId>"
    "<peerLocalMacAddr>00:1A:2B:3C:4D:5E</peerLocalMacAddr>"
    "<peerLocalNatCategory>3</peerLocalNatCategory>"
    "<peerBuildNumber>1234</peerBuildNumber>"
    "<zepUdpVersion>2</zepUdpVersion><zepTcpVersion>1</zepTcpVersion>"
    "</PeerProfile>";

TEST(PeerProfileTest, TextFormIsCachedAndReadsBack) {
  PeerProfile profile = SampleProfile();
  EXPECT_EQ(profile.CachedXmlString(), "");
  const std::string& text = profile.ToXmlString();
  EXPECT_EQ(text, kSampleProfileDocument);
  // ToXmlString returns a reference to the string kept inside the profile, not a copy. It is valid
  // only as long as the profile lives, and its content changes when the cached text does.
  EXPECT_EQ(&text, &profile.CachedXmlString());

  PeerProfile read;
  ASSERT_TRUE(read.FromXmlString(kSampleProfileDocument));
  EXPECT_EQ(read.peerLocalUdpDiscoveryAddr, XmlSockAddr(167772161u, 9102));
  EXPECT_EQ(read.peerLocalMacAddr, "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(read.zepUdpVersion, 2u);
  // A successful read fills a temporary profile and copies it over this one whole, so text cached
  // earlier is replaced as well.
  EXPECT_EQ(read.CachedXmlString(), "");  // the cached text is copied too: empty
  EXPECT_EQ(read.ToXmlString(), kSampleProfileDocument);
}

TEST(PeerProfileTest, DefaultsOfConstructionReadAndReset) {
  PeerProfile built;
  EXPECT_EQ(built.zepUdpVersion, 1u);
  EXPECT_EQ(built.zepTcpVersion, 1u);
  // Without the versions a read gives 1 and 1 ...
  PeerProfile read = SampleProfile();
  // The target held versions 2 and 1 and a full set of addresses. Elements missing from the
  // document take the temporary's construction values, so nothing from the old profile is merged
  // in.
  ASSERT_TRUE(read.FromXmlString("<PeerProfile><peerBuildNumber>9</peerBuildNumber></PeerProfile>"));
  EXPECT_EQ(read.zepUdpVersion, 1u);
  EXPECT_EQ(read.zepTcpVersion, 1u);
  EXPECT_EQ(read.peerBuildNumber, 9u);
  EXPECT_EQ(read.peerLocalSockAddr, XmlSockAddr());  // a new temporary, not this profile
  // ... while the reset gives 0 and 0 and drops the cached text.
  PeerProfile reset = SampleProfile();
  // Fills the cache first; otherwise the check for empty text after the reset would pass without
  // anything being dropped.
  reset.ToXmlString();
  reset.soap_default();
  // Construction gives version 1 and the reset gives 0, so a reset profile must not be taken for a
  // new one.
  EXPECT_EQ(reset.zepUdpVersion, 0u);
  EXPECT_EQ(reset.zepTcpVersion, 0u);
  EXPECT_EQ(reset.peerLocalMacAddr, "");
  EXPECT_EQ(reset.peerLocalUdpAddr, XmlSockAddr());
  EXPECT_EQ(reset.CachedXmlString(), "");
}

TEST(PeerProfileTest, BuddyListMediaTypesAreEmptyElements) {
  PeerProfile profile = SampleProfile();
  BuddyListMediaTypes entry;
  entry.name = "not written";
  entry.mediaTypes = 7;
  // Two entries with content become two empty elements: the document carries how many entries
  // there are, but not their names or media types.
  profile.buddyListMediaTypes = {entry, entry};
  const std::string text = profile.ToXmlString();
  EXPECT_NE(text.find("<zepTcpVersion>1</zepTcpVersion><buddyListMediaTypes></buddyListMediaTypes>"
                      "<buddyListMediaTypes></buddyListMediaTypes></PeerProfile>"),
            std::string::npos);
  PeerProfile read;
  ASSERT_TRUE(read.FromXmlString(
      "<PeerProfile><buddyListMediaTypes><name>x</name><mediaTypes>3</mediaTypes></buddyListMediaTypes>"
      "<buddyListMediaTypes/></PeerProfile>"));
  // The reader also ignores what is inside an entry. Both elements count, and the first keeps an
  // empty name and 0 although the document says x and 3.
  ASSERT_EQ(read.buddyListMediaTypes.size(), 2u);
  EXPECT_EQ(read.buddyListMediaTypes[0].name, "");
  EXPECT_EQ(read.buddyListMediaTypes[0].mediaTypes, 0);
  profile.soap_default();
  EXPECT_TRUE(profile.buddyListMediaTypes.empty());
}

// Several of these documents fail after a value has already been read, such as the cut-off one
// with build number 9. Because reading goes into a temporary, the profile must still hold 1234.
TEST(PeerProfileTest, BadDocumentsLeaveTheProfileUnchanged) {
  const char* bad[] = {
      "",
      "<Profile><peerBuildNumber>9</peerBuildNumber></Profile>",        // wrong root
      "<PeerProfile><peerBuildNumber>9</peerBuildNumber>",              // cut off
      "<PeerProfile><peerBuildNumber>9x</peerBuildNumber></PeerProfile>",
      "<PeerProfile><peerLocalSockAddr><port>70000</port></peerLocalSockAddr></PeerProfile>",
      "<PeerProfile><zepUdpVersion>1</zepTcpVersion></PeerProfile>",   // mismatched tags
  };
  kivtest::LogCapture log(2);
  for (const char* text : bad) {
    PeerProfile profile = SampleProfile();
    EXPECT_FALSE(profile.FromXmlString(text)) << text;
    // The text is built for the first time after the failed read, so it reflects the current
    // members and not a string cached before.
    EXPECT_EQ(profile.ToXmlString(), kSampleProfileDocument) << text;
  }
  PeerProfile profile = SampleProfile();
  // A null pointer is reported as a failed read, and the profile stays as it was.
  EXPECT_FALSE(profile.FromXmlString(nullptr));
  EXPECT_EQ(profile.peerBuildNumber, 1234u);
  EXPECT_TRUE(log.Contains("XML document <PeerProfile> not read"));
}

}  // namespace
