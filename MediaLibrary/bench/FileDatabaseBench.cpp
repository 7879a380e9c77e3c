// What a first scan costs the file database: 20,000 AddFile calls into an empty file
// inside one full update (each statement committing by itself) against the same rows
// inserted in one transaction on one connection, and the rate of unchanged-file lookups
// that a rescan makes. Prints the ratio (goal: at most 3) and the lookup rate.
//
// What deltas cost ("FileDatabaseBench delta" runs these alone): one delta of 50,000
// added files built, gzipped and enciphered, against the same rows exported by
// "sqlite3 -json" into "gzip -6" (goal: at most 2x); and a whole sync from revision 0
// of 100,000 rows in deltas of 256 changes, with and without the index on
// XFILES(RevisionAdded), with the longest hold of the database mutex (one delta's read).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MediaLibrary/FileDatabase.h"
#include "MediaLibrary/XFileColumns.h"
#include "Shared/KivBase/KivLog.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Xml/XmlMessageBuffer.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr int kFiles = 20000;
constexpr int kLookups = 10000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string Handle(int i) { return "Artist " + std::to_string(i / 200) + "/Album " + std::to_string(i / 12) + "/" + std::to_string(i) + ".mp3"; }

std::unique_ptr<XFile> Song(int i) {
  auto file = std::make_unique<XFile>(std::vector<std::string>{"Artist " + std::to_string(i / 200), "Album " + std::to_string(i / 12)},
                                      std::to_string(i) + ".mp3", 1600000000, 1600000000, 4000000 + i, false);
  file->fileType = FILETYPE_MP3;
  file->SetMediaType(XMEDIA_TYPE_MUSIC);
  XMusic* music = file->GetMusic();
  music->name = "Song number " + std::to_string(i);
  music->album = "Album " + std::to_string(i / 12);
  music->artist = "Artist " + std::to_string(i / 200);
  music->genre = "Rock";
  music->year = 1999;
  music->stoptime = 215000;
  music->tracknumber = static_cast<uint16_t>(i % 12 + 1);
  music->bitrate = 256;
  music->samplerate = 44100;
  return file;
}

std::unique_ptr<FileDatabase> Open(const kivtest::TempDir& dir, uint32_t maxChangePerDelta = 256) {
  auto db = std::make_unique<FileDatabase>(nullptr, Peer("bench", "here"), KivFilePath(KivUtf8String(dir.Path())),
                                           maxChangePerDelta);
  if (!db->Initialize()) {
    std::fprintf(stderr, "cannot open the database in %s\n", dir.Path().c_str());
    return nullptr;
  }
  return db;
}

// A file of count songs added through a full update, closed every maxChangePerDelta.
std::unique_ptr<FileDatabase> Generate(const kivtest::TempDir& dir, int count, uint32_t maxChangePerDelta) {
  auto db = Open(dir, maxChangePerDelta);
  if (!db || !db->BeginFullUpdate(true, false, false, nullptr)) return nullptr;
  for (int i = 0; i < count; ++i) {
    const std::string handle = Handle(i);
    if (!db->IsFileToBeScannedAndInserted(1, false, handle, 1600000000, 4000000 + i, false) ||
        db->AddFile(1, handle, Song(i)) == 0) {
      std::fprintf(stderr, "insert %d failed\n", i);
      return nullptr;
    }
  }
  return db->EndFullUpdate() ? std::move(db) : nullptr;
}

const KivCrypto::Key& SessionKey() {
  static const KivCrypto::Key key("00112233445566778899AABBCCDDEEFF");
  return key;
}

int OneLargeDelta() {
  constexpr int kRows = 50000;
  kivtest::TempDir dir;
  auto db = Generate(dir, kRows, kRows);
  if (!db || db->GetRevision() != 2) return 1;
  const std::string file = db->GetDatabasePath().ToStdString();

  auto start = Clock::now();
  XmlMessageBuffer buffer(true);
  db->GetDelta(buffer, 1, 0, XMEDIA_TYPE_MUSIC, &SessionKey());
  const double deltaSeconds = Seconds(start);

  const std::string output = dir.File("export.json.gz");
  start = Clock::now();
  const int status = kivtest::RunCommand(
      "sqlite3 -json '" + file +
      "' 'select * from XFILES where RevisionAdded > 1 and RevisionAdded <= 2 and RevisionDeleted is null and ( "
      "MusicName is not null )' | gzip -6 > '" + output + "'");
  const double exportSeconds = Seconds(start);
  if (status != 0) {
    std::fprintf(stderr, "sqlite3 -json | gzip -6 failed\n");
    return 1;
  }
  std::printf("one delta of %d added files, built, gzipped and enciphered: %.3f s, %u bytes\n", kRows, deltaSeconds,
              buffer.length);
  std::printf("the same rows by sqlite3 -json | gzip -6: %.3f s, %zu bytes\n", exportSeconds,
              kivtest::ReadFile(output).size());
  std::printf("ratio: %.2f (goal: at most 2)\n", deltaSeconds / exportSeconds);
  return 0;
}

struct SyncCost {
  double seconds = 0;
  double longestRead = 0;  // the longest hold of the database mutex
  int deltas = 0;
  uint64_t files = 0;
};

