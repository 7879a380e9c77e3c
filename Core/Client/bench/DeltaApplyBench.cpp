// Applying a buddy's whole catalogue (50,000 files, one in ten a photo, with their
// folders) through ReceiveXFileSetDelta, delta by delta as a server cuts it: into an empty
// database and into one that already holds four other buddies of the same size. Prints
// the SQL time per 10,000 files, per-delta p50/p95, the longest write (the hold of the
// database mutex), the file size, the cost of decrypting, inflating and parsing one
// delta, and the ratio to a floor: the same rows through bare prepared statements, one
// transaction per delta, into a file of the same schema.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivOpt/KivCanonicalSql.h"
#include "Xml/XmlMessageBuffer.h"
#include "tests/support/CatalogueGenerator.h"

namespace {

// Split in main into 45,000 tracks and 5,000 photos. Folder rows come on top, so the row count
// that main prints and divides by is not this number.
constexpr uint32_t kFiles = 50000;
constexpr int kOtherPeers = 4;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// SQLite allocates the error text, so it has to go back through sqlite3_free. The text can be
// null, hence the "?".
bool Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  fprintf(stderr, "sqlite: %s\n", error ? error : "?");
  sqlite3_free(error);
  return false;
}

// Adds peers with ids from 1000 and names from "peer0" upwards through a connection of its own.
// ApplyCase relies on both: it sends deltas as "peer0", "peer1" and so on, and reads the revision
// back by id 1000. The first insert that fails ends the loop, and the connection is still closed.
bool InsertPeers(const std::string& file, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const std::string sql = "insert into PEERS (Id, Name, Location, DateLastAliveConnection) values (" +
                            std::to_string(1000 + i) + ", 'peer" + std::to_string(i) + "', 'home', 0)";
    ok = Exec(db, sql.c_str());
  }
  sqlite3_close(db);
  return ok;
}

// Timings of one pass over a list of deltas, in the order applied; total is their sum.
struct Run {
  std::vector<double> deltaSeconds;
  double total = 0;
};

// Every delta through the public entry, as the connection thread hands it over.
Run Apply(ClientCache& cache, const Peer& peer, const std::vector<std::unique_ptr<XFileSetDelta>>& deltas) {
  Run run;
  for (const auto& delta : deltas) {
    // ReceiveXFileSetDelta takes ownership, while the same deltas serve many runs, so each call
    // gets a copy. The copy is made before the clock starts and stays out of the timing.
    auto copy = std::make_unique<XFileSetDelta>(*delta);
    const auto start = std::chrono::steady_clock::now();
    cache.ReceiveXFileSetDelta(peer, std::move(copy));
    run.deltaSeconds.push_back(Seconds(start));
  }
  // Summing the single times, rather than timing the loop, keeps the copying between deltas out of
  // the total.
  for (double s : run.deltaSeconds) run.total += s;
  return run;
}

