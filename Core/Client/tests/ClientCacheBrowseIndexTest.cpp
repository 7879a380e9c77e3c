// The browse indexes change how SQLite finds a buddy's rows, never which rows come or in
// what order: every listing of a generated 20,000-track buddy is compared as the queries
// give it with the indexes and after they have been dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/tests/ClientCacheDeltaSupport.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Shared/KivOpt/KivCanonicalize.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"
#include "tests/support/CatalogueGenerator.h"

namespace {
using clientcachetest::kBob;

// Enough rows for deep pages and many-track groups; each listing without the indexes sorts
// them all, so more rows only cost time.
constexpr int32_t kTracks = 20000;

// One value of a tag column the players filter songs by.
using TagValues = std::vector<std::pair<CatalogueField, std::string>>;

// Order is part of the text, so two listings with the same ids in another order differ. The
// pointer must not be null; callers pass get() of a temporary, which lives until the whole
// expression is done.
std::string Ids(const std::vector<uint32_t>* ids) {
  std::string text;
  for (uint32_t id : *ids) text += std::to_string(id) + ",";
  return text;
}

// Each listing of a buddy by name: ids in order, or the rows' texts and counts.
std::vector<std::pair<std::string, std::string>> AllListings(ClientCache& cache, int32_t peer, int32_t revision,
                                                           const XMusicProfile& profile,
                                                           const XPhotoProfile& photoProfile,
                                                           const std::string& album, const TagValues& tags) {
  // Calls with the same arguments add the same names in the same order, which lets the tests
  // compare two results position by position. A new listing added here is therefore covered by all
  // the tests that call this function.
  std::vector<std::pair<std::string, std::string>> listings;
  auto add = [&](const std::string& name, const std::string& text) { listings.emplace_back(name, text); };
  const FieldFilters byAlbum = {{CatalogueField::kMusicAlbum, {FILTER_EQUALS, album}}};
  // Count first, then offset: the first 50 rows, 50 from the middle at 10000 and the last 50 at
  // 19950. A catalogue with fewer rows gets empty texts for the deep pages.
  const XPageRequest pages[] = {{50, 0}, {50, kTracks / 2}, {50, kTracks - 50}};
  using F = CatalogueField;
  // Most of these keys leave ties, such as the many tracks of one genre, so the comparison also
  // covers the order of rows that are equal under the key.
  const std::pair<const char*, CatalogueOrder> orders[] = {
      {"album, track", CatalogueOrder::By({F::kMusicAlbum, F::kMusicTrackNumber})},
      {"name", CatalogueOrder::By({F::kMusicName})},
      {"artist", CatalogueOrder::By({F::kMusicArtist})},
      {"genre", CatalogueOrder::By({F::kMusicGenre})},
      {"composer", CatalogueOrder::By({F::kMusicComposer})},
      {"album", CatalogueOrder::By({F::kMusicAlbum})},
      {"disc, track, name", CatalogueOrder::By({F::kMusicDiscNumber, F::kMusicTrackNumber, F::kMusicName})},
  };
  // Each order is asked for as a whole, by page and within one album, since a limit or an equality
  // filter can lead SQLite to another plan than the full listing.
  for (const auto& [label, order] : orders) {
    add(std::string("all by ") + label,
        Ids(cache.GetXFileIds(CatalogueMedia::kMusic, peer, -1, revision, {}, profile, nullptr, order).get()));
    for (const XPageRequest& page : pages) {
      add(std::string("page at ") + std::to_string(page.GetOffset()) + " by " + label,
          Ids(cache.GetXFileIds(CatalogueMedia::kMusic, peer, -1, revision, {}, profile, &page, order).get()));
    }
    add(std::string("one album by ") + label,
        Ids(cache.GetXFileIds(CatalogueMedia::kMusic, peer, -1, revision, byAlbum, profile, nullptr, order).get()));
  }
  // Each tag gets four looks: its songs with no order given, the first page of these, the songs by
  // name and their count.
  for (const auto& [field, value] : tags) {
    const FieldFilters byTag = {{field, {FILTER_EQUALS, value}}};
    const std::string column = CatalogueColumn(field);
    // An empty order still promises a fixed sequence, so it is compared as strictly as the sorted
    // ones.
    add("one " + column,
        Ids(cache.GetXFileIds(CatalogueMedia::kMusic, peer, -1, revision, byTag, profile, nullptr, {}).get()));
    add("one " + column + " page",
        Ids(cache.GetXFileIds(CatalogueMedia::kMusic, peer, -1, revision, byTag, profile, &pages[0], {}).get()));
    add("one " + column + " by name", Ids(cache
                                              .GetXFileIds(CatalogueMedia::kMusic, peer, -1, revision, byTag, profile,
                                                           nullptr, CatalogueOrder::By({CatalogueField::kMusicName}))
                                              .get()));
    add("one " + column + " count",
        std::to_string(cache.GetXFilesCount(CatalogueMedia::kMusic, peer, -1, revision, byTag, profile)));
  }
  add("photos by date", Ids(cache.GetXFileIds(CatalogueMedia::kPhoto, peer, -1, revision, {}, photoProfile, nullptr,
                                                CatalogueOrder::By({CatalogueField::kPhotoDateTaken})).get()));
  std::vector<XFile> files;
  // Complete rows instead of bare ids: the display name shows that each id still comes with its
  // own columns.
  cache.GetXFiles(CatalogueMedia::kMusic, peer, -1, revision, {}, files, profile, &pages[1],
                  CatalogueOrder::By({CatalogueField::kMusicName}));
  std::string rows;
  for (const XFile& file : files) rows += std::to_string(file.id) + " " + file.displayName + "|";
  add("files in the middle by name", rows);
  add("count", std::to_string(cache.GetXFilesCount(CatalogueMedia::kMusic, peer, -1, revision, {}, profile)));
  add("one album count",
      std::to_string(cache.GetXFilesCount(CatalogueMedia::kMusic, peer, -1, revision, byAlbum, profile)));
  // The same album through a separate method, which takes the name as a C string and not as a
  // filter.
  add("song ids of one album", Ids(cache.GetSongIds(peer, revision, profile, album.c_str(), nullptr, nullptr).get()));
  // Puts all five fields of a row into the text, so a wrong total shows even where the groups and
  // their order are right.
  auto groups = [](const std::vector<MusicGroupRow>& list) {
    std::string text;
    for (const MusicGroupRow& row : list)
      text += row.name + "/" + row.album + "/" + row.genre + "/" + std::to_string(row.trackCount) + "/" +
              std::to_string(row.albumCount) + "|";
    return text;
  };
  add("composers", groups(*cache.GetMusicGroups(CatalogueField::kMusicComposer, peer, {}, revision,
                                                profile, nullptr)));
  add("composers page", groups(*cache.GetMusicGroups(CatalogueField::kMusicComposer, peer, {},
                                                     revision, profile, &pages[0])));
  add("albums", groups(*cache.GetMusicGroups(CatalogueField::kMusicAlbum, peer, {}, revision,
                                             profile, nullptr)));
  add("artists", groups(*cache.GetMusicGroups(CatalogueField::kMusicArtist, peer, {}, revision,
                                              profile, nullptr)));
  add("albums page", groups(*cache.GetMusicGroups(CatalogueField::kMusicAlbum, peer, {}, revision,
                                                  profile, &pages[0])));
  add("artists page", groups(*cache.GetMusicGroups(CatalogueField::kMusicArtist, peer, {}, revision,
                                                   profile, &pages[0])));
  // Three counts in one text; the composers' count has its own entry further down.
  add("grouping counts", std::to_string(cache.GetMusicGroupsCount(CatalogueField::kMusicArtist,
                                                                  peer, {}, revision, profile)) +
                             " " +
                             std::to_string(cache.GetMusicGroupsCount(
                                 CatalogueField::kMusicAlbum, peer, {}, revision, profile)) +
                             " " +
                             std::to_string(cache.GetMusicGroupsCount(
                                 CatalogueField::kMusicGenre, peer, {}, revision, profile)));
  std::string genres;
  const auto genreRows =
      cache.GetMusicGroups(CatalogueField::kMusicGenre, peer, {}, revision, profile, nullptr);
  // Genre rows are compared by genre and track count alone.
  for (const MusicGroupRow& genre : *genreRows)
    genres += genre.genre + "/" + std::to_string(genre.trackCount) + "|";
  add("genres", genres);
  add("composer count", std::to_string(cache.GetMusicGroupsCount(CatalogueField::kMusicComposer,
                                                                 peer, {}, revision, profile)));
  // A page past the first groups of each grouping: the walks of the summary skip and stop
  // by group, not by track.
  const XPageRequest groupPage(5, 3);
  std::string genrePage;
  const auto genrePageRows =
      cache.GetMusicGroups(CatalogueField::kMusicGenre, peer, {}, revision, profile, &groupPage);
  for (const MusicGroupRow& genre : *genrePageRows)
    genrePage += genre.genre + "/" + std::to_string(genre.trackCount) + "|";
  add("genres page", genrePage);
  add("composers later page", groups(*cache.GetMusicGroups(CatalogueField::kMusicComposer, peer, {},
                                                           revision, profile, &groupPage)));
  add("albums later page", groups(*cache.GetMusicGroups(CatalogueField::kMusicAlbum, peer, {},
                                                        revision, profile, &groupPage)));
  add("artists later page", groups(*cache.GetMusicGroups(CatalogueField::kMusicArtist, peer, {},
                                                         revision, profile, &groupPage)));
  return listings;
}


// One generated buddy, received in many deltas, with a track picked from it whose tags feed the
// filters. The tests share the steps of listing, dropping the indexes and listing again; dropping
// cannot be undone within a test, so the indexed listings have to be taken first.
class ClientCacheBrowseIndexTest : public clientcachetest::ClientCacheTest {
 protected:
  void SetUp() override {
    _cache = NewCache();
    _profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
    // High enough that bit rate excludes no track; the second test lowers it before its first
    // listing.
    _profile.bitRateThreshold = 100000;
    _photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
    // The row has to exist under the same name and location before the deltas for that buddy
    // arrive.
    InsertPeer("bob", "home", kBob);
    kivtest::CatalogueSpec spec;
    // A fixed seed, so that the generated catalogue is the same on each run and a failure can be
    // repeated.
    spec.seed = 46;
    spec.tracks = static_cast<uint32_t>(kTracks);
    // With 20000 tracks this makes 1666 artists, 2000 albums and 400 photos, about 12 tracks to an
    // artist and 10 to an album.
    spec.artists = spec.tracks / 12;
    spec.albums = spec.tracks / 10;
    spec.photos = spec.tracks / 50;
    spec.photoFolderDepth = 2;
    // The rows arrive over a history of changes instead of in one load, so their order in the
    // tables need not be their order by revision.
    spec.historySteps = 100;
    spec.maxChangePerDelta = 4000;
    const kivtest::CatalogueGenerator generator(spec);
    // The deltas build on each other and must go in as the generator gives them; the revision
    // check below fails if the last one was not reached.
    for (auto& delta : generator.MakeDeltas()) _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
    _revision = static_cast<int32_t>(generator.GetRevision());
    ASSERT_EQ(_cache->GetRevisionByPeerId(kBob), _revision);
    std::vector<XFile> files;
    // One track at offset 1000 by remote id. Taking album and tags from a stored track ensures
    // that each filter has at least one match.
    const XPageRequest one(1, kTracks / 20);
    _cache->GetXFiles(CatalogueMedia::kMusic, kBob, -1, _revision, {}, files, _profile, &one,
                      CatalogueOrder::By({CatalogueField::kRemoteId}));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with empty
    // tags.
    ASSERT_EQ(files.size(), 1u);
    // Refers into files, which ends with this function; the members below keep copies of the
    // texts.
    const XMusic& music = *files[0].GetMusic();
    _album = music.album;
    _tags = {{CatalogueField::kMusicArtist, music.artist},
             {CatalogueField::kMusicGenre, music.genre},
             {CatalogueField::kMusicComposer, music.composer}};
  }

