// The server of bench/idle_bench.sh: BUDDIES generated buddies (TRACKS tracks each) online
// in one catalogue store, with the web application server and the manager of the per-buddy
// media servers running as the peer runs them (a DAAP server and a UPnP media server device
// for each buddy). Usage: IdleBenchServer FOLDER BUDDIES TRACKS [INTERFACE]; TRACKS at least
// 300, since a buddy counts as online from its second revision (one closes at 256 changes);
// with INTERFACE the UPnP engine announces on the SSDP port there, with "-" or none it stays
// on loopback with unicast searches only. Prints the web application server's port once the catalogues
// are in, then "SERVERS <DAAP servers> <UPnP devices>" once every buddy has both (or after
// 60 s). Commands on stdin (BenchBuddy.h): state, memory, and
//   servers   "SERVERS <DAAP servers> <UPnP devices>"
//   peer      "PEER <the first buddy's id>" (the web pages' peerId)
//   pool      "POOL <catalogue connections open> CURSORS <listing cursors open> EXPIRED <ended at
//             their deadline> REFUSED <refused a place>"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "HttpServer/Local/HttpPeerServerManager.h"
#include "HttpServer/Local/bench/BenchBuddy.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: IdleBenchServer FOLDER BUDDIES TRACKS [INTERFACE]\n");
    return 2;
  }
  const int buddies = atoi(argv[2]);
  const int tracks = atoi(argv[3]);
  if (buddies < 1 || tracks < 300) {
    fprintf(stderr, "IdleBenchServer: BUDDIES must be at least 1 and TRACKS at least 300\n");
    return 2;
  }
  std::vector<kivtest::CatalogueSpec> specs(static_cast<size_t>(buddies));
  for (size_t i = 0; i < specs.size(); ++i) {
    specs[i].seed = 300 + static_cast<uint32_t>(i);
    specs[i].tracks = static_cast<uint32_t>(tracks);
    specs[i].allRawMp3 = true;  // every song listed to a DAAP player
    specs[i].serverName = "buddy" + std::to_string(i);
  }
  // HELD_BACK (one buddy only): that many of the buddy's last revisions wait for "bump".
  const char* heldBack = getenv("HELD_BACK");
  if (heldBack != nullptr && buddies == 1) {
    specs[0].historySteps = 3000;
    specs[0].maxChangePerDelta = 256;
  }
  BenchAppServer app;
  BenchBuddy buddy(argv[1], specs.front());
  if (heldBack != nullptr && buddies == 1) {
    if (!buddy.Open()) return 1;
    buddy.Apply(static_cast<size_t>(atoi(heldBack)));
  } else if (!buddy.Load({}, std::vector<kivtest::CatalogueSpec>(specs.begin() + 1, specs.end()))) {
    return 1;
  }
  if (!app.Start(buddy.Cache(), argv[1])) return 1;
  // The store's own thread is not run here: its pass over idle readers is, every 5 s.
  std::atomic<bool> stopping{false};
  std::thread storePass([&] {
    while (!stopping) {
      for (int i = 0; i < 50 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      buddy.Cache().ReleaseIdleReaders();
    }
  });

  KivUpnpEngineSettings settings = HttpPeerServerManager::SsdpSettings();
  if (argc > 4 && strcmp(argv[4], "-") != 0) {
    settings.interfaces = {argv[4]};
  } else {
    settings.port = 0;
    settings.bindAddress = "127.0.0.1";
    settings.multicast = false;
  }
  HttpPeerServerManager manager(&buddy.Cache(), settings);
  if (!manager.Processor::Start()) {
    fprintf(stderr, "cannot start the manager of the media servers\n");
    return 1;
  }
  auto printServers = [&] {
    printf("SERVERS %zu %zu\n", manager.GetDaapServerCount(), manager.GetUpnpDeviceCount());
  };
  // The manager's first cycle makes them all; a buddy it leaves out shows in the counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         (manager.GetDaapServerCount() < specs.size() || manager.GetUpnpDeviceCount() < specs.size())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  printServers();
  fflush(stdout);
  ServeBenchCommands(buddy, nullptr, [&](const std::string& command, std::istringstream&) {
    if (command == "pool") {
      CatalogueCursors& cursors = buddy.Cache().GetCatalogueCursors();
      printf("POOL %u CURSORS %zu EXPIRED %llu REFUSED %llu\n", buddy.Cache().GetDatabase()->GetOpenConnectionCount(),
             cursors.GetOpenCount(), static_cast<unsigned long long>(cursors.GetExpiredCount()),
             static_cast<unsigned long long>(cursors.GetRefusedCount()));
      return true;
    }
    if (command == "peer") {
      printf("PEER %d\n", buddy.PeerId());
      return true;
    }
    if (command != "servers") return false;
    printServers();
    return true;
  });
  manager.Shutdown();
  manager.WaitShutdownCompletion();
  stopping = true;
  storePass.join();
  return 0;
}
