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
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/PhotoSearchResult.h"
#include "Core/Client/SearchResult.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/KivCanonicalSql.h"
#include "Xml/Stats.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"
#include "tests/support/CatalogueGenerator.h"

namespace {

// With 40 rounds the p95 is the second slowest run: Percentile takes index 0.95 * 40 = 38 of the
// sorted values 0 to 39. With 20 rounds or fewer the index would be that of the slowest run, so
// one stray round would set the figure.
constexpr int kRounds = 40;
// Every query's goal: a p95 (the fresh one where results are kept) of at most 50 ms.
constexpr double kGoalMs = 50;
// The same number stands as a literal 1000 in the PEERS insert and in the floor statements of
// main. If it changes here alone, the cache and the floors read different peers.
constexpr int32_t kPeer = 1000;

// Nearest-rank percentile with no interpolation. The values come in by copy, so the sort leaves
// the caller's vector in the order of its rounds; main still needs that order to read the first
// run with front().
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // The index is p * size cut to a whole number: for 40 values, 0.5 gives index 20 and 0.95 gives
  // 38. The min keeps p = 1 inside the vector, and an empty vector gives 0 instead of an index
  // below zero.
  return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// before runs untimed ahead of each round.
std::vector<double> Time(const std::function<void()>& run, const std::function<void()>& before = nullptr) {
  // The results stay in the order in which they ran, so the front element is the run that met
  // whatever state the caller had left behind.
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    if (before) before();
    // The clock starts after before() has returned, so forgetting kept results costs the row
    // nothing. A steady clock is used because a change of the system time during a round would
    // otherwise show up as query time.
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
    // Reset for each statement, because a text can hold several separated by semicolons.
    // sqlite3_prepare_v2 compiles the first of them and moves next to the rest, which is what
    // advances the loop.
    sqlite3_stmt* statement = nullptr;
    // A failed prepare leaves no statement to finalize, so returning here leaks nothing. The rest
    // of the text is not run, and as the caller times this function round after round, the message
    // appears once per round.
    if (sqlite3_prepare_v2(db, next, -1, &statement, &next) != SQLITE_OK) {
      fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
      return;
    }
    // SQLite gives a null statement when the remaining text is just blanks or a comment. next has
    // already moved past it, so the loop can go on.
    if (!statement) continue;
    // Asking for each column as text makes SQLite fetch and convert the value; stepping alone
    // would leave much of that work undone and make the floor too low. A delete returns no row, so
    // it is done after a single step, and unkeep in main relies on this.
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) sqlite3_column_text(statement, i);
    }
    sqlite3_finalize(statement);
  }
}


