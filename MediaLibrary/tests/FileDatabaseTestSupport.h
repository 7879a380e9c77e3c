// A server file database on a real file in a temporary folder, under a real configuration
// whose sharing settings and config.xml values the test sets; a scan simulated from a
// list of entries; and the sqlite3 shell as the independent reader of what was stored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Config/tests/ConfigTestSupport.h"
#include "MediaLibrary/LocalFileDatabase.h"
#include "Shared/KivThread/Processor.h"
#include "tests/support/KivTestSupport.h"

namespace kivtest {

// The log line that opens each scan of the local file database.
constexpr const char* kScanStarts = "**** Local file database scan starts";

// Copies the media fixture `fixture` to `path`, making its folders.
void PutFixture(const std::string& fixture, const std::string& path);

class DatabaseTestConfig : public TestConfig {
 public:
  using ConfigManager::_xmlDefaults;
};

// One file or folder as a scanner meets it. kind: 0 folder, 1 music, 2 photo, -1 a file
// without a media part.
struct ScanEntry {
  std::string handle;
  uint32_t size = 1000;
  uint32_t mtime = 1000;
  int kind = XMEDIA_TYPE_MUSIC;
};

std::unique_ptr<XFile> MakeXFile(const ScanEntry& entry);

// n music files "<prefix><i>.mp3" (sizes 1000 + i).
std::vector<ScanEntry> MusicFiles(int count, const std::string& prefix = "song");

struct ScanOutcome {
  bool begun = false;
  bool ended = false;
  int parsed = 0;                         // files the database asked to parse
  std::map<std::string, int64_t> ids;     // handle -> id inserted or found
};

// One pass over the entries of one root inside a full update, as the scanner runs it.
// end false: the pass is abandoned (AbortFullUpdate) instead of ended.
ScanOutcome ScanPass(FileDatabase& db, int32_t rootId, const std::vector<ScanEntry>& entries, bool music = true,
                     bool photos = true, bool newRoot = false, bool end = true);

// The entries of each root (handles differing from root to root), in one full update of
// the given kinds, as the scanner goes over every shared root in one pass (a root left
// out would see its files of those kinds deleted).
using RootEntries = std::vector<std::pair<int32_t, std::vector<ScanEntry>>>;
ScanOutcome ScanRoots(FileDatabase& db, const RootEntries& roots, bool music, bool photos);

// The sqlite3 shell's output for the statements (list mode, "|" between columns).
std::string Shell(const std::string& file, const std::string& sql);
// The first column of the first row as a number (-1 when there is none).
int64_t ShellInt(const std::string& file, const std::string& sql);

// What every change must keep true, read by the shell: each soft-deleted row has exactly
// one deletion record, with the revision that deleted it; no deletion record names a
// live row (an id given twice); no id lies above the XFILES sequence. With closedUpTo,
// also that no row or record waits in a revision above it (invisible to buddies).
// Failures are reported through gtest.
void ExpectBookkeepingSound(const std::string& file, uint32_t closedUpTo = 0);

// The database of a test: its folder, configuration and owner.
class DatabaseFixture {
 public:
  DatabaseFixture();
  ~DatabaseFixture();

  // A new LocalFileDatabase on the folder's file (the previous one is destroyed first),
  // as a restart makes it; Initialize's result.
  bool Open(uint32_t maxChangePerDelta = 256, Processor* owner = nullptr);
  void Close();
  LocalFileDatabase& Db() { return *_db; }
  DatabaseTestConfig& Config() { return _config; }
  Processor& Owner() { return _owner; }
  std::string File() const { return _dir.File(FileDatabase::DATABASE_NAME); }
  std::string Folder(const std::string& name) const { return _dir.File(name); }

  // Shares the folders as music (photo) roots with sharing type 0.
  void ShareMusic(const std::vector<std::string>& folders);
  void SharePhotos(const std::vector<std::string>& folders);
  // The active root's id; when there is none, the folder is shared in the configuration
  // and added to the database.
  int32_t AddRoot(int32_t type, const std::string& directory);

 private:
  TempDir _dir;
  DatabaseTestConfig _config;
  Processor _owner{"FileServer", 1};
  std::unique_ptr<LocalFileDatabase> _db;
};

}  // namespace kivtest
