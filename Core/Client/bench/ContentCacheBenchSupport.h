// What the content cache benchmarks share: a store in a folder of its own, raw segments
// seeded straight into the cache's file, and the catalogue entry of a song.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Shared/KivBase/KivPort.h"
#include "Xml/XFile.h"

namespace contentbench {

constexpr int32_t kPeerId = 1000;
constexpr uint32_t kSegment = 131072;

// A catalogue store (with its content cache) in a new folder "/tmp/lumivast-<name>-XXXXXX",
// removed after the store is closed, whichever way the bench ends.
class TempStore {
 public:
  explicit TempStore(const char* name) {
    std::string pattern = std::string("/tmp/lumivast-") + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) _folder = pattern;
  }
  ~TempStore() {
    _store.reset();
    if (!_folder.empty()) std::filesystem::remove_all(_folder);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  // False, with a message, when the folder or the store cannot be made.
  bool Open() {
    if (_folder.empty()) {
      perror("mkdtemp");
      return false;
    }
    _store = std::make_unique<ClientCache>(nullptr, KivFilePath(KivUtf8String(_folder)));
    if (!_store->Initialize()) {
      fprintf(stderr, "cannot open the catalogue store in %s\n", _folder.c_str());
      return false;
    }
    return true;
  }
  const std::string& Folder() const { return _folder; }
  ClientCache& Store() { return *_store; }
  ClientContentCache* Cache() { return _store->GetClientContentCache(); }
  std::string ContentDatabase() const { return _folder + "/" + ClientContentCache::DATABASE_NAME; }

 private:
  std::string _folder;
  std::unique_ptr<ClientCache> _store;
};

inline bool Seed(const std::string& file, uint32_t remoteId, uint32_t size, int32_t peerId = kPeerId) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data) "
                     "values (?,?,?,?,?,?,?,?)",
                     -1, &statement, nullptr);
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  std::vector<uint8_t> data(kSegment);
  const int64_t now = kiv_get_time_ms64() / 1000;
  bool ok = statement != nullptr;
  for (uint32_t offset = 0; ok && offset < size; offset += kSegment) {
    const uint32_t length = std::min(kSegment, size - offset);
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>((offset + i) * 7);
    sqlite3_bind_int(statement, 1, peerId);
    sqlite3_bind_int(statement, 2, static_cast<int32_t>(remoteId));
    // Used now: the cleanup of the running cache thread leaves them alone.
    sqlite3_bind_int64(statement, 3, now);
    sqlite3_bind_int64(statement, 4, now);
    sqlite3_bind_int64(statement, 5, size);
    sqlite3_bind_int64(statement, 6, offset);
    sqlite3_bind_int64(statement, 7, length);
    sqlite3_bind_blob(statement, 8, data.data(), static_cast<int>(length), SQLITE_STATIC);
    ok = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
  }
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ok;
}

inline XFile Song(uint32_t id, uint32_t size) {
  XFile file({"Music"}, "song.mp3", 1, 1, size, false);
  file.id = id;
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  return file;
}

}  // namespace contentbench
