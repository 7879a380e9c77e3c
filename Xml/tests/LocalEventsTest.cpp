// Events, playlist lists and paging of the local interface.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstring>

#include "Xml/HttpXPlayLists.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/PeerClientDpapLimitEvent.h"
#include "Xml/PeerClientMusicEvent.h"
#include "Xml/XPageRequest.h"
#include "Xml/XmlMessageBuffer.h"
#include "Xml/tests/XmlLocalTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using xmllocaltest::ExpectWrittenAndParsed;
using xmllocaltest::kProlog;
using xmllocaltest::RoundTrip;

TEST(PeerClientMusicEventTest, DefaultEventWritesACompleteMusicPart) {
  EXPECT_EQ(
      kProlog +
          "<PeerClientMusicEvent xsi:type=\"PeerClientMusicEvent\"><xml-message-name>"
          "PeerClientMusicEvent</xml-message-name><peerName></peerName>"
          "<music xsi:type=\"XMusic\"><xml-message-name>XMusic</xml-message-name>"
          "<transcodingtype>XFILE-NO-TRANSCODING</transcodingtype><channels>2</channels>"
          "<kind>2</kind><name></name><album></album><artist></artist><albumartist>"
          "</albumartist><composer></composer><comment></comment><genre></genre><year>0</year>"
          "<time>0</time><starttime>0</starttime><stoptime>0</stoptime><trackcount>0"
          "</trackcount><tracknumber>0</tracknumber><disccount>0</disccount><discnumber>0"
          "</discnumber><compilation>0</compilation><bitrate>0</bitrate><samplerate>0"
          "</samplerate><bpm>0</bpm><albumartsize>0</albumartsize><albumarttype>"
          "FILETYPE-UNKNOWN</albumarttype></music></PeerClientMusicEvent>",
      KivXmlToString(PeerClientMusicEvent()));
}

TEST(PeerClientMusicEventTest, TravelsWithoutTheAlbumArtBytes) {
  XMusic music;
  music.name = "So What";
  music.artist = "Miles Davis";
  music.stoptime = 562000;
  music.SetAlbumArt(std::string("\xFF\xD8\xFF\0art", 7));
  PeerClientMusicEvent event("alice", music);
  auto back = RoundTrip(event);
  ASSERT_TRUE(back);
  EXPECT_EQ("alice", back->peerName);
  EXPECT_EQ("So What", back->music.name);
  EXPECT_EQ(562000u, back->music.stoptime);
  EXPECT_EQ("", back->music.GetAlbumArt());
  EXPECT_EQ(KivXmlToString(event), KivXmlToString(*back));

  // A document without a music element keeps the constructor's music part; a reset event
  // holds the music part's reset values.
  PeerClientMusicEvent bare;
  ASSERT_TRUE(KivXmlFromString("<PeerClientMusicEvent><n/><peerName>bob</peerName>"
                               "</PeerClientMusicEvent>", bare));
  EXPECT_EQ(2u, bare.music.channels);
  bare.soap_default();
  EXPECT_EQ(0u, bare.music.channels);
  EXPECT_EQ(0u, bare.music.kind);
}

struct MusicEventSink : PeerClientMusicEventSlot {
  void Receive(const PeerClientMusicEvent& event) override { received.push_back(event); }
  std::vector<PeerClientMusicEvent> received;
};

TEST(PeerClientMusicEventTest, EmittedEventCarriesAFullCopyOfTheSong) {
  PeerClientMusicEventSignal signal;
  MusicEventSink sink;
  signal.Connect(&sink);
  XMusic music;
  music.name = "Blue in Green";
  const std::string art("\x89PNG\r\n\x1A\n\0\0", 10);
  music.SetAlbumArt(art);
  {
    PeerClientMusicEvent event("alice", music);
    signal.Emit(event);
  }
  ASSERT_EQ(1u, sink.received.size());
  EXPECT_EQ("alice", sink.received[0].peerName);
  EXPECT_EQ("Blue in Green", sink.received[0].music.name);
  EXPECT_EQ(art, sink.received[0].music.GetAlbumArt());
  EXPECT_STREQ("PeerClientMusicEvent", sink.received[0].GetXmlMessageName());
  PeerClientMusicEventSignal::Disconnect(&sink);
  signal.Emit(PeerClientMusicEvent());
  EXPECT_EQ(1u, sink.received.size());
}

