/*
 * Remembers the shrunken size of album art so that the same cover need not be shrunk twice. Find()
 * and Remember() refuse null, empty or oversized art, take the fingerprint before locking, then
 * search under _mutex. Both leave the entry they touched at the front of _entries, so the back
 * holds the one used longest ago, and Remember() drops from there. _keptBytes has to stay the sum
 * of the sizes of the entries' bytes, or the limit on kept bytes goes wrong.
 */
#include "MediaLibrary/AlbumArtSizeCache.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// FNV-1a over the length, both ends and bytes spread over the middle: cheap beside a
// comparison of the whole art, and different for nearly all different covers.
uint64_t Fingerprint(const uint8_t* bytes, std::size_t count) {
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](uint64_t value) {
    hash ^= value;
    hash *= 1099511628211ull;
  };
  mix(count);
  constexpr std::size_t kEnd = 256;
  constexpr std::size_t kSpread = 64;
  for (std::size_t i = 0; i < std::min(count, kEnd); ++i) mix(bytes[i]);
  for (std::size_t i = count > kEnd ? count - kEnd : 0; i < count; ++i) mix(bytes[i]);
  // For 6400 bytes the step is 100, giving offsets 100 to 6300; below 64 bytes the step is 0 and
  // bytes[0] is mixed each time, so count must not be 0.
  for (std::size_t i = 1; i < kSpread; ++i) mix(bytes[count / kSpread * i]);
  return hash;
}

}  // namespace

std::deque<AlbumArtSizeCache::Entry>::iterator AlbumArtSizeCache::find(uint64_t fingerprint, const uint8_t* bytes,
                                                                         std::size_t count) {
  return std::find_if(_entries.begin(), _entries.end(), [&](const Entry& entry) {
    return entry.fingerprint == fingerprint && entry.bytes.size() == count &&
           std::memcmp(entry.bytes.data(), bytes, count) == 0;
  });
}

bool AlbumArtSizeCache::Find(const uint8_t* bytes, std::size_t count, uint32_t* size) {
  if (!bytes || count == 0 || count > kMaxArtBytes || !size) return false;
  const uint64_t fingerprint = Fingerprint(bytes, count);
  KivMutexLock lock(_mutex);
  auto entry = find(fingerprint, bytes, count);
  if (entry == _entries.end()) return false;
  *size = entry->size;
  ++_hits;
  if (entry != _entries.begin()) {
    // Moved out first, since the erase ends the iterator's life.
    Entry found = std::move(*entry);
    _entries.erase(entry);
    _entries.push_front(std::move(found));
  }
  return true;
}

void AlbumArtSizeCache::Remember(const uint8_t* bytes, std::size_t count, uint32_t size) {
  if (!bytes || count == 0 || count > kMaxArtBytes) return;
  const uint64_t fingerprint = Fingerprint(bytes, count);
  Entry entry{fingerprint, std::vector<uint8_t>(bytes, bytes + count), size};
  KivMutexLock lock(_mutex);
  auto at = find(fingerprint, bytes, count);
  // Replaced, so the same bytes are not counted twice.
  if (at != _entries.end()) {
    _keptBytes -= at->bytes.size();
    _entries.erase(at);
  }
  _keptBytes += count;
  _entries.push_front(std::move(entry));
  while (_entries.size() > kEntries || _keptBytes > kMaxKeptBytes) {
    _keptBytes -= _entries.back().bytes.size();
    _entries.pop_back();
  }
}

void AlbumArtSizeCache::Clear() {
  KivMutexLock lock(_mutex);
  _entries.clear();
  _keptBytes = 0;
}

uint64_t AlbumArtSizeCache::Hits() const {
  KivMutexLock lock(_mutex);
  return _hits;
}

std::size_t AlbumArtSizeCache::KeptBytes() const {
  KivMutexLock lock(_mutex);
  return _keptBytes;
}
