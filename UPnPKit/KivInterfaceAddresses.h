// The host's network interfaces as the device host sees them: each interface's first IPv4
// address, in the order the system lists them.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

// The listing failed (getifaddrs).
constexpr int kKivInterfaceListFailed = -20008;

struct KivInterfaceAddress {
  std::string name;
  in_addr address{};
  unsigned flags = 0;  // IFF_UP, IFF_MULTICAST, IFF_LOOPBACK...
  unsigned index = 0;  // the kernel's interface index
};

// 0 with the list, or kKivInterfaceListFailed (logged) with it empty.
int KivListInterfaceAddresses(std::vector<KivInterfaceAddress>& interfaces);
