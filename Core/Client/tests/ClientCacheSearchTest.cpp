// Photo and music searches across buddies over small hand-made catalogues: what matches,
// which buddies are searched, paging, profiles, and the grouping of the music result.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/PhotoSearchResult.h"
#include "Core/Client/SearchResult.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XPageRequest.h"
#include "tests/support/KivTestSupport.h"

namespace {

using clientcachetest::PhotoFile;
using clientcachetest::TrackFile;

// Title and tags are the two text fields these tests fill, so a match comes from one or the other.
// The date sets the photo's place among its buddy's results, and a type other than JPEG keeps the
// photo out of the profile set up below.
XFile Titled(uint32_t id, uint32_t date, const std::string& title, const std::string& tags = "",
             XFileType type = FILETYPE_JPEG) {
  XFile file = PhotoFile(id, date);
  file.fileType = type;
  file.GetPhoto()->title = title;
  file.GetPhoto()->tags = tags;
  return file;
}

// Each test fills its own catalogues. The profiles are ready after SetUp, but the buddy ids stay 0
// until PhotoCatalogues has run, so a test that names buddies by these fields must call it first.
class ClientCacheSearchTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    _photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
    // M4P and M4B are listed although searches leave them out: MusicTree relies on this to show
    // that a format in the profile is not enough for a track to be found.
    _musicProfile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_M4P, FILETYPE_M4B, FILETYPE_FLAC};
    _musicProfile.bitRateThreshold = 100000;
  }

  // Photo id 1 exists at all three buddies, so a result is only right if it keeps ids apart by
  // buddy.
  void PhotoCatalogues() {
    // Dates do not follow ids, so the expected order can only come from sorting: 2 (300), 3 (200),
    // 1 (100), 7 (80), 6 (70), 4 (50). Photo 5 has a matching title but is a JP2, which the
    // profile does not accept, so it is missing from every result.
    _bob = Apply("bob", "home",
                 {Titled(1, 100, "Beach day"), Titled(2, 300, "it's a beach"), Titled(3, 200, "", "beach, sea"),
                  Titled(4, 50, "Mountain"), Titled(5, 60, "beach.jp2", "", FILETYPE_JP2),
                  Titled(6, 70, "bad"), Titled(7, 80, "100% sure")});
    _ann = Apply("Ann", "work", {Titled(1, 10, "BEACH"), Titled(9, 20, "o'clock")});
    _zoe = Apply("zoe", "away", {Titled(1, 10, "beach")});
    // zoe is offline: listed too long ago.
    Seed("update PEERS set DateLastSeenOnConnectionServer = 0, XmppPresence = 0 where Id = " +
         std::to_string(_zoe) + ";");
  }

  // Gives one group per buddy with matches, as in "bob - home:2,3,1,;", and an empty string when
  // nothing matches. Null ids search the online buddies and a null page asks for all rows. The
  // result is dereferenced unchecked, so SearchPhotos must return an object even for input it
  // refuses.
  std::string Photos(const char* text, const std::vector<int32_t>* ids = nullptr,
                     const XPageRequest* page = nullptr) {
    return clientcachetest::PhotoSearchText(*_cache->SearchPhotos(text, _photoProfile, ids, page));
  }

  XPhotoProfile _photoProfile;
  XMusicProfile _musicProfile;
  int32_t _bob = 0, _ann = 0, _zoe = 0;
};

