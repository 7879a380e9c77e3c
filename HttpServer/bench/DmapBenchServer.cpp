// The DMAP server of bench/dmap_bench.sh on a generated buddy: FOLDER TRACKS [HELD_BACK].
// Starts the server and prints its port, then applies the buddy's deltas but the last
// HELD_BACK (default 10) and prints "REVISION <r>". Commands on stdin, one answer line each:
//   bump     applies the next held-back delta: "REVISION <r>"
//   state    "THREADS <threads of the process> HELD <held requests>"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "HttpServer/bench/BenchBuddy.h"
#include "HttpServer/HttpDmapServer.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/CatalogueGenerator.h"
#include "tests/support/KivThreadCount.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: DmapBenchServer FOLDER TRACKS [HELD_BACK]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const size_t heldBack = argc > 3 ? static_cast<size_t>(atoi(argv[3])) : 10;
  std::filesystem::create_directories(folder);
  kivtest::CatalogueSpec spec;
  spec.seed = 77;
  spec.tracks = static_cast<uint32_t>(atoi(argv[2]));
  spec.historySteps = 3000;
  spec.maxChangePerDelta = 256;
  spec.serverName = "bob";
  spec.serverLocation = "home";
  const Peer peer("bob", "home");
  const int32_t peerId = ClientCache::makePeerId(peer);

  ClientCache cache(nullptr, KivFilePath(KivUtf8String(folder)));
  if (!cache.Initialize()) {
    fprintf(stderr, "cannot open the catalogue store in %s\n", folder.c_str());
    return 1;
  }
  if (!AddListedBenchBuddy(folder, peerId, "bob", "home", 3)) return 1;
  HttpDmapServer server(&cache, 0, peer, peerId, 1);
  if (!server.Processor::Start()) {
    fprintf(stderr, "cannot start the DMAP server\n");
    return 1;
  }
  printf("%d\n", server.GetPort());
  fflush(stdout);
  const kivtest::CatalogueGenerator generator(spec);
  std::vector<std::unique_ptr<XFileSetDelta>> deltas = generator.MakeDeltas();
  const size_t applied = deltas.size() > heldBack ? deltas.size() - heldBack : 1;
  size_t next = 0;
  for (; next < applied && next < deltas.size(); ++next) cache.ReceiveXFileSetDelta(peer, std::move(deltas[next]));
  printf("REVISION %d\n", cache.GetRevisionByPeerId(peerId));
  fflush(stdout);
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "bump") {
      if (next < deltas.size()) cache.ReceiveXFileSetDelta(peer, std::move(deltas[next++]));
      printf("REVISION %d\n", cache.GetRevisionByPeerId(peerId));
    } else if (command == "state") {
      printf("THREADS %d HELD %d\n", kivtest::CountProcessThreads(), server.GetHeldRequestCount());
    } else {
      printf("UNKNOWN\n");
    }
    fflush(stdout);
  }
  server.Shutdown();
  server.WaitShutdownCompletion();
  return 0;
}
