// Statistics of the online buddies (announced beside counted here) and track summaries,
// over hand-made catalogues.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "Shared/KivOpt/Database.h"
#include "Xml/Stats.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XPlaylist.h"
#include "Xml/XPlaylistItem.h"
#include "Xml/XmlMessageBuffer.h"
#include "tests/support/KivTestSupport.h"

namespace {

using clientcachetest::kCatalogueRevision;
using clientcachetest::PhotoFile;
using clientcachetest::TrackFile;

// Prints the media types, then files and list entries for music, photos and videos in turn, as in
// "7:3,2,2,1,4,5". The counts are unsigned, so a count of -1 prints as 4294967295.
std::string Counts(const MediaStats& s) {
  return std::to_string(s.mediaTypes) + ":" + std::to_string(s.musicFiles) + "," +
         std::to_string(s.musicCollectionFiles) + "," + std::to_string(s.photoFiles) + "," +
         std::to_string(s.photoCollectionFiles) + "," + std::to_string(s.videoFiles) + "," +
         std::to_string(s.videoCollectionFiles);
}

// The list starts empty; its entries are passed to Apply separately and name the list by this id.
XPlaylist List(uint32_t id, int32_t type) {
  XPlaylist list;
  list.id = id;
  list.name = "list " + std::to_string(id);
  list.collectionType = type;
  return list;
}

class ClientCacheStatsTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  // Writes straight into the buddy's row, so announced values can differ from what the copy holds.
  // The text is the body of an SQL "set" clause, which lets tests change presence the same way.
  void Announce(int32_t peer, const std::string& values) {
    Seed("update PEERS set " + values + " where Id = " + std::to_string(peer) + ";");
  }

  // ann: a complete copy (folders, a deleted track and a deleted item do not count).
  int32_t Ann() {
    XFile folder({"Music"}, "Album", 0, 0, 0, true);
    folder.id = 50;
    folder.fileType = FILETYPE_FOLDER;
    // Counted after the deletion below: tracks 1 to 3, two photos, two music entries (the third
    // points to track 4) and one photo entry, which gives "3,2,2,1".
    const int32_t ann = Apply("ann", "work",
                              {folder, TrackFile(1, "a", "one", "x"), TrackFile(2, "a", "two", "x"),
                               TrackFile(3, "a", "three", "x"), TrackFile(4, "a", "gone", "x"), PhotoFile(10, 0),
                               PhotoFile(11, 0)},
                              {List(1, XPLAYLIST_MUSIC), List(2, XPLAYLIST_PHOTO_ALBUM)},
                              {XPlaylistItem(1, 1, 1), XPlaylistItem(2, 1, 2), XPlaylistItem(3, 1, 4),
                               XPlaylistItem(4, 2, 10)});
    Delete("ann", "work", {4});
    // Music and photos agree with the copy. The video numbers have no files behind them here, so
    // they may show only on the announced side.
    Announce(ann,
             "MediaTypes = 7, MusicFiles = 3, MusicCollectionFiles = "
             "2, PhotoFiles = 2, PhotoCollectionFiles = 1, VideoFiles = 4, VideoCollectionFiles = 5, PeerLoad = 77");
    return ann;
  }
};

