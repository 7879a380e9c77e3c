/*
 * Feeds lists of made-up files and folders to a file database as a scan would, then reads the
 * stored file back with the sqlite3 shell, independently of the database code. Both scan helpers
 * go through one loop that opens a full update, asks the database about each entry, inserts an
 * in-memory XFile where wanted, and ends or abandons the update. The fixture class holds the
 * folder, configuration, owner and database together; its database can be used only after Open,
 * and AddRoot needs it open too.
 */
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/media/MediaFixtures.h"

namespace kivtest {

void PutFixture(const std::string& fixture, const std::string& path) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(MediaFixture(fixture), path, fs::copy_options::overwrite_existing);
}

// Splits the handle at its last slash only: "a/b/c.mp3" gives the name "c.mp3" and a path of one
// element, "a/b". Nothing is read from disk, so name, size and times come straight from the entry,
// and a kind of -1 gets no media part.
std::unique_ptr<XFile> MakeXFile(const ScanEntry& entry) {
  const bool folder = entry.kind == 0;
  const size_t slash = entry.handle.rfind('/');
  std::vector<std::string> path;
  std::string name = entry.handle;
  if (slash != std::string::npos) {
    path.push_back(entry.handle.substr(0, slash));
    name = entry.handle.substr(slash + 1);
  }
  auto file = std::make_unique<XFile>(path, name, entry.mtime, folder ? 0 : entry.mtime, folder ? 0 : entry.size, folder);
  if (entry.kind == XMEDIA_TYPE_MUSIC) {
    file->fileType = FILETYPE_MP3;
    file->SetMediaType(XMEDIA_TYPE_MUSIC);
    file->GetMusic()->name = name;
  } else if (entry.kind == XMEDIA_TYPE_PHOTO) {
    file->fileType = FILETYPE_JPEG;
    file->SetMediaType(XMEDIA_TYPE_PHOTO);
    file->GetPhoto()->title = name;
  }
  return file;
}

std::vector<ScanEntry> MusicFiles(int count, const std::string& prefix) {
  std::vector<ScanEntry> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back({prefix + std::to_string(i) + ".mp3", static_cast<uint32_t>(1000 + i), 1000, XMEDIA_TYPE_MUSIC});
  return entries;
}

namespace {

ScanOutcome Pass(FileDatabase& db, const RootEntries& roots, bool music, bool photos, bool newRoot, bool end) {
  ScanOutcome outcome;
  bool wasEmpty = false;
  outcome.begun = db.BeginFullUpdate(music, photos, false, &wasEmpty);
  // Nothing was begun, so there is nothing to end or abort, and the outcome holds no ids.
  if (!outcome.begun) return outcome;
  for (const auto& [rootId, entries] : roots) {
    for (const ScanEntry& entry : entries) {
      int64_t id = 0;
      // An entry the database already holds unchanged is not parsed again, and its id comes back
      // through the last argument; otherwise AddFile supplies the id.
      if (db.IsFileToBeScannedAndInserted(rootId, newRoot, entry.handle, entry.mtime, entry.size, entry.kind == 0,
                                          &id)) {
        ++outcome.parsed;
        id = db.AddFile(rootId, entry.handle, MakeXFile(entry));
      }
      outcome.ids[entry.handle] = id;
    }
  }
  if (end) {
    outcome.ended = db.EndFullUpdate();
  } else {
    db.AbortFullUpdate();
  }
  return outcome;
}

}  // namespace

ScanOutcome ScanPass(FileDatabase& db, int32_t rootId, const std::vector<ScanEntry>& entries, bool music, bool photos,
                     bool newRoot, bool end) {
  return Pass(db, {{rootId, entries}}, music, photos, newRoot, end);
}

ScanOutcome ScanRoots(FileDatabase& db, const RootEntries& roots, bool music, bool photos) {
  return Pass(db, roots, music, photos, false, true);
}

