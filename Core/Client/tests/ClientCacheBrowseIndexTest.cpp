// The browse indexes change how SQLite finds a buddy's rows, never which rows come or in
// what order: every listing of a generated 20,000-track buddy is compared as the queries
// give it with the indexes and after they have been dropped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/tests/ClientCacheDeltaSupport.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"
#include "tests/support/CatalogueGenerator.h"

namespace {
using clientcachetest::kBob;

// Enough rows for deep pages and many-track groups; each listing without the indexes sorts
// them all, so more rows only cost time.
constexpr int32_t kTracks = 20000;

std::string Ids(const std::vector<uint32_t>* ids) {
  std::string text;
  for (uint32_t id : *ids) text += std::to_string(id) + ",";
  return text;
}

// Each listing of a buddy by name: ids in order, or the rows' texts and counts.
std::vector<std::pair<std::string, std::string>> AllListings(ClientCache& cache, int32_t peer, int32_t revision,
                                                           const XMusicProfile& profile,
                                                           const XPhotoProfile& photoProfile,
                                                           const std::string& album) {
  std::vector<std::pair<std::string, std::string>> listings;
  auto add = [&](const std::string& name, const std::string& text) { listings.emplace_back(name, text); };
  const FieldFilters byAlbum = {{"MusicAlbum", {FILTER_EQUALS, album}}};
  const XPageRequest pages[] = {{50, 0}, {50, kTracks / 2}, {50, kTracks - 50}};
  for (const char* order : {"MusicAlbum, MusicTrackNumber", "MusicName", "MusicArtist", "MusicGenre",
                            "MusicComposer", "MusicAlbum", "MusicDiscNumber, MusicTrackNumber, MusicName"}) {
    add(std::string("all by ") + order, Ids(cache.GetXFileIds(1, peer, -1, revision, {}, profile, nullptr,
                                                                  order).get()));
    for (const XPageRequest& page : pages) {
      add(std::string("page at ") + std::to_string(page.GetOffset()) + " by " + order,
          Ids(cache.GetXFileIds(1, peer, -1, revision, {}, profile, &page, order).get()));
    }
    add(std::string("one album by ") + order,
        Ids(cache.GetXFileIds(1, peer, -1, revision, byAlbum, profile, nullptr, order).get()));
  }
  add("photos by date", Ids(cache.GetXFileIds(2, peer, -1, revision, {}, photoProfile, nullptr,
                                                "PhotoDateTaken").get()));
  std::vector<XFile> files;
  cache.GetXFiles(1, peer, -1, revision, {}, files, profile, &pages[1], "MusicName");
  std::string rows;
  for (const XFile& file : files) rows += std::to_string(file.id) + " " + file.displayName + "|";
  add("files in the middle by name", rows);
  add("count", std::to_string(cache.GetXFilesCount(1, peer, -1, revision, {}, profile)));
  add("one album count", std::to_string(cache.GetXFilesCount(1, peer, -1, revision, byAlbum, profile)));
  add("song ids of one album", Ids(cache.GetSongIds(peer, revision, profile, album.c_str(), nullptr, nullptr).get()));
  auto groups = [](const std::vector<MusicGroupRow>& list) {
    std::string text;
    for (const MusicGroupRow& row : list)
      text += row.name + "/" + row.album + "/" + row.genre + "/" + std::to_string(row.trackCount) + "/" +
              std::to_string(row.albumCount) + "|";
    return text;
  };
  add("composers", groups(*cache.GetComposers(peer, {}, revision, profile, nullptr)));
  add("composers page", groups(*cache.GetComposers(peer, {}, revision, profile, &pages[0])));
  add("albums", groups(*cache.GetAlbums(peer, {}, revision, profile, nullptr)));
  add("artists", groups(*cache.GetArtists(peer, {}, revision, profile, nullptr)));
  add("albums page", groups(*cache.GetAlbums(peer, {}, revision, profile, &pages[0])));
  add("artists page", groups(*cache.GetArtists(peer, {}, revision, profile, &pages[0])));
  add("grouping counts", std::to_string(cache.GetArtistsCount(peer, {}, revision, profile)) + " " +
                             std::to_string(cache.GetAlbumsCount(peer, {}, revision, profile)) + " " +
                             std::to_string(cache.GetGenresCount(peer, revision, profile)));
  std::string genres;
  const auto genreRows = cache.GetGenres(peer, {}, revision, profile, nullptr);
  for (const GenreCount& genre : *genreRows)
    genres += genre.genre + "/" + std::to_string(genre.trackCount) + "|";
  add("genres", genres);
  add("composer count", std::to_string(cache.GetComposersCount(peer, {}, revision, profile)));
  return listings;
}


class ClientCacheBrowseIndexTest : public clientcachetest::ClientCacheTest {
 protected:
  void SetUp() override {
    _cache = NewCache();
    _profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
    _profile.bitRateThreshold = 100000;
    _photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
    InsertPeer("bob", "home", kBob);
    kivtest::CatalogueSpec spec;
    spec.seed = 46;
    spec.tracks = static_cast<uint32_t>(kTracks);
    spec.artists = spec.tracks / 12;
    spec.albums = spec.tracks / 10;
    spec.photos = spec.tracks / 50;
    spec.photoFolderDepth = 2;
    spec.historySteps = 100;
    spec.maxChangePerDelta = 4000;
    const kivtest::CatalogueGenerator generator(spec);
    for (auto& delta : generator.MakeDeltas()) _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
    _revision = static_cast<int32_t>(generator.GetRevision());
    ASSERT_EQ(_cache->GetRevisionByPeerId(kBob), _revision);
    std::vector<XFile> files;
    const XPageRequest one(1, kTracks / 20);
    _cache->GetXFiles(1, kBob, -1, _revision, {}, files, _profile, &one, "RemoteId");
    ASSERT_EQ(files.size(), 1u);
    _album = files[0].GetMusic()->album;
  }