TEST_F(ClientCacheStatsTest, AnnouncedBesideCounted) {
  const int32_t ann = Ann();
  // bob announces photos only: no music counts on either side, whatever the copy holds.
  const int32_t bob = Apply("bob", "home", {TrackFile(1, "b", "one", "y"), PhotoFile(2, 0)},
                            {List(1, XPLAYLIST_MUSIC)}, {XPlaylistItem(1, 1, 1)});
  // The announced 9s must appear nowhere: a media type missing from MediaTypes zeroes its counts
  // on both sides.
  Announce(bob, "MediaTypes = 2, MusicFiles = 9, MusicCollectionFiles = 9, PhotoFiles = 1");
  // The own account's other computer is counted like any buddy.
  const int32_t me = Apply("me", "desk", {TrackFile(1, "m", "one", "z")});
  Announce(me, "MediaTypes = 1, MusicFiles = 1");
  // Offline buddies are not.
  const int32_t zoe = Apply("zoe", "away", {TrackFile(1, "z", "one", "z")});
  Announce(zoe, "DateLastSeenOnConnectionServer = 0, XmppPresence = 0");

  Stats stats;
  // The total then comes to 104: these 100, ann's 3, none for bob and 1 for "me".
  stats.localTotalStats.musicFiles = 100;  // the totals are added to
  ASSERT_TRUE(_cache->ComputeStats(stats));
  ASSERT_TRUE(stats.peerStats);
  std::string rows;
  for (const PeerStats& row : *stats.peerStats) {
    rows += row.peer.screenName + " " + std::to_string(row.peerId) + " " + std::to_string(row.peerLoad) + " " +
            Counts(row.localStats) + " / " + Counts(row.remoteStats) + "\n";
  }
  // Peer ids are signed here but print unsigned in the rows, so a negative id would not match
  // without the cast.
  const auto id = [](int32_t peer) { return std::to_string(static_cast<uint32_t>(peer)); };
  // In each row the numbers counted here stand before the slash and the announced ones after it.
  // The counted side leaves its media types at 0.
  EXPECT_EQ(rows, "ann " + id(ann) + " 77 0:3,2,2,1,0,0 / 7:3,2,2,1,4,5\n" + "bob " + id(bob) + " 0 0:0,0,1,0,0,0 / 2:0,0,1,0,0,0\n" + "me " + id(me) + " 0 0:1,0,0,0,0,0 / 1:1,0,0,0,0,0\n");
  EXPECT_EQ(Counts(stats.localTotalStats), "0:104,2,3,1,0,0");
  // The media types of 7, 2 and 1 combine to 7 and are not summed to 10, while the file counts are
  // added up.
  EXPECT_EQ(Counts(stats.remoteTotalStats), "7:4,2,3,1,4,5");

  // A second call on the filled object is refused and changes nothing.
  kivtest::LogCapture log;
  std::vector<unsigned char> before, after;
  // Comparing the serialized object before and after covers its rows and totals in one check.
  ASSERT_TRUE(SerializeXmlMessage(stats, false, before));
  EXPECT_FALSE(_cache->ComputeStats(stats));
  ASSERT_TRUE(SerializeXmlMessage(stats, false, after));
  EXPECT_EQ(after, before);
  EXPECT_TRUE(log.Contains("ComputeStats: invalid object"));
}

TEST_F(ClientCacheStatsTest, RefusedBeforeInitialization) {
  auto cache = NewCache(false);
  Stats stats;
  kivtest::LogCapture log;
  EXPECT_FALSE(cache->ComputeStats(stats));
  EXPECT_FALSE(stats.peerStats);
  EXPECT_TRUE(log.Contains("ComputeStats: invoked before initialization"));
}

// A count that cannot be read shows as -1 in its row and is left out of the total.
TEST_F(ClientCacheStatsTest, AFailedCountStaysOutOfTheTotal) {
  const int32_t ann = Ann();
  (void)ann;
  // Only the two list counts need this table, so they fail while tracks and photos are still
  // counted.
  Seed("drop table LISTITEMS;");
  Stats stats;
  kivtest::LogCapture log;
  // A failed count does not fail the call: the row is still delivered, with the failure visible
  // only in its own numbers and in the log.
  ASSERT_TRUE(_cache->ComputeStats(stats));
  ASSERT_EQ(stats.peerStats->size(), 1u);
  EXPECT_EQ(Counts((*stats.peerStats)[0].localStats), "0:3,4294967295,2,4294967295,0,0");
  EXPECT_EQ(Counts(stats.localTotalStats), "0:3,0,2,0,0,0");
  EXPECT_TRUE(log.Contains("a count failed"));
}

