#include "Shared/KivConnection/KivConnectionConnect.h"

#include "Shared/KivBase/KivSocketSystem.h"

// Direct for now; becomes the proxy layer's kiv_connect once that layer is in the build.
int KivConnectionConnect(int fd, const sockaddr* address, socklen_t length) {
  return KivSystemConnect(fd, address, length);
}
