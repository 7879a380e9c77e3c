// Serving local players from the content cache.
// Serving: a 50 MiB raw file held as 128 KiB segments served to a discarding sink, beside
// a bare SQLite program doing the same reads in the same run (one prepared statement, the
// row holding each offset, its blob copied to the same sink): MB/s of both and the ratio;
// and a tighter bare floor reading the rows by id after listing them once.
// First byte: from AsyncWriteXFileToOutputStream to the first byte at the sink for a
// complete cached song, with the cache thread running: p50 and p95 over 100 calls.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/bench/ContentCacheBenchSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"
#include "Xml/XMusicProfile.h"

namespace {

using Clock = std::chrono::steady_clock;

using contentbench::kPeerId;
using contentbench::kSegment;
using contentbench::Seed;
using contentbench::Song;
constexpr uint32_t kFileBytes = 50u << 20;
constexpr uint32_t kSongBytes = 5000000;
constexpr int kFirstByteCalls = 100;
constexpr int kRounds = 5;

// What a sink saw; outlives the sink, which the cache deletes with its request.
struct SinkStats {
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> closed{false};
  Clock::time_point firstByte;
  uint32_t checksum = 0;
};

// Counts and drops what it gets.
class DiscardingSink : public CacheOutputStream {
 public:
  explicit DiscardingSink(SinkStats* stats) : _stats(stats) {}
  bool Write(const uint8_t* buffer, uint32_t size) override {
    if (_stats->bytes.load() == 0) _stats->firstByte = Clock::now();
    _stats->checksum += buffer[0];
    _stats->bytes += size;
    return true;
  }
  void Close() override { _stats->closed = true; }
  bool IsWritable() override { return !_stats->closed; }
  bool IsClosed() override { return _stats->closed; }
  uint64_t GetSentSize() override { return _stats->bytes; }

 private:
  SinkStats* _stats;
};

// The floors' step per row: the blob column copied into a buffer and handed to the sink;
// its length.
int CopyBlobToSink(sqlite3_stmt* statement, int column, std::vector<uint8_t>& buffer, DiscardingSink& sink) {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
  const int length = sqlite3_column_bytes(statement, column);
  buffer.assign(data, data + length);
  sink.Write(buffer.data(), static_cast<uint32_t>(length));
  return length;
}

// The floor: the same rows read through one prepared statement on one connection, each
// blob copied into a buffer and handed to the same sink.
double BareSqliteSeconds(const std::string& file, uint32_t remoteId, uint32_t size) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return -1;
  sqlite3_exec(db, "pragma synchronous=1", nullptr, nullptr, nullptr);
  const auto start = Clock::now();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "select Id, FileSize, Offset, Size, Data from SEGMENTS where PeerId = ?1 and RemoteId = ?2 and "
                     "?3 >= Offset and ?3 < Offset + Size",
                     -1, &statement, nullptr);
  SinkStats stats;
  DiscardingSink sink(&stats);
  std::vector<uint8_t> buffer;
  uint64_t offset = 0;
  while (statement != nullptr && offset < size) {
    sqlite3_bind_int(statement, 1, kPeerId);
    sqlite3_bind_int(statement, 2, static_cast<int32_t>(remoteId));
    sqlite3_bind_int64(statement, 3, static_cast<int64_t>(offset));
    if (sqlite3_step(statement) != SQLITE_ROW) break;
    offset += static_cast<uint64_t>(CopyBlobToSink(statement, 4, buffer, sink));
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return offset == size ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// A tighter floor: the file's rows listed once in offset order, then each blob read by its
// row id through one prepared statement and copied to the same sink (no scan of the file's
// rows per segment).
double BareSqliteByIdSeconds(const std::string& file, uint32_t remoteId, uint32_t size) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return -1;
  const auto start = Clock::now();
  sqlite3_stmt* list = nullptr;
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db, "select Id from SEGMENTS where PeerId = ?1 and RemoteId = ?2 order by Offset", -1, &list,
                     nullptr);
  sqlite3_prepare_v2(db, "select Data from SEGMENTS where Id = ?1", -1, &row, nullptr);
  std::vector<int64_t> ids;
  if (list != nullptr) {
    sqlite3_bind_int(list, 1, kPeerId);
    sqlite3_bind_int(list, 2, static_cast<int32_t>(remoteId));
    while (sqlite3_step(list) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(list, 0));
  }
  SinkStats stats;
  DiscardingSink sink(&stats);
  std::vector<uint8_t> buffer;
  uint64_t offset = 0;
  for (size_t i = 0; row != nullptr && i < ids.size(); ++i) {
    sqlite3_bind_int64(row, 1, ids[i]);
    if (sqlite3_step(row) != SQLITE_ROW) break;
    offset += static_cast<uint64_t>(CopyBlobToSink(row, 0, buffer, sink));
    sqlite3_reset(row);
  }
  sqlite3_finalize(list);
  sqlite3_finalize(row);
  sqlite3_close(db);
  return offset == size ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

}  // namespace

