// Months with photos, the photos of a month, the files of a list of ids and the photo
// map: hand-made catalogues for the edges, and a generated one whose clusters an
// independent Python reading of the grid formula recomputes from the same rows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/CatalogueGenerator.h"
#include "tests/support/KivTestSupport.h"
#include "Xml/XPageRequest.h"

namespace {

using clientcachetest::kCatalogueRevision;
using clientcachetest::PhotoFile;

constexpr uint32_t kMarch2009 = 1237118400;      // 2009-03-15 12:00 UTC
constexpr uint32_t kMarch2009Early = 1235980800; // 2009-03-02 08:00 UTC
constexpr uint32_t kJanuary2008 = 1200819600;    // 2008-01-20 09:00 UTC
// Half an hour before May in UTC. A zone ahead of UTC, such as Kiritimati at +14, already reads 1
// May here, so a month taken in local time would come out as 2010-05.
constexpr uint32_t kLastOfApril = 1272670200;    // 2010-04-30 23:30 UTC

// The separator closes each text instead of standing between two, so an empty list gives "" while
// a list of one empty text gives ";".
std::string Join(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += text + ";";
  return joined;
}

// Ids are printed unsigned: 0x80000005 reads 2147483653 and not a negative number, which the tests
// of ids past 31 bits rely on.
std::string Join(const std::vector<uint32_t>& ids) {
  std::string joined;
  for (uint32_t id : ids) joined += std::to_string(id) + ";";
  return joined;
}

// Sorted "lat|lon|count|id|avgLat|avgLon" lines, as the Python reading prints them.
std::string Lines(const std::vector<PhotoGeoCluster>& clusters) {
  // int64_t holds signed coordinates and ids side by side without narrowing, and rows of numbers
  // sort by value, column after column.
  std::vector<std::vector<int64_t>> rows;
  for (const PhotoGeoCluster& c : clusters) {
    rows.push_back({c.clusterLatitude, c.clusterLongitude, c.count, c.oneRemoteId, c.avgLatitude, c.avgLongitude});
  }
  // The cache's own order of clusters is not compared. Sorting as numbers puts -90000000 before
  // 45000000 and 9 before 10, which is also the order the SQL readings further down ask for.
  std::sort(rows.begin(), rows.end());
  std::string text;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) text += (i ? "|" : "") + std::to_string(row[i]);
    text += "\n";
  }
  return text;
}