TEST(PeerClientDpapLimitEventTest, CountsStartAtZeroAndResetToZero) {
  PeerClientDpapLimitEvent event;
  EXPECT_EQ(0, event.numberOfAlbums);
  EXPECT_EQ(0, event.maxNumberOfAlbums);
  event.peerName = "bob";
  event.numberOfAlbums = 120;
  event.maxNumberOfAlbums = -70;
  auto back = ExpectWrittenAndParsed(
      event,
      "<PeerClientDpapLimitEvent xsi:type=\"PeerClientDpapLimitEvent\"><xml-message-name>"
      "PeerClientDpapLimitEvent</xml-message-name><peerName>bob</peerName><numberOfAlbums>120"
      "</numberOfAlbums><maxNumberOfAlbums>-70</maxNumberOfAlbums></PeerClientDpapLimitEvent>");
  ASSERT_TRUE(back);
  EXPECT_EQ(-70, back->maxNumberOfAlbums);

  // Read as an object the reader creates: reset first, so absent counts are 0.
  event.soap_default();
  ASSERT_TRUE(KivXmlFromString("<PeerClientDpapLimitEvent><n>x</n><peerName>carol</peerName>"
                               "</PeerClientDpapLimitEvent>", event));
  EXPECT_EQ("carol", event.peerName);
  EXPECT_EQ(0, event.numberOfAlbums);
  EXPECT_EQ(0, event.maxNumberOfAlbums);
}

TEST(HttpXPlayListsTest, TwoPlaylistsAndNone) {
  HttpXPlayLists lists;
  const std::string noList =
      "<HttpPlayLists xsi:type=\"HttpXPlayLists\"><xml-message-name>HttpPlayLists"
      "</xml-message-name></HttpPlayLists>";
  EXPECT_EQ(kProlog + noList, KivXmlToString(lists));
  lists.playlists.emplace();
  EXPECT_EQ(kProlog + noList, KivXmlToString(lists));
  lists.playlists->emplace_back(4, "Road Trip");
  lists.playlists->emplace_back(9, "R&B <live>");
  const std::string root =
      "<HttpPlayLists xsi:type=\"HttpXPlayLists\"><xml-message-name>HttpPlayLists"
      "</xml-message-name><playlists xsi:type=\"HttpXPlayList\"><xml-message-name>"
      "HttpXPlaylist</xml-message-name><id>4</id><name>Road Trip</name></playlists>"
      "<playlists xsi:type=\"HttpXPlayList\"><xml-message-name>HttpXPlaylist"
      "</xml-message-name><id>9</id><name>R&amp;B &lt;live&gt;</name></playlists>"
      "</HttpPlayLists>";
  auto back = ExpectWrittenAndParsed(lists, root);
  ASSERT_TRUE(back);
  ASSERT_EQ(2u, back->playlists->size());
  EXPECT_STREQ("HttpXPlaylist", (*back->playlists)[1].GetXmlMessageName());
  EXPECT_EQ("R&B <live>", (*back->playlists)[1].name);

  HttpXPlayLists copy(lists);
  lists.playlists->clear();
  EXPECT_EQ(kProlog + root, KivXmlToString(copy));
  HttpXPlayLists none;
  HttpXPlayLists copyOfNone(none);
  EXPECT_FALSE(copyOfNone.playlists.has_value());
}

TEST(HttpXPlayListsTest, OnePlaylistAloneIsRootedUnderItsElementName) {
  auto back = ExpectWrittenAndParsed(
      HttpXPlayList(4294967295u, "All"),
      "<HttpXPlaylist xsi:type=\"HttpXPlayList\"><xml-message-name>HttpXPlaylist"
      "</xml-message-name><id>4294967295</id><name>All</name></HttpXPlaylist>");
  ASSERT_TRUE(back);
  EXPECT_EQ(4294967295u, back->id);
  HttpXPlayList other;
  EXPECT_FALSE(KivXmlFromString("<HttpXPlayList><n/><id>1</id></HttpXPlayList>", other));
}

TEST(XPageRequestTest, XmlFormIsEmptyAndReadingChangesNothing) {
  XPageRequest page;
  EXPECT_EQ(-1, page.GetCount());
  EXPECT_EQ(0, page.GetOffset());
  XPageRequest tenFromTwenty(10, 20);
  EXPECT_EQ(kProlog + "<paging></paging>", KivXmlToString(tenFromTwenty, "paging"));
  ASSERT_TRUE(KivXmlFromString("<paging><count>5</count><offset>7</offset><x><y/></x></paging>",
                               tenFromTwenty, "paging"));
  EXPECT_EQ(10, tenFromTwenty.GetCount());
  EXPECT_EQ(20, tenFromTwenty.GetOffset());
  tenFromTwenty.soap_default();
  EXPECT_EQ(0, tenFromTwenty.GetCount());
  EXPECT_EQ(0, tenFromTwenty.GetOffset());
  ASSERT_TRUE(KivXmlFromString("<paging><count>5</count></paging>", tenFromTwenty, "paging"));
  EXPECT_EQ(0, tenFromTwenty.GetCount());
  EXPECT_FALSE(KivXmlFromString("<paging><count>5</paging>", tenFromTwenty, "paging"));
}

