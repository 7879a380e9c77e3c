// How the catalogue store reaches the content cache: made once the catalogue file is open,
// read by any thread without a lock (every content-cache call takes the content cache's own
// locks, never the catalogue's), and gone only with the store, after its threads stopped.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "Core/Client/ClientContentCache.h"

class ContentCacheLink {
 public:
  ContentCacheLink() = default;
  ContentCacheLink(const ContentCacheLink&) = delete;
  ContentCacheLink& operator=(const ContentCacheLink&) = delete;
  ~ContentCacheLink() { Reset(); }

  // Takes over the initialized content cache; it is reachable from now on.
  void Set(std::unique_ptr<ClientContentCache> cache) {
    _owned = std::move(cache);
    _link = _owned.get();
  }
  // Null before Set and after Reset.
  ClientContentCache* Get() const { return _link.load(); }
  // Unreachable first, then deleted.
  void Reset() {
    _link = nullptr;
    _owned.reset();
  }

 private:
  // Written only by the store's Initialize and destructor.
  std::unique_ptr<ClientContentCache> _owned;
  std::atomic<ClientContentCache*> _link{nullptr};
};