// Takes the values by copy because it sorts them. The index is p times the count, cut to a whole
// number and held to the last element: of 10 values, 0.5 picks index 5 (the sixth smallest) and
// 0.95 picks index 9 (the largest). No values give 0.
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// The floor: the same XFILES and media rows through bare statements prepared once, one
// transaction per delta.
double Floor(const std::string& schemaFile, const std::string& file,
             const std::vector<std::unique_ptr<XFileSetDelta>>& deltas) {
  sqlite3* source = nullptr;
  sqlite3* db = nullptr;
  sqlite3_open(schemaFile.c_str(), &source);
  sqlite3_open(file.c_str(), &db);
  // The browse indexes compare with the store's collation.
  KivRegisterCanonicalSql(db);
  // The settings of the store's own connections.
  Exec(db, "pragma journal_mode=WAL");
  // In WAL mode this level (NORMAL) syncs at checkpoints, not at each commit; another level here
  // would make the ratio compare disk syncs instead of work.
  Exec(db, "pragma synchronous=1");
  // The schema is copied by running each stored create statement again. Automatic indexes have no
  // sql text, and sqlite_sequence is a reserved name that SQLite creates itself, so neither can be
  // replayed.
  sqlite3_stmt* schema = nullptr;
  // A full-text index's own tables come with its virtual table.
  sqlite3_prepare_v2(source,
                     "select sql from sqlite_master where sql is not null and name != 'sqlite_sequence' and not ("
                     "type = 'table' and sql like 'CREATE TABLE ''%')",
                     -1, &schema, nullptr);
  while (sqlite3_step(schema) == SQLITE_ROW) Exec(db, reinterpret_cast<const char*>(sqlite3_column_text(schema, 0)));
  sqlite3_finalize(schema);
  sqlite3_close(source);

  // Prepared only now because preparing a statement looks up its tables, which the schema copy
  // above has just created.
  sqlite3_stmt* xfile = nullptr;
  sqlite3_stmt* music = nullptr;
  sqlite3_stmt* photo = nullptr;
  // PeerId is the literal 1, so the placeholders start at RemoteId: index 1 is RemoteId and index
  // 10 is DateModified.
  sqlite3_prepare_v2(db,
                     "insert into XFILES( PeerId, RemoteId, RevisionAdded, DisplayName, DisplayPath, IsFolder, Size, "
                     "FileType, Usage, DateCreated, DateModified) values( 1,?,?,?,?,?,?,?,?,?,?)",
                     -1, &xfile, nullptr);
  sqlite3_prepare_v2(db,
                     "insert into XFILESMUSIC( Id, TranscodingType,MusicChannels,MusicName,MusicAlbum,MusicArtist,"
                     "MusicAlbumArtist,MusicComposer,MusicComment,MusicGenre,MusicYear,MusicDuration,MusicTrackCount,"
                     "MusicTrackNumber,MusicDiscCount,MusicDiscNumber,MusicCompilation,MusicBitRate,MusicSampleRate,"
                     "MusicBpm,MusicAlbumArtSize,MusicAlbumArtType) values( ?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
                     "?,?)",
                     -1, &music, nullptr);
  sqlite3_prepare_v2(db,
                     "insert into XFILESPHOTO( Id, PhotoColors, PhotoDepth, PhotoWidth, PhotoHeight, "
                     "PhotoHorizontalDPI, PhotoVerticalDPI, PhotoTitle, PhotoSubject, PhotoTags, PhotoComments, "
                     "PhotoAuthor, PhotoDateTaken, PhotoCameraMaker, PhotoCameraModel, PhotoLocation, PhotoLatitude, "
                     "PhotoLongitude) values( ?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &photo, nullptr);
  // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so each string must stay
  // alive and unchanged until its statement has been stepped.
  auto text = [](sqlite3_stmt* s, int i, const std::string& t) {
    sqlite3_bind_text(s, i, t.c_str(), static_cast<int>(t.size()), SQLITE_STATIC);
  };
  // The clock starts after the schema copy and the prepares, so the floor holds only binding,
  // inserting and committing.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& delta : deltas) {
    Exec(db, "begin");
    // The conditional yields a temporary vector in both cases, which the range-for keeps alive for
    // the whole loop; the text pointers bound below point into it. A delta without added files
    // still runs an empty transaction.
    for (const XFile& f : delta->addedFiles ? *delta->addedFiles : std::vector<XFile>()) {
      std::string path;
      // Joins the folders with a bar between them: "a", "b", "c" become "a|b|c", and an empty path
      // stays empty.
      for (size_t i = 0; i < f.displayPath.size(); ++i) path += (i ? "|" : "") + f.displayPath[i];
      sqlite3_bind_int64(xfile, 1, f.id);
      sqlite3_bind_int64(xfile, 2, delta->toRevision);
      text(xfile, 3, f.displayName);
      text(xfile, 4, path);
      const int64_t numbers[] = {f.isFolder, f.size, f.fileType, f.usage, f.dateCreated, f.dateModified};
      for (int i = 0; i < 6; ++i) sqlite3_bind_int64(xfile, 5 + i, numbers[i]);
      sqlite3_step(xfile);
      // A stepped statement must be reset before its parameters can be bound again for the next
      // file.
      sqlite3_reset(xfile);
      // Read before the media insert, which would replace the connection's last row id. The media
      // row takes this id as its own, which ties it to its XFILES row.
      const int64_t id = sqlite3_last_insert_rowid(db);
      if (f.music) {
        const XMusic& m = *f.music;
        sqlite3_bind_int64(music, 1, id);
        const int64_t a[] = {m.transcodingtype, m.channels};
        for (int i = 0; i < 2; ++i) sqlite3_bind_int64(music, 2 + i, a[i]);
        const std::string* texts[] = {&m.name, &m.album, &m.artist, &m.albumartist, &m.composer, &m.comment, &m.genre};
        for (int i = 0; i < 7; ++i) text(music, 4 + i, *texts[i]);
        // Placeholders run on from the earlier groups: the id is 1, the two numbers 2 to 3, the
        // seven texts 4 to 10, and these twelve 11 to 22. The array order must follow the column
        // list of the insert.
        const int64_t b[] = {m.year,       m.stoptime,  m.trackcount, m.tracknumber,  m.disccount, m.discnumber,
                             m.compilation, m.bitrate, m.samplerate, m.bpm, m.albumartsize, m.albumarttype};
        for (int i = 0; i < 12; ++i) sqlite3_bind_int64(music, 11 + i, b[i]);
        sqlite3_step(music);
        sqlite3_reset(music);
      } else if (f.photo) {
        const XPhoto& p = *f.photo;
        sqlite3_bind_int64(photo, 1, id);
        // Same scheme as for music: these six take 2 to 7, the five texts 8 to 12, and the rest
        // are bound singly from 13 to 18.
        const int64_t a[] = {p.colors, p.depth, p.width, p.height, p.horizontalDPI, p.verticalDPI};
        for (int i = 0; i < 6; ++i) sqlite3_bind_int64(photo, 2 + i, a[i]);
        const std::string* texts[] = {&p.title, &p.subject, &p.tags, &p.comments, &p.author};
        for (int i = 0; i < 5; ++i) text(photo, 8 + i, *texts[i]);
        sqlite3_bind_int64(photo, 13, p.dateTaken);
        text(photo, 14, p.cameraMaker);
        text(photo, 15, p.cameraModel);
        text(photo, 16, p.location);
        sqlite3_bind_int64(photo, 17, p.latitude);
        sqlite3_bind_int64(photo, 18, p.longitude);
        sqlite3_step(photo);
        sqlite3_reset(photo);
      }
    }
    Exec(db, "commit");
  }
  // Taken before the close, since closing the last connection to a WAL database runs a checkpoint
  // that would otherwise be counted.
  const double seconds = Seconds(start);
  sqlite3_finalize(xfile);
  sqlite3_finalize(music);
  sqlite3_finalize(photo);
  sqlite3_close(db);
  return seconds;
}

