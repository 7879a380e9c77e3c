// Browse and DAAP queries over one buddy's catalogue of 100,000 generated tracks (about
// 8,000 artists and 10,000 albums, each spelled in more than one way) and 20,000 photos in
// a deep folder tree, applied through ReceiveXFileSetDelta: p50 and p95 per query for one
// client, beside a floor, the same statement run on a bare connection with NOCASE in
// place of LUMIVAST and lower() in place of CANONIZE.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"
#include "tests/support/CatalogueGenerator.h"

namespace {

constexpr int kRounds = 40;
constexpr int32_t kPeer = 1000;

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

std::vector<double> Time(const std::function<void()>& run) {
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return ms;
}

// Steps each statement to its end reading every column, as the row reader does.
void RunBare(sqlite3* db, const std::string& sql) {
  // Every statement of the text, one after the other.
  for (const char* next = sql.c_str(); next && *next;) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, next, -1, &statement, &next) != SQLITE_OK) {
      fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
      return;
    }
    if (!statement) continue;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) sqlite3_column_text(statement, i);
    }
    sqlite3_finalize(statement);
  }
}

}  // namespace

int main() {
  KivSetTraceLevel(KIV_TRACE_WARNING);
  char pattern[] = "/tmp/lumivast-querybench-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) return 1;
  const std::string folder = made;
  const std::string file = folder + "/" + ClientCache::DATABASE_NAME;

  kivtest::CatalogueSpec spec;
  spec.seed = 46;
  spec.tracks = 100000;
  spec.artists = 8000;
  spec.albums = 10000;
  spec.photos = 20000;
  spec.photoFolderDepth = 3;
  spec.historySteps = 3000;
  spec.maxChangePerDelta = 1000;
  const kivtest::CatalogueGenerator generator(spec);
  ClientCache cache(nullptr, KivFilePath(KivUtf8String(folder)));
  sqlite3* db = nullptr;
  if (!cache.Initialize() || sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db,
                   "insert into PEERS (Id, Name, Location, DateLastAliveConnection) values (1000, 'bob', 'home', 0)",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    fprintf(stderr, "cannot set up the database\n");
    return 1;
  }
  for (auto& delta : generator.MakeDeltas()) cache.ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
  const int32_t revision = cache.GetRevisionByPeerId(kPeer);
  printf("Catalogue: %u tracks, %u photos, revision %d\n", spec.tracks, spec.photos, revision);

  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
  profile.bitRateThreshold = 100000;
  const std::string where =
      " from XFILES join XFILESMUSIC on  XFILES.Id = XFILESMUSIC.Id  where PeerId = 1000 and "
      "XFILESMUSIC.MusicName is not null AND ((XFILES.fileType in (5, 4, 8) and XFILESMUSIC.MusicBitRate <= "
      "100000) or (XFILESMUSIC.transcodingType = 10))  and RevisionAdded <= " +
      std::to_string(revision) + " and RevisionDeleted is null ";
  sqlite3_stmt* pick = nullptr;
  sqlite3_prepare_v2(db, "select MusicAlbum, RemoteId from XFILESMUSIC join XFILES on XFILES.Id = XFILESMUSIC.Id "
                     "where RevisionDeleted is null limit 1 offset 5000", -1, &pick, nullptr);
  std::string album;
  uint32_t remoteId = 0;
  if (sqlite3_step(pick) == SQLITE_ROW) {
    album = reinterpret_cast<const char*>(sqlite3_column_text(pick, 0));
    remoteId = static_cast<uint32_t>(sqlite3_column_int64(pick, 1));
  }
  sqlite3_finalize(pick);
  std::string quoted;
  for (char c : album) quoted += c == '\'' ? std::string("''") : std::string(1, c);

  const XPageRequest first(50, 0);
  const XPageRequest deep(50, 50000);
  const FieldFilters byAlbum = {{"MusicAlbum", {FILTER_EQUALS, album}}};
  const int32_t from = std::max(0, revision - 10);
  struct Row {
    const char* name;
    std::function<void()> run;
    std::string floor;
  };
  std::vector<Row> rows = {
      {"GetXFiles order MusicAlbum, MusicTrackNumber, 50 at 0",
       [&] {
         std::vector<XFile*> files;
         cache.GetXFiles(1, kPeer, -1, revision, {}, files, profile, &first, "MusicAlbum, MusicTrackNumber");
         ClientCache::ReleaseXFiles(files);
       },
       "select * " + where + " ORDER BY MusicAlbum, MusicTrackNumber LIMIT 50"},
      {"GetXFiles order MusicAlbum, MusicTrackNumber, 50 at 50,000",
       [&] {
         std::vector<XFile*> files;
         cache.GetXFiles(1, kPeer, -1, revision, {}, files, profile, &deep, "MusicAlbum, MusicTrackNumber");
         ClientCache::ReleaseXFiles(files);
       },
       "select * " + where + " ORDER BY MusicAlbum, MusicTrackNumber LIMIT 50 OFFSET 50000"},
      {"GetXFilesCount", [&] { cache.GetXFilesCount(1, kPeer, -1, revision, {}, profile); },
       "select count(*) " + where},
      {"GetXFilesCount, one album (LUMIVAST)", [&] { cache.GetXFilesCount(1, kPeer, -1, revision, byAlbum, profile); },
       "select count(*) " + where + " and MusicAlbum = '" + quoted + "' collate NOCASE "},
      {"GetSongIds, one album",
       [&] { cache.GetSongIds(kPeer, revision, profile, album.c_str(), nullptr, nullptr); },
       "select distinct RemoteId " + where + " and MusicAlbum = '" + quoted +
           "'  ORDER BY MusicDiscNumber, MusicTrackNumber, MusicName"},
      {"GetMusicXFileById", [&] { cache.GetMusicXFileById(kPeer, remoteId, 0); },
       "select * from XFILES JOIN XFILESMUSIC ON XFILES.Id = XFILESMUSIC.Id where PeerId = 1000 and RemoteId = " +
           std::to_string(remoteId) + " and RevisionDeleted is null"},
      {"GetXFileAddedIds, 10 revisions", [&] { cache.GetXFileAddedIds(1, kPeer, from, revision, profile); },
       "select RemoteId " + where.substr(0, where.find(" and RevisionAdded")) + " and RevisionAdded > " +
           std::to_string(from) + " and RevisionAdded <= " + std::to_string(revision) +
           " and RevisionDeleted is null"},
      {"GetXFileRemovedIds, 10 revisions", [&] { cache.GetXFileRemovedIds(1, kPeer, from, revision, profile); },
       "select RemoteId " + where.substr(0, where.find(" and RevisionAdded")) + " and RevisionAdded <= " +
           std::to_string(from) + " and (RevisionDeleted > " + std::to_string(from) + " and RevisionDeleted <= " +
           std::to_string(revision) + ")"},
  };
  // Groupings: a page of 50 and the count, each beside its NOCASE/lower floor.
  const XPageRequest fifty(50, 0);
  const struct {
    const char* name;
    const char* countName;
    std::function<void()> page;
    std::function<void()> count;
    std::string select, countSelect, nonEmpty, group;
  } groupings[] = {
      {"GetArtists, 50", "GetArtistsCount",
       [&] { cache.GetArtists(kPeer, {}, revision, profile, &fifty); },
       [&] { cache.GetArtistsCount(kPeer, {}, revision, profile); },
       "select MusicArtist, count(MusicName) as Count, count (distinct MusicAlbum) as AlbumCount, MusicGenre",
       "select count(distinct(lower(MusicArtist)))", " and MusicArtist != ''",
       " group by lower(MusicArtist) order by MusicArtist collate NOCASE LIMIT 50"},
      {"GetAlbums, 50", "GetAlbumsCount", [&] { cache.GetAlbums(kPeer, {}, revision, profile, &fifty); },
       [&] { cache.GetAlbumsCount(kPeer, {}, revision, profile); },
       "select MusicAlbum, MusicArtist, count(MusicName) as Count", "select count(distinct(MusicAlbum))",
       " and MusicAlbum != '' ", " group by MusicAlbum order by MusicAlbum collate NOCASE LIMIT 50"},
      {"GetGenres, 50", "GetGenresCount", [&] { cache.GetGenres(kPeer, {}, revision, profile, &fifty); },
       [&] { cache.GetGenresCount(kPeer, revision, profile); },
       "select MusicGenre, count(MusicName) as Count", "select count(distinct(MusicGenre))",
       " and MusicGenre != ''", " group by MusicGenre order by MusicGenre LIMIT 50"},
      {"GetComposers, 50", "GetComposersCount", [&] { cache.GetComposers(kPeer, {}, revision, profile, &fifty); },
       [&] { cache.GetComposersCount(kPeer, {}, revision, profile); },
       "select MusicComposer, count(MusicName) as Count, count (distinct MusicAlbum) as AlbumCount, MusicGenre",
       "select count(distinct(MusicComposer))", " and MusicComposer != ''",
       " group by MusicComposer order by MusicComposer LIMIT 50"},
  };
  for (const auto& g : groupings) {
    rows.push_back({g.name, g.page, g.select + where + g.nonEmpty + g.group});
    rows.push_back({g.countName, g.count, g.countSelect + where + g.nonEmpty});
  }
  XPhotoProfile photoProfile;
  photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
  const std::string photoWhere =
      " from XFILES join XFILESPHOTO on XFILES.Id = XFILESPHOTO.Id  where PeerId = 1000 and XFILES.fileType in (129) "
      " and RevisionAdded <= " + std::to_string(revision) + " and RevisionDeleted is null ";
  for (bool flat : {false, true}) {
    // Child mode one level down, flat mode over the whole tree.
    const std::vector<std::string> parent = flat ? std::vector<std::string>{} : std::vector<std::string>{"Photos"};
    rows.push_back({flat ? "GetFoldersContainingMedia flat, all" : "GetFoldersContainingMedia child, Photos",
                    [&cache, revision, parent, flat, &photoProfile] {
                      std::vector<XFile*> folders;
                      cache.GetFoldersContainingMedia(2, kPeer, -1, revision, parent, folders, photoProfile, flat);
                      ClientCache::ReleaseXFiles(folders);
                    },
                    "select distinct(DisplayPath) as path" + photoWhere +
                        (flat ? "" : " and substr(DisplayPath, 1, length('Photos') + 1) = 'Photos' || '|' ") +
                        " and DisplayPath != '' "});
  }
  // The "All" list: its current, added and removed ids.
  const std::string unwindowed = where.substr(0, where.find(" and RevisionAdded"));
  const std::string changes = "; select RemoteId " + unwindowed + " and RevisionAdded > " + std::to_string(from) +
                              "  and RevisionAdded <= " + std::to_string(revision) +
                              " and RevisionDeleted is null; select RemoteId " + unwindowed +
                              " and RevisionAdded <= " + std::to_string(from) + "  and (RevisionDeleted > " +
                              std::to_string(from) + " and RevisionDeleted <= " + std::to_string(revision) + ")";
  rows.push_back({"GetListById \"All\" music, 50 current",
                  [&] { cache.GetListById(1, kPeer, from, revision, ALL_LIST_ID, profile, &fifty); },
                  "select RemoteId " + where + " LIMIT 50" + changes});
  rows.push_back({"GetListById \"All\" music, every track",
                  [&] { cache.GetListById(1, kPeer, from, revision, ALL_LIST_ID, profile, nullptr); },
                  "select RemoteId " + where + changes});
  printf("%-58s %9s %9s %9s %9s %7s\n", "query", "p50 ms", "p95 ms", "floor p50", "floor p95", "ratio");
  for (const Row& row : rows) {
    const std::vector<double> ms = Time(row.run);
    const std::vector<double> floor = Time([&] { RunBare(db, row.floor); });
    const double p95 = Percentile(ms, 0.95);
    const double floor95 = Percentile(floor, 0.95);
    printf("%-58s %9.2f %9.2f %9.2f %9.2f %7.2f%s\n", row.name, Percentile(ms, 0.5), p95, Percentile(floor, 0.5),
           floor95, floor95 > 0 ? p95 / floor95 : 0.0, p95 > 50 ? "  (over the 50 ms goal)" : "");
  }
  sqlite3_close(db);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
