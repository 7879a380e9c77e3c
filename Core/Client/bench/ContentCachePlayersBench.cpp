// 32 local players served from the content cache at 320 kbit/s for 60 s (first argument:
// other seconds). Each player's sink is a 32 KiB ring, as a reply's (a full ring makes a
// writer wait; it tells its room and calls back once drained to half); a player thread
// drains it at 40,000 bytes/s. Reported: the longest gap (a player owing more than 20 ms
// of sound) of any player, the bytes delivered, and the CPU time of the cache thread.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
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
using contentbench::Seed;
using contentbench::Song;
constexpr uint32_t kSongBytes = 4000000;  // 100 s at 320 kbit/s
constexpr int kPlayers = 32;
constexpr uint32_t kRing = 32768;
constexpr double kBytesPerSecond = 40000;

std::atomic<pid_t> gCacheThread{0};

// A player's ring: the cache writes, the player thread reads. A full ring makes Write
// wait, as a reply's ring does.
struct Ring {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> bytes;  // what is in the ring (order does not matter here)
  size_t used = 0;
  bool closed = false;
  bool stop = false;
  std::function<void()> wake;
  bool wantWake = false;
  uint64_t delivered = 0;
};

class RingSink : public CacheOutputStream {
 public:
  explicit RingSink(std::shared_ptr<Ring> ring) : _ring(std::move(ring)) {}
  bool Write(const uint8_t*, uint32_t size) override {
    gCacheThread = static_cast<pid_t>(syscall(SYS_gettid));
    std::unique_lock<std::mutex> lock(_ring->mutex);
    while (size > 0) {
      _ring->changed.wait(lock, [&] { return _ring->used < kRing || _ring->stop; });
      if (_ring->stop) return false;
      const size_t take = std::min<size_t>(size, kRing - _ring->used);
      _ring->used += take;
      size -= static_cast<uint32_t>(take);
    }
    return true;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(_ring->mutex);
    _ring->closed = true;
  }
  bool IsWritable() override {
    std::lock_guard<std::mutex> lock(_ring->mutex);
    return !_ring->stop;
  }
  bool IsClosed() override {
    std::lock_guard<std::mutex> lock(_ring->mutex);
    return _ring->closed;
  }
  uint64_t GetSentSize() override { return 0; }
  uint32_t GetWritableSize() override {
    std::lock_guard<std::mutex> lock(_ring->mutex);
    const uint32_t room = static_cast<uint32_t>(kRing - _ring->used);
    if (room == 0) _ring->wantWake = true;
    return room;
  }
  void SetWritableCallback(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(_ring->mutex);
    _ring->wake = std::move(callback);
  }

 private:
  std::shared_ptr<Ring> _ring;
};

// Drains the ring at the player's rate; the longest time it owed more than 20 ms of sound.
double Play(const std::shared_ptr<Ring>& ring, Clock::time_point end) {
  double owed = 0;
  double longestGap = 0;
  bool started = false;
  Clock::time_point gapStart;
  bool inGap = false;
  auto last = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> lock(ring->mutex);
      if (!started && ring->used == 0) continue;
      started = true;
      owed += kBytesPerSecond * seconds;
      const size_t take = std::min<size_t>(ring->used, static_cast<size_t>(owed));
      ring->used -= take;
      ring->delivered += take;
      owed -= static_cast<double>(take);
      if (take != 0) ring->changed.notify_all();
      if (ring->wantWake && ring->used <= kRing / 2) {
        ring->wantWake = false;
        wake = ring->wake;
      }
      if (ring->closed && ring->used == 0) break;
    }
    if (wake) wake();
    const bool short_ = owed > kBytesPerSecond * 0.02;
    if (short_ && !inGap) {
      inGap = true;
      gapStart = now;
    } else if (!short_ && inGap) {
      inGap = false;
      longestGap = std::max(longestGap, std::chrono::duration<double>(now - gapStart).count());
    }
  }
  if (inGap) longestGap = std::max(longestGap, std::chrono::duration<double>(Clock::now() - gapStart).count());
  std::lock_guard<std::mutex> lock(ring->mutex);
  ring->stop = true;
  ring->changed.notify_all();
  return longestGap;
}

// User plus system time of a thread of this process, in seconds.
double ThreadCpuSeconds(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return -1;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  KivSetTraceLevel(KIV_TRACE_WARNING);
  const int seconds = argc > 1 ? atoi(argv[1]) : 60;
  contentbench::TempStore temp("playersbench");
  if (!temp.Open()) return 1;
  int result = 0;
  {
    ClientContentCache* cache = temp.Cache();
    if (!Seed(temp.ContentDatabase(), 1, kSongBytes)) return 1;
    if (!cache->Start()) return 1;
    const Peer peer("bench", "home");
    const XMusicProfile profile;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::shared_ptr<Ring>> rings;
    std::vector<double> gaps(kPlayers, 0);
    std::vector<std::thread> players;
    for (int i = 0; i < kPlayers; ++i) {
      auto ring = std::make_shared<Ring>();
      rings.push_back(ring);
      std::unique_ptr<CacheOutputStream> stream = std::make_unique<RingSink>(ring);
      if (!cache->AsyncWriteXFileToOutputStream(stream, kPeerId, peer, Song(1, kSongBytes), false, profile, 0, 0)) {
        fprintf(stderr, "not served from the cache\n");
        return 1;
      }
      players.emplace_back([&, i, ring] { gaps[i] = Play(ring, end); });
    }
    for (auto& player : players) player.join();
    const pid_t tid = gCacheThread.load();
    const double cpu = tid != 0 ? ThreadCpuSeconds(tid) : -1;
    cache->Shutdown();
    cache->WaitShutdownCompletion();
    double longest = 0;
    uint64_t delivered = 0;
    for (int i = 0; i < kPlayers; ++i) {
      longest = std::max(longest, gaps[i]);
      delivered += rings[i]->delivered;
    }
    const double expected = kPlayers * kBytesPerSecond * seconds;
    printf("ContentCachePlayersBench: %d players at 320 kbit/s for %d s: longest gap %.2f s (goal <= 1 s), "
           "%.0f%% of the bytes due delivered, cache thread CPU %.2f s (%.1f%%)\n",
           kPlayers, seconds, longest, 100.0 * static_cast<double>(delivered) / expected, cpu,
           100.0 * cpu / seconds);
    if (longest > 1.0) result = 1;
  }
  return result;
}
