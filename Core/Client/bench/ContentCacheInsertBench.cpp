// Storing received data in the content cache: 50 MiB of a raw song queued as 128 KiB
// write requests and stored by the cache thread's step (one row per block, joined to the
// chain), beside the same bytes written to a plain file in 128 KiB blocks in the same run
// (MB/s of both and the ratio; goal at least 0.5).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "Shared/KivBase/KivTrace.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kPeerId = 1000;
constexpr uint32_t kBlock = 131072;
constexpr uint32_t kFileBytes = 50u << 20;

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

double PlainFileSeconds(const std::string& path) {
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  bool ok = true;
  for (uint32_t offset = 0; ok && offset < kFileBytes; offset += kBlock) {
    const auto data = Block(offset);
    ok = write(fd, data.get(), kBlock) == static_cast<ssize_t>(kBlock);
  }
  close(fd);
  return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

}  // namespace

int main() {
  KivSetTraceLevel(KIV_TRACE_WARNING);
  char pattern[] = "/tmp/lumivast-insertbench-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) return 1;
  const std::string folder = made;
  int result = 0;
  {
    ClientCache store(nullptr, KivFilePath(KivUtf8String(folder)));
    if (!store.Initialize()) return 1;
    ClientContentCache* cache = store.GetClientContentCache();
    // Three rounds each, a new file every round, the best kept.
    double insertSeconds = 1e9;
    double plainSeconds = 1e9;
    for (uint32_t round = 0; round < 3 && result == 0; ++round) {
      const double insert = InsertSeconds(cache, round + 1);
      const double plain = PlainFileSeconds(folder + "/plain.bin");
      if (insert < 0 || plain < 0) result = 1;
      insertSeconds = std::min(insertSeconds, insert);
      plainSeconds = std::min(plainSeconds, plain);
    }
    if (cache->GetCacheSize(1) < static_cast<int32_t>(3 * (kFileBytes / 1024))) {
      fprintf(stderr, "not every block was stored\n");
      result = 1;
    }
    const double insertMBs = kFileBytes / 1e6 / insertSeconds;
    const double plainMBs = kFileBytes / 1e6 / plainSeconds;
    printf("B3 insert 50 MiB as queued 128 KiB blocks: cache %.0f MB/s, plain file %.0f MB/s, ratio %.2f "
           "(goal >= 0.5)\n",
           insertMBs, plainMBs, insertMBs / plainMBs);
  }
  std::filesystem::remove_all(folder);
  return result;
}