// Status polls released together ask for the same counts: they are read once, and again
// once the catalogue changes, also through another connection.
TEST_F(ClientCacheStatsTest, CountsKeptUntilTheCatalogueChanges) {
  const int32_t ann = Ann();
  Database& database = *_cache->GetDatabase();
  database.CountStatements();
  // Runs ComputeStats on a fresh object, since a filled one is refused, and reports through its
  // argument how many statements the call took. "none" means there was not exactly one buddy row.
  const auto compute = [&](uint64_t& statements) {
    Stats stats;
    const uint64_t before = database.GetStatementCount();
    EXPECT_TRUE(_cache->ComputeStats(stats));
    statements = database.GetStatementCount() - before;
    return stats.peerStats && stats.peerStats->size() == 1 ? Counts((*stats.peerStats)[0].localStats) : "none";
  };
  uint64_t warm = 0, first = 0, again = 0, changed = 0;
  compute(warm);  // connections handed out, and counted from here
  // Without this the next call would reuse the counts kept by the warm-up, and there would be no
  // full reading to compare with.
  _cache->ForgetKeptResults();
  EXPECT_EQ(compute(first), "0:3,2,2,1,0,0");
  EXPECT_EQ(compute(again), "0:3,2,2,1,0,0");
  // Only the difference is checked, because a call also runs statements that are repeated every
  // time.
  EXPECT_EQ(first - again, 4u);  // music, photos and their two lists
  // Marks only the track's own row as deleted, so music drops from 3 to 2 while the music list
  // still counts 2 entries.
  Seed("update XFILES set RevisionDeleted = 99 where PeerId = " + std::to_string(ann) + " and RemoteId = 1;");
  EXPECT_EQ(compute(changed), "0:2,2,2,1,0,0");
  // The change concerns one track, yet all the counts are read again.
  EXPECT_EQ(changed, first);
}

TEST_F(ClientCacheStatsTest, TrackSummaries) {
  // 3000000000 does not fit a signed 32-bit integer, so it is found and printed correctly only if
  // ids stay unsigned all the way through.
  const int32_t bob = Apply("bob", "home",
                            {TrackFile(1, "A1", "one", "x"), TrackFile(2, "A2", "two", "y"),
                             TrackFile(3000000000u, "Hi", "high", "h"), PhotoFile(5, 0)});
  Delete("bob", "home", {2});

  std::vector<uint32_t> many;
  // The ids run 1, 4, 7 up to 59998, so they miss the deleted track 2 and the photo 5, and one
  // summary is expected.
  for (uint32_t i = 0; i < 20000; ++i) many.push_back(i * 3 + 1);  // 1 among them, and ids nobody has
  const struct {
    const char* name;
    int32_t peer;
    std::vector<uint32_t> ids;
    std::string found;
  } cases[] = {
      {"empty list", bob, {}, ""},
      {"deleted tracks too", bob, {2, 1}, "1=one/A1/Music|A1|x/one.mp3;2=two/A2/Music|A2|y/two.mp3;"},
      {"photos and unknown ids are not tracks", bob, {5, 6, 0, 0xffffffffu}, ""},
      {"ids above 2^31", bob, {3000000000u}, "3000000000=high/Hi/Music|Hi|h/high.mp3;"},
      {"another buddy's ids", bob + 1, {1, 2}, ""},
      {"20,000 ids", bob, many, "1=one/A1/Music|A1|x/one.mp3;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    auto summaries = _cache->GetTrackSummaries(c.peer, c.ids);
    EXPECT_EQ(log.Count(" ERROR "), 0);
    // An empty map is returned when nothing is found, even for an empty list of ids; null would
    // mean failure.
    ASSERT_TRUE(summaries);
    std::string text;
    // Summaries come in id order, not in the order asked: {2, 1} gives track 1 first.
    for (const auto& [id, summary] : *summaries) {
      std::string path;
      for (size_t i = 0; i < summary.displayPath.size(); ++i) path += (i ? "|" : "") + summary.displayPath[i];
      text += std::to_string(id) + "=" + summary.name + "/" + summary.artist + "/" + path + "/" +
              summary.displayName + ";";
    }
    EXPECT_EQ(text, c.found);
  }
}

}  // namespace
