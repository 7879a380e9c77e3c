// What the catalogue fuzzers share: a reader of the fuzzer's bytes and a client cache in a
// temporary folder (removed at exit) with one buddy row inserted by the caller's SQL.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "Core/Client/ClientCache.h"
#include "Shared/KivBase/KivTrace.h"

namespace clientfuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
  uint8_t Byte() { return _at < _size ? _data[_at++] : 0; }
  int32_t Int() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return static_cast<int32_t>(v);
  }
  std::string Text() {
    size_t length = Byte();
    if (length > _size - _at) length = _size - _at;
    std::string text(reinterpret_cast<const char*>(_data + _at), length);
    _at += length;
    return text;
  }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _at = 0;
};

// A cache for the whole run; refusals are expected, so only worse than errors is logged.
inline ClientCache* CreateCache(const char* name, const char* peerInsertSql) {
  KivSetTraceLevel(KIV_TRACE_ERROR + 1);
  std::string pattern = std::string("/tmp/lumivast-") + name + "-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  if (!made) abort();
  static std::string folder;
  folder = made;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  auto* created = new ClientCache(nullptr, KivFilePath(KivUtf8String(made)));
  if (!created->Initialize()) abort();
  sqlite3* db = nullptr;
  const std::string file = folder + "/" + ClientCache::DATABASE_NAME;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, peerInsertSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    abort();
  }
  sqlite3_close(db);
  return created;
}

}  // namespace clientfuzz