// No buddy ids are passed, so zoe, who is offline, appears in no expected result although her
// photo is titled "beach". "sea" is only in the tags of photo 3, and "b_d" finds "bad" because "_"
// stands for exactly one character.
TEST_F(ClientCacheSearchTest, PhotoTexts) {
  PhotoCatalogues();
  const struct {
    const char* text;
    std::string found;
  } cases[] = {
      // Online buddies by key, newest photo first; any field; letter case ignored.
      {"beach", "Ann - work:1,;bob - home:2,3,1,;"},
      {"it's", "bob - home:2,;"},
      {"'", "Ann - work:9,;bob - home:2,;"},
      {"' or 1=1 --", ""},
      {"sea", "bob - home:3,;"},
      // "%" and "_" are wildcards of the match.
      {"b_d", "bob - home:6,;"},
      {"0% s", "bob - home:7,;"},
      {"%", "Ann - work:9,1,;bob - home:2,3,1,7,6,4,;"},
      {"", "Ann - work:9,1,;bob - home:2,3,1,7,6,4,;"},
      {"nothing like it", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kivtest::LogCapture log;
    EXPECT_EQ(Photos(c.text), c.found);
    // An empty result alone could hide a failed statement. The log shows that quotes and "' or 1=1
    // --" were taken as text to look for: read as SQL, the latter would have broken the statement
    // or matched rows.
    EXPECT_EQ(log.Count(" ERROR "), 0);
  }
  const std::string longText(10 * 1024, 'b');
  kivtest::LogCapture log;
  EXPECT_EQ(Photos(longText.c_str()), "");
  EXPECT_EQ(log.Count(" ERROR "), 0);
  // The null text comes after the error count because its assertion line goes to the same log.
  EXPECT_EQ(Photos(nullptr), "");
  EXPECT_TRUE(log.Contains("Assertion failure <text>"));
}

TEST_F(ClientCacheSearchTest, BuddySetsAndPages) {
  PhotoCatalogues();
  const std::vector<int32_t> zoe = {_zoe};
  const std::vector<int32_t> both = {_zoe, _ann};
  const std::vector<int32_t> unknown = {0, -1, 123};
  std::vector<int32_t> many;
  // The id that matters is added after 20,000 others, so a list cut short anywhere would lose bob.
  // The largest product, 19,999 * 7919, is about 158 million and fits an int32_t.
  for (int32_t i = 0; i < 20000; ++i) many.push_back(i * 7919);
  many.push_back(_bob);
  kivtest::LogCapture log;
  EXPECT_EQ(Photos("beach", &zoe), "zoe - away:1,;");  // named buddies need not be online
  // The list names zoe first, yet Ann leads: the order comes from the buddies' keys, not from the
  // ids passed.
  EXPECT_EQ(Photos("beach", &both), "Ann - work:1,;zoe - away:1,;");
  EXPECT_EQ(Photos("beach", &unknown), "");
  EXPECT_EQ(Photos("beach", &many), "bob - home:2,3,1,;");
  // These catalogues hold photos only, so no track can be found; the point is that the music
  // search also takes the long list without an error.
  EXPECT_EQ(_cache->SearchMusic({}, _musicProfile, &many, nullptr)->GetTrackCount(), 0);
  EXPECT_EQ(log.Count(" ERROR "), 0);

  // The arguments are the count, then the offset.
  const XPageRequest two(2, 0), skip(2, 1), offsetOnly(-1, 2), none(0, 0), all(-1, 0);
  // A page counts photos across buddies, not per buddy. The full order is Ann's 1, then bob's 2,
  // 3, 1: two rows from the start end at bob's 2, and skipping one gives bob's 2 and 3.
  EXPECT_EQ(Photos("beach", nullptr, &two), "Ann - work:1,;bob - home:2,;");
  EXPECT_EQ(Photos("beach", nullptr, &skip), "bob - home:2,3,;");
  const std::vector<int32_t> empty;
  const struct {
    const char* name;
    const std::vector<int32_t>* ids;
    const XPageRequest* page;
  } nothing[] = {{"empty list", &empty, nullptr}, {"count -1", nullptr, &all}, {"count 0", nullptr, &none},
                 {"offset without count", nullptr, &offsetOnly}};
  // An empty id list means nobody, unlike a null one, which means the online buddies. A count of
  // -1 does not mean all rows. Each case still returns a result object, only an empty one.
  for (const auto& c : nothing) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    auto photos = _cache->SearchPhotos("beach", _photoProfile, c.ids, c.page);
    ASSERT_TRUE(photos);
    EXPECT_EQ(photos->GetPhotoCount(), 0);
    auto music = _cache->SearchMusic({}, _musicProfile, c.ids, c.page);
    ASSERT_TRUE(music);
    EXPECT_EQ(music->GetTrackCount(), 0);
    // One line from the photo search and one from the music search.
    EXPECT_EQ(log.Count("Empty search results are requested"), 2);
  }
}

TEST_F(ClientCacheSearchTest, DeletedPhotosAreNotFound) {
  PhotoCatalogues();
  Delete("bob", "home", {2});
  EXPECT_EQ(Photos("beach"), "Ann - work:1,;bob - home:3,1,;");
}

