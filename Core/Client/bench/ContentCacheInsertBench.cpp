// Storing received data in the content cache: 50 MiB of a raw song queued as 128 KiB
// write requests and stored by the cache thread's step (one row per block, joined to the
// chain), beside a bare SQLite program doing the same inserts in the same run (one
// prepared insert per block on one connection, each block its own transaction as in the
// cache): MB/s of both and the ratio.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/CacheWriteRequest.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/bench/ContentCacheBenchSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kPeerId = 1000;
constexpr uint32_t kBlock = 131072;
constexpr uint32_t kFileBytes = 50u << 20;
constexpr uint32_t kRounds = 5;

std::unique_ptr<uint8_t[]> Block(uint32_t offset) {
  std::unique_ptr<uint8_t[]> data(new uint8_t[kBlock]);
  for (uint32_t i = 0; i < kBlock; ++i) data[i] = static_cast<uint8_t>((offset + i) * 7);
  return data;
}

// Queues every block and lets the cache thread's step store it, as a transfer does.
double InsertSeconds(ClientContentCache* cache, uint32_t remoteId) {
  const auto start = Clock::now();
  for (uint32_t offset = 0; offset < kFileBytes; offset += kBlock) {
    auto request = std::make_unique<RawMusicCacheWriteRequest>(CacheWriteRequest::CACHE_WRITE_INSERT, 1, kPeerId,
                                                               remoteId, kFileBytes, offset, kBlock, Block(offset));
    if (!cache->queueOrDropWriteRequest(std::move(request))) return -1;
    while (cache->processCacheWriteRequest()) {
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: the same rows into the same table of the same file.
double BareSqliteSeconds(const std::string& file, uint32_t remoteId) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return -1;
  sqlite3_exec(db, "pragma synchronous=1", nullptr, nullptr, nullptr);
  const auto start = Clock::now();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data) "
                     "values (?,?,?,?,?,?,?,?)",
                     -1, &statement, nullptr);
  bool ok = statement != nullptr;
  const int64_t now = kiv_get_time_ms64() / 1000;
  for (uint32_t offset = 0; ok && offset < kFileBytes; offset += kBlock) {
    const auto data = Block(offset);
    sqlite3_bind_int(statement, 1, kPeerId);
    sqlite3_bind_int(statement, 2, static_cast<int32_t>(remoteId));
    sqlite3_bind_int64(statement, 3, now);
    sqlite3_bind_int64(statement, 4, now);
    sqlite3_bind_int64(statement, 5, kFileBytes);
    sqlite3_bind_int64(statement, 6, offset);
    sqlite3_bind_int64(statement, 7, kBlock);
    sqlite3_bind_blob(statement, 8, data.get(), static_cast<int>(kBlock), SQLITE_STATIC);
    ok = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

}  // namespace

int main() {
  KivSetTraceLevel(KIV_TRACE_WARNING);
  contentbench::TempStore temp("insertbench");
  if (!temp.Open()) return 1;
  int result = 0;
  {
    ClientContentCache* cache = temp.Cache();
    const std::string database = temp.ContentDatabase();
    // Rounds alternating between the two, a new file every round, the best of each kept.
    double insertSeconds = 1e9;
    double bareSeconds = 1e9;
    for (uint32_t round = 0; round < kRounds && result == 0; ++round) {
      const double insert = InsertSeconds(cache, round + 1);
      const double bare = BareSqliteSeconds(database, 1000 + round);
      if (insert < 0 || bare < 0) result = 1;
      insertSeconds = std::min(insertSeconds, insert);
      bareSeconds = std::min(bareSeconds, bare);
    }
    if (cache->GetCacheSize(1) < static_cast<int32_t>(2 * kRounds * (kFileBytes / 1024))) {
      fprintf(stderr, "not every block was stored\n");
      result = 1;
    }
    const double insertMBs = kFileBytes / 1e6 / insertSeconds;
    const double bareMBs = kFileBytes / 1e6 / bareSeconds;
    printf("ContentCacheInsertBench: insert 50 MiB as queued 128 KiB blocks: cache %.0f MB/s, bare SQLite inserts "
           "%.0f MB/s, ratio %.2f (goal >= 0.8)\n",
           insertMBs, bareMBs, insertMBs / bareMBs);
  }
  return result;
}
