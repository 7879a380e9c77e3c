/*
 * Turns the revisions of a catalogue copy into a number that keeps rising when the copy starts
 * again. Read fetches signature and revision and passes them to Observe, which moves the state
 * under the mutex; a failed fetch returns the last reading unchanged.
 */
#include "HttpServer/HttpRevisionMap.h"

#include <algorithm>
#include <limits>

#include "Core/Client/CatalogueView.h"
#include "Shared/KivBase/KivTrace.h"

namespace {
// Shown revisions are 32-bit on the wire; a buddy's revision near the top stops there.
int32_t Saturated(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<int32_t>::max()));
}
}  // namespace

HttpShownRevision HttpRevisionMap::Observe(int32_t signature, int32_t revision) {
  KivMutexLock lock(_mutex);
  revision = std::max(revision, 0);
  if (_observed) {
    const bool newSignature = signature != 0 && _signature != 0 && signature != _signature;
    // A signature of 0 on either side is no evidence of a new catalogue; only a falling revision
    // then counts.
    if (newSignature || revision < _revision) {
      // With 7 shown from start 0, a new signature at revision 2 gives start 8 and current 10.
      _shown.start = Saturated(int64_t{_shown.current} + 1);
      KIV_INFO("The buddy's catalogue started again (signature %d, revision %d after %d): shown from revision %d on",
               signature, revision, _revision, _shown.start);
    }
  }
  _observed = true;
  // A 0 keeps the last known signature, so a later different one is still noticed.
  if (signature != 0) _signature = signature;
  _revision = revision;
  _shown.current = Saturated(int64_t{_shown.start} + revision);
  return _shown;
}

HttpShownRevision HttpRevisionMap::Last() {
  KivMutexLock lock(_mutex);
  return _shown;
}

HttpShownRevision HttpRevisionMap::Read(CatalogueView* cache, int32_t peerId, std::optional<int32_t>* copyRevision) {
  int32_t signature = 0;
  int32_t revision = 0;
  if (cache == nullptr || !cache->GetCatalogueStampByPeerId(peerId, signature, revision)) {
    KIV_WARNING("The copy of buddy %d could not be read; its last revision stands", peerId);
    return Last();
  }
  if (copyRevision != nullptr) *copyRevision = revision;
  return Observe(signature, revision);
}