// A file that is not there counts as 0 bytes, so the report can add the WAL's size whether or not
// one is left.
off_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// Players' profiles that some tracks fail, as the local servers meet them (the web pages'
// default, a console's, a media player's): their groups kept beside those over every track.
void KeepPlayersGroups(ClientCache& cache) {
  // The mask has one bit per file type. The 1 is 64 bits wide so that the shift is done in the
  // mask's full width.
  const uint64_t mp3 = uint64_t{1} << FILETYPE_MP3, wma = uint64_t{1} << FILETYPE_WMA;
  const std::pair<uint64_t, uint32_t> players[] = {{mp3, 160}, {mp3 | wma, 192}, {mp3 | wma, 256}};
  for (const auto& [mask, threshold] : players) cache.GetWriter().WantGroupsFiltered(mask, threshold);
  cache.KeepWantedGroups();
}

// A fresh database with the given number of other buddies already applied, then the
// measured buddy ("peer0", id 1000): the deltas from the first timed on (all by default).
bool ApplyCase(const std::string& dir, int others, const std::vector<std::unique_ptr<XFileSetDelta>>& deltas,
               uint32_t lastRevision, Run& run, bool playersGroups = false, size_t firstTimed = 0) {
  std::filesystem::create_directories(dir);
  ClientCache cache(nullptr, KivFilePath(KivUtf8String(dir)));
  // Initialize has to run first, as InsertPeers expects the PEERS table to exist. One peer more
  // than the others is added: id 1000 is the measured one.
  if (!cache.Initialize() || !InsertPeers(dir + "/" + ClientCache::DATABASE_NAME, 1 + others)) {
    fprintf(stderr, "cannot set up the database\n");
    return false;
  }
  if (playersGroups) KeepPlayersGroups(cache);
  for (int other = 0; other < others; ++other) {
    Apply(cache, Peer(("peer" + std::to_string(other + 1)).c_str(), "home"), deltas);
  }
  // With firstTimed 3 and five deltas, the first three are applied untimed and the last two timed;
  // with 0 the untimed list is empty.
  std::vector<std::unique_ptr<XFileSetDelta>> untimed, timed;
  for (size_t i = 0; i < deltas.size(); ++i)
    (i < firstTimed ? untimed : timed).push_back(std::make_unique<XFileSetDelta>(*deltas[i]));
  Apply(cache, Peer("peer0", "home"), untimed);
  run = Apply(cache, Peer("peer0", "home"), timed);
  // Apply does not look at the outcome of a delta, so this check is what shows that the whole
  // chain was taken in.
  if (cache.GetRevisionByPeerId(1000) != static_cast<int32_t>(lastRevision)) {
    fprintf(stderr, "the copy did not reach the last revision\n");
    return false;
  }
  return true;
}

}  // namespace

