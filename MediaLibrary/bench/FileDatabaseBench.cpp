// What a first scan costs the file database: 20,000 AddFile calls into an empty file
// inside one full update (each statement committing by itself) against the same rows
// inserted in one transaction on one connection, and the rate of unchanged-file lookups
// that a rescan makes. Prints the ratio (goal: at most 3) and the lookup rate.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MediaLibrary/FileDatabase.h"
#include "MediaLibrary/XFileColumns.h"
#include "Shared/KivBase/KivLog.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseStatement.h"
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

std::unique_ptr<FileDatabase> Open(const kivtest::TempDir& dir) {
  auto db = std::make_unique<FileDatabase>(nullptr, Peer("bench", "here"), KivFilePath(KivUtf8String(dir.Path())), 256);
  if (!db->Initialize()) {
    std::fprintf(stderr, "cannot open the database in %s\n", dir.Path().c_str());
    return nullptr;
  }
  return db;
}

}  // namespace

int main() {
  kivtest::TempDir logDir;
  KivLogToFile(logDir.File("bench.log"), 2);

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
