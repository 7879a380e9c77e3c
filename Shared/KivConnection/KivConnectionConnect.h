// The connect function of every ClientConnection, of the shape of connect(2): 0 when the
// socket is connected to the address, -1 with errno otherwise. The one place that chooses
// between a direct connection and the proxy layer.
#pragma once

#include <sys/socket.h>

int KivConnectionConnect(int fd, const sockaddr* address, socklen_t length);