TEST_F(ClientCacheSearchTest, MusicTree) {
  // Tracks 1 to 3 spell one artist with and without "The", and "Dawn" differs from "dawn" only in
  // case. Track 6 has no artist, and track 7 is there to be left out by the "quiet" filter.
  const int32_t bob = Apply("bob", "home",
                            {TrackFile(1, "The Quiet Hours", "Dawn", "First", FILETYPE_MP3, 1),
                             TrackFile(2, "Quiet Hours", "dawn", "Second", FILETYPE_MP3, 1),
                             TrackFile(3, "Quiet Hours", "Dusk", "Second", FILETYPE_MP3, 2),
                             TrackFile(4, "Quiet Hours", "Protected", "Second", FILETYPE_M4P, 3),
                             TrackFile(5, "Quiet Hours", "Book", "Second", FILETYPE_M4B, 4),
                             TrackFile(6, "", "No artist", "Second"), TrackFile(7, "Abba", "Dancing", "Gold")});
  Apply("Ann", "work", {TrackFile(1, "quiet hours", "Noon", "Live")});
  // The own account's other computer: protected files stay out of searches too.
  Apply("me", "laptop", {TrackFile(1, "Quiet Hours", "Mine", "Own", FILETYPE_M4P)});
  auto result = _cache->SearchMusic({{CatalogueField::kMusicArtist, {FILTER_CONTAINS, "quiet"}}}, _musicProfile,
                                    nullptr, nullptr);
  ASSERT_TRUE(result);
  // One artist covers "The Quiet Hours", "Quiet Hours" and Ann's "quiet hours". The four tracks
  // are bob's 1, 2 and 3 and Ann's 1; the albums are First, Second and Live. "me" is not among the
  // two buddies, having only a protected file.
  EXPECT_EQ(result->GetArtistCount(), 1);
  EXPECT_EQ(result->GetArtistPeerCount(), 2);
  EXPECT_EQ(result->GetAlbumCount(), 3);
  EXPECT_EQ(result->GetTrackCount(), 4);
  const auto artists = result->GetArtists();
  ASSERT_EQ(artists.size(), 1u);
  // The other getters look artists up by this folded key, so it is taken from the result and not
  // spelt out here.
  const std::string canonical = artists[0].first;
  const auto peers = result->GetPeersOfArtist(canonical);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], Peer("Ann", "work"));
  EXPECT_EQ(peers[1], Peer("bob", "home"));
  const Peer bobPeer("bob", "home");
  EXPECT_EQ(result->GetAlbums(canonical, bobPeer), (std::vector<std::string>{"First", "Second"}));
  // "Dawn" on two albums: one name entry, holding the later id.
  EXPECT_EQ(result->GetSongIds(canonical, bobPeer, nullptr), (std::vector<uint32_t>{2, 3}));
  const std::string second = "Second";
  EXPECT_EQ(result->GetSongIds(canonical, bobPeer, &second), (std::vector<uint32_t>{2, 3}));

  auto named =
      _cache->SearchMusic({{CatalogueField::kMusicName, {FILTER_CONTAINS, "dawn"}}}, _musicProfile, nullptr, nullptr);
  // Both "Dawn" tracks count here, although the list of names without an album keeps one entry for
  // them.
  EXPECT_EQ(named->GetTrackCount(), 2);
  EXPECT_EQ(named->GetAlbumCount(), 2);
  EXPECT_EQ(named->GetArtistCount(), 1);
  const std::vector<int32_t> onlyBob = {bob};
  auto own = _cache->SearchMusic({}, _musicProfile, &onlyBob, nullptr);
  EXPECT_EQ(own->GetTrackCount(), 4);  // not the one without an artist, nor M4P and M4B
  EXPECT_EQ(own->GetArtistCount(), 2);
}