std::string Shell(const std::string& file, const std::string& sql) {
  TempDir dir;
  const std::string script = dir.File("statements.sql");
  // The statements go through a file, so quotes in them do not meet the command line. With .bail
  // on, sqlite3 stops at the first error, and 2>&1 puts its message into the output shown on
  // failure.
  WriteFile(script, ".bail on\n" + sql + "\n");
  std::string output;
  const int status = RunCommand("sqlite3 -batch '" + file + "' < '" + script + "' 2>&1", &output);
  EXPECT_EQ(0, status) << sql << "\n" << output;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

int64_t ShellInt(const std::string& file, const std::string& sql) {
  const std::string text = Shell(file, sql);
  // strtoll stops at the first character that is no digit, so "12|x" gives 12; text without a
  // leading number gives 0, not -1.
  return text.empty() ? -1 : std::strtoll(text.c_str(), nullptr, 10);
}

void ExpectBookkeepingSound(const std::string& file, uint32_t closedUpTo) {
  struct Check {
    const char* what;
    std::string sql;
  };
  // Each statement counts the rows that break its rule, so 0 is the only passing answer.
  std::vector<Check> checks = {
      {"soft-deleted rows without exactly one record",
       "select count(*) from XFILES f where RevisionDeleted is not null and (select count(*) from XFILEDELETIONS d "
       "where d.XFileId = f.Id) != 1;"},
      {"soft-deleted rows whose record has another revision",
       "select count(*) from XFILES f where RevisionDeleted is not null and not exists (select 1 from XFILEDELETIONS d "
       "where d.XFileId = f.Id and d.RevisionDeleted = f.RevisionDeleted);"},
      {"records naming a live row",
       "select count(*) from XFILEDELETIONS d join XFILES f on f.Id = d.XFileId where f.RevisionDeleted is null;"},
      {"ids above the sequence",
       "select (select count(*) from XFILES where Id > (select seq from sqlite_sequence where name = 'XFILES')) + "
       "(select count(*) from XFILEDELETIONS where XFileId > (select seq from sqlite_sequence where name = "
       "'XFILES'));"},
  };
  if (closedUpTo > 0) {
    const std::string revision = std::to_string(closedUpTo);
    // Strictly above: with revision 5 closed, a row at 5 passes and one at 6 is counted.
    checks.push_back({"changes waiting beyond the closed revision",
                      "select (select count(*) from XFILES where RevisionAdded > " + revision +
                          " or RevisionDeleted > " + revision +
                          ") + (select count(*) from XFILEDELETIONS where RevisionDeleted > " + revision + ");"});
  }
  for (const Check& check : checks) EXPECT_EQ("0", Shell(file, check.sql)) << check.what;
}

DatabaseFixture::DatabaseFixture() {
  EXPECT_TRUE(_config.Start(_dir.Path()));
  // The global points at the configuration of the fixture that was built last.
  ThePeerConfig = &_config;
  _config.SetFilesSharing(0);
  _config.SetPhotoFilesSharing(0);
}

DatabaseFixture::~DatabaseFixture() { Close(); }

bool DatabaseFixture::Open(uint32_t maxChangePerDelta, Processor* owner) {
  // The old instance is gone before a new one is made on the same file.
  Close();
  _db = std::make_unique<LocalFileDatabase>(owner ? owner : &_owner, Peer("me", "here"), KivFilePath(KivUtf8String(_dir.Path())),
                                            30, 30, maxChangePerDelta);
  return _db->Initialize();
}

void DatabaseFixture::Close() { _db.reset(); }

void DatabaseFixture::ShareMusic(const std::vector<std::string>& folders) {
  std::vector<KivFilePath> paths;
  for (const std::string& folder : folders) paths.emplace_back(KivUtf8String(folder));
  _config.SetNewSharedFolders(paths);
}

void DatabaseFixture::SharePhotos(const std::vector<std::string>& folders) {
  std::vector<KivFilePath> paths;
  for (const std::string& folder : folders) paths.emplace_back(KivUtf8String(folder));
  _config.SetNewPhotoSharedFolders(paths);
}

int32_t DatabaseFixture::AddRoot(int32_t type, const std::string& directory) {
  const RootEntry root{type, directory};
  int32_t id = _db->GetRootIdByDirectory(root);
  if (id != 0) return id;
  // Shared in the configuration too, where a root comes from.
  std::vector<KivFilePath> folders;
  // Every type but ROOT_TYPE_PHOTO goes to the music list.
  bool (ConfigManager::*get)(std::vector<KivFilePath>&) = &ConfigManager::GetNewSharedFolders;
  bool (ConfigManager::*set)(const std::vector<KivFilePath>&) = &ConfigManager::SetNewSharedFolders;
  if (type == ROOT_TYPE_PHOTO) {
    get = &ConfigManager::GetNewPhotoSharedFolders;
    set = &ConfigManager::SetNewPhotoSharedFolders;
  }
  (_config.*get)(folders);
  // Appended to the list just read, so that folders shared earlier are still in the list that is
  // set.
  folders.emplace_back(KivUtf8String(directory));
  (_config.*set)(folders);
  bool undeleted = false;
  EXPECT_TRUE(_db->AddRootDirectory(root, &undeleted));
  // Asked again, as AddRootDirectory tells success but not the id.
  return _db->GetRootIdByDirectory(root);
}

}  // namespace kivtest
