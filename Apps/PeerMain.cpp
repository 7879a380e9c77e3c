// The LumivastPeer program: starts the peer, runs it until it is stopped, and ends at once
// with 255 on SIGINT or SIGTERM. With --account it logs in to config.xml's XMPP server as
// -n/-p/-l, takes its buddies from the account's roster, and reads the account's commands
// (invite, accept, decline, remove, groups, help, quit) on standard input
// (Apps/PeerAccountConsole.h); it prints its web address, and where local players find each
// buddy's library once the buddy is online. It ends with 3 when the server refuses the
// password.
// What keeps it from starting (Apps/PeerStartCheck.h) is one line on standard error.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "Apps/PeerAccountConsole.h"
#include "Apps/PeerStartCheck.h"
#include "Core/Client/ClientProcessorManager.h"
#include "Core/PeerConfigManager.h"
#include "Core/PeerInterface.h"
#include "HttpKit/KivHttpConnectionLoop.h"
#include "HttpServer/Local/HttpLocalServers.h"
#include "HttpServer/Local/HttpPeerServerManager.h"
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
  // Its files are beside the program: a bare name run through PATH (or none) is given its
  // folder.
  if (arguments.empty()) arguments.push_back(nullptr);
  std::string program = ProgramPath(arguments[0]);
  arguments[0] = program.data();
  argc = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  argv = arguments.data();
  const StartCheck check = CheckStart(argc, argv);
  if (!check.problem.empty()) {
    fprintf(stderr, "LumivastPeer: %s\n", check.problem.c_str());
    _exit(255);
  }
  if (!check.warning.empty()) fprintf(stderr, "LumivastPeer: %s\n", check.warning.c_str());
  std::ios_base::sync_with_stdio(false);
  const rlimit stack{kStackSize, kStackSize};
  const int stackError = setrlimit(RLIMIT_STACK, &stack) == 0 ? 0 : errno;
  // Every client connection of the servers takes a descriptor: their budget is the hard
  // limit's share, not the soft default of 1024.
  KivHttpConnectionLoop::RaiseDescriptorLimit();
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
  // The managers it is given end with the peer, before main returns.
  static PeerServerPrinter serverPrinter;
  KivInstallHttpLocalServers(HttpPeerServerManager::SsdpSettings(), account ? &serverPrinter : nullptr);
  // Both outlive every peer thread: PeerShutdown returns once they have ended.
  ConsoleStopNotice stop;
  AccountConsolePrinter printer("LumivastPeer", &stop);
  if (account) InstallAccountSide(&printer);
  if (!PeerInitialize(argc, argv)) {
    KIV_ERROR("Could not initialize");
    fprintf(stderr, "LumivastPeer: could not start; its log %s says why\n", check.logPath.c_str());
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
      fprintf(stderr, "LumivastPeer: could not start; its log %s says why\n", check.logPath.c_str());
      _exit(255);
    }
    RunPeerConsole(stop, &printer, [] {
      // The port in use: 8087, or a free one when that was taken.
      std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire();
      const int port = config != nullptr ? config->GetHttpPort() : 0;
      std::string text;
      if (port > 0) text = "web application: http://127.0.0.1:" + std::to_string(port) + "/Browse\n";
      return text + "ready: type help for the account's commands";
    });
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