  // Reads the members anew on each call, so a changed _profile takes effect from the next listing
  // on.
  std::vector<std::pair<std::string, std::string>> Listings() {
    return AllListings(*_cache, kBob, _revision, _profile, _photoProfile, _album, _tags);
  }

  std::unique_ptr<ClientCache> _cache;
  XMusicProfile _profile;
  XPhotoProfile _photoProfile;
  int32_t _revision = 0;
  std::string _album;
  TagValues _tags;
};

void ExpectSameListings(const std::vector<std::pair<std::string, std::string>>& indexed,
                        const std::vector<std::pair<std::string, std::string>>& sorted) {
  ASSERT_EQ(indexed.size(), sorted.size());
  for (size_t i = 0; i < indexed.size(); ++i) {
    // Two empty listings would be equal and prove nothing, so each one must hold something. That
    // asks for a profile most tracks pass; otherwise the page at 19950 would be empty.
    EXPECT_FALSE(indexed[i].second.empty()) << indexed[i].first;
    EXPECT_EQ(indexed[i].second, sorted[i].second) << indexed[i].first;
  }
}

TEST_F(ClientCacheBrowseIndexTest, ListingsAreTheSameWithAndWithoutTheIndexes) {
  // Taken before the drop, while the indexes can still serve the queries.
  const auto indexed = Listings();
  ASSERT_TRUE(_cache->DropBrowseIndexes());
  // Confirms that the indexes are really gone; if some were left, the second listing could use
  // them and the comparison would be of one plan with itself.
  EXPECT_EQ(Sql("select count(*) from sqlite_master where name like 'XFILESMUSIC_%' or name like 'XFILESPHOTO_%' "
                "or name = 'XFILES_WINDOW_INDEX';"),
            "0\n");
  ExpectSameListings(indexed, Listings());
}

// A player's profile that some tracks fail: its kept groups (once the store's pass kept
// them) and every other listing are those the statements give without the indexes and the
// summary, summed by SQLite.
TEST_F(ClientCacheBrowseIndexTest, ListingsOfAProfileSomeTracksFailAreTheSameWithoutTheIndexes) {
  _profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_WMA};
  _profile.bitRateThreshold = 192;
  // This call is also what makes the profile known to the store: KeepWantedGroups below has
  // something to keep only after a query has asked for it.
  EXPECT_GT(
      _cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kBob, {}, _revision, _profile),
      0);  // met: its groups are wanted
  ASSERT_TRUE(_cache->KeepWantedGroups());
  // One row for the one profile asked for so far; with none, the listings below would not come
  // from kept groups.
  ASSERT_EQ(Sql("select count(*) from MUSICGROUPFILTERS;"), "1\n");
  // Drops results already held, such as the count asked for above, so that the next listings are
  // worked out from the kept groups.
  _cache->ForgetKeptResults();
  const auto kept = Listings();
  ASSERT_TRUE(_cache->DropBrowseIndexes());
  const auto summed = Listings();
  // Fewer tracks pass: the deep pages are empty, the groupings not.
  ASSERT_EQ(kept.size(), summed.size());
  // Compared here and not by ExpectSameListings, which would reject the empty deep pages; the
  // inner loop asks for content only where this profile must still have some.
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].second, summed[i].second) << kept[i].first;
    for (const char* grouping : {"artists", "albums", "composers", "grouping counts"})
      if (kept[i].first == grouping) EXPECT_FALSE(kept[i].second.empty()) << grouping;
  }
}

