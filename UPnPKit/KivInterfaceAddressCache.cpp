/*
 * Copies a mutex-guarded interface list out to each caller, relisting first when the kept one is
 * stale; the lock stays held during the listing, so other callers wait.
 */
#include "UPnPKit/KivInterfaceAddressCache.h"

#include "Shared/KivBase/KivPort.h"

int KivInterfaceAddressCache::Get(std::vector<KivInterfaceAddress>& interfaces) {
  const int64_t now = kiv_get_time_ms64();
  KivMutexLock lock(_mutex);
  if (!_listed || now < _listedAtMs || now - _listedAtMs >= kRelistMs) {
    _listed = false;
    if (const int rc = KivListInterfaceAddresses(_interfaces); rc != 0) {
      interfaces.clear();
      return rc;
    }
    _listed = true;
    _listedAtMs = now;
  }
  interfaces = _interfaces;
  return 0;
}
