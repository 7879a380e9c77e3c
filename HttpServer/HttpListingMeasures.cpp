/*
 * Keeps entries in a list ordered by last use, with a hash index from key to list position.
 * Finding or keeping an entry moves it to the front, and eviction takes from the back. List and
 * index change together under the one mutex.
 */
#include "HttpServer/HttpListingMeasures.h"

#include <utility>

#include "Xml/KivXmlField.h"
#include "Xml/KivXmlWriter.h"
#include "Xml/XMusicProfile.h"

// At least 1, or Keep would evict the entry it has just added.
HttpListingMeasures::HttpListingMeasures(size_t maxEntries) : _maxEntries(maxEntries > 0 ? maxEntries : 1) {}

// The digits hold no newline, so the first one ends the generation and two different pairs never
// share a key.
std::string HttpListingMeasures::Key(const std::string& inputs, uint64_t generation) {
  return std::to_string(generation) + '\n' + inputs;
}

bool HttpListingMeasures::Find(const std::string& inputs, std::optional<uint64_t> generation,
                               HttpListingMeasure& measure) {
  if (!generation) return false;
  const std::string key = Key(inputs, *generation);
  KivMutexLock lock(_mutex);
  const auto found = _index.find(key);
  if (found == _index.end()) return false;
  // Splicing moves the node without copying it, and the iterators in the index stay valid.
  _entries.splice(_entries.begin(), _entries, found->second);
  measure = found->second->measure;
  ++_hits;
  return true;
}

void HttpListingMeasures::Keep(const std::string& inputs, std::optional<uint64_t> generation,
                               HttpListingMeasure measure) {
  if (!generation) return;
  std::string key = Key(inputs, *generation);
  KivMutexLock lock(_mutex);
  if (const auto found = _index.find(key); found != _index.end()) {
    found->second->measure = measure;
    _entries.splice(_entries.begin(), _entries, found->second);
    return;
  }
  _entries.push_front(Entry{key, measure});
  _index.emplace(std::move(key), _entries.begin());
  while (_entries.size() > _maxEntries) {
    // The index goes first, as its key is read from the entry about to be freed.
    _index.erase(_entries.back().key);
    _entries.pop_back();
  }
}

void HttpListingMeasures::Forget(const std::string& inputs, std::optional<uint64_t> generation) {
  if (!generation) return;
  KivMutexLock lock(_mutex);
  const auto found = _index.find(Key(inputs, *generation));
  if (found == _index.end()) return;
  // The list entry goes first, while found still holds its position.
  _entries.erase(found->second);
  _index.erase(found);
}

size_t HttpListingMeasures::Size() {
  KivMutexLock lock(_mutex);
  return _entries.size();
}

uint64_t HttpListingMeasures::Hits() {
  KivMutexLock lock(_mutex);
  return _hits;
}

void HttpListingMeasures::AppendProfile(std::string& inputs, const XMusicProfile& profile) {
  KivXmlWriter writer(inputs);
  KivXmlWriteRecord(writer, "profile", XMusicProfile::XmlInfo(), &profile);
}
