// The LumivastPeer program: starts the peer, runs it until it is stopped, and ends at once
// with 255 on SIGINT or SIGTERM.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include <xercesc/util/PlatformUtils.hpp>

#include "Core/Client/ClientProcessorManager.h"
#include "Core/PeerConfigManager.h"
#include "Core/PeerInterface.h"
#include "HttpServer/HttpLocalServers.h"
#include "ServerCore/ServerSide.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

constexpr rlim_t kStackSize = 2097152;

// Only _exit: static clean-up inside a handler can deadlock on a lock the interrupted
// thread holds.
void ExitOnSignal(int) { _exit(255); }

}  // namespace

int main(int argc, char** argv) {
  std::ios_base::sync_with_stdio(false);
  const rlimit stack{kStackSize, kStackSize};
  const int stackError = setrlimit(RLIMIT_STACK, &stack) == 0 ? 0 : errno;
  errno = 0;
  if (nice(20) == -1 && errno != 0) KIV_ERROR("Error setting process priority");
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = &ExitOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  xercesc::XMLPlatformUtils::Initialize("en_US");
  InstallServerSide();
  KivInstallClientSideHooks();
  KivInstallHttpLocalServers();
  if (!PeerInitialize(argc, argv)) {
    KIV_ERROR("Could not initialize");
    _exit(255);
  }
  if (argc == 2 && strcmp(argv[1], "-netdiag") == 0) {
    KIV_INFO("Peer invoked with NatDiag option!");
    if (PeerConfigManager* config = ThePeerConfigManager()) config->InitialScanNetwork();
    _exit(0);
  }
  if (stackError != 0) KIV_ERROR("setrlimit returned error %d", stackError);
  ThePeerConfig->SetFileScanStatus(1);
  if (!PeerRun()) {
    KIV_ERROR("Error when running peer");
    _exit(255);
  }
  xercesc::XMLPlatformUtils::Terminate();
  PeerTerminate();
  return 0;
}
