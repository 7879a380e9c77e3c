// Starts a ZepManager with LAN discovery on, prints "port <port> id <id>" and serves until
// its standard input closes (or for the given number of seconds), logging to stderr.
//
//   ZepManagerTool 30 &
//   printf ZepUdpDiscoveryRequest | socat -t2 - UDP:127.0.0.1:<port>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Shared/KivBase/KivLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/ZepManager.h"

int main(int argc, char** argv) {
  KivLogToFile("/dev/stderr", 1);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : -1;
  ZepManager manager(true, 2);
  if (!manager.Start()) return 1;
  std::printf("port %u id %d\n", ntohs(manager.GetUdpDiscoveryServerLocalPort()),
              manager.GetUdpDiscoveryServerId());
  std::fflush(stdout);
  if (seconds >= 0) {
    KivSleepMs(static_cast<uint32_t>(seconds) * 1000u);
  } else {
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
  }
  manager.Shutdown();
  return manager.WaitShutdownCompletion() ? 0 : 1;
}
