// A peer process playing one rendezvous role, for the multi-process tests. The peer
// folder is that of argv[0] (config.xml naming the connection-server double); the command
// line is the peer's own ("-n name -l location -p password"). The role comes from the
// environment:
//   KIV_RDV_ROLE       "server" or "client"
//   KIV_RDV_BUDDY      client: "name - location" of the server peer
//   KIV_RDV_SERVER     the connection server's dotted address
//   KIV_RDV_LOCAL      the local interface's dotted address
//   KIV_RDV_COUNT      exchanges to make before leaving (1)
//   KIV_RDV_WAIT_MS    how long to wait for them (60000)
// A client leaves after its exchanges; a server then waits for SIGTERM (or the wait's end),
// as servers do, so its connections stay until the clients are done.
// Prints one line per outcome ("OUTCOME rdv=0 exchanged=1 transport=1 traversal=1
// ms=12 error=") and exits 0 when every exchange asked for crossed and was checked.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Core/PeerConfigManager.h"
#include "Core/PeerInterface.h"
#include "Core/tests/RendezVousTestRoles.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/ZepManager.h"

namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

int32_t Address(const std::string& dotted) {
  in_addr address{};
  if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) return 0;
  return static_cast<int32_t>(address.s_addr);
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread inherits the mask: only the main thread takes SIGTERM, through sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (!PeerInitialize(argc, argv)) {
    std::printf("FAILED initialize\n");
    return 2;
  }
  PeerConfigManager* config = ThePeerConfigManager();
  config->SetServerAddress(Address(Env("KIV_RDV_SERVER", "127.0.0.1")));
  config->SetLocalAddress(Address(Env("KIV_RDV_LOCAL", "127.0.0.1")));
  KivUtf8String name;
  KivUtf8String location;
  KivUtf8String password;
  config->GetAccountName(name);
  config->GetPeerLocation(location);
  config->GetAccountSettings(password);
  const Peer me(name.ToStdString().c_str(), location.ToStdString().c_str());

  const ClientConfigClass& client = config->GetXmlDefaults().ClientConfig;
  auto zep = std::make_unique<ZepManager>(client.UseUdpDiscovery,
                                          static_cast<int32_t>(client.UdpDiscoveryTimeout));
  if (!zep->Initialize() || !zep->Start()) {
    std::printf("FAILED transport\n");
    return 2;
  }
  std::unique_ptr<rdvtest::TestRole> role;
  if (Env("KIV_RDV_ROLE") == "server") {
    role = std::make_unique<rdvtest::ServerRole>(me, password.ToStdString());
  } else {
    const std::string buddy = Env("KIV_RDV_BUDDY");
    const size_t dash = buddy.find(" - ");
    const Peer server(buddy.substr(0, dash).c_str(),
                      dash == std::string::npos ? "" : buddy.substr(dash + 3).c_str());
    role = std::make_unique<rdvtest::ClientRole>(me, server, password.ToStdString());
  }
  role->SetMeetingTimeoutMs(static_cast<int32_t>(std::atol(Env("KIV_RDV_MEETING_MS", "0").c_str())));
  const size_t count = static_cast<size_t>(std::atoi(Env("KIV_RDV_COUNT", "1").c_str()));
  const uint32_t waitMs = static_cast<uint32_t>(std::atol(Env("KIV_RDV_WAIT_MS", "60000").c_str()));
  const bool server = Env("KIV_RDV_ROLE") == "server";
  const uint32_t start = kiv_get_time_ms();
  bool ok = role->Initialize() && role->Start() && role->WaitOutcomes(count, waitMs);
  if (server) {
    const uint32_t left = waitMs - std::min(waitMs, kiv_get_time_ms() - start);
    const timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    sigtimedwait(&stop, nullptr, &wait);
  }
  // Only the meetings asked for decide: a server registers again after them, and a client
  // whose loop sent one more CONNECT before it stopped may meet it and leave at once.
  size_t index = 0;
  for (const rdvtest::Outcome& outcome : role->Outcomes()) {
    std::printf("OUTCOME rdv=%d exchanged=%d transport=%d traversal=%d ms=%u error=%s\n",
                outcome.rdvResult, outcome.exchanged ? 1 : 0, outcome.transport,
                outcome.traversal, outcome.rendezVousMs, outcome.error.c_str());
    if (index++ < count) ok = ok && outcome.exchanged;
  }
  std::fflush(stdout);
  role->Shutdown();
  role->WaitShutdownCompletion();
  role.reset();
  zep->Shutdown();
  zep->WaitShutdownCompletion();
  zep.reset();
  PeerTerminate();
  return ok ? 0 : 1;
}