  std::vector<std::pair<std::string, std::string>> Listings() {
    return AllListings(*_cache, kBob, _revision, _profile, _photoProfile, _album);
  }

  std::unique_ptr<ClientCache> _cache;
  XMusicProfile _profile;
  XPhotoProfile _photoProfile;
  int32_t _revision = 0;
  std::string _album;
};

void ExpectSameListings(const std::vector<std::pair<std::string, std::string>>& indexed,
                        const std::vector<std::pair<std::string, std::string>>& sorted) {
  ASSERT_EQ(indexed.size(), sorted.size());
  for (size_t i = 0; i < indexed.size(); ++i) {
    EXPECT_FALSE(indexed[i].second.empty()) << indexed[i].first;
    EXPECT_EQ(indexed[i].second, sorted[i].second) << indexed[i].first;
  }
}

TEST_F(ClientCacheBrowseIndexTest, ListingsAreTheSameWithAndWithoutTheIndexes) {
  const auto indexed = Listings();
  ASSERT_TRUE(_cache->DropBrowseIndexes());
  EXPECT_EQ(Sql("select count(*) from sqlite_master where name like 'XFILESMUSIC_%' or name like 'XFILESPHOTO_%' "
                "or name = 'XFILES_ID_WINDOW_INDEX';"),
            "0\n");
  ExpectSameListings(indexed, Listings());
}

// Names a hostile buddy may send: 64 KiB long, all equal, equal for their first 10,000
// bytes. They enter the indexes (the LUMIVAST one compares them) and list as without them.
class ClientCacheHostileNamesTest : public clientcachetest::ClientCacheTest {};

TEST_F(ClientCacheHostileNamesTest, LongEqualAndNearlyEqualNamesListAsWithoutTheIndexes) {
  constexpr int32_t kEve = 777;
  auto cache = NewCache();
  InsertPeer("eve", "far", kEve);
  std::vector<XFile> files;
  const std::string huge(64 * 1024, 'h');
  const std::string head(10000, 'a');
  // Every mix of the name kinds below comes several times; more rows only cost time.
  constexpr uint32_t kFiles = 120;
  for (uint32_t i = 1; i <= kFiles; ++i) {
    const std::string tail = std::to_string(i % 17);
    std::string name = i % 3 == 0 ? huge + tail : i % 3 == 1 ? std::string("Same") : head + tail;
    std::string album = i % 3 == 0 ? head + (i % 2 ? "x" : "y") : i % 3 == 1 ? huge : "Same";
    files.push_back(clientcachetest::MusicFile(i, {"m"}, name, i % 2 ? huge : head, album, i % 5 ? "Rock" : huge));
    files.back().GetMusic()->composer = i % 4 ? name : album;
  }
  clientcachetest::ApplyDelta(*cache, Peer("eve", "far"), kEve, 0, 1, {.files = std::move(files)});
  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3};
  profile.bitRateThreshold = 100000;
  XPhotoProfile photoProfile;
  photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
  auto listings = [&] { return AllListings(*cache, kEve, 1, profile, photoProfile, huge); };
  const auto indexed = listings();
  EXPECT_EQ(cache->GetXFilesCountNoFilter(1, kEve, -1, 1, profile), static_cast<int32_t>(kFiles));
  ASSERT_TRUE(cache->DropBrowseIndexes());
  const auto sorted = listings();
  ASSERT_EQ(indexed.size(), sorted.size());
  for (size_t i = 0; i < indexed.size(); ++i) EXPECT_EQ(indexed[i].second, sorted[i].second) << indexed[i].first;
}

}  // namespace