// " LIMIT n", " LIMIT n OFFSET m" or " LIMIT m,n" with positive decimal numbers, or
// nothing.
bool NumbersOnly(const std::string& clause) {
  if (clause.empty()) return true;
  const std::string limit = " LIMIT ";
  if (clause.compare(0, limit.size(), limit) != 0) return false;
  std::string rest = clause.substr(limit.size());
  for (const char* separator : {" OFFSET ", ","}) {
    std::size_t at = rest.find(separator);
    if (at != std::string::npos) {
      rest = rest.substr(0, at) + "|" + rest.substr(at + std::strlen(separator));
      break;
    }
  }
  bool atStart = true;
  for (char c : rest) {
    if (c == '|' && !atStart) {
      atStart = true;
    } else if (c >= (atStart ? '1' : '0') && c <= '9') {
      atStart = false;
    } else {
      return false;
    }
  }
  return !atStart;
}

TEST(XPageRequestTest, NumbersOnlyCheckRefusesAnythingElse) {
  for (const char* bad : {" LIMIT ", " LIMIT 1;DROP TABLE t", " LIMIT -1", " LIMIT 01", " LIMIT 1 OFFSET ",
                          " LIMIT 1,2,3", " limit 1", " LIMIT 1 OFFSET 2 OFFSET 3"}) {
    EXPECT_FALSE(NumbersOnly(bad)) << bad;
  }
}

// The clause goes into SQL text: it must be numbers only and page a real query.
class XPageRequestSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLITE_OK, sqlite3_open(_dir.File("paging.db").c_str(), &_db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(_db,
                                      "CREATE TABLE t(id INTEGER PRIMARY KEY);"
                                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                      "FROM n WHERE i < 30) INSERT INTO t SELECT i FROM n;",
                                      nullptr, nullptr, nullptr));
  }
  void TearDown() override { sqlite3_close(_db); }

  // The ids the query returns with the clause; -1 alone when it does not prepare as one
  // statement.
  std::vector<int> Query(const std::string& clause) {
    const std::string sql = "SELECT id FROM t ORDER BY id" + clause;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, &tail) != SQLITE_OK) return {-1};
    std::vector<int> ids;
    if (*tail != '\0') ids.push_back(-1);
    while (sqlite3_step(statement) == SQLITE_ROW) ids.push_back(sqlite3_column_int(statement, 0));
    sqlite3_finalize(statement);
    return ids;
  }

  static std::vector<int> Ids(int first, int last) {
    std::vector<int> ids;
    for (int i = first; i <= last; ++i) ids.push_back(i);
    return ids;
  }

  kivtest::TempDir _dir;
  sqlite3* _db = nullptr;
};

TEST_F(XPageRequestSqlTest, ClauseHoldsNumbersOnlyAndPagesTheQuery) {
  struct Case {
    int32_t count, offset;
    const char* clause;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {-1, 0, "", Ids(1, 30)},
      {10, 20, " LIMIT 10 OFFSET 20", Ids(21, 30)},
      {0, 5, " LIMIT 5,2147483647", Ids(6, 30)},
      {5, 0, " LIMIT 5", Ids(1, 5)},
      {5, -3, " LIMIT 5", Ids(1, 5)},
      {3, 29, " LIMIT 3 OFFSET 29", Ids(30, 30)},
      {0, 0, "", Ids(1, 30)},
      {INT_MIN, INT_MIN, "", Ids(1, 30)},
      {INT_MIN, 28, " LIMIT 28,2147483647", Ids(29, 30)},
      {INT_MAX, 0, " LIMIT 2147483647", Ids(1, 30)},
      {INT_MAX, INT_MAX, " LIMIT 2147483647 OFFSET 2147483647", {}},
      {-2147483647, INT_MAX, " LIMIT 2147483647,2147483647", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " " + std::to_string(c.offset));
    XPageRequest page(c.count, c.offset);
    std::string clause;
    page.AppendSqlLimit(clause);
    EXPECT_EQ(c.clause, clause);
    EXPECT_TRUE(NumbersOnly(clause));
    EXPECT_EQ(c.ids, Query(clause));
  }
  std::string sql = "SELECT 1";
  XPageRequest::AppendSqlLimit(nullptr, sql);
  EXPECT_EQ("SELECT 1", sql);
  XPageRequest def;
  XPageRequest::AppendSqlLimit(&def, sql);
  EXPECT_EQ("SELECT 1", sql);
  XPageRequest two(2, 0);
  XPageRequest::AppendSqlLimit(&two, sql);
  EXPECT_EQ("SELECT 1 LIMIT 2", sql);
}

}  // namespace
