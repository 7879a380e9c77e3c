// The shrunken sizes of the album art met in a scan pass: the tracks of an album carry the
// same cover, albums of one artist often too, and shrinking it (decode, scale, encode)
// costs more than all the rest of a file's scan. Entries are found by their exact bytes
// (a short fingerprint picks the candidates, the bytes decide), so an answer is the one a
// shrink of those bytes gives. Bounded in entries and in bytes kept; the scanner empties
// it at the end of a pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class AlbumArtSizeCache {
 public:
  static constexpr std::size_t kEntries = 64;
  // Larger art is not kept.
  static constexpr std::size_t kMaxArtBytes = 2 * 1024 * 1024;
  // The bytes of every entry together; the entries used longest ago go first.
  static constexpr std::size_t kMaxKeptBytes = 16 * 1024 * 1024;

  // The size remembered for art of exactly these bytes; false when there is none.
  bool Find(const uint8_t* bytes, std::size_t count, uint32_t* size);
  // Keeps the size of these bytes, forgetting the entries used longest ago when full.
  void Remember(const uint8_t* bytes, std::size_t count, uint32_t size);
  void Clear();
  uint64_t Hits() const;
  std::size_t KeptBytes() const;

 private:
  struct Entry {
    uint64_t fingerprint = 0;
    std::vector<uint8_t> bytes;
    uint32_t size = 0;
  };
  // The entry holding exactly these bytes, or end.
  std::deque<Entry>::iterator find(uint64_t fingerprint, const uint8_t* bytes, std::size_t count)
      KIV_REQUIRES(_mutex);

  mutable KivMutex _mutex;
  std::deque<Entry> _entries KIV_GUARDED_BY(_mutex);  // the one used last first
  std::size_t _keptBytes KIV_GUARDED_BY(_mutex) = 0;
  uint64_t _hits KIV_GUARDED_BY(_mutex) = 0;
};