// The zone of the process for one scope.
class ScopedTimeZone {
 public:
  // TZ belongs to the whole process, so the change reaches whatever else runs in it until the
  // destructor puts the old zone back.
  explicit ScopedTimeZone(const char* zone) {
    // The text is copied before setenv, because setenv may overwrite or free what getenv pointed
    // to.
    if (const char* old = getenv("TZ")) _old = old;
    setenv("TZ", zone, 1);
    // The C library keeps its own reading of TZ; tzset makes it take up the new value.
    tzset();
  }
  ~ScopedTimeZone() {
    if (_old) {
      setenv("TZ", _old->c_str(), 1);
    } else {
      // TZ was not set before, so it is removed again: that brings back the system's default zone,
      // which setting some value would not.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor has to tell apart from a set one.
  std::optional<std::string> _old;
};

// Adds nothing to its base and gives this suite its name; _cache and _dir used below are
// inherited.
class ClientCacheTimelinesTest : public clientcachetest::HandMadeCatalogueTest {};

TEST_F(ClientCacheTimelinesTest, MonthsNewestFirstEachOnceInUtc) {
  // Photos 1 and 3 share March 2009, so five photos make four months. Photo 4 has time 0 and still
  // counts, as 1970-01.
  const int32_t peer = Apply("bob", "home",
                             {PhotoFile(1, kMarch2009), PhotoFile(2, kJanuary2008), PhotoFile(3, kMarch2009Early),
                              PhotoFile(4, 0), PhotoFile(5, kLastOfApril)});
  // One zone on either side of UTC. In local time Kiritimati would move photo 5 to 2010-05, and
  // Los Angeles would move photo 4 to 1969-12.
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    // Set after the catalogue was applied, so just the reading happens in this zone. The
    // destructor restores the old zone at the end of the round, also when an ASSERT leaves the
    // test early.
    ScopedTimeZone tz(zone);
    auto months = _cache->GetMonthlyPhotoTimeline(peer, kCatalogueRevision);
    ASSERT_TRUE(months);
    EXPECT_EQ(Join(*months), "2010-04;2009-03;2008-01;1970-01;");
    // A month name from the list goes back in as the key, so both calls must place photo 5, half
    // an hour before May, in the same UTC month.
    auto april = _cache->GetMonthlyTimelinePhotoIds("2010-04", peer, kCatalogueRevision);
    ASSERT_TRUE(april);
    EXPECT_EQ(Join(*april), "5;");
  }
  // The window: nothing was there at revision 1.
  auto none = _cache->GetMonthlyPhotoTimeline(peer, 1);
  // No photos is an answer of its own: an empty list, not null. Null is kept for refused calls.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ClientCacheTimelinesTest, IdsOfAMonthOldestFirst) {
  const int32_t peer =
      Apply("bob", "home", {PhotoFile(1, kMarch2009), PhotoFile(2, kJanuary2008), PhotoFile(3, kMarch2009Early)});
  // The quote and the percent sign check that the month is compared as plain text. Pasted into a
  // statement, the first would match any month, and as a pattern "%" would too; both must find
  // nothing.
  const struct {
    const char* month;
    // The expected ids in Join's form. For 2009-03 it is "3;1;", because photo 3 is of 2 March and
    // photo 1 of 15 March.
    std::string ids;
  } cases[] = {
      {"2009-03", "3;1;"},
      {"2008-01", "2;"},
      {"2008-02", ""},        // a month without photos: empty, not null
      {"2009-3", ""},         // not YYYY-MM: matches nothing
      {"2009-03' or '1'='1", ""},
      {"%", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.month);
    kivtest::LogCapture log;
    auto ids = _cache->GetMonthlyTimelineIds(2, c.month, peer, kCatalogueRevision);
    ASSERT_TRUE(ids);
    EXPECT_EQ(Join(*ids), c.ids);
    // A malformed month just matches nothing; it must not surface as a failed statement in the
    // log.
    EXPECT_EQ(log.Count(" ERROR "), 0);
  }
  // Type 4 is accepted like type 2, so a catalogue without such files gives empty lists. A type
  // that is not accepted gives null, as OtherMediaTypesGiveNull checks.
  auto videos = _cache->GetMonthlyTimelineIds(4, "2009-03", peer, kCatalogueRevision);
  ASSERT_TRUE(videos);
  EXPECT_TRUE(videos->empty());
  auto videoMonths = _cache->GetMonthlyTimeline(4, peer, kCatalogueRevision);
  ASSERT_TRUE(videoMonths);
  EXPECT_TRUE(videoMonths->empty());
}

// A month's page of photos in one go: the ids' order kept, ids without a photo (a
// song's, an unknown one, one past 31 bits) left out, as many ids as a statement holds.
TEST_F(ClientCacheTimelinesTest, PhotosOfIdsInTheirOrder) {
  std::vector<XFile> files = {PhotoFile(1, kMarch2009), PhotoFile(2, kJanuary2008), PhotoFile(3, kMarch2009Early),
                              clientcachetest::TrackFile(4, "a", "song", "b")};
  // 1200 photos, ids 10 to 1209, with one and the same time, so the time cannot supply the order
  // expected of them below.
  for (uint32_t id = 10; id < 1210; ++id) files.push_back(PhotoFile(id, kLastOfApril));
  const int32_t peer = Apply("bob", "home", std::move(files));
  // Runs the call at the catalogue's revision and returns the found ids in the order they came,
  // checking on the way that nothing but photos came back.
  auto ids = [&](const std::vector<uint32_t>& wanted) {
    std::vector<XFile> got;
    _cache->GetPhotoXFilesByIds(peer, wanted, kCatalogueRevision, got);
    std::vector<uint32_t> read;
    for (const XFile& file : got) {
      EXPECT_EQ(file.GetMediaType(), XMEDIA_TYPE_PHOTO);
      read.push_back(file.id);
    }
    return Join(read);
  };
  // 3, 1, 2 is neither the order of the ids nor that of the times (2, 3, 1 from the oldest), so
  // just the order asked can produce it.
  EXPECT_EQ(ids({3, 1, 2}), "3;1;2;");
  // 4 is the song, 5000 is unknown and 0xFFFFFFFF is past 31 bits and not in this catalogue. They
  // drop out without leaving a gap or ending the list, so 1 after them is still found.
  EXPECT_EQ(ids({2, 4, 5000, 0xFFFFFFFFu, 1}), "2;1;");
  EXPECT_EQ(ids({}), "");
  std::vector<uint32_t> many;
  // Asked downwards from 1209, against the order the photos were added in. The unsigned counter
  // can stop because the bound is 10; with a bound of 0 the loop would not end.
  for (uint32_t id = 1209; id >= 10; --id) many.push_back(id);
  std::string expected;
  for (uint32_t id : many) expected += std::to_string(id) + ";";
  EXPECT_EQ(ids(many), expected);
  // As of a revision before the catalogue: nothing.
  std::vector<XFile> early;
  _cache->GetPhotoXFilesByIds(peer, {1, 2}, 1, early);
  EXPECT_TRUE(early.empty());
}

// The files of ids are the buddy's own as of the revision asked, every field of an id
// asked twice given twice; ids past 31 bits are found as stored.
TEST_F(ClientCacheTimelinesTest, FilesOfIdsAreTheBuddysAsOfTheRevision) {
  // As a signed 32-bit number this id is negative, and 0xFFFFFFFF is -1. Both must come back as
  // the unsigned ids they were given as.
  constexpr uint32_t kHigh = 0x80000005u;
  const int32_t bob = Apply("bob", "home",
                            {PhotoFile(1, kMarch2009), PhotoFile(2, kJanuary2008), PhotoFile(kHigh, kMarch2009),
                             PhotoFile(0xFFFFFFFFu, kMarch2009)});
  const int32_t ann = Apply("ann", "work", {PhotoFile(7, kMarch2009)});
  // The deletion makes a later revision. Photo 2 is still there as of kCatalogueRevision and gone
  // one revision later.
  Delete("bob", "home", {2});
  // Revision 0 reads the present state: bob's deleted photo 2 is missing there as it is at
  // kCatalogueRevision + 1. Ids are a buddy's own, so 7, which is ann's, is skipped for bob, and 1
  // is skipped for ann.
  const struct {
    int32_t peer;
    std::vector<uint32_t> ids;
    int32_t revision;
    const char* found;
  } cases[] = {
      {bob, {2, 1, 2}, 0, "1;"},
      {bob, {2, 1, 2, 1}, kCatalogueRevision, "2;1;2;1;"},
      {bob, {2, 1}, kCatalogueRevision + 1, "1;"},
      {bob, {7, 1}, 0, "1;"},
      {ann, {1, 7, 7}, 0, "7;7;"},
      {bob, {kHigh, 0xFFFFFFFFu, 1, kHigh}, 0, "2147483653;4294967295;1;2147483653;"},
      {bob, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.peer << " " << Join(c.ids) << " at " << c.revision);
    kivtest::LogCapture log;
    // The list starts with a photo that was not asked for. No case expects 99, so the call must
    // replace what the list held, even when no ids are asked.
    std::vector<XFile> got = {PhotoFile(99, kMarch2009)};
    _cache->GetPhotoXFilesByIds(c.peer, c.ids, c.revision, got);
    std::vector<uint32_t> read;
    for (const XFile& file : got) {
      read.push_back(file.id);
      // The name is made from the id, so this shows that the fields came with the right row, for
      // the second copy of a repeated id as well.
      EXPECT_EQ(file.displayName, "IMG_" + std::to_string(file.id) + ".jpg");
    }
    EXPECT_EQ(Join(read), c.found);
    EXPECT_EQ(log.Count(" ERROR "), 0);
  }
}

// A kept page of one artist's songs holds the songs whose ids are past 31 bits too, as
// GetXFiles pages the set.
TEST_F(ClientCacheTimelinesTest, KeptSongPagesHoldIdsPast31Bits) {
  using clientcachetest::TrackFile;
  // Small ids mixed with ids that are negative as signed 32-bit numbers, so a signed comparison or
  // a cut to 31 bits would lose or misplace some of them.
  const uint32_t ids[] = {3, 0x80000000u, 0xFFFFFFFEu, 12, 0x90000000u};
  // A song by another artist, which the filter below must leave out of both lists.
  std::vector<XFile> files = {TrackFile(40, "other", "x", "b")};
  for (uint16_t i = 0; i < std::size(ids); ++i)
    files.push_back(TrackFile(ids[i], "artist", "song" + std::to_string(i), "album", FILETYPE_MP3, 5 - i));
  const int32_t bob = Apply("bob", "home", std::move(files));
  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3};
  profile.bitRateThreshold = 100000;
  // With one album for the five songs, the track number decides the order. It is 5 - i, so the
  // songs come out in the reverse of the ids array.
  const FieldFilters filters = {{CatalogueField::kMusicArtist, {FILTER_EQUALS, "artist"}}};
  const CatalogueOrder order = CatalogueOrder::By({CatalogueField::kMusicAlbum, CatalogueField::kMusicTrackNumber});
  auto idsOf = [](const std::vector<XFile>& read) {
    std::vector<uint32_t> found;
    for (const XFile& file : read) found.push_back(file.id);
    return Join(found);
  };
  // Pages of two over five songs: the third starts at offset 4 and holds the last song alone. Size
  // 0 sets no limit, as the full list at the end shows. The pages live until the loop ends, so
  // passing their address is valid.
  for (const XPageRequest& page : {XPageRequest(2, 0), XPageRequest(2, 2), XPageRequest(2, 4), XPageRequest(0, 0)}) {
    SCOPED_TRACE(page.GetOffset());
    std::vector<XFile> listed, kept;
    _cache->GetXFiles(CatalogueMedia::kMusic, bob, -1, kCatalogueRevision, filters, listed, profile, &page, order);
    _cache->GetXFilesKeptPage(bob, kCatalogueRevision, filters, kept, profile, page, order);
    // This compares the two ways of paging with each other and would also hold if both lost the
    // same song. The written-out list at the end settles what the set holds.
    EXPECT_EQ(idsOf(kept), idsOf(listed));
  }
  std::vector<XFile> all;
  _cache->GetXFilesKeptPage(bob, kCatalogueRevision, filters, all, profile, XPageRequest(0, 0), order);
  // Track numbers 1 to 5 in turn: 0x90000000, 12, 0xFFFFFFFE, 0x80000000 and 3.
  EXPECT_EQ(idsOf(all), "2415919104;12;4294967294;2147483648;3;");
}

