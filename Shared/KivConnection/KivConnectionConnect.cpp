#include "Shared/KivConnection/KivConnectionConnect.h"

#include "Shared/NetworkProxy/NetworkProxy.h"

// Through the proxy layer: direct unless a proxy is configured.
int KivConnectionConnect(int fd, const sockaddr* address, socklen_t length) {
  return kiv_connect(fd, address, length);
}