// A player's songs of one artist (genre, composer) come as the buddy's whole unordered
// listing has them, other spellings of the name among them: a file sent again later keeps
// its row but moves to its new revision, so the index's row order would differ.
class ClientCacheTagListingTest : public clientcachetest::ClientCacheTest {};

TEST_F(ClientCacheTagListingTest, OneTagsSongsKeepTheRevisionOrderOfTheWholeListing) {
  constexpr int32_t kAnn = 515;
  auto cache = NewCache();
  InsertPeer("ann", "den", kAnn);
  // Odd ids belong to the wanted artist, in two spellings: 1, 5, 7 and 11 are "The Band", while 3
  // and 9, divisible by 3, are "THE BAND". Genre follows the same split, and even ids belong to
  // others.
  auto song = [](uint32_t id) {
    const bool ours = id % 2 == 1;
    XFile file = clientcachetest::MusicFile(id, {"m"}, "Song " + std::to_string(id),
                                            ours ? (id % 3 ? "The Band" : "THE BAND") : "Others", "Album",
                                            ours ? (id % 3 ? "Jazz" : "jazz") : "Rock");
    file.GetMusic()->composer = ours ? "Ann" : "Bea";
    return file;
  };
  std::vector<XFile> first;
  for (uint32_t id = 1; id <= 12; ++id) first.push_back(song(id));
  clientcachetest::ApplyDelta(*cache, Peer("ann", "den"), kAnn, 0, 1, {.files = std::move(first)});
  std::vector<XFile> again;
  // Two wanted songs and one foreign song, 4, are sent again unchanged, so only their revision
  // moves.
  for (uint32_t id : {3u, 4u, 9u}) again.push_back(song(id));
  clientcachetest::ApplyDelta(*cache, Peer("ann", "den"), kAnn, 1, 2, {.files = std::move(again)});
  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3};
  profile.bitRateThreshold = 100000;
  // The reference order: the nine untouched songs of revision 1 by id, then the three sent again
  // at revision 2. Without the even ids this is the 1,5,7,11,3,9 expected of each tag below.
  ASSERT_EQ(Ids(cache->GetXFileIds(CatalogueMedia::kMusic, kAnn, -1, 2, {}, profile, nullptr, {}).get()),
            "1,2,5,6,7,8,10,11,12,3,4,9,");
  const struct {
    CatalogueField field;
    // Each value differs in case from what is stored, so it matches only if the comparison ignores
    // case.
    const char* value;
  } kCases[] = {{CatalogueField::kMusicArtist, "the band"},
                {CatalogueField::kMusicGenre, "JAZZ"},
                {CatalogueField::kMusicComposer, "ann"}};
  // The first pass runs with the indexes, the second after the drop at the end of the loop; both
  // must meet the same fixed texts, not merely agree with each other.
  for (const bool indexed : {true, false}) {
    for (const auto& tag : kCases) {
      SCOPED_TRACE(std::string(CatalogueColumn(tag.field)) + (indexed ? " with the indexes" : " without them"));
      const FieldFilters byTag = {{tag.field, {FILTER_EQUALS, tag.value}}};
      EXPECT_EQ(Ids(cache->GetXFileIds(CatalogueMedia::kMusic, kAnn, -1, 2, byTag, profile, nullptr, {}).get()),
                "1,5,7,11,3,9,");
      std::vector<XFile> page;
      // Five of the six matches: the page ends between 3 and 9, inside the part sent again, so
      // sorting after the limit instead of before it would show.
      const XPageRequest firstFive(5, 0);
      cache->GetXFiles(CatalogueMedia::kMusic, kAnn, -1, 2, byTag, page, profile, &firstFive, {});
      std::string pageIds;
      for (const XFile& file : page) pageIds += std::to_string(file.id) + ",";
      EXPECT_EQ(pageIds, "1,5,7,11,3,");
      EXPECT_EQ(cache->GetXFilesCount(CatalogueMedia::kMusic, kAnn, -1, 2, byTag, profile), 6);
    }
    // Runs after the second pass too, when nothing is left to drop, and must report success then
    // as well.
    ASSERT_TRUE(cache->DropBrowseIndexes());
  }
}

