// Results of catalogue queries, kept while the catalogue stays as it was when they were
// read: a browse asks for the same count, grouping or id list page after page, and each
// costs a walk over a buddy's every row. Keyed by the query's whole text and bound values;
// forgotten all at once when anything may have changed. Not thread-safe: its owner's mutex
// guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>

class CatalogueMemo {
 public:
  // At most maxEntries results of at most maxBytes together (a larger one is not kept).
  CatalogueMemo(size_t maxEntries, size_t maxBytes);
  CatalogueMemo(const CatalogueMemo&) = delete;
  CatalogueMemo& operator=(const CatalogueMemo&) = delete;

  // The state the next look-ups are made in: the pool's write count, and the connection
  // with its data version (which moves when another connection or process commits). Any
  // change from what was seen before, or a connection not seen before, forgets every result.
  void Observe(uint64_t writes, const void* connection, int64_t dataVersion);

  // The result kept under key, or null.
  template <typename T>
  std::shared_ptr<const T> Find(const std::string& key) {
    std::shared_ptr<const void> found = find(key, typeid(T));
    return std::static_pointer_cast<const T>(found);
  }
  // Keeps value under key; bytes is what it holds, roughly.
  template <typename T>
  void Store(const std::string& key, std::shared_ptr<const T> value, size_t bytes) {
    store(key, typeid(T), std::move(value), bytes);
  }

  void Clear();
  // Moves at every Clear: a result read in one generation is kept only in it.
  uint64_t Generation() const { return _generation; }
  size_t Size() const { return _entries.size(); }
  uint64_t Hits() const { return _hits; }

 private:
  struct Entry {
    std::string key;
    const std::type_info* type;
    std::shared_ptr<const void> value;
    size_t bytes;
  };
  std::shared_ptr<const void> find(const std::string& key, const std::type_info& type);
  void store(const std::string& key, const std::type_info& type, std::shared_ptr<const void> value, size_t bytes);

  size_t _maxEntries;
  size_t _maxBytes;
  size_t _bytes = 0;
  uint64_t _hits = 0;
  uint64_t _writes = 0;
  uint64_t _generation = 0;
  std::unordered_map<const void*, int64_t> _dataVersions;
  std::list<Entry> _entries;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> _index;
};
