#include "MediaLibrary/AlbumArtSizeCache.h"

#include <cstring>
#include <utility>

bool AlbumArtSizeCache::Find(const uint8_t* bytes, std::size_t count, uint32_t* size) {
  if (!bytes || count == 0 || count > kMaxArtBytes || !size) return false;
  KivMutexLock lock(_mutex);
  for (auto entry = _entries.begin(); entry != _entries.end(); ++entry) {
    if (entry->bytes.size() != count || std::memcmp(entry->bytes.data(), bytes, count) != 0) continue;
    *size = entry->size;
    ++_hits;
    if (entry != _entries.begin()) {
      Entry found = std::move(*entry);
      _entries.erase(entry);
      _entries.push_front(std::move(found));
    }
    return true;
  }
  return false;
}

void AlbumArtSizeCache::Remember(const uint8_t* bytes, std::size_t count, uint32_t size) {
  if (!bytes || count == 0 || count > kMaxArtBytes) return;
  Entry entry{std::vector<uint8_t>(bytes, bytes + count), size};
  KivMutexLock lock(_mutex);
  for (auto at = _entries.begin(); at != _entries.end(); ++at) {
    if (at->bytes == entry.bytes) {
      _entries.erase(at);
      break;
    }
  }
  _entries.push_front(std::move(entry));
  if (_entries.size() > kEntries) _entries.pop_back();
}

uint64_t AlbumArtSizeCache::Hits() const {
  KivMutexLock lock(_mutex);
  return _hits;
}