int main() {
  KivSetTraceLevel(KIV_TRACE_WARNING);
  contentbench::TempStore temp("servebench");
  if (!temp.Open()) return 1;
  int result = 0;
  {
    ClientContentCache* cache = temp.Cache();
    const std::string database = temp.ContentDatabase();
    if (!Seed(database, 1, kFileBytes) || !Seed(database, 2, kSongBytes)) {
      fprintf(stderr, "seeding failed\n");
      return 1;
    }
    const Peer peer("bench", "home");
    const XMusicProfile profile;

    // Serving, rounds alternating between the two, the best of each kept.
    double cacheSeconds = 1e9;
    double bareSeconds = 1e9;
    double byIdSeconds = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      SinkStats stats;
      std::unique_ptr<CacheOutputStream> stream = std::make_unique<DiscardingSink>(&stats);
      const auto start = Clock::now();
      if (!cache->AsyncWriteXFileToOutputStream(stream, kPeerId, peer, Song(1, kFileBytes), false, profile, 0, 0)) {
        fprintf(stderr, "not served from the cache\n");
        return 1;
      }
      while (!stats.closed && cache->processCacheReadRequest()) {
      }
      cacheSeconds = std::min(cacheSeconds, std::chrono::duration<double>(Clock::now() - start).count());
      if (!stats.closed || stats.bytes != kFileBytes) result = 1;
      const double bare = BareSqliteSeconds(database, 1, kFileBytes);
      if (bare < 0) result = 1;
      bareSeconds = std::min(bareSeconds, bare);
      const double byId = BareSqliteByIdSeconds(database, 1, kFileBytes);
      if (byId < 0) result = 1;
      byIdSeconds = std::min(byIdSeconds, byId);
    }
    const double cacheMBs = kFileBytes / 1e6 / cacheSeconds;
    const double bareMBs = kFileBytes / 1e6 / bareSeconds;
    printf("ContentCacheServeBench: serving 50 MiB in 128 KiB segments: cache %.0f MB/s, bare SQLite reads %.0f MB/s, "
           "ratio %.2f (goal >= 0.8)\n",
           cacheMBs, bareMBs, cacheMBs / bareMBs);
    const double byIdMBs = kFileBytes / 1e6 / byIdSeconds;
    printf("ContentCacheServeBench: bare SQLite reads by row id (rows listed once) %.0f MB/s, cache / by id %.2f\n",
           byIdMBs, cacheMBs / byIdMBs);

    // First byte, with the cache thread as in use.
    if (!cache->Start()) return 1;
    std::vector<double> firstByteMs;
    for (int call = 0; call < kFirstByteCalls; ++call) {
      // Let the thread fall into its idle wait, as between two players' requests.
      std::this_thread::sleep_for(std::chrono::milliseconds(call % 10 == 0 ? 150 : 3));
      SinkStats stats;
      std::unique_ptr<CacheOutputStream> stream = std::make_unique<DiscardingSink>(&stats);
      const auto start = Clock::now();
      if (!cache->AsyncWriteXFileToOutputStream(stream, kPeerId, peer, Song(2, kSongBytes), false, profile, 0, 0)) {
        result = 1;
        break;
      }
      while (!stats.closed) std::this_thread::sleep_for(std::chrono::microseconds(200));
      firstByteMs.push_back(std::chrono::duration<double, std::milli>(stats.firstByte - start).count());
    }
    printf("ContentCacheServeBench: first byte of a cached song: p50 %.2f ms, p95 %.2f ms over %zu calls\n",
           Percentile(firstByteMs, 0.5), Percentile(firstByteMs, 0.95), firstByteMs.size());
    cache->Shutdown();
    cache->WaitShutdownCompletion();
  }
  return result;
}
