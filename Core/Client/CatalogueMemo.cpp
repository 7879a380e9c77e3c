/*
 * Keeps query results in a list ordered by last use, with a map from key to list position and a
 * running byte total. The three must change together. Observe belongs before a look-up, since it
 * drops results that may be stale.
 */
#include "Core/Client/CatalogueMemo.h"

#include <utility>

CatalogueMemo::CatalogueMemo(size_t maxEntries, size_t maxBytes) : _maxEntries(maxEntries), _maxBytes(maxBytes) {}

void CatalogueMemo::Observe(uint64_t writes, const void* connection, int64_t dataVersion) {
  bool changed = writes != _writes;
  _writes = writes;
  auto [seen, added] = _dataVersions.try_emplace(connection, dataVersion);
  if (!added && seen->second != dataVersion) {
    seen->second = dataVersion;
    changed = true;
  }
  // A connection never seen before gives no comparison: what was committed before its first
  // look is not known to be in what was kept, so the generation ends there.
  if (changed || added) Clear();
}

void CatalogueMemo::Clear() {
  ++_generation;
  _entries.clear();
  _index.clear();
  _bytes = 0;
}

std::shared_ptr<const void> CatalogueMemo::find(const std::string& key, const std::type_info& type) {
  auto it = _index.find(key);
  // A result stored as another type counts as a miss, which keeps the static cast in Find valid.
  if (it == _index.end() || *it->second->type != type) return nullptr;
  // Splicing moves the node without invalidating the iterator held in _index.
  _entries.splice(_entries.begin(), _entries, it->second);
  ++_hits;
  return it->second->value;
}

void CatalogueMemo::store(const std::string& key, const std::type_info& type, std::shared_ptr<const void> value,
                          size_t bytes) {
  bytes += key.size() + sizeof(Entry);
  if (!value || bytes > _maxBytes || _maxEntries == 0) return;
  // The old entry goes first, so its bytes are not counted twice.
  if (auto it = _index.find(key); it != _index.end()) {
    _bytes -= it->second->bytes;
    _entries.erase(it->second);
    _index.erase(it);
  }
  while (!_entries.empty() && (_entries.size() >= _maxEntries || _bytes + bytes > _maxBytes)) {
    _bytes -= _entries.back().bytes;
    // The key is read from the entry, so this must precede pop_back.
    _index.erase(_entries.back().key);
    _entries.pop_back();
  }
  _entries.push_front({key, &type, std::move(value), bytes});
  _index[key] = _entries.begin();
  _bytes += bytes;
}