TEST_F(ClientCacheSearchTest, MusicPagesAndFilterValues) {
  std::vector<XFile> tracks;
  for (uint32_t i = 1; i <= 60; ++i) {
    // Odd ids go to O'Brien and even ones to 100% Band, 30 tracks each.
    tracks.push_back(TrackFile(i, i % 2 ? "O'Brien" : "100% Band", "Song " + std::to_string(i), "Album"));
  }
  Apply("bob", "home", std::move(tracks));
  // Offset 50 of 60 rows leaves 10 for a page of 20.
  const XPageRequest twenty(20, 0), tail(20, 50);
  EXPECT_EQ(_cache->SearchMusic({}, _musicProfile, nullptr, &twenty)->GetTrackCount(), 20);
  EXPECT_EQ(_cache->SearchMusic({}, _musicProfile, nullptr, &tail)->GetTrackCount(), 10);
  const std::string longText(10 * 1024, 'x');
  // "two filters" must both hold: "song 1" is in songs 1 and 10 to 19, and of these the band has
  // 10, 12, 14, 16 and 18. An unknown operator drops its filter and all 60 tracks come back, while
  // an unknown field empties the whole result.
  const struct {
    const char* name;
    FieldFilters filters;
    int32_t tracks;
  } cases[] = {
      {"quote, equals", {{CatalogueField::kMusicArtist, {FILTER_EQUALS, "o'brien"}}}, 30},
      {"quote, contains", {{CatalogueField::kMusicArtist, {FILTER_CONTAINS, "'"}}}, 30},
      {"percent is a wildcard", {{CatalogueField::kMusicArtist, {FILTER_CONTAINS, "%"}}}, 60},
      {"10 KiB", {{CatalogueField::kMusicName, {FILTER_CONTAINS, longText}}}, 0},
      {"statement text", {{CatalogueField::kMusicName, {FILTER_EQUALS, "x' or '1'='1"}}}, 0},
      {"two filters",
       {{CatalogueField::kMusicArtist, {FILTER_CONTAINS, "band"}},
        {CatalogueField::kMusicName, {FILTER_CONTAINS, "song 1"}}},
       5},
      {"not a field", {{static_cast<CatalogueField>(200), {FILTER_EQUALS, "x"}}}, 0},
      {"unknown operator", {{CatalogueField::kMusicName, {static_cast<FieldFilterOp>(99), "x"}}}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    auto result = _cache->SearchMusic(c.filters, _musicProfile, nullptr, nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetTrackCount(), c.tracks);
    // Only the field outside the list is refused (and logged); nothing fails in SQL.
    EXPECT_EQ(log.Count("no catalogue field"), CatalogueColumn(c.filters.begin()->first) == nullptr ? 1 : 0);
    EXPECT_EQ(log.Count("the query failed") + log.Count("does not prepare"), 0);
  }
}

// The case of every letter is ignored, Latin-1 accents as the sort folds them.
TEST_F(ClientCacheSearchTest, LettersOfEveryScriptIgnoreTheirCase) {
  // "Bjorn Again" stands beside "Björk" so that "BJO" must find both, while "bjork" must find only
  // the first.
  Apply("bob", "home",
        {TrackFile(1, "Björk", "Jóga", "Homogenic"), TrackFile(2, "Глинка", "Жаворонок", "Романсы"),
         TrackFile(3, "Ελένη Καραΐνδρου", "Ulysses' Gaze", "Ulysses"), TrackFile(4, "Bjorn Again", "Sos", "Hits"),
         TrackFile(5, "AC/DC", "T.N.T.", "High Voltage")});
  Apply("Ann", "work", {Titled(1, 10, "Été à Paris"), Titled(2, 20, "ÇA VA"), Titled(3, 30, "Санкт-Петербург")});
  const struct {
    CatalogueField field;
    const char* text;
    std::vector<uint32_t> found;
  } cases[] = {
      {CatalogueField::kMusicArtist, "björk", {1}},
      {CatalogueField::kMusicArtist, "BJÖRK", {1}},
      {CatalogueField::kMusicArtist, "bjork", {1}},
      {CatalogueField::kMusicArtist, "BJO", {1, 4}},
      {CatalogueField::kMusicArtist, "глинка", {2}},
      {CatalogueField::kMusicArtist, "ГЛИНКА", {2}},
      {CatalogueField::kMusicArtist, "ελένη", {3}},
      {CatalogueField::kMusicName, "жаворонок", {2}},
      {CatalogueField::kMusicName, "JÓGA", {1}},
      {CatalogueField::kMusicAlbum, "романсы", {2}},
      {CatalogueField::kMusicArtist, "ac/dc", {5}},
      {CatalogueField::kMusicArtist, "_j_r", {1, 4}},  // "_" stays a wildcard
      {CatalogueField::kMusicArtist, "гл%ка", {2}},
      {CatalogueField::kMusicArtist, "\xff", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.field)) + " " + c.text);
    kivtest::LogCapture log;
    auto result = _cache->SearchMusic({{c.field, {FILTER_CONTAINS, c.text}}}, _musicProfile, nullptr, nullptr);
    ASSERT_TRUE(result);
    std::vector<uint32_t> ids;
    // Collects the ids by walking artists, buddies and track names. Tracks of one artist and buddy
    // that share a name would give a single id, so the names above all differ. The walk follows
    // the artists, hence the sort before comparing.
    for (const auto& [artist, count] : result->GetArtists()) {
      (void)count;
      for (const Peer& peer : result->GetPeersOfArtist(artist)) {
        for (uint32_t id : result->GetSongIds(artist, peer, nullptr)) ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.found) << log.Text();
    EXPECT_EQ(log.Count(" ERROR "), 0);
  }
  // Accents fold on both sides: "ETE A" finds "Été à Paris" just as "été" does.
  EXPECT_EQ(Photos("été"), "Ann - work:1,;");
  EXPECT_EQ(Photos("ETE A"), "Ann - work:1,;");
  EXPECT_EQ(Photos("ça va"), "Ann - work:2,;");
  EXPECT_EQ(Photos("САНКТ"), "Ann - work:3,;");
  EXPECT_EQ(Photos("петербург"), "Ann - work:3,;");
}

}  // namespace