// The goals are only printed; a missed one does not change the exit code, which is 1 when a step
// fails.
int main() {
  KivSetTraceLevel(KIV_TRACE_WARNING);
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/lumivast-deltabench-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) return 1;
  const std::string folder = made;
  std::error_code ignored;

  kivtest::CatalogueSpec spec;
  spec.seed = 44;
  spec.tracks = kFiles * 9 / 10;
  spec.photos = kFiles / 10;
  spec.playlists = 50;
  spec.signature = 5;
  const kivtest::CatalogueGenerator generator(spec);
  const auto deltas = generator.MakeDeltas();
  // Counts every added row, folders included, and is the divisor of the time per 10,000 files: 2.6
  // s over 52,000 rows gives 0.5 s.
  size_t files = 0;
  for (const auto& delta : deltas) files += delta->addedFiles ? delta->addedFiles->size() : 0;
  printf("Catalogue: %u tracks, %u photos, %zu rows with folders, %zu deltas\n", spec.tracks, spec.photos, files,
         deltas.size());

  // KIV_DELTA_BENCH_FOLLOWED=only: the followed deltas alone.
  const char* followedOnly = getenv("KIV_DELTA_BENCH_FOLLOWED");
  if (followedOnly == nullptr || std::strcmp(followedOnly, "only") != 0) {
    // One delta: decrypt (AES-128), inflate and parse.
    {
      const XFileSetDelta& sample = *deltas[deltas.size() / 2];
      KivCrypto::Key key(16);
      key.GenerateRandom();
      std::vector<unsigned char> wire;
      SerializeAndEncryptXmlMessage(sample, key, true, wire);
      const int rounds = 50;
      const auto start = std::chrono::steady_clock::now();
      // The buffers are made anew each round, so their allocation and release are part of the
      // printed time.
      for (int i = 0; i < rounds; ++i) {
        std::vector<unsigned char> plain;
        std::unique_ptr<XFileSetDelta> parsed;
        if (!key.Decrypt(wire, plain) || !ParseXmlMessage(std::span<const unsigned char>(plain), &parsed)) {
          fprintf(stderr, "decrypt or parse failed\n");
          return 1;
        }
      }
      printf("Decrypt + gunzip + parse one delta of %zu files (%zu bytes on the wire): %.2f ms\n",
             sample.addedFiles ? sample.addedFiles->size() : 0, wire.size(), Seconds(start) * 1e3 / rounds);
    }

    // The empty case and the floor alternate for three rounds and the best of each counts:
    // the disk's sync times, shared with other work, dominate single runs.
    auto report = [&](const char* what, const Run& run, const std::string& dir) {
      // Needs a run with at least one delta, as the maximum is dereferenced. The WAL is added
      // because committed pages may still sit there; its name is spelled out and must match
      // DATABASE_NAME.
      printf("Into %s: %.3f s in all, %.3f s per 10,000 files (goal <= 1 s); per delta p50 %.2f ms, p95 %.2f "
             "ms; longest delta (bounds the mutex hold) %.2f ms; file %.1f MiB\n",
             what, run.total, run.total * 10000 / files, Percentile(run.deltaSeconds, 0.5) * 1e3,
             Percentile(run.deltaSeconds, 0.95) * 1e3,
             *std::max_element(run.deltaSeconds.begin(), run.deltaSeconds.end()) * 1e3,
             (FileSize(dir + "/" + ClientCache::DATABASE_NAME) + FileSize(dir + "/ClientDatabase.db-wal")) /
                 1048576.0);
    };
    Run best, bestKept;
    std::string bestDir, bestKeptDir;
    double floor = 0;
    // Each round uses fresh folders and leaves them in place, since the report reads the best
    // run's file size later.
    for (int round = 0; round < 3; ++round) {
      const std::string dir = folder + "/empty" + std::to_string(round);
      Run run;
      if (!ApplyCase(dir, 0, deltas, generator.GetRevision(), run)) return 1;
      // The empty name marks the first round: best.total starts at 0, which no run could beat.
      if (bestDir.empty() || run.total < best.total) {
        best = run;
        bestDir = dir;
      }
      const std::string keptDir = folder + "/kept" + std::to_string(round);
      if (!ApplyCase(keptDir, 0, deltas, generator.GetRevision(), run, true)) return 1;
      if (bestKeptDir.empty() || run.total < bestKept.total) {
        bestKept = run;
        bestKeptDir = keptDir;
      }
      const double seconds = Floor(dir + "/" + ClientCache::DATABASE_NAME,
                                   folder + "/floor" + std::to_string(round) + ".db", deltas);
      if (round == 0 || seconds < floor) floor = seconds;
    }
    report("an empty database (best of 3)", best, bestDir);
    report("an empty database, three players' groups kept (best of 3)", bestKept, bestKeptDir);
    Run crowded;
    if (!ApplyCase(folder + "/crowded", kOtherPeers, deltas, generator.GetRevision(), crowded)) return 1;
    report("a database beside four other buddies of 50,000", crowded, folder + "/crowded");
    printf("Floor (bare prepared statements, one transaction per delta, best of 3): %.3f s; ratio %.2f\n", floor,
           best.total / floor);
  }
  // A buddy that stays online: its last 40 revisions' deltas one by one after its catch-up,
  // each summing the groups its changes touch, without and with the players' groups.
  kivtest::CatalogueSpec followedSpec = spec;
  followedSpec.historySteps = 4000;
  followedSpec.maxChangePerDelta = 100;
  const kivtest::CatalogueGenerator followedGenerator(followedSpec);
  // Assumes the catalogue has at least 40 revisions, as the subtraction is unsigned.
  const uint32_t catchUpAt = followedGenerator.GetRevision() - 40;
  const auto followed = followedGenerator.MakeFollowedDeltas(catchUpAt);
  // Becomes the index of the first delta ending after catchUpAt. If the last revision is 4,100,
  // deltas up to 4,060 are applied untimed and timing starts with the next one. This relies on the
  // deltas being in revision order.
  size_t catchUp = 0;
  while (catchUp < followed.size() && followed[catchUp]->toRevision <= catchUpAt) ++catchUp;
  for (bool kept : {false, true}) {
    Run best;
    for (int round = 0; round < 3; ++round) {
      Run run;
      const std::string dir = folder + "/followed" + std::to_string(kept) + std::to_string(round);
      if (!ApplyCase(dir, 0, followed, followedGenerator.GetRevision(), run, kept, catchUp)) return 1;
      if (round == 0 || run.total < best.total) best = run;
      // Only times are reported here, so the database can go at once.
      std::filesystem::remove_all(dir, ignored);
    }
    printf("Followed deltas (%zu, after a catch-up%s; best of 3): %.3f s in all; per delta p50 %.2f ms, p95 %.2f "
           "ms\n",
           followed.size() - catchUp, kept ? ", three players' groups kept" : "", best.total,
           Percentile(best.deltaSeconds, 0.5) * 1e3, Percentile(best.deltaSeconds, 0.95) * 1e3);
  }
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