// Names a hostile buddy may send: 64 KiB long, all equal, equal for their first 10,000
// bytes. They enter the indexes (the LUMIVAST one compares them) and list as without them.
class ClientCacheHostileNamesTest : public clientcachetest::ClientCacheTest {};

TEST_F(ClientCacheHostileNamesTest, LongEqualAndNearlyEqualNamesListAsWithoutTheIndexes) {
  constexpr int32_t kEve = 777;
  auto cache = NewCache();
  InsertPeer("eve", "far", kEve);
  std::vector<XFile> files;
  // Long texts that differ, if at all, only in their last characters, so a comparison has to read
  // almost all of both to tell them apart.
  const std::string huge(64 * 1024, 'h');
  const std::string head(10000, 'a');
  // Every mix of the name kinds below comes several times; more rows only cost time.
  constexpr uint32_t kFiles = 120;
  for (uint32_t i = 1; i <= kFiles; ++i) {
    // The tail repeats every 17 files and the kind of name every 3, so files 3, 54 and 105 share
    // one long name exactly while others of that kind differ from it at the end.
    const std::string tail = std::to_string(i % 17);
    // File 3 gets the 64 KiB name with tail 3, an album of the 10000 letters plus x, the long
    // artist and the genre Rock. File 20 gets the shorter head with tail 3, the album "Same", the
    // short artist and the long genre.
    std::string name = i % 3 == 0 ? huge + tail : i % 3 == 1 ? std::string("Same") : head + tail;
    std::string album = i % 3 == 0 ? head + (i % 2 ? "x" : "y") : i % 3 == 1 ? huge : "Same";
    files.push_back(clientcachetest::MusicFile(i, {"m"}, name, i % 2 ? huge : head, album, i % 5 ? "Rock" : huge));
    // Every fourth file takes its album as composer, the others their name: file 20 therefore has
    // the composer "Same".
    files.back().GetMusic()->composer = i % 4 ? name : album;
  }
  clientcachetest::ApplyDelta(*cache, Peer("eve", "far"), kEve, 0, 1, {.files = std::move(files)});
  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3};
  profile.bitRateThreshold = 100000;
  XPhotoProfile photoProfile;
  photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
  // The artist is carried by 60 of the 120 files, the genre by 24 and the composer by 40, so none
  // of the tag listings rests on a single row.
  const TagValues tags = {{CatalogueField::kMusicArtist, huge},
                          {CatalogueField::kMusicGenre, huge},
                          {CatalogueField::kMusicComposer, "Same"}};
  auto listings = [&] { return AllListings(*cache, kEve, 1, profile, photoProfile, huge, tags); };
  const auto indexed = listings();
  // All files must have been stored; if long names had been turned away, both listings would lack
  // them alike and still agree.
  EXPECT_EQ(cache->GetXFilesCountNoFilter(CatalogueMedia::kMusic, kEve, -1, 1, profile), static_cast<int32_t>(kFiles));
  ASSERT_TRUE(cache->DropBrowseIndexes());
  const auto sorted = listings();
  ASSERT_EQ(indexed.size(), sorted.size());
  // Only equality is asked for: with 120 tracks the pages at 10000 and 19950 are empty both times.
  for (size_t i = 0; i < indexed.size(); ++i) EXPECT_EQ(indexed[i].second, sorted[i].second) << indexed[i].first;
}

}  // namespace