// Timelines, the photo map, statistics, track summaries and searches: five online buddies
// with 20,000 tracks each, the first also with 62,500 photos (four in five positioned).
// Floors run the same statements with NOCASE for LUMIVAST and lower() for CANONIZE.
// A catalogue already in the folder (KIV_QUERY_BENCH_KEEP) is reused as it is.
void RunSearchAndMapRows(const std::string& folder, const char* only) {
  constexpr int kBuddies = 5;
  const std::string file = folder + "/" + ClientCache::DATABASE_NAME;
  std::error_code ignored;
  // Has to be asked before the cache is set up and before sqlite3_open, which creates a missing
  // file: afterwards the file would exist in every run and the catalogue would never be filled.
  const bool reuse = std::filesystem::exists(file, ignored);
  std::filesystem::create_directories(folder);
  // The cache under test and the bare connection db open the same file, so a row and its floor
  // read the same tracks. Unlike the connection in main, db gets no canonical SQL registered here,
  // which is why its statements are written with NOCASE and lower().
  ClientCache cache(nullptr, KivFilePath(KivUtf8String(folder)));
  sqlite3* db = nullptr;
  if (!cache.Initialize() || sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    fprintf(stderr, "cannot set up the search database\n");
    return;
  }
  std::vector<int32_t> ids;
  for (int b = 0; b < kBuddies; ++b) {
    kivtest::CatalogueSpec spec;
    // One seed per buddy, 480 to 484, so the five catalogues are generated from different seeds
    // while each run asks for the same ones again.
    spec.seed = 480 + b;
    spec.tracks = 20000;
    spec.photos = b == 0 ? 62500 : 0;
    spec.historySteps = 500;
    spec.maxChangePerDelta = 1000;
    spec.serverName = "buddy" + std::to_string(b);
    const Peer peer(spec.serverName.c_str(), "home");
    // The id is worked out from the peer instead of being read from the table, so it is known for
    // a reused catalogue too. It must be pushed before the continue below, as the rows and the
    // statistics floor need all five ids.
    ids.push_back(ClientCache::makePeerId(peer));
    if (reuse) continue;
    // The peer's row is written under the computed id before its deltas are applied. The name goes
    // into the text unquoted by quote(), which works because it is made here as buddy0 to buddy4
    // and holds no apostrophe.
    const std::string insert = "insert into PEERS (Id, Name, Location, DateLastAliveConnection, "
                               "DateLastSeenOnConnectionServer, XmppPresence, AdvertisedDatabaseSignature, "
                               "MediaTypes) values (" + std::to_string(ids.back()) + ", '" + spec.serverName +
                               "', 'home', 0, strftime('%s', 'now'), 1, 1, 3)";
    sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
    const kivtest::CatalogueGenerator generator(spec);
    for (auto& delta : generator.MakeDeltas()) cache.ReceiveXFileSetDelta(peer, std::move(delta));
  }
  const int32_t first = ids[0];
  // Read after the deltas, so it is the revision that the whole history has led to. The cluster
  // query and its floor both take it as their upper bound.
  const int32_t revision = cache.GetRevisionByPeerId(first);
  // Takes a search text from the catalogue itself, so that a search has something to find. Its
  // first five bytes are enough for a CONTAINS filter and match more than the one value. The
  // statements passed in demand a value different from '', which also drops NULL, so the text
  // pointer of a returned row is not null.
  auto pickText = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return text.substr(0, 5);
  };
  const std::string name = pickText("select MusicName from XFILESMUSIC where MusicName != '' limit 1 offset 7000");
  const std::string artist = pickText("select MusicArtist from XFILESMUSIC where MusicArtist != '' limit 1 offset 9000");
  const std::string title = pickText("select PhotoTitle from XFILESPHOTO where PhotoTitle != '' limit 1 offset 300");
  // thousand is the first part of tenThousand, so the two summary rows differ in the number of ids
  // and not in how they were picked. The random order keeps the ids from arriving sorted or next
  // to each other.
  std::vector<uint32_t> thousand, tenThousand;
  {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "select RemoteId from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where PeerId = " +
                            std::to_string(first) + " and RevisionDeleted is null order by random() limit 10000";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // Remote ids are unsigned in the client but compared as signed numbers in SQL. The cast
      // turns a stored -1294967296 back into 3000000000, and list() below does the reverse when it
      // writes ids into a statement.
      tenThousand.push_back(static_cast<uint32_t>(sqlite3_column_int64(statement, 0)));
      if (thousand.size() < 1000) thousand.push_back(tenThousand.back());
    }
    sqlite3_finalize(statement);
  }
  // Counts photos that have both coordinates, with -1 standing for a missing one, as in the grid
  // floor. The number goes into the heading to show how many photos the cluster rows really work
  // on.
  int32_t positioned = 0;
  {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "select count(*) from XFILESPHOTO join XFILES on XFILES.Id = XFILESPHOTO.Id where "
                       "RevisionDeleted is null and PhotoLatitude != -1 and PhotoLongitude != -1", -1, &statement,
                       nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) positioned = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
  }
  printf("\nSearch and map: %d buddies, %d tracks, 62,500 photos (%d positioned); texts <%s> <%s> <%s>\n",
         kBuddies, kBuddies * 20000, positioned, name.c_str(), artist.c_str(), title.c_str());

  std::string online;
  // The cache supplies its own condition for an online peer, and the search floors paste it in.
  // Both sides then keep the same buddies, even if that condition changes.
  cache.appendSqlPeerServerOnline(online);
  // Doubles each apostrophe for use inside an SQL literal: O'Neil becomes O''Neil. The floors are
  // built as text and need this; the calls on the cache are given the raw text.
  auto quote = [](const std::string& text) {
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted;
  };
  auto list = [](const std::vector<uint32_t>& values) {
    std::string text;
    for (uint32_t value : values) text += (text.empty() ? "" : ",") + std::to_string(static_cast<int32_t>(value));
    return text;
  };
  // The floors repeat these limits as literals: three file types, a bit rate of at most 100000
  // and, for photos, one file type. A change here has to be made there as well, or the two sides
  // select different tracks.
  XMusicProfile musicProfile;
  musicProfile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
  musicProfile.bitRateThreshold = 100000;
  XPhotoProfile photoProfile;
  photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
  const XPageRequest page(50, 0);
  // This is a format for sqlite3_mprintf with two slots, the column and the text. Percent signs
  // meant for LIKE are therefore doubled: '%%%s%%' with the text abc becomes '%abc%'.
  const std::string musicFloor =
      "select lower(MusicArtist) as CanonArtist, lower(MusicName) as CanonMusicName, * from XFILES inner join "
      "XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id inner join PEERS on PEERS.Id = XFILES.PeerId  and %s LIKE '%%%s%%' "
      "collate NOCASE and MusicArtist != '' and " + online +
      " and RevisionDeleted is null and (XFILESMUSIC.MusicName is not null AND ((XFILES.fileType in (4, 5, 8) and "
      "XFILESMUSIC.MusicBitRate <= 100000) or (XFILESMUSIC.transcodingType = 10)) ) order by CanonArtist, Name, "
      "Location, MusicAlbum, MusicTrackNumber LIMIT 50";
  auto musicFloorFor = [&](const char* column, const std::string& text) {
    // %s inserts the text as it is, so quote() has to run first. sqlite3_mprintf returns memory
    // owned by SQLite, or null when there is none left; the result is copied before sqlite3_free,
    // and null becomes an empty text, for which RunBare does nothing.
    char* sql = sqlite3_mprintf(musicFloor.c_str(), column, quote(text).c_str());
    std::string result = sql ? sql : "";
    sqlite3_free(sql);
    return result;
  };
  // In SQLite a cross join also fixes the join order, so XFILESPHOTO is the outer loop and XFILES
  // is looked up for each photo. The bracket opened at the end holds the five alternatives
  // together; without it, the conditions that follow would bind to the last LIKE alone.
  std::string photoFloor =
      "select RemoteId, Name, Location from XFILESPHOTO cross join XFILES on XFILES.Id = XFILESPHOTO.Id inner join "
      "PEERS on PEERS.Id = XFILES.PeerId  and (";
  for (const char* field : {"PhotoTitle", "PhotoSubject", "PhotoTags", "PhotoComments", "PhotoLocation"}) {
    photoFloor += std::string(field == std::string("PhotoTitle") ? "" : " or ") + field + " like '%" +
                  quote(title) + "%' collate NOCASE";
  }
  photoFloor += ") and " + online + " and RevisionDeleted is null and (XFILES.fileType in (129) ) order by Name, "
                "Location, PhotoDateTaken DESC LIMIT 50";
  // Rounds each position to the nearest multiple of d, counted from the south-west corner so that
  // the numbers stay positive. With d = 8983, latitude 52000000 gives (52000000 + 4491 + 90000000)
  // / 8983 = 15808, times 8983 = 142003264, minus 90000000 = 52003264. The remainder keeps the
  // result inside the range of the coordinate. The six d fill three slots for latitude and three
  // for longitude, in that order.
  auto gridFloor = [&](int32_t d) {
    char* sql = sqlite3_mprintf(
        "SELECT ( (((PhotoLatitude  + (%d/2) +90000000) / %d ) * %d) %% 180000000 -90000000 ) as clusterLatitude, "
        "( (((PhotoLongitude + (%d/2) +180000000) / %d ) * %d) %% 360000000 -180000000 ) as clusterLongitude,  "
        "count(XFILESPHOTO.Id) as count,  min(RemoteId) as oneRemoteId,  avg(PhotoLatitude) as avgLatitude, "
        "avg(PhotoLongitude) as avgLongitude  FROM XFILESPHOTO  inner join XFILES on XFILES.Id = XFILESPHOTO.Id  "
        "where  XFILES.PeerId = %d and XFILES.RevisionAdded <= %d and XFILES.RevisionDeleted is NULL  and "
        "PhotoLatitude != -1 and PhotoLongitude != -1  and (PhotoLatitude >= -90000000 and PhotoLatitude <= "
        "90000000) and (PhotoLongitude >= -180000000 and PhotoLongitude <= 180000000)  group by clusterLatitude, "
        "clusterLongitude ",
        d, d, d, d, d, d, first, revision);
    std::string result = sql ? sql : "";
    sqlite3_free(sql);
    return result;
  };
  // Builds one select that adds up scalar subqueries: two file type ranges and two list media
  // types per buddy, so 20 for five buddies. The very first one gets "select " and the others " +
  // ". The list counts can start with " + " because the file counts of the same buddy come before
  // them.
  std::string statsFloor;
  for (int32_t id : ids) {
    const std::string peer = std::to_string(id);
    for (const char* range : {"FileType > 1 and FileType < 100", "FileType > 100 and FileType < 200"}) {
      statsFloor += (statsFloor.empty() ? "select " : " + ") + std::string("(select count(1) from XFILES where PeerId = ") +
                    peer + " and IsFolder = 0 and " + range + " and RevisionDeleted is null)";
    }
    for (int type : {1, 2}) {
      statsFloor += " + (select count(1) from LISTITEMS inner join LISTS on LISTITEMS.PeerId = LISTS.PeerId and "
                    "LISTITEMS.ListRemoteId = LISTS.ListRemoteId where LISTS.PeerId = " + peer +
                    " and LISTS.MediaType = " + std::to_string(type) +
                    " and LISTS.RevisionDeleted is null and LISTITEMS.RevisionDeleted is null)";
    }
  }
  // Left open after "in (": each summary row adds its ids from list() and the closing bracket with
  // the order.
  const std::string summaryFloor =
      "select MusicName, MusicArtist, RemoteId, DisplayName, DisplayPath from XFILES join XFILESMUSIC on XFILES.Id = "
      "XFILESMUSIC.Id where PeerId = " + std::to_string(first) + " and XFILES.RemoteId in (";
  // Kilometres as micro-degrees of latitude.
  const int32_t km = 8983;
  struct Row {
    std::string name;
    std::function<void()> run;
    std::string floor;
  };
  // The lambdas hold references to the locals above, such as name, page and the id vectors, so the
  // rows must be run before this function returns. The floors are finished texts, built once and
  // outside the timing.
  std::vector<Row> rows = {
      {"SearchMusic CONTAINS name, 5 buddies, page 50",
       [&] {
         cache.SearchMusic({{CatalogueField::kMusicName, {FILTER_CONTAINS, name}}}, musicProfile, nullptr, &page);
       },
       musicFloorFor("MusicName", name)},
      {"SearchMusic CONTAINS artist, 5 buddies, page 50",
       [&] {
         cache.SearchMusic({{CatalogueField::kMusicArtist, {FILTER_CONTAINS, artist}}}, musicProfile, nullptr, &page);
       },
       musicFloorFor("MusicArtist", artist)},
      {"SearchPhotos, 62,500 photos, page 50", [&] { cache.SearchPhotos(title.c_str(), photoProfile, nullptr, &page); },
       photoFloor},
      {"GetPhotoGeoClusters, step 1 km",
       [&] { cache.GetPhotoGeoClusters(first, revision, -90000000, -180000000, 90000000, 180000000, km); },
       gridFloor(km)},
      {"GetPhotoGeoClusters, step 10 km",
       [&] { cache.GetPhotoGeoClusters(first, revision, -90000000, -180000000, 90000000, 180000000, 10 * km); },
       gridFloor(10 * km)},
      {"GetPhotoGeoClusters, step 100 km",
       [&] { cache.GetPhotoGeoClusters(first, revision, -90000000, -180000000, 90000000, 180000000, 100 * km); },
       gridFloor(100 * km)},
      {"ComputeStats, 5 buddies",
       [&] {
         // Made inside the run, so no round starts from the figures of the one before.
         Stats stats;
         cache.ComputeStats(stats);
       },
       statsFloor},
      {"GetTrackSummaries, 1,000 ids", [&] { cache.GetTrackSummaries(first, thousand); },
       summaryFloor + list(thousand) + ") order by RemoteId"},
      {"GetTrackSummaries, 10,000 ids", [&] { cache.GetTrackSummaries(first, tenThousand); },
       summaryFloor + list(tenThousand) + ") order by RemoteId"},
  };
  // These rows have no kept results to forget: no "first" or "fresh" column.
  printf("%-58s %9s %9s %9s %9s %7s\n", "query", "p50 ms", "p95 ms", "floor p50", "floor p95", "ratio");
  for (const Row& row : rows) {
    // The filter is a plain, case-sensitive substring of the row's name. The rows here share no
    // state through a setup, so leaving some out does not disturb the others.
    if (only && row.name.find(only) == std::string::npos) continue;
    const std::vector<double> ms = Time(row.run);
    const std::vector<double> floor = Time([&] { RunBare(db, row.floor); });
    const double p95 = Percentile(ms, 0.95);
    const double floor95 = Percentile(floor, 0.95);
    // The ratio compares the two p95 values: 30 ms against a floor of 20 ms prints 1.50, and a
    // value above 1 means the client is slower than the bare statement. A floor of zero prints
    // 0.00 instead of dividing by it.
    printf("%-58s %9.2f %9.2f %9.2f %9.2f %7.2f%s\n", row.name.c_str(), Percentile(ms, 0.5), p95,
           Percentile(floor, 0.5), floor95, floor95 > 0 ? p95 / floor95 : 0.0,
           p95 > kGoalMs ? "  (over the 50 ms goal)" : "");
  }
  sqlite3_close(db);
}
}  // namespace