TEST_F(ClientCacheTimelinesTest, OtherMediaTypesGiveNull) {
  // The photo does lie in 2009-03 under the name asked below, so a null answer comes from the type
  // and not from a search that found nothing.
  const int32_t peer = Apply("bob", "home", {PhotoFile(1, kMarch2009, -1, -1, "a.jpg")});
  // The values around the accepted types 2 and 4, and some far from them.
  for (int32_t type : {-1, 0, 1, 3, 5, 8, INT_MAX}) {
    SCOPED_TRACE(type);
    kivtest::LogCapture log;
    EXPECT_FALSE(_cache->GetMonthlyTimeline(type, peer, kCatalogueRevision));
    EXPECT_FALSE(_cache->GetMonthlyTimelineIds(type, "2009-03", peer, kCatalogueRevision));
    EXPECT_FALSE(_cache->GetXFileByTimeline(type, peer, kCatalogueRevision, "2009-03", "a.jpg"));
    // One assertion from each of the three calls: a refused type is reported as well as answered
    // with null.
    EXPECT_EQ(log.Count("Assertion failure <false>"), 3);
  }
}

TEST_F(ClientCacheTimelinesTest, OneFileOfAMonthByName) {
  // Files 1 and 2 share both month and name and differ in position, so the position tells which of
  // them was read.
  const int32_t peer = Apply("bob", "home",
                             {PhotoFile(1, kMarch2009, 5, 6, "same.jpg"), PhotoFile(2, kMarch2009Early, 7, 8, "same.jpg"),
                              PhotoFile(3, kJanuary2008, -1, -1, "it's.jpg")});
  auto file = _cache->GetPhotoXFileByTimeline(peer, kCatalogueRevision, "2009-03", "same.jpg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->id, 2u);  // the older of the two
  // The photo part is optional, so it is checked before the latitude is read through it.
  ASSERT_TRUE(file->photo);
  EXPECT_EQ(file->photo->latitude, 7);
  // The quote in the name has to reach the search as a plain character.
  file = _cache->GetPhotoXFileByTimeline(peer, kCatalogueRevision, "2008-01", "it's.jpg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->id, 3u);
  // The name exists, but in March 2009: month and name must both match.
  EXPECT_FALSE(_cache->GetPhotoXFileByTimeline(peer, kCatalogueRevision, "2008-01", "same.jpg"));
  // "%" is a name like any other here; as a pattern it would have found one of the March files.
  EXPECT_FALSE(_cache->GetPhotoXFileByTimeline(peer, kCatalogueRevision, "2009-03", "%"));
  // Started after the searches above, so the log holds just the refusal of the empty name.
  kivtest::LogCapture log;
  EXPECT_FALSE(_cache->GetPhotoXFileByTimeline(peer, kCatalogueRevision, "2009-03", ""));
  EXPECT_TRUE(log.Contains("Assertion failure <displayName.size() > 0>"));
}

TEST_F(ClientCacheTimelinesTest, BeforeInitializationNothingRuns) {
  // false leaves the cache uninitialised. The calls must give null or false in this state rather
  // than run a statement.
  auto cache = NewCache(false);
  kivtest::LogCapture log;
  EXPECT_FALSE(cache->GetMonthlyPhotoTimeline(1, 1));
  EXPECT_FALSE(cache->GetMonthlyTimelinePhotoIds("2009-03", 1, 1));
  EXPECT_FALSE(cache->GetPhotoXFileByTimeline(1, 1, "2009-03", "a"));
  EXPECT_FALSE(cache->HasGeoLocatedPhotos(1, 1));
  EXPECT_FALSE(cache->GetPhotoGeoClusters(1, 1, 0, 0, 1, 1, 10));
  EXPECT_FALSE(cache->GetPhotoIdsInGeoCluster(1, 1, 0, 0, 10));
  // GetPhotoXFileByTimeline reports itself under this name because the photo form goes through the
  // general one. A search for its own name would find nothing.
  EXPECT_TRUE(log.Contains("ClientCache::GetXFileByTimeline(): invoked before initialization of ClientCache"));
  // Six calls, one line each: a call that passed its check without a word, or reported twice,
  // would change the count.
  EXPECT_EQ(log.Count("invoked before initialization of ClientCache"), 6);
}

TEST_F(ClientCacheTimelinesTest, GeoLocatedPhotos) {
  // -1 in either coordinate means no position, so 5 with -1 and -1 with 5 do not count, and bob
  // has none.
  const int32_t none = Apply("bob", "home", {PhotoFile(1, 0), PhotoFile(2, 0, 5, -1), PhotoFile(3, 0, -1, 5)});
  // 0, 0 is a real position, not a missing one; this photo alone makes carol's catalogue
  // geolocated.
  const int32_t some = Apply("carol", "away", {PhotoFile(1, 0), PhotoFile(2, 0, 0, 0)});
  EXPECT_FALSE(_cache->HasGeoLocatedPhotos(none, kCatalogueRevision));
  EXPECT_TRUE(_cache->HasGeoLocatedPhotos(some, kCatalogueRevision));
  EXPECT_FALSE(_cache->HasGeoLocatedPhotos(some, 1));
}

// The grid: one case per behaviour, clusters as "lat,lon,count,oneId,avgLat,avgLon;".
// The pole landing on -90 and the "or" box of a south-west latitude above the north-east
// one are documented behaviour that players rely on: pinned here.
TEST_F(ClientCacheTimelinesTest, ClusterTable) {
  // Positions are in millionths of a degree. Photos 1 to 3 lie around a rounding edge: at a step
  // of one degree 10.4 goes to 10, while 10.5 and 10.6 go to 11. Photos 7 to 9 must not turn up in
  // any cluster.
  const int32_t peer = Apply("bob", "home",
                             {
                                 PhotoFile(1, 0, 10400000, 20000000),
                                 PhotoFile(2, 0, 10600000, 20000000),
                                 PhotoFile(3, 0, 10500000, 20000000),
                                 PhotoFile(4, 0, 90000000, 20000000),    // north pole
                                 PhotoFile(5, 0, 45000000, 175000000),   // just west of 180
                                 PhotoFile(6, 0, 45000000, -175000000),  // just east of 180
                                 PhotoFile(7, 0, -1, -1),                // no position
                                 PhotoFile(8, 0, -1, 20000000),          // half a position
                                 PhotoFile(9, 0, -45000000, -1),
                             });
  // The south-west and north-east corners, the step and the expected clusters. At the pole, 90 +
  // 0.5 + 90 gives 180 whole steps, which wrap to 0 and so to -90. A south-west longitude above
  // the north-east one spans the 180th meridian. The largest step puts the six positioned photos
  // in one cell, with an average latitude of 211.5 / 6 = 35.25 degrees.
  const struct {
    const char* name;
    int32_t swLat, swLon, neLat, neLon, step;
    std::string clusters;
  } cases[] = {
      {"rounding to the nearest degree", 0, 0, 20000000, 30000000, 1000000,
       "10000000,20000000,1,1,10400000,20000000;11000000,20000000,2,2,10550000,20000000;"},
      {"the pole wraps to -90", 80000000, 0, 90000000, 30000000, 1000000,
       "-90000000,20000000,1,4,90000000,20000000;"},
      {"across the 180th meridian", 40000000, 170000000, 50000000, -170000000, 1000000,
       "45000000,-175000000,1,6,45000000,-175000000;45000000,175000000,1,5,45000000,175000000;"},
      {"equal latitudes admit all", 7, 170000000, 7, -170000000, 0,
       "45000000,-175000000,1,6,45000000,-175000000;45000000,175000000,1,5,45000000,175000000;"},
      {"step 0: one per photo", 10000000, 0, 11000000, 30000000, 0,
       "10400000,20000000,1,1,10400000,20000000;10500000,20000000,1,3,10500000,20000000;"
       "10600000,20000000,1,2,10600000,20000000;"},
      {"south-west above north-east: the outside", 80000000, -180000000, 5000000, 180000000, 0,
       "90000000,20000000,1,4,90000000,20000000;"},
      {"the largest step", -90000000, -180000000, 90000000, 180000000, INT_MAX,
       "-90000000,-180000000,6,1,35250000,13333333;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    auto clusters = _cache->GetPhotoGeoClusters(peer, kCatalogueRevision, c.swLat, c.swLon, c.neLat, c.neLon, c.step);
    EXPECT_EQ(log.Count(" ERROR "), 0);
    ASSERT_TRUE(clusters);
    std::vector<std::string> texts;
    for (const PhotoGeoCluster& x : *clusters) {
      texts.push_back(std::to_string(x.clusterLatitude) + "," + std::to_string(x.clusterLongitude) + "," +
                      std::to_string(x.count) + "," + std::to_string(x.oneRemoteId) + "," +
                      std::to_string(x.avgLatitude) + "," + std::to_string(x.avgLongitude) + ";");
    }
    // Sorted as text, unlike in Lines: "-" comes before the digits, so -175000000 stands before
    // 175000000. Expected clusters in the table are written in this order.
    std::sort(texts.begin(), texts.end());
    std::string joined;
    for (const std::string& text : texts) joined += text;
    EXPECT_EQ(joined, c.clusters);
  }
}

TEST_F(ClientCacheTimelinesTest, ClusterIdsAndRefusals) {
  // Photo 8 lies just beside 0, 0 and photo 7 has no position. With -1, -1 taken as a place, photo
  // 7 would round into the same cell at a step of one degree.
  const int32_t peer = Apply("bob", "home",
                             {PhotoFile(1, 0, 10400000, 20000000), PhotoFile(2, 0, 10600000, 20000000),
                              PhotoFile(3, 0, 10500000, 20000000), PhotoFile(4, 0, 90000000, 0),
                              PhotoFile(7, 0, -1, -1), PhotoFile(8, 0, 1000, 1000)});
  // A cell is named by the coordinates its cluster carries, so the pole's photo is found under -90
  // and not under 90. At step 1 photo 8, at 1000, 1000, is no longer in the cell of 0, 0.
  const struct {
    int32_t lat, lon, step;
    // No value means the call must refuse and return null; "" means it runs and finds nothing.
    // Step 0 is refused here although GetPhotoGeoClusters accepts it.
    std::optional<std::string> ids;
  } cases[] = {
      {11000000, 20000000, 1000000, "2;3;"},
      {10000000, 20000000, 1000000, "1;"},
      {-90000000, 0, 1000000, "4;"},
      {90000000, 0, 1000000, ""},  // the pole's photo is not here
      {0, 0, 1000000, "8;"},       // never the photo without a position
      {0, 0, 1, ""},
      {0, 0, 0, std::nullopt},
      {0, 0, -1, std::nullopt},
      {0, 0, INT_MIN, std::nullopt},
      {90000001, 0, 1000000, std::nullopt},
      {0, -180000001, 1000000, std::nullopt},
      {INT_MIN, INT_MAX, 1000000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lat) + "," + std::to_string(c.lon) + " step " + std::to_string(c.step));
    kivtest::LogCapture log;
    auto ids = _cache->GetPhotoIdsInGeoCluster(peer, kCatalogueRevision, c.lat, c.lon, c.step);
    // A refusal is logged (the check and its reason); an accepted step runs without an error.
    EXPECT_EQ(log.Count(" ERROR "), c.ids ? 0 : 2);
    // The check stands before the ids are read, so a wrong null ends the test instead of being
    // followed.
    ASSERT_EQ(ids != nullptr, c.ids.has_value());
    if (!ids) continue;
    // The order of a cell's ids is not part of this check.
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(Join(*ids), *c.ids);
  }
  // One capture for the refused step and the boxes after it, so the count at the end covers both.
  kivtest::LogCapture log;
  EXPECT_FALSE(_cache->GetPhotoGeoClusters(peer, kCatalogueRevision, 0, 0, 1, 1, -1));
  EXPECT_TRUE(log.Contains("ClientCache::GetPhotoGeoClusters(): invalid minDistance -1"));
  // Each box has at least one value outside ±90 or ±180 degrees. Longitude 190 is refused, not
  // wrapped to -170, and equal latitudes, which admit any latitude, do not lift the range check.
  const int32_t boxes[][4] = {{-90000001, 0, 0, 0},  {0, -180000001, 0, 0}, {0, 0, 90000001, 0},
                              {0, 0, 0, 180000001},  {0, 190000000, 0, 0},  {INT_MIN, 0, 0, 0},
                              {0, 0, INT_MAX, 0},    {0, INT_MIN, 0, INT_MAX}};
  for (const auto& box : boxes) {
    EXPECT_FALSE(_cache->GetPhotoGeoClusters(peer, kCatalogueRevision, box[0], box[1], box[2], box[3], 1000000));
  }
  // One assertion for the negative step and one for each of the eight boxes, nine together.
  EXPECT_EQ(log.Count("Assertion failure <false>"), 1 + static_cast<int>(std::size(boxes)));
}

// Coordinates out of range from a buddy are no position: never geolocated, in no cluster,
// in no cluster's ids, whatever the box.
TEST_F(ClientCacheTimelinesTest, PositionsOutOfRangeAreNoPosition) {
  // One coordinate per photo is out of range while the other is a plain 0, so a single bad
  // coordinate is enough to lose the position. 90000001 and -180000001 are the nearest values
  // outside.
  const int32_t peer = Apply("bob", "home",
                             {PhotoFile(1, 0, INT_MAX, 0), PhotoFile(2, 0, 0, INT_MIN), PhotoFile(3, 0, 90000001, 0),
                              PhotoFile(4, 0, 0, -180000001)});
  EXPECT_FALSE(_cache->HasGeoLocatedPhotos(peer, kCatalogueRevision));
  // Step 0 makes no grid and INT_MAX makes a single cell, so the photos must be left out before
  // the grid formula is reached.
  for (int32_t step : {0, 1000000, INT_MAX}) {
    SCOPED_TRACE(step);
    auto clusters = _cache->GetPhotoGeoClusters(peer, kCatalogueRevision, 0, 0, 0, 0, step);  // every value
    ASSERT_TRUE(clusters);
    EXPECT_TRUE(clusters->empty());
  }
  // Where INT_MAX would land at one degree: (2^31 - 1 + 500000 + 90000000) / 10^6 * 10^6 mod 180 degrees.
  auto ids = _cache->GetPhotoIdsInGeoCluster(peer, kCatalogueRevision, -13000000, 0, 1000000);
  // The sum is 2237983647, which is 2237 whole steps; 2237 mod 180 is 77, and 77 - 90 gives -13.
  // The cell asked is a valid one, so the answer is an empty list and not null.
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

// Every cluster's ids are exactly the photos the cluster counted, and the clusters are
// what an independent reading of the grid formula makes of the same rows.
TEST_F(ClientCacheTimelinesTest, GeneratedCataloguesClustersMatchThePythonReading) {
  kivtest::CatalogueSpec spec;
  // A fixed seed keeps the catalogue the same in each run, so a mismatch can be repeated.
  spec.seed = 48;
  spec.photos = 1500;
  spec.historySteps = 200;
  const kivtest::CatalogueGenerator generator(spec);
  const int32_t peer = ClientCache::makePeerId(Peer("bob", "home"));
  InsertPeer("bob", "home", peer);
  // The deltas are handed over one by one in the generator's order, and each is moved into the
  // call.
  for (auto& delta : generator.MakeDeltas()) _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
  const int32_t revision = _cache->GetRevisionByPeerId(peer);
  // Shows that the cache arrived at the generator's last revision; otherwise the comparison would
  // run on a partly built catalogue.
  ASSERT_EQ(revision, static_cast<int32_t>(generator.GetRevision()));
  const std::string rows = _dir.File("rows.txt");
  // Photos without a usable position are written out too. The script has to leave them out by
  // itself, so the cache's rule on positions is compared as well as the grid.
  ASSERT_TRUE(kivtest::WriteFile(
      rows, Sql("select PhotoLatitude, PhotoLongitude, RemoteId from XFILESPHOTO join XFILES on XFILES.Id = "
                "XFILESPHOTO.Id where PeerId = " + std::to_string(peer) +
                " and RevisionAdded <= " + std::to_string(revision) + " and RevisionDeleted is null;")));
  const std::string script = kivtest::SourceDir() + "/Core/Client/tests/geo_clusters.py";
  // Steps that divide 180 degrees evenly and some that do not, such as 7000001, where the last
  // cell is cut short. The sixth box has both its south-west values above the north-east ones, and
  // the last, all zeros, admits every position.
  const struct {
    int32_t swLat, swLon, neLat, neLon, step;
  } cases[] = {
      {-90000000, -180000000, 90000000, 180000000, 1000000},
      {-90000000, -180000000, 90000000, 180000000, 10000000},
      {-90000000, -180000000, 90000000, 180000000, 100000000},
      {-90000000, -180000000, 90000000, 180000000, 7000001},
      {-90000000, -180000000, 90000000, 180000000, INT_MAX},
      {30000000, 150000000, -30000000, -150000000, 5000000},
      {-20000000, -40000000, 25000000, 60000000, 0},
      {0, 0, 0, 0, 3000000},
  };
  for (const auto& c : cases) {
    // The script takes the step first, while the cache takes it last.
    const std::string args = std::to_string(c.step) + " " + std::to_string(c.swLat) + " " + std::to_string(c.swLon) +
                             " " + std::to_string(c.neLat) + " " + std::to_string(c.neLon);
    SCOPED_TRACE(args);
    auto clusters = _cache->GetPhotoGeoClusters(peer, revision, c.swLat, c.swLon, c.neLat, c.neLon, c.step);
    ASSERT_TRUE(clusters);
    // Two empty lists would agree without showing anything, so each case must yield clusters.
    ASSERT_FALSE(clusters->empty());
    std::string expected;
    // The exit code is asserted first: a script that failed would otherwise show up as a puzzling
    // difference in the text.
    ASSERT_EQ(kivtest::RunCommand("python3 " + script + " " + args + " < " + rows, &expected), 0);
    EXPECT_EQ(Lines(*clusters), expected);
    // Ids are asked of the whole grid cell: compare where the box holds every cell whole.
    if (c.step == 0 || c.neLat - c.swLat != 180000000 || c.neLon - c.swLon != 360000000) continue;
    for (const PhotoGeoCluster& cluster : *clusters) {
      // The cluster's own coordinates go back in as the name of its cell, so grouping and lookup
      // must round and wrap alike. Step 0 was skipped above because this call refuses it.
      auto ids = _cache->GetPhotoIdsInGeoCluster(peer, revision, cluster.clusterLatitude, cluster.clusterLongitude,
                                                 c.step);
      ASSERT_TRUE(ids);
      ASSERT_EQ(static_cast<int32_t>(ids->size()), cluster.count);
      // oneRemoteId is the smallest id of the cluster, not just any of them.
      EXPECT_EQ(static_cast<int32_t>(*std::min_element(ids->begin(), ids->end())), cluster.oneRemoteId);
    }
  }
}

}  // namespace

// Three buddies' maps against the shell's reading of every photo row of the buddy, whatever
// its file type: half-way through their deltas, then after the later ones added and removed
// photos. The map's statements find a buddy's photos through the
// photo index, not by walking its tracks and folders.
TEST_F(ClientCacheTimelinesTest, MapsOfSeveralBuddiesFollowTheirDeltas) {
  struct Buddy {
    const char* name;
    uint32_t seed, tracks, photos;
    // Filled from the generated catalogue.
    struct Copy {
      int32_t id = 0;
      std::vector<std::unique_ptr<XFileSetDelta>> deltas;
    } copy;
  };
  // The seeds differ, so the three catalogues do too. cid has no photos, which also covers a map
  // that has to stay empty beside two filled ones.
  Buddy buddies[] = {{"bob", 61, 500, 900, {}}, {"ann", 62, 300, 400, {}}, {"cid", 63, 400, 0, {}}};
  for (Buddy& buddy : buddies) {
    kivtest::CatalogueSpec spec;
    spec.seed = buddy.seed;
    spec.tracks = buddy.tracks;
    spec.photos = buddy.photos;
    spec.historySteps = 300;
    spec.maxChangePerDelta = 60;
    spec.serverName = buddy.name;
    const kivtest::CatalogueGenerator generator(spec);
    buddy.copy.id = ClientCache::makePeerId(Peer(buddy.name, "home"));
    buddy.copy.deltas = generator.MakeFollowedDeltas(generator.GetRevision() / 2);
    // Enough deltas that the halfway stop below has some on both sides.
    ASSERT_GT(buddy.copy.deltas.size(), 4u);
    InsertPeer(buddy.name, "home", buddy.copy.id);
  }
  const std::string script = kivtest::SourceDir() + "/Core/Client/tests/geo_clusters.py";
  const std::string rows = _dir.File("rows.txt");
  // South-west latitude and longitude, then north-east: the order in which both the cache and the
  // script take a box.
  const int32_t kWorld[] = {-90000000, -180000000, 90000000, 180000000};
  size_t mapped = 0;  // clusters met over the checks
  // read: the grid's clusters compared with the independent reading too.
  auto check = [&](const Buddy& buddy, bool read) {
    // Taken from the cache, because halfway through the deltas it is not the generator's last
    // revision.
    const int32_t revision = _cache->GetRevisionByPeerId(buddy.copy.id);
    SCOPED_TRACE(std::string(buddy.name) + " at " + std::to_string(revision));
    const std::string current = " from XFILESPHOTO join XFILES on XFILES.Id = XFILESPHOTO.Id where PeerId = " +
                                std::to_string(buddy.copy.id) + " and RevisionAdded <= " + std::to_string(revision) +
                                " and RevisionDeleted is null";
    // The rule for a position written out a second time in SQL: neither coordinate is -1 and both
    // are in range. It has to change together with the cache's own rule.
    const std::string placed =
        current + " and PhotoLatitude != -1 and PhotoLongitude != -1 and PhotoLatitude between -90000000 and "
                  "90000000 and PhotoLongitude between -180000000 and 180000000";
    // One id per line, in rising order, the form the clusters' ids are brought into at the end. An
    // empty text means that no photo has a position.
    const std::string positioned = Sql("select RemoteId" + placed + " order by RemoteId;");
    EXPECT_EQ(_cache->HasGeoLocatedPhotos(buddy.copy.id, revision), !positioned.empty());
    // Step 0: each photo its own cluster.
    auto each = _cache->GetPhotoGeoClusters(buddy.copy.id, revision, kWorld[0], kWorld[1], kWorld[2], kWorld[3], 0);
    ASSERT_TRUE(each);
    // At step 0 a cluster is a single photo: count 1 and an average equal to its position.
    // Ordering by columns 1, 2 and 4 matches Lines, as the third column is 1 throughout.
    EXPECT_EQ(Lines(*each), Sql("select PhotoLatitude, PhotoLongitude, 1, RemoteId, PhotoLatitude, PhotoLongitude" +
                                placed + " order by 1, 2, 4;"));
    // A grid: the clusters as the independent reading makes them of every photo row, and
    // their ids together every positioned photo, once. (The reading starts a Python.)
    const int32_t step = 30000000;
    auto clusters =
        _cache->GetPhotoGeoClusters(buddy.copy.id, revision, kWorld[0], kWorld[1], kWorld[2], kWorld[3], step);
    ASSERT_TRUE(clusters);
    if (read) {
      // Uses the rows before the position rule, so the script applies that rule itself.
      ASSERT_TRUE(kivtest::WriteFile(rows, Sql("select PhotoLatitude, PhotoLongitude, RemoteId" + current + ";")));
      std::string expected;
      ASSERT_EQ(kivtest::RunCommand("python3 " + script + " " + std::to_string(step) + " " +
                                        std::to_string(kWorld[0]) + " " + std::to_string(kWorld[1]) + " " +
                                        std::to_string(kWorld[2]) + " " + std::to_string(kWorld[3]) + " < " + rows,
                                    &expected),
                0);
      EXPECT_EQ(Lines(*clusters), expected);
    }
    mapped += clusters->size();
    std::vector<uint32_t> ids;
    for (const PhotoGeoCluster& cluster : *clusters) {
      auto inCluster = _cache->GetPhotoIdsInGeoCluster(buddy.copy.id, revision, cluster.clusterLatitude,
                                                       cluster.clusterLongitude, step);
      ASSERT_TRUE(inCluster);
      EXPECT_EQ(static_cast<int32_t>(inCluster->size()), cluster.count);
      ids.insert(ids.end(), inCluster->begin(), inCluster->end());
    }
    // Sorted to match the SQL list. A photo missing from its cell or found in two would make the
    // texts differ.
    std::sort(ids.begin(), ids.end());
    std::string listed;
    for (uint32_t id : ids) listed += std::to_string(id) + "\n";
    EXPECT_EQ(listed, positioned);
  };
  // The buddies' deltas taking turns, so that their rows mix.
  auto receive = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      for (Buddy& buddy : buddies) {
        // The buddies may have different numbers of deltas; one that has run out is passed over
        // while the others go on.
        if (i < buddy.copy.deltas.size())
          _cache->ReceiveXFileSetDelta(Peer(buddy.name, "home"), std::move(buddy.copy.deltas[i]));
      }
    }
  };
  // The halfway point is bob's and is used for the other two as well. 1000 is an upper end and not
  // a count: the size check in receive passes over indexes beyond a buddy's last delta.
  const size_t half = buddies[0].copy.deltas.size() / 2, all = 1000;
  receive(0, half);
  for (const Buddy& buddy : buddies) check(buddy, false);
  // Starts where the first call stopped. The ranges must not overlap, because the deltas already
  // sent were moved from and their places hold null.
  receive(half, all);
  for (const Buddy& buddy : buddies) check(buddy, true);
  // The checks would also agree on empty maps; this makes sure that a fair number of clusters was
  // compared.
  EXPECT_GT(mapped, 30u);
  // Deleted rows stay in the table with RevisionDeleted set. Bob must have some in this range of
  // file types, or the checks would not have met a removed photo.
  EXPECT_NE(Sql("select count(*) from XFILES where PeerId = " + std::to_string(buddies[0].copy.id) +
                " and RevisionDeleted is not null and FileType > 100 and FileType < 200;"),
            "0\n");

  // The statement the map ran, as logged, walks the photo index.
  kivtest::LogCapture log(KIV_TRACE_DEBUG);
  ASSERT_TRUE(_cache->GetPhotoGeoClusters(buddies[0].copy.id, _cache->GetRevisionByPeerId(buddies[0].copy.id), kWorld[0], kWorld[1],
                                          kWorld[2], kWorld[3], 10000000));
  const std::string text = log.Text();
  // The text in the log right before the statement, including its two spaces; a change to that log
  // line has to be made here too.
  const std::string mark = "GetPhotoGeoClusters():  query: ";
  const size_t at = text.find(mark);
  // Without the mark, the cuts below would take a wrong piece of the log, so the test stops and
  // prints what was logged.
  ASSERT_NE(at, std::string::npos) << text;
  // The line ends with " [file:line]".
  const std::string line = text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
  // Cut at the last " [", so that a bracket inside the statement itself does not shorten it.
  const std::string statement = line.substr(0, line.rfind(" ["));
  const std::string plan = Sql("explain query plan " + statement + ";");
  // Looked for without the words before it, so a plan that uses the index as a covering one
  // matches too.
  EXPECT_NE(plan.find("INDEX XFILES_PHOTO_INDEX"), std::string::npos) << statement << "\n" << plan;
}
