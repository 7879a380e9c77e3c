// A device's view of the host's interfaces, for the host its URLs name: listing them is a
// netlink dump, too dear for every Browse, and they rarely change. The list is listed again
// once it is a second old on the clock (or the clock went back); a failed listing is not
// kept, so the next call tries again.
#pragma once

#include <cstdint>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "UPnPKit/KivInterfaceAddresses.h"

class KivInterfaceAddressCache {
 public:
  static constexpr int64_t kRelistMs = 1000;

  // As KivListInterfaceAddresses, from a list at most kRelistMs old.
  int Get(std::vector<KivInterfaceAddress>& interfaces);

 private:
  KivMutex _mutex;
  std::vector<KivInterfaceAddress> _interfaces KIV_GUARDED_BY(_mutex);
  bool _listed KIV_GUARDED_BY(_mutex) = false;
  int64_t _listedAtMs KIV_GUARDED_BY(_mutex) = 0;
};