// A requester's whole sync from 0: read each delta (under the mutex), then gzip and
// encipher it, as the answer to a request does.
bool SyncFromZero(FileDatabase& db, SyncCost* cost) {
  const auto start = Clock::now();
  uint32_t from = 0;
  for (;;) {
    XFileSetDelta delta;
    const auto read = Clock::now();
    if (!db.ReadDeltaFromDatabase(delta, from, 0, XMEDIA_TYPE_MUSIC)) return false;
    cost->longestRead = std::max(cost->longestRead, Seconds(read));
    XmlMessageBuffer buffer(true);
    SerializeAndEncryptXmlMessage(delta, SessionKey(), buffer);
    ++cost->deltas;
    cost->files += delta.addedFiles ? delta.addedFiles->size() : 0;
    if (!delta.hasMoreDelta) break;
    from = delta.toRevision;
  }
  cost->seconds = Seconds(start);
  return true;
}

int WholeSync() {
  constexpr int kRows = 100000;
  kivtest::TempDir dir;
  auto db = Generate(dir, kRows, 256);
  if (!db) return 1;
  SyncCost indexed;
  SyncCost plain;
  if (!SyncFromZero(*db, &indexed)) return 1;
  {
    DatabaseHandle handle(*db->GetDatabase());
    if (!handle.Execute("drop index XFILES_REVISIONADDED_INDEX")) return 1;
  }
  if (!SyncFromZero(*db, &plain)) return 1;
  for (const auto& [label, cost] : {std::pair{"with the RevisionAdded index", indexed}, std::pair{"without it", plain}})
    std::printf("sync from 0 of %d rows %s: %d deltas, %llu files, %.3f s; longest mutex hold %.1f ms\n", kRows,
                label, cost.deltas, static_cast<unsigned long long>(cost.files), cost.seconds,
                cost.longestRead * 1000);
  std::printf("ratio without/with the index: %.1f\n", plain.seconds / indexed.seconds);
  return 0;
}

int ScanBench() {
  std::vector<std::unique_ptr<XFile>> songs;
  for (int i = 0; i < kFiles; ++i) songs.push_back(Song(i));

  // The scan's way: one full update, every insert committing by itself.
  kivtest::TempDir scanDir;
  auto scanned = Open(scanDir);
  if (!scanned) return 1;
  auto start = Clock::now();
  bool wasEmpty = false;
  scanned->BeginFullUpdate(true, false, false, &wasEmpty);
  for (int i = 0; i < kFiles; ++i) {
    const std::string handle = Handle(i);
    if (!scanned->IsFileToBeScannedAndInserted(1, false, handle, 1600000000, 4000000 + i, false) ||
        scanned->AddFile(1, handle, std::make_unique<XFile>(*songs[static_cast<size_t>(i)])) == 0) {
      std::fprintf(stderr, "insert %d failed\n", i);
      return 1;
    }
  }
  scanned->EndFullUpdate();
  const double scanSeconds = Seconds(start);

  // The same rows in one transaction on one connection.
  kivtest::TempDir bulkDir;
  auto bulk = Open(bulkDir);
  if (!bulk) return 1;
  start = Clock::now();
  {
    DatabaseHandle handle(*bulk->GetDatabase());
    handle.BeginTransaction();
    DatabaseStatement insert(handle, XFileInsertStatement(XMEDIA_TYPE_MUSIC).c_str());
    std::vector<std::string> texts;
    for (int i = 0; i < kFiles; ++i) {
      const XFile copy(*songs[static_cast<size_t>(i)]);
      if (!BindXFileInsert(insert, XMEDIA_TYPE_MUSIC, copy, 1, Handle(i), 2, texts) || !insert.Execute() ||
          !insert.Reset()) {
        std::fprintf(stderr, "bulk insert %d failed\n", i);
        return 1;
      }
    }
    handle.CommitTransaction();
  }
  const double bulkSeconds = Seconds(start);

  // A rescan that finds every file unchanged.
  std::vector<std::string> handles;
  for (int i = 0; i < kLookups; ++i) handles.push_back(Handle(i * (kFiles / kLookups)));
  scanned->BeginFullUpdate(true, false, false, &wasEmpty);
  start = Clock::now();
  for (int i = 0; i < kLookups; ++i) {
    if (scanned->IsFileToBeScannedAndInserted(1, false, handles[static_cast<size_t>(i)], 1600000000,
                                              4000000 + i * (kFiles / kLookups), false)) {
      std::fprintf(stderr, "lookup %d found a change\n", i);
      return 1;
    }
  }
  const double lookupSeconds = Seconds(start);
  scanned->AbortFullUpdate();

  std::printf("%d AddFile calls in a full update (autocommit): %.3f s (%.1f us each)\n", kFiles, scanSeconds,
              scanSeconds * 1e6 / kFiles);
  std::printf("%d inserts in one transaction on one connection: %.3f s (%.1f us each)\n", kFiles, bulkSeconds,
              bulkSeconds * 1e6 / kFiles);
  std::printf("ratio: %.2f (goal: at most 3)\n", scanSeconds / bulkSeconds);
  std::printf("%d unchanged lookups: %.3f s (%.0f lookups/s)\n", kLookups, lookupSeconds, kLookups / lookupSeconds);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  kivtest::TempDir logDir;
  KivLogToFile(logDir.File("bench.log"), 2);
  const bool deltasOnly = argc > 1 && std::string(argv[1]) == "delta";
  if (!deltasOnly && ScanBench() != 0) return 1;
  return OneLargeDelta() != 0 || WholeSync() != 0 ? 1 : 0;
}
