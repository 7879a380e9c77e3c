// The live sessions of one DMAP server: ids from the kernel's random source (1..2^31-1,
// unique among live sessions), at most a fixed number (the least recently used goes),
// each ended after its idle time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

#include "Shared/KivBase/KivMutex.h"

constexpr size_t kDmapMaxSessions = 1024;
// The session time-out announced in "mstm".
constexpr uint32_t kDmapSessionIdleMs = 1800u * 1000u;

class DmapSessionTable {
 public:
  // Fills a number with random bits; false when none came.
  using RandomSource = std::function<bool(uint32_t&)>;
  static bool KernelRandom(uint32_t& value);

  explicit DmapSessionTable(size_t capacity = kDmapMaxSessions,
                            uint32_t idleMs = kDmapSessionIdleMs,
                            RandomSource random = KernelRandom);

  // A new session's id, or 0 (logged) when the random source failed.
  int32_t Add();
  // False when the id names no live session.
  bool Remove(int32_t id);
  // True for a live session, whose idle time starts again.
  bool Touch(int32_t id);
  // Notes that the session got an update reply; true when it had one before. False for an
  // unknown session.
  bool MarkUpdateAnswered(int32_t id);
  size_t Size();

 private:
  struct Entry {
    uint32_t lastUseMs;
    bool updateAnswered;
    std::list<int32_t>::iterator position;  // in _byUse
  };

  void ExpireLocked(uint32_t now) KIV_REQUIRES(_mutex);
  // The live entry of id with its idle time restarted, or nullptr.
  Entry* UseLocked(int32_t id) KIV_REQUIRES(_mutex);

  const size_t _capacity;
  const uint32_t _idleMs;
  const RandomSource _random;
  KivMutex _mutex;
  std::unordered_map<int32_t, Entry> _sessions KIV_GUARDED_BY(_mutex);
  std::list<int32_t> _byUse KIV_GUARDED_BY(_mutex);  // least recently used first
};
