// The shrunken sizes of the album art seen last: the tracks of an album carry the same
// cover, and shrinking it (decode, scale, encode) costs more than all the rest of a file's
// scan. Entries are found by their exact bytes, so an answer is the one a shrink of those
// bytes gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class AlbumArtSizeCache {
 public:
  static constexpr std::size_t kEntries = 4;
  // Larger art is not kept.
  static constexpr std::size_t kMaxArtBytes = 2 * 1024 * 1024;

  // The size remembered for art of exactly these bytes; false when there is none.
  bool Find(const uint8_t* bytes, std::size_t count, uint32_t* size);
  // Keeps the size of these bytes, forgetting the entry used longest ago when full.
  void Remember(const uint8_t* bytes, std::size_t count, uint32_t size);
  uint64_t Hits() const;

 private:
  struct Entry {
    std::vector<uint8_t> bytes;
    uint32_t size = 0;
  };
  mutable KivMutex _mutex;
  std::deque<Entry> _entries KIV_GUARDED_BY(_mutex);  // the one used last first
  uint64_t _hits KIV_GUARDED_BY(_mutex) = 0;
};
