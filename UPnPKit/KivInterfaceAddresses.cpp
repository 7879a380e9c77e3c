/*
 * Turns the system's address list into one record per interface name, copying what it needs before
 * the list is freed.
 */
#include "UPnPKit/KivInterfaceAddresses.h"

#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"

int KivListInterfaceAddresses(std::vector<KivInterfaceAddress>& interfaces) {
  interfaces.clear();
  ifaddrs* list = nullptr;
  if (KivSockets().GetIfAddrs(&list) != 0) {
    KIV_ERROR("Listing the network interfaces failed (errno %d)", errno);
    return kKivInterfaceListFailed;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address can have a null ifa_addr, so that is tested before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        entry->ifa_name == nullptr) {
      continue;
    }
    bool known = false;
    // An interface with two IPv4 addresses is listed twice; the later entry is dropped by name.
    for (const auto& seen : interfaces) known = known || seen.name == entry->ifa_name;
    if (known) continue;
    KivInterfaceAddress added;
    added.name = entry->ifa_name;
    std::memcpy(&added.address, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr,
                sizeof(added.address));
    added.flags = entry->ifa_flags;
    added.index = if_nametoindex(entry->ifa_name);
    interfaces.push_back(added);
  }
  KivSockets().FreeIfAddrs(list);
  return 0;
}
