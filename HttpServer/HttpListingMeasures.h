// What a long streamed listing measured before sending (its bytes and items), kept so that
// the same listing asked again is read once instead of a measuring pass and a sending one.
// A measure is kept under the listing's inputs (everything its bytes depend on, written
// out whole by the caller) and the catalogue's kept-results generation its cursor read in:
// every catalogue write starts a new generation, so a rewritten revision never meets an
// old measure. Bounded (least recently used goes first), thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "Shared/KivBase/KivMutex.h"

class XMusicProfile;

struct HttpListingMeasure {
  uint64_t bytes = 0;
  uint32_t items = 0;
};

class HttpListingMeasures {
 public:
  static constexpr size_t kDefaultMaxEntries = 64;
  explicit HttpListingMeasures(size_t maxEntries = kDefaultMaxEntries);

  // A listing read in no generation (a write was seen as its read began) is never found
  // nor kept.
  bool Find(const std::string& inputs, std::optional<uint64_t> generation, HttpListingMeasure& measure);
  void Keep(const std::string& inputs, std::optional<uint64_t> generation, HttpListingMeasure measure);
  // A measure its sending pass did not match (logged by the caller).
  void Forget(const std::string& inputs, std::optional<uint64_t> generation);

  size_t Size();
  uint64_t Hits();

  // Appends the profile, every field of it, to a listing's inputs.
  static void AppendProfile(std::string& inputs, const XMusicProfile& profile);

 private:
  struct Entry {
    std::string key;
    HttpListingMeasure measure;
  };
  static std::string Key(const std::string& inputs, uint64_t generation);

  const size_t _maxEntries;
  KivMutex _mutex;
  std::list<Entry> _entries KIV_GUARDED_BY(_mutex);  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> _index KIV_GUARDED_BY(_mutex);
  uint64_t _hits KIV_GUARDED_BY(_mutex) = 0;
};