// KIV_QUERY_BENCH_KEEP=<folder>: the catalogue is built there once and kept, and later runs
// reuse it; KIV_QUERY_BENCH_ONLY=<text>: only the rows whose
// name holds it.
int main() {
  KivSetTraceLevel(KIV_TRACE_WARNING);
  const char* keep = getenv("KIV_QUERY_BENCH_KEEP");
  const char* only = getenv("KIV_QUERY_BENCH_ONLY");
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters in
  // place and returns the same buffer. It returns null when it cannot make the folder.
  char pattern[] = "/tmp/lumivast-querybench-XXXXXX";
  const char* made = keep ? keep : mkdtemp(pattern);
  if (!made) return 1;
  const std::string folder = made;
  const std::string file = folder + "/" + ClientCache::DATABASE_NAME;
  std::error_code ignored;
  // Like its counterpart in RunSearchAndMapRows, this has to look for the file before the cache is
  // set up. A temporary folder is new, so it is never a reuse.
  const bool reuse = keep && std::filesystem::exists(file, ignored);
  if (keep) std::filesystem::create_directories(folder, ignored);

  // With a kept folder these numbers matter in the first run alone: later runs do not apply the
  // deltas again, though the heading still prints the counts given here. After a change to the
  // specification, the kept folder must be emptied for it to take effect.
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
  // The cache is initialized before the second connection writes, because the insert needs the
  // PEERS table. Collations and functions belong to a single SQLite connection, so db needs its
  // own registration even though the file is shared.
  ClientCache cache(nullptr, KivFilePath(KivUtf8String(folder)));
  sqlite3* db = nullptr;
  // The store's collation, for the bench's own writes to the kept groups.
  if (!cache.Initialize() || sqlite3_open(file.c_str(), &db) != SQLITE_OK || KivRegisterCanonicalSql(db) != SQLITE_OK ||
      (!reuse && sqlite3_exec(db,
                              "insert into PEERS (Id, Name, Location, DateLastAliveConnection) values (1000, "
                              "'bob', 'home', 0)",
                              nullptr, nullptr, nullptr) != SQLITE_OK)) {
    fprintf(stderr, "cannot set up the database\n");
    return 1;
  }
  if (!reuse) {
    for (auto& delta : generator.MakeDeltas()) cache.ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
  }
  const int32_t revision = cache.GetRevisionByPeerId(kPeer);
  printf("Catalogue: %u tracks, %u photos, revision %d\n", spec.tracks, spec.photos, revision);

  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
  profile.bitRateThreshold = 100000;
  // The common tail of the music floors, from the join to the revision window. Its exact spelling
  // matters, because later code cuts it at " and RevisionAdded" and replaces "MusicBitRate <=
  // 100000". If the first text were no longer found, the whole tail would silently be kept, window
  // included.
  const std::string where =
      " from XFILES join XFILESMUSIC on  XFILES.Id = XFILESMUSIC.Id  where PeerId = 1000 and "
      "XFILESMUSIC.MusicName is not null AND ((XFILES.fileType in (5, 4, 8) and XFILESMUSIC.MusicBitRate <= "
      "100000) or (XFILESMUSIC.transcodingType = 10))  and RevisionAdded <= " +
      std::to_string(revision) + " and RevisionDeleted is null ";
  // One undeleted track supplies both the album for the filter rows and the remote id for the
  // lookup by id, so both are known to exist in the catalogue.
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
  // The genre of most songs: the browse page's worst set.
  std::string genre;
  sqlite3_prepare_v2(db, "select MusicGenre from XFILESMUSIC join XFILES on XFILES.Id = XFILESMUSIC.Id where "
                     "RevisionDeleted is null and MusicGenre != '' group by MusicGenre order by count(*) desc limit 1",
                     -1, &pick, nullptr);
  if (sqlite3_step(pick) == SQLITE_ROW) genre = reinterpret_cast<const char*>(sqlite3_column_text(pick, 0));
  sqlite3_finalize(pick);
  const auto quote = [](const std::string& text) {
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted;
  };
  const std::string quoted = quote(album);

  const XPageRequest first(50, 0);
  const XPageRequest deep(50, 50000);
  // 99950 + 50 = 100000, the number of tracks asked of the generator. The three pages show how the
  // cost grows with the offset, since a plain OFFSET has to step over each row it skips.
  const XPageRequest last(50, 99950);
  const FieldFilters byAlbum = {{CatalogueField::kMusicAlbum, {FILTER_EQUALS, album}}};
  const FieldFilters byGenre = {{CatalogueField::kMusicGenre, {FILTER_EQUALS, genre}}};
  const CatalogueOrder byArtist =
      CatalogueOrder::By({CatalogueField::kMusicArtist, CatalogueField::kMusicAlbum, CatalogueField::kMusicTrackNumber});
  const std::string genreListing = where + " and MusicGenre = '" + quote(genre) +
                                   "' collate NOCASE ORDER BY MusicArtist, MusicAlbum, MusicTrackNumber";
  const XPageRequest hundred(100, 0);
  // The changes cover the last ten revisions. For a catalogue with fewer than ten the start is
  // held at 0 instead of going negative.
  const int32_t from = std::max(0, revision - 10);
  struct Row {
    const char* name;
    std::function<void()> run;
    std::string floor;
    std::function<void()> setup = nullptr;  // run once before the row is timed
  };
  // The rows point at the pages, filters and profiles declared in main, which have to stay alive
  // until the last row has been timed. Vectors for results are made inside each run, so filling
  // them counts as part of the query.
  std::vector<Row> rows = {
      {"GetXFiles order MusicAlbum, MusicTrackNumber, 50 at 0",
       [&] {
         std::vector<XFile> files;
         cache.GetXFiles(CatalogueMedia::kMusic, kPeer, -1, revision, {}, files, profile, &first,
                         CatalogueOrder::By({CatalogueField::kMusicAlbum, CatalogueField::kMusicTrackNumber}));
       },
       "select * " + where + " ORDER BY MusicAlbum, MusicTrackNumber LIMIT 50"},
      {"GetXFiles order MusicAlbum, MusicTrackNumber, 50 at 50,000",
       [&] {
         std::vector<XFile> files;
         cache.GetXFiles(CatalogueMedia::kMusic, kPeer, -1, revision, {}, files, profile, &deep,
                         CatalogueOrder::By({CatalogueField::kMusicAlbum, CatalogueField::kMusicTrackNumber}));
       },
       "select * " + where + " ORDER BY MusicAlbum, MusicTrackNumber LIMIT 50 OFFSET 50000"},
      {"GetXFiles order MusicAlbum, MusicTrackNumber, 50 at 99,950",
       [&] {
         std::vector<XFile> files;
         cache.GetXFiles(CatalogueMedia::kMusic, kPeer, -1, revision, {}, files, profile, &last,
                         CatalogueOrder::By({CatalogueField::kMusicAlbum, CatalogueField::kMusicTrackNumber}));
       },
       "select * " + where + " ORDER BY MusicAlbum, MusicTrackNumber LIMIT 50 OFFSET 99950"},
      // One genre's first page as the browse page reads it: through the listing's kept ids
      // (fresh: the first page of a generation walks the whole listing, then reads the page
      // by id), by the limited statement, and the listing's ids alone beside the floor of a
      // walk reading every column of every song.
      {"GetXFilesKeptPage, largest genre by artist, 100 at 0",
       [&] {
         std::vector<XFile> files;
         cache.GetXFilesKeptPage(kPeer, revision, byGenre, files, profile, hundred, byArtist);
       },
       "select RemoteId " + genreListing},
      {"GetXFiles, largest genre by artist, 100 at 0",
       [&] {
         std::vector<XFile> files;
         cache.GetXFiles(CatalogueMedia::kMusic, kPeer, -1, revision, byGenre, files, profile, &hundred, byArtist);
       },
       "select * " + genreListing + " LIMIT 100"},
      {"GetXFileIds, largest genre by artist, every id",
       [&] { cache.GetXFileIds(CatalogueMedia::kMusic, kPeer, -1, revision, byGenre, profile, nullptr, byArtist); },
       "select * " + genreListing},
      {"GetXFilesCount", [&] { cache.GetXFilesCount(CatalogueMedia::kMusic, kPeer, -1, revision, {}, profile); },
       "select count(*) " + where},
      {"GetXFilesCount, one album (LUMIVAST)",
       [&] { cache.GetXFilesCount(CatalogueMedia::kMusic, kPeer, -1, revision, byAlbum, profile); },
       "select count(*) " + where + " and MusicAlbum = '" + quoted + "' collate NOCASE "},
      {"GetSongIds, one album", [&] { cache.GetSongIds(kPeer, revision, profile, album.c_str(), nullptr, nullptr); },
       "select distinct RemoteId " + where + " and MusicAlbum = '" + quoted +
           "'  ORDER BY MusicDiscNumber, MusicTrackNumber, MusicName"},
      {"GetMusicXFileById", [&] { cache.GetMusicXFileById(kPeer, remoteId, 0); },
       "select * from XFILES JOIN XFILESMUSIC ON XFILES.Id = XFILESMUSIC.Id where PeerId = 1000 and RemoteId = " +
           std::to_string(remoteId) + " and RevisionDeleted is null"},
      {"GetXFileAddedIds, 10 revisions",
       [&] { cache.GetXFileAddedIds(CatalogueMedia::kMusic, kPeer, from, revision, profile); },
       "select RemoteId " + where.substr(0, where.find(" and RevisionAdded")) + " and RevisionAdded > " +
           std::to_string(from) + " and RevisionAdded <= " + std::to_string(revision) + " and RevisionDeleted is null"},
      {"GetXFileRemovedIds, 10 revisions",
       [&] { cache.GetXFileRemovedIds(CatalogueMedia::kMusic, kPeer, from, revision, profile); },
       "select RemoteId " + where.substr(0, where.find(" and RevisionAdded")) +
           " and RevisionAdded <= " + std::to_string(from) + " and (RevisionDeleted > " + std::to_string(from) +
           " and RevisionDeleted <= " + std::to_string(revision) + ")"},
  };
  // Groupings: a page of 50, the whole grouping (as the web pages ask it) and the count,
  // each beside its NOCASE/lower floor.
  const XPageRequest fifty(50, 0);
  // The floor of a page is select + where + nonEmpty + group, and that of a count is countSelect +
  // where + nonEmpty, so each piece must bring its own spaces. The artist floor folds case with
  // lower(), while the other three group by the column itself. A null wholeName leaves out the row
  // for the whole grouping, as for composers.
  const struct {
    const char* name;
    const char* wholeName;
    const char* countName;
    std::function<void(const XPageRequest*)> page;
    std::function<void()> count;
    std::string select, countSelect, nonEmpty, group;
  } groupings[] = {
      {"GetArtists, 50", "GetArtists, all", "GetArtistsCount",
       [&](const XPageRequest* page) {
         cache.GetMusicGroups(CatalogueField::kMusicArtist, kPeer, {}, revision, profile, page);
       },
       [&] {
         cache.GetMusicGroupsCount(CatalogueField::kMusicArtist, kPeer, {}, revision, profile);
       },
       "select MusicArtist, count(MusicName) as Count, count (distinct MusicAlbum) as AlbumCount, MusicGenre",
       "select count(distinct(lower(MusicArtist)))", " and MusicArtist != ''",
       " group by lower(MusicArtist) order by MusicArtist collate NOCASE"},
      {"GetAlbums, 50", "GetAlbums, all", "GetAlbumsCount",
       [&](const XPageRequest* page) {
         cache.GetMusicGroups(CatalogueField::kMusicAlbum, kPeer, {}, revision, profile, page);
       },
       [&] {
         cache.GetMusicGroupsCount(CatalogueField::kMusicAlbum, kPeer, {}, revision, profile);
       },
       "select MusicAlbum, MusicArtist, count(MusicName) as Count",
       "select count(distinct(MusicAlbum))", " and MusicAlbum != '' ",
       " group by MusicAlbum order by MusicAlbum collate NOCASE"},
      {"GetGenres, 50", "GetGenres, all", "GetGenresCount",
       [&](const XPageRequest* page) {
         cache.GetMusicGroups(CatalogueField::kMusicGenre, kPeer, {}, revision, profile, page);
       },
       [&] {
         cache.GetMusicGroupsCount(CatalogueField::kMusicGenre, kPeer, {}, revision, profile);
       },
       "select MusicGenre, count(MusicName) as Count", "select count(distinct(MusicGenre))",
       " and MusicGenre != ''", " group by MusicGenre order by MusicGenre"},
      {"GetComposers, 50", nullptr, "GetComposersCount",
       [&](const XPageRequest* page) {
         cache.GetMusicGroups(CatalogueField::kMusicComposer, kPeer, {}, revision, profile, page);
       },
       [&] {
         cache.GetMusicGroupsCount(CatalogueField::kMusicComposer, kPeer, {}, revision, profile);
       },
       "select MusicComposer, count(MusicName) as Count, count (distinct MusicAlbum) as AlbumCount, MusicGenre",
       "select count(distinct(MusicComposer))", " and MusicComposer != ''",
       " group by MusicComposer order by MusicComposer"},
  };
  for (const auto& g : groupings) {
    // g refers to an element of the array and not to a copy made by the loop, so the reference
    // kept in the lambda is still good when the row runs later. Looping by value would leave it
    // dangling.
    rows.push_back({g.name, [&g, &fifty] { g.page(&fifty); }, g.select + where + g.nonEmpty + g.group + " LIMIT 50"});
    if (g.wholeName) rows.push_back({g.wholeName, [&g] { g.page(nullptr); }, g.select + where + g.nonEmpty + g.group});
    rows.push_back({g.countName, g.count, g.countSelect + where + g.nonEmpty});
  }
  // A player's profile that some tracks fail (a bit rate over its threshold): until a
  // reader met it and the store's pass kept its groups, a grouping tests every track of the
  // summary; then it reads its kept groups.
  XMusicProfile filtering = profile;
  // A track with MusicBitRate 320 passes the limit of 100000 used elsewhere but fails this one,
  // unless its transcodingType is 10.
  filtering.bitRateThreshold = 256;
  std::string filteredWhere = where;
  const std::string threshold = "MusicBitRate <= 100000";
  // Changes the limit in the copied floor to match the profile above. If the searched text were
  // missing from where, find would give npos and replace would throw, so a mismatch stops the
  // bench instead of timing the wrong statement.
  filteredWhere.replace(filteredWhere.find(threshold), threshold.size(), "MusicBitRate <= 256");
  // Puts the store back to where no filtered groups are kept. Rows with FilterId 0 stay. The
  // tables are cleared first and the cache's kept results after that, so nothing kept from the
  // deleted rows remains for the timed runs.
  const auto unkeep = [&] {
    // A reused catalogue keeps the filters of earlier runs.
    RunBare(db, "delete from MUSICGROUPFILTERS; delete from MUSICGROUPARTISTS where FilterId != 0; delete from "
                "MUSICGROUPALBUMS where FilterId != 0; delete from MUSICGROUPGENRES where FilterId != 0; delete "
                "from MUSICGROUPCOMPOSERS where FilterId != 0");
    cache.ForgetKeptResults();
  };
  // The count comes first because it is the reading that makes this profile known to the store;
  // the pass then has groups to keep. It runs as a setup, so its cost is printed on its own line
  // and not mixed into the row's times.
  const auto keepGroups = [&] {
    cache.GetMusicGroupsCount(CatalogueField::kMusicArtist, kPeer, {}, revision, filtering);
    const auto start = std::chrono::steady_clock::now();
    cache.KeepWantedGroups();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The setup runs again for each kept row. Passes of 1 ms or less had little to do and print
    // nothing, which keeps the table readable.
    if (ms > 1)
      printf("The store's pass keeping the groups of a profile some tracks fail: %.1f ms\n", ms);
  };
  const struct {
    const char* walked;
    const char* kept;
    std::function<void()> run;
    std::string floor;
  } filteredRows[] = {
      {"GetArtists, all, a profile some tracks fail, walked",
       "GetArtists, all, a profile some tracks fail, kept",
       [&] {
         cache.GetMusicGroups(CatalogueField::kMusicArtist, kPeer, {}, revision, filtering,
                              nullptr);
       },
       groupings[0].select + filteredWhere + groupings[0].nonEmpty + groupings[0].group},
      {"GetAlbums, all, a profile some tracks fail, walked",
       "GetAlbums, all, a profile some tracks fail, kept",
       [&] {
         cache.GetMusicGroups(CatalogueField::kMusicAlbum, kPeer, {}, revision, filtering, nullptr);
       },
       groupings[1].select + filteredWhere + groupings[1].nonEmpty + groupings[1].group},
      {"GetArtistsCount, a profile some tracks fail, walked",
       "GetArtistsCount, a profile some tracks fail, kept",
       [&] {
         cache.GetMusicGroupsCount(CatalogueField::kMusicArtist, kPeer, {}, revision, filtering);
       },
       groupings[0].countSelect + filteredWhere + groupings[0].nonEmpty},
  };
  // The walked rows go in ahead of the kept ones because each setup undoes the other: unkeep
  // deletes what keepGroups has built. Mixed together, every kept row would have to build the
  // groups again.
  for (const auto& filtered : filteredRows) rows.push_back({filtered.walked, filtered.run, filtered.floor, unkeep});
  for (const auto& filtered : filteredRows) rows.push_back({filtered.kept, filtered.run, filtered.floor, keepGroups});
  XPhotoProfile photoProfile;
  photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
  const std::string photoWhere =
      " from XFILES join XFILESPHOTO on XFILES.Id = XFILESPHOTO.Id  where PeerId = 1000 and XFILES.fileType in (129) "
      " and RevisionAdded <= " + std::to_string(revision) + " and RevisionDeleted is null ";
  for (bool flat : {false, true}) {
    // Child mode one level down, flat mode over the whole tree.
    const std::vector<std::string> parent = flat ? std::vector<std::string>{} : std::vector<std::string>{"Photos"};
    // parent and flat are locals of the loop and are captured by value, since the row runs after
    // the loop has ended. The child floor compares the first 7 characters of the path with
    // 'Photos|', so Photos|2019 matches but Photos2|2019 does not, and neither does Photos itself.
    rows.push_back({flat ? "GetFoldersContainingMedia flat, all" : "GetFoldersContainingMedia child, Photos",
                    [&cache, revision, parent, flat, &photoProfile] {
                      std::vector<XFile> folders;
                      cache.GetFoldersContainingMedia(CatalogueMedia::kPhoto, kPeer, -1, revision, parent, folders,
                                                      photoProfile, flat);
                    },
                    "select distinct(DisplayPath) as path" + photoWhere +
                        (flat ? "" : " and substr(DisplayPath, 1, length('Photos') + 1) = 'Photos' || '|' ") +
                        " and DisplayPath != '' "});
  }
  // The "All" list: its current, added and removed ids.
  const std::string unwindowed = where.substr(0, where.find(" and RevisionAdded"));
  // Starts with a semicolon because it is appended to the select of the current ids; RunBare then
  // runs the three statements in turn. With revision 3000 and from 2990, the added ids are those
  // of revisions 2991 to 3000 that are still present, and the removed ones were there at 2990 and
  // deleted in 2991 to 3000. A track added and deleted within the window is in neither.
  const std::string changes = "; select RemoteId " + unwindowed + " and RevisionAdded > " + std::to_string(from) +
                              "  and RevisionAdded <= " + std::to_string(revision) +
                              " and RevisionDeleted is null; select RemoteId " + unwindowed +
                              " and RevisionAdded <= " + std::to_string(from) + "  and (RevisionDeleted > " +
                              std::to_string(from) + " and RevisionDeleted <= " + std::to_string(revision) + ")";
  // The page limits the current ids alone; the added and removed ids are read whole, in this row
  // and in the next.
  rows.push_back(
      {"GetListById \"All\" music, 50 current",
       [&] { cache.GetListById(CatalogueMedia::kMusic, kPeer, from, revision, ALL_LIST_ID, profile, &fifty); },
       "select RemoteId " + where + " LIMIT 50" + changes});
  rows.push_back(
      {"GetListById \"All\" music, every track",
       [&] { cache.GetListById(CatalogueMedia::kMusic, kPeer, from, revision, ALL_LIST_ID, profile, nullptr); },
       "select RemoteId " + where + changes});
  // "first": the first run, which finds no kept result; "fresh": every round after the
  // kept results are forgotten, as after each change of the catalogue.
  printf("%-58s %9s %9s %9s %9s %9s %9s %7s\n", "query", "first ms", "p50 ms", "p95 ms", "fresh p95", "floor p50",
         "floor p95", "ratio");
  for (const Row& row : rows) {
    if (only && !std::strstr(row.name, only)) continue;
    // Each row that depends on kept groups brings its own setup, so it gives the same measurement
    // when the filter has skipped the rows before it.
    if (row.setup) row.setup();
    // Must be timed before the other two: its front value is printed as the first run, and the
    // fresh rounds would already have changed what is kept. The fresh rounds then forget the kept
    // results ahead of each run, outside the measured time.
    const std::vector<double> ms = Time(row.run);
    const std::vector<double> fresh = Time(row.run, [&] { cache.ForgetKeptResults(); });
    const std::vector<double> floor = Time([&] { RunBare(db, row.floor); });
    const double p95 = Percentile(ms, 0.95);
    const double fresh95 = Percentile(fresh, 0.95);
    const double floor95 = Percentile(floor, 0.95);
    // The ratio sets the fresh p95 against the floor, because the floor keeps no results either.
    // The goal is checked against the slower of the two p95 values: 3 ms with kept results and 60
    // ms fresh is still marked as over.
    printf("%-58s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %7.2f%s\n", row.name, ms.front(), Percentile(ms, 0.5), p95,
           fresh95, Percentile(floor, 0.5), floor95, floor95 > 0 ? fresh95 / floor95 : 0.0,
           std::max(p95, fresh95) > kGoalMs ? "  (over the 50 ms goal)" : "");
  }
  sqlite3_close(db);
  // The second part has its own database in a subfolder, so its five buddies do not add to the
  // tables measured above. It decides by itself whether that file can be reused.
  RunSearchAndMapRows(folder + "/search", only);
  // Removes the temporary folder together with the search subfolder, so it has to come after the
  // second part. A folder named by the user is left for the next run.
  if (!keep) std::filesystem::remove_all(folder, ignored);
  return 0;
}
