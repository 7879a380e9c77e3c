// Statistics, DAAP server list and peer lists of the local interface.
#include <gtest/gtest.h>

#include "Xml/DaapServerList.h"
#include "Xml/HttpXmlPeerList.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/MediaStats.h"
#include "Xml/Peers.h"
#include "Xml/Stats.h"
#include "Xml/XmlMessageBuffer.h"
#include "Xml/tests/XmlLocalTestSupport.h"

namespace {

using xmllocaltest::ExpectWrittenAndParsed;
using xmllocaltest::kProlog;
using xmllocaltest::RoundTrip;

// The parameters follow the order in which the members are written. All seven have the same type,
// so two swapped arguments compile without complaint.
MediaStats Counts(uint32_t types, uint32_t music, uint32_t musicCollection, uint32_t photo,
                  uint32_t photoCollection, uint32_t video, uint32_t videoCollection) {
  MediaStats s;
  s.mediaTypes = types;
  s.musicFiles = music;
  s.musicCollectionFiles = musicCollection;
  s.photoFiles = photo;
  s.photoCollectionFiles = photoCollection;
  s.videoFiles = video;
  s.videoCollectionFiles = videoCollection;
  return s;
}

// Compares the written form, which covers the seven members at once and prints both rows on
// failure. The root name "s" has no meaning beyond this comparison.
void ExpectCounts(const MediaStats& expected, const MediaStats& actual) {
  EXPECT_EQ(KivXmlToString(expected, "s"), KivXmlToString(actual, "s"));
}

// The kinds combine by OR, so 3 with 1 stays 3 and does not become 4. Counts wrap as unsigned
// 32-bit numbers: max + 1 gives 0, max + 2 gives 1, and max + max gives max - 1.
TEST(MediaStatsTest, SumsOrTheKindsAndAddTheCountsModulo2To32) {
  struct Case {
    MediaStats a, b, sum;
  };
  const uint32_t max = 4294967295u;
  const Case cases[] = {
      {Counts(1, 5, 0, 0, 0, 0, 0), Counts(2, 0, 0, 10, 0, 0, 0), Counts(3, 5, 0, 10, 0, 0, 0)},
      {Counts(3, 1, 2, 3, 4, 5, 6), Counts(1, 10, 20, 30, 40, 50, 60), Counts(3, 11, 22, 33, 44, 55, 66)},
      {Counts(4, max, max, max, max, max, max), Counts(4, 1, 2, 1, 1, 1, max),
       Counts(4, 0, 1, 0, 0, 0, max - 1)},
      {Counts(0, 0, 0, 0, 0, 0, 0), Counts(0xFFFFFFFF, 0, 0, 0, 0, 0, 0),
       Counts(0xFFFFFFFF, 0, 0, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    ExpectCounts(c.sum, c.a + c.b);
    MediaStats acc = c.a;
    // The reference returned by += must be the left operand itself, so chained additions change
    // the accumulator and not a temporary.
    MediaStats& self = (acc += c.b);
    EXPECT_EQ(&acc, &self);
    ExpectCounts(c.sum, acc);
    // Adding in the other order must give the same row, so totals do not depend on the order in
    // which peers arrive.
    ExpectCounts(c.sum, c.b + c.a);
  }
}

TEST(MediaStatsTest, TotalOfMusicAndPhotoLeavesVideoOut) {
  // 1 + 2 + 3 + 4 gives 10; the video counts 100 and 200 and the kinds value 7 stay out of the
  // sum.
  EXPECT_EQ(10u, Counts(7, 1, 2, 3, 4, 100, 200).GetTotalMusicAndPhotoFiles());
  // This total wraps as well: 4294967295 + 2 leaves 1.
  EXPECT_EQ(1u, Counts(7, 4294967295u, 2, 0, 0, 0, 0).GetTotalMusicAndPhotoFiles());
}

// The inner elements of a zeroed MediaStats, used for both the local and the remote total. The
// enclosing element is left out because its name differs.
const char kZeroStats[] =
    "<mediaTypes>0</mediaTypes><musicFiles>0</musicFiles><musicCollectionFiles>0"
    "</musicCollectionFiles><photoFiles>0</photoFiles><photoCollectionFiles>0"
    "</photoCollectionFiles><videoFiles>0</videoFiles><videoCollectionFiles>0"
    "</videoCollectionFiles>";

// Without peers no peerStats element is written, while both totals are present even at zero. The
// totals carry no type attribute, unlike the root.
TEST(StatsTest, NewStatsIsTheNameAndTwoZeroTotals) {
  EXPECT_EQ(kProlog + "<Stats xsi:type=\"Stats\"><xml-message-name>Stats</xml-message-name>" +
                "<localTotalStats>" + kZeroStats + "</localTotalStats><remoteTotalStats>" +
                kZeroStats + "</remoteTotalStats></Stats>",
            KivXmlToString(Stats()));
}

TEST(StatsTest, PeerRowsAddUpIntoTheTotalsAndTravel) {
  Stats stats;
  PeerStats alice;
  alice.peer = Peer("alice", "den");
  alice.peerId = 4;
  alice.peerLoad = -2;
  alice.localStats = Counts(1, 5, 1, 0, 0, 0, 0);
  alice.remoteStats = Counts(1, 6, 1, 0, 0, 0, 0);
  PeerStats bob;
  bob.peer = Peer("bob", "attic & cellar");
  bob.peerId = 9;
  bob.localStats = Counts(2, 0, 0, 10, 2, 0, 0);
  bob.remoteStats = Counts(6, 0, 0, 12, 2, 3, 0);
  // Adding a row appends it to the list and also adds its counts to both totals; the test never
  // sets the totals itself.
  stats.AddPeerStats(alice);
  stats.AddPeerStats(bob);
  // The local kinds are 1 | 2 = 3, and the remote ones below are 1 | 6 = 7. The counts add member
  // by member.
  ExpectCounts(Counts(3, 5, 1, 10, 2, 0, 0), stats.localTotalStats);
  ExpectCounts(Counts(7, 6, 1, 12, 2, 3, 0), stats.remoteTotalStats);

  const std::string text = KivXmlToString(stats);
  // Bob's load was never set and is written as 0, not left out. The search covers only the start
  // of his row; the round trip below compares the full text.
  EXPECT_NE(std::string::npos,
            text.find("<peerStats><peer><screenName>bob</screenName><location>attic &amp; cellar"
                      "</location></peer><peerId>9</peerId><peerLoad>0</peerLoad><localStats>"
                      "<mediaTypes>2</mediaTypes><musicFiles>0</musicFiles>"))
      << text;
  auto back = RoundTrip(stats);
  ASSERT_TRUE(back);
  EXPECT_EQ(text, KivXmlToString(*back));
  ASSERT_EQ(2u, back->peerStats->size());
  // The load is signed, so -2 must come back as -2.
  EXPECT_EQ(-2, (*back->peerStats)[0].peerLoad);
  EXPECT_EQ("attic & cellar", (*back->peerStats)[1].peer.location);
  EXPECT_NE(std::string::npos, xmllocaltest::ExpatList(text).find("0 Stats xsi:type="));
}

// Copy construction and assignment treat the message name differently: the copy has the default
// "Stats" again, while the assigned object takes over "Other".
TEST(StatsTest, CopyIsDeepAndAssignmentReplacesTheList) {
  Stats stats;
  stats.AddPeerStats(PeerStats());
  stats.SetXmlMessageName("Other");
  Stats copy(stats);
  EXPECT_STREQ("Stats", copy.GetXmlMessageName());
  Stats assigned;
  // Three rows are put in first so that assignment has something to replace. Appending would leave
  // four rows instead of one.
  assigned.peerStats = std::vector<PeerStats>(3);
  assigned = stats;
  EXPECT_STREQ("Other", assigned.GetXmlMessageName());
  (*stats.peerStats)[0].peerId = 77;
  // The original's id was changed to 77 after both copies were made, so a 0 here shows that the
  // rows are not shared.
  EXPECT_EQ(0u, (*copy.peerStats)[0].peerId);
  ASSERT_EQ(1u, assigned.peerStats->size());
  EXPECT_EQ(0u, (*assigned.peerStats)[0].peerId);
  // The reset removes the list itself, not just its rows, and empties the message name instead of
  // restoring "Stats".
  assigned.soap_default();
  EXPECT_FALSE(assigned.peerStats.has_value());
  EXPECT_STREQ("", assigned.GetXmlMessageName());
}

TEST(DaapServerListTest, EmptyListWritesAsNoneAndReadsBackAsNone) {
  DaapServerList none;
  DaapServerList empty;
  empty.servers.emplace();
  const std::string expected =
      kProlog +
      "<DaapServerList xsi:type=\"DaapServerList\"><xml-message-name>DaapServerList"
      "</xml-message-name></DaapServerList>";
  EXPECT_EQ(expected, KivXmlToString(none));
  EXPECT_EQ(expected, KivXmlToString(empty));
  auto back = RoundTrip(empty);
  ASSERT_TRUE(back);
  // An empty list turns into an absent one on the way through XML. Since equality tells these two
  // apart, such an object does not compare equal to what was sent.
  EXPECT_FALSE(back->servers.has_value());
}

TEST(DaapServerListTest, ServersWithAPortAbove65535) {
  DaapServerList list;
  list.servers.emplace();
  list.servers->push_back({});
  list.servers->back().name = "alice - den";
  list.servers->back().host = "127.0.0.1";
  // The port is a 32-bit number here, and neither writing nor reading cuts it to 16 bits; that
  // would turn 70000 into 4464.
  list.servers->back().port = 70000;
  auto back = ExpectWrittenAndParsed(
      list,
      "<DaapServerList xsi:type=\"DaapServerList\"><xml-message-name>DaapServerList"
      "</xml-message-name><servers><name>alice - den</name><host>127.0.0.1</host>"
      "<port>70000</port></servers></DaapServerList>");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == list);
  EXPECT_EQ(70000u, (*back->servers)[0].port);
}

DaapServer Server(const char* name, const char* host, uint32_t port) {
  DaapServer s;
  s.name = name;
  s.host = host;
  s.port = port;
  return s;
}

TEST(DaapServerListTest, EqualityComparesTheListsInOrder) {
  auto make = [](std::initializer_list<DaapServer> servers) {
    DaapServerList l;
    // Even with no servers given this creates a present, empty list, which the cases below need as
    // distinct from an absent one.
    l.servers.emplace(servers);
    return l;
  };
  DaapServerList absent;
  DaapServerList renamed = make({Server("a", "h", 1)});
  // The message name takes no part in equality, so this list must still equal one with the default
  // name.
  renamed.SetXmlMessageName("x");
  struct Case {
    DaapServerList a, b;
    bool equal;
  };
  const Case cases[] = {
      {absent, DaapServerList(), true},
      {absent, make({}), false},
      {make({}), make({}), true},
      {make({Server("a", "h", 1)}), renamed, true},
      {make({Server("a", "h", 1), Server("b", "h", 2)}), make({Server("b", "h", 2), Server("a", "h", 1)}), false},
      {make({Server("a", "h", 1)}), make({Server("a", "h", 2)}), false},
      {make({Server("a", "h", 1)}), make({Server("a", "i", 1)}), false},
      {make({Server("a", "h", 1)}), make({Server("a", "h", 1), Server("a", "h", 1)}), false},
  };
  // Each pair is compared both ways. This matters for lists of different length, where a
  // comparison running over the left list alone would accept the shorter one as equal.
  for (const Case& c : cases) {
    EXPECT_EQ(c.equal, c.a == c.b);
    EXPECT_EQ(c.equal, c.b == c.a);
  }
}

// Each row has a type attribute but no message name of its own, unlike the playlists in
// HttpXPlayLists.
TEST(HttpXmlPeerListTest, EveryPeerCarriesItsTypeAndEqualityTakesTheId) {
  HttpXmlPeerList list;
  list.peers.emplace();
  list.peers->emplace_back("alice", "den", 3);
  list.peers->emplace_back("bob", "attic", 4);
  auto back = ExpectWrittenAndParsed(
      list,
      "<HttpXmlPeerList xsi:type=\"HttpXmlPeerList\"><xml-message-name>HttpXmlPeerList"
      "</xml-message-name><peers xsi:type=\"HttpXmlPeer\"><screenName>alice</screenName>"
      "<location>den</location><id>3</id></peers><peers xsi:type=\"HttpXmlPeer\">"
      "<screenName>bob</screenName><location>attic</location><id>4</id></peers>"
      "</HttpXmlPeerList>");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == list);
  (*back->peers)[1].id = 5;
  // Only the second peer's id changed, from 4 to 5, so equality must look past the screen name and
  // location.
  EXPECT_FALSE(*back == list);
  EXPECT_FALSE(HttpXmlPeerList() == list);
  HttpXmlPeerList empty;
  empty.peers.emplace();
  // Absent and empty lists count as different here, as they do for DaapServerList.
  EXPECT_FALSE(HttpXmlPeerList() == empty);
  EXPECT_TRUE(HttpXmlPeerList() == HttpXmlPeerList());
}

TEST(PeersTest, RowsAreWrittenUnderPeersAndReadBack) {
  Peers peers;
  peers.Peer.emplace();
  // The values are given by position, so they must follow the member order of the row type. 255 is
  // the largest Completion the reader takes.
  peers.Peer->push_back({7, "alice", "den", 120, 30, 2, 255});
  const std::string expected =
      kProlog +
      "<Peers><Peer><Id>7</Id><ScreenName>alice</ScreenName><Location>den</Location>"
      "<SongCount>120</SongCount><PhotoCount>30</PhotoCount><VideoCount>2</VideoCount>"
      "<Completion>255</Completion></Peer></Peers>";
  // Neither the root nor the rows carry a type attribute or message name. The root name is passed
  // in by the caller, both for writing and for reading.
  EXPECT_EQ(expected, KivXmlToString(peers, Peers::GetXmlElementName()));
  Peers back;
  ASSERT_TRUE(KivXmlFromString(expected, back, "Peers"));
  EXPECT_EQ(expected, KivXmlToString(back, "Peers"));
  Peers copy(back);
  back.Peer->clear();
  EXPECT_EQ(expected, KivXmlToString(copy, "Peers"));
}

// A row may omit its type; if given, the name must be PeerItem, with or without a prefix.
// Completion fits 0 to 255, so 256 is refused, and an empty element is an error instead of 0.
// Other elements may be missing, as the rows with just an Id show.
TEST(PeersTest, RowTypeAttributeAndCompletionRange) {
  struct Case {
    const char* document;
    bool ok;
  };
  const Case cases[] = {
      {"<Peers><Peer><Id>1</Id></Peer></Peers>", true},
      {"<Peers><Peer xsi:type=\"PeerItem\"><Id>1</Id></Peer></Peers>", true},
      {"<Peers><Peer xsi:type=\"ns:PeerItem\"><Id>1</Id></Peer></Peers>", true},
      {"<Peers><Peer xsi:type=\"HttpXmlPeer\"><Id>1</Id></Peer></Peers>", false},
      {"<Peers><Peer type=\"\"/></Peers>", false},
      {"<Peers><Peer><Completion>256</Completion></Peer></Peers>", false},
      {"<Peers><Peer><Completion></Completion></Peer></Peers>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Peers peers;
    EXPECT_EQ(c.ok, KivXmlFromString(c.document, peers, "Peers"));
  }
}

}  // namespace