// Artist and album pages walk the summary in LUMIVAST order and stop after the page; the
// groups must be those of the canonical key the joined grouping uses: names the canonical
// form cannot take (Greek, Cyrillic, bad UTF-8) after all others in byte order, names of
// no letters, articles, case, Latin-1 accents and numbers, under profiles that take every
// track, some and none, before and after a delta that renames and deletes.
class ClientCacheGroupOrderTest : public clientcachetest::ClientCacheTest {};

TEST_F(ClientCacheGroupOrderTest, PagesOfGroupsAreTheJoinedGroupingsPages) {
  constexpr int32_t kZoe = 919;
  auto cache = NewCache();
  InsertPeer("zoe", "hut", kZoe);
  // Several spellings of one name stand beside names that merely look close. The position matters
  // as well, since the loop below derives the album from it.
  const std::vector<std::string> names = {
      "The Beatles",  "Beatles, The", "beatles",  "BEATLES!",      "Émile",      "emile",        "Emile",
      "Δέλτα",        "δέλτα",        "Дельта",   "Дельта",        "\xff\xfe",   "a\xc3",        "!!!",
      "???",          "The",          "A",        "Track 2",       "Track 10",   "track 2",      "Zoë",
      "zoe",          "Ω",            "Ærø",      "aero",          "ß",          "ss",           "x",
  };
  std::vector<XFile> files;
  uint32_t id = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < 3; ++j) {
      ++id;
      // The artist is names[i] and the album another entry: for i = 1 and j = 2 the index is 7 +
      // 10 = 17, so file 6 is by "Beatles, The" on "Track 2" at bit rate 192. The step of 7 in a
      // list of 28 limits the albums to 12 names, so one album gathers tracks of several artists.
      XFile file = clientcachetest::MusicFile(id, {"m"}, "Song " + std::to_string(id), names[i],
                                              names[(i * 7 + j * 5) % names.size()], j ? "Rock" : "rock",
                                              static_cast<uint16_t>(64 + 64 * j));
      // Makes 21 of the 84 files FLAC, which only the first of the three profiles accepts.
      if (id % 4 == 0) file.fileType = FILETYPE_FLAC;
      files.push_back(std::move(file));
    }
  }
  // The first delta stores all files. The second moves 2 and 5 away from two spellings of the
  // Beatles to other artists and deletes 7, 8 and 9, the three tracks of "beatles", so that
  // spelling vanishes as an artist while others of the name remain.
  clientcachetest::ApplyDelta(*cache, Peer("zoe", "hut"), kZoe, 0, 1, {.files = std::move(files)});
  // Renamed into other groups, and deleted: the summary follows the rows.
  clientcachetest::ApplyDelta(*cache, Peer("zoe", "hut"), kZoe, 1, 2,
                              {.files = {clientcachetest::MusicFile(2, {"m"}, "Again", "δέλτα", "emile"),
                                         clientcachetest::MusicFile(5, {"m"}, "Again", "!!!", "Δέλτα")},
                               .deletedFiles = {7, 8, 9}});
  XMusicProfile all, some, none;
  all.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_FLAC};
  all.bitRateThreshold = 1000;
  // Takes neither the FLAC files nor the third track of each name, which has bit rate 192, so
  // groups shrink and some representative tracks drop out.
  some.fileFormatsSupported = {FILETYPE_MP3};
  some.bitRateThreshold = 128;
  none.fileFormatsSupported = {FILETYPE_M4A};
  none.bitRateThreshold = 1000;
  const auto groups = [](const std::vector<MusicGroupRow>& rows) {
    std::string text;
    for (const MusicGroupRow& row : rows)
      text += row.name + "/" + row.album + "/" + row.genre + "/" + std::to_string(row.trackCount) + "/" +
              std::to_string(row.albumCount) + "|";
    return text;
  };
  // The first two pages adjoin, {50, 17} runs past the last group, and {3, 40} starts beyond the
  // 28 possible groups and must come back empty.
  const XPageRequest pages[] = {{4, 0}, {4, 4}, {5, 9}, {50, 17}, {3, 40}};
  const auto listings = [&] {
    std::vector<std::string> texts;
    // Both revisions are asked for after the second delta, so revision 1 is an older window on a
    // store that has moved on.
    for (int32_t revision : {1, 2}) {
      for (const XMusicProfile* profile : {&all, &some, &none}) {
        texts.push_back(groups(*cache->GetMusicGroups(CatalogueField::kMusicArtist, kZoe, {},
                                                      revision, *profile, nullptr)));
        texts.push_back(groups(*cache->GetMusicGroups(CatalogueField::kMusicAlbum, kZoe, {},
                                                      revision, *profile, nullptr)));
        for (const XPageRequest& page : pages) {
          texts.push_back(groups(*cache->GetMusicGroups(CatalogueField::kMusicArtist, kZoe, {},
                                                        revision, *profile, &page)));
          texts.push_back(groups(*cache->GetMusicGroups(CatalogueField::kMusicAlbum, kZoe, {},
                                                        revision, *profile, &page)));
        }
        texts.push_back(std::to_string(cache->GetMusicGroupsCount(CatalogueField::kMusicArtist,
                                                                  kZoe, {}, revision, *profile)) +
                        " " +
                        std::to_string(cache->GetMusicGroupsCount(CatalogueField::kMusicAlbum, kZoe,
                                                                  {}, revision, *profile)));
        for (const std::string& name : names) {
          for (CatalogueField field : {CatalogueField::kMusicArtist, CatalogueField::kMusicAlbum}) {
            // Set before the call, so a lookup that leaves the text alone still adds an entry and
            // the positions of the later ones stay put.
            std::string group = "none";
            cache->GetMusicGroupName(field, kZoe, name, revision, *profile, group);
            texts.push_back(group);
          }
        }
      }
    }
    return texts;
  };
  // Taken while the summary and the indexes can still serve the pages; the drop below cannot be
  // undone.
  const auto walked = listings();
  // Not all in one group, nor each in its own.
  const size_t artists = static_cast<size_t>(
      cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kZoe, {}, 2, all));
  EXPECT_GT(artists, 10u);
  EXPECT_LT(artists, names.size());
  // A profile no file meets must count 0 groups, which also tells it from a failed count.
  EXPECT_EQ(cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kZoe, {}, 2, none), 0);
  ASSERT_TRUE(cache->DropBrowseIndexes());
  const auto joined = listings();
  ASSERT_EQ(walked.size(), joined.size());
  // Each revision and profile adds 69 texts: 2 whole groupings, 10 pages, 1 line of counts and 56
  // group names. Listing 69 is thus the whole artist grouping at revision 1 under the second
  // profile.
  for (size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(walked[i], joined[i]) << "listing " << i;
}
