// The LumivastPeer program: starts the peer, runs it until it is stopped, and ends at once
// with 255 on SIGINT or SIGTERM. With --account it logs in to config.xml's XMPP server as
// -n/-p/-l, takes its buddies from the account's roster, and reads the account's commands
// (invite, accept, decline, remove, groups, help, quit) on standard input
// (Apps/PeerAccountConsole.h); it ends with 3 when the server refuses the password.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "Apps/PeerAccountConsole.h"
#include "Core/Client/ClientProcessorManager.h"
#include "Core/PeerConfigManager.h"
#include "Core/PeerInterface.h"
#include "HttpServer/Local/HttpLocalServers.h"
#include "ServerCore/ServerSide.h"
#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/XmppAccountSide.h"

namespace {

constexpr rlim_t kStackSize = 2097152;

// Only _exit: static clean-up inside a handler can deadlock on a lock the interrupted
// thread holds.
void ExitOnSignal(int) { _exit(255); }

}  // namespace

int main(int argc, char** argv) {
  // --account is this program's own option; the rest is the peer's command line.
  bool account = false;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && strcmp(argv[i], "--account") == 0) {
      account = true;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  argv = arguments.data();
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
  // Both outlive every peer thread: PeerShutdown returns once they have ended.
  ConsoleStopNotice stop;
  AccountConsolePrinter printer("LumivastPeer", &stop);
  if (account) InstallAccountSide(&printer);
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
  if (account) {
    PeerSetCallback(&stop);
    if (PeerStart() != 0) {
      KIV_ERROR("Error when running peer");
      _exit(255);
    }
    RunPeerConsole(stop, true, "ready: type help for the account's commands");
    PeerShutdown();
    PeerSetCallback(nullptr);
    xercesc::XMLPlatformUtils::Terminate();
    PeerTerminate();
    return printer.PasswordRefused() ? 3 : 0;
  }
  if (!PeerRun()) {
    KIV_ERROR("Error when running peer");
    _exit(255);
  }
  xercesc::XMLPlatformUtils::Terminate();
  PeerTerminate();
  return 0;
}
