// The revision the local media servers show for a buddy's catalogue copy. When the buddy
// replaces its whole catalogue (a new signature) the copy is dropped and its revisions start
// again from 0, but DAAP clients and UPnP control points keep the last revision they were
// shown and wait for a higher one. The shown revision therefore goes on rising: each new
// catalogue starts above every revision shown of the one before.
#pragma once

#include <cstdint>
#include <optional>

#include "Shared/KivBase/KivMutex.h"

class CatalogueView;

// One reading of the map: the revision shown now and where the current catalogue starts.
struct HttpShownRevision {
  int32_t current = 0;  // shown revision of the copy now
  int32_t start = 0;    // shown revision of the current catalogue's revision 0

  // A shown revision of a catalogue before the current one: no delta leads from it.
  bool IsOfEarlierCatalogue(int32_t shown) const { return shown < start; }
  // The copy's revision of a shown one of the current catalogue.
  int32_t ToCopy(int32_t shown) const { return shown - start; }
};

class HttpRevisionMap {
 public:
  // Takes the copy's signature (0: none stored yet) and revision, read together; a new
  // signature, or a revision lower than the last one, starts a new catalogue.
  HttpShownRevision Observe(int32_t signature, int32_t revision);
  // The last reading, for when the copy could not be read.
  HttpShownRevision Last();
  // Reads the copy of buddy peerId from the cache and observes it; copyRevision (when given)
  // receives the copy's own revision. A failed read is logged and is no new catalogue: the
  // last reading stands and copyRevision stays empty.
  HttpShownRevision Read(CatalogueView* cache, int32_t peerId, std::optional<int32_t>* copyRevision = nullptr);

 private:
  KivMutex _mutex;
  bool _observed KIV_GUARDED_BY(_mutex) = false;
  int32_t _signature KIV_GUARDED_BY(_mutex) = 0;
  int32_t _revision KIV_GUARDED_BY(_mutex) = 0;
  HttpShownRevision _shown KIV_GUARDED_BY(_mutex);
};
