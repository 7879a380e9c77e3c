// The DMAP server of bench/dmap_bench.sh on a generated buddy: FOLDER TRACKS [HELD_BACK]
// [daap]. Starts the server and prints its port, then applies the buddy's catalogue but its
// last HELD_BACK revisions (default 10) and prints "REVISION <r>". With "daap" the server is
// the buddy's DAAP share, the buddy has 200 playlists and songs every player takes raw, and
// the content cache runs, so that a song the script puts in "ClientContent.db" plays.
// Commands on stdin, one answer line each (BenchBuddy.h):
//   bump     applies the next held-back revision: "REVISION <r>"
//   state    "THREADS <threads of the process> HELD <held requests>"
//   memory, peakreset  the resident size and its peak (BenchBuddy.h)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Core/Client/ClientContentCache.h"
#include "HttpServer/Daap/HttpDaapServer.h"
#include "HttpServer/Daap/HttpDmapServer.h"
#include "HttpServer/Local/bench/BenchBuddy.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: DmapBenchServer FOLDER TRACKS [HELD_BACK] [daap]\n");
    return 2;
  }
  const size_t heldBack = argc > 3 ? static_cast<size_t>(atoi(argv[3])) : 10;
  const bool daap = argc > 4 && strcmp(argv[4], "daap") == 0;
  kivtest::CatalogueSpec spec;
  spec.seed = 77;
  spec.tracks = static_cast<uint32_t>(atoi(argv[2]));
  spec.playlists = daap ? 200 : 0;
  spec.allRawMp3 = daap;  // every song listed to a player
  spec.historySteps = 3000;
  spec.maxChangePerDelta = 256;
  BenchBuddy buddy(argv[1], spec);
  if (!buddy.Open()) return 1;
  std::unique_ptr<HttpDmapServer> server;
  if (daap) {
    server = std::make_unique<HttpDaapServer>(&buddy.Cache(), 0, buddy.GetPeer(), buddy.PeerId());
  } else {
    server = std::make_unique<HttpDmapServer>(&buddy.Cache(), 0, buddy.GetPeer(), buddy.PeerId(), 1);
  }
  ClientContentCache* content = daap ? buddy.Cache().GetClientContentCache() : nullptr;
  if (!server->Processor::Start() || (content != nullptr && !content->Start())) {
    fprintf(stderr, "cannot start the DMAP server\n");
    return 1;
  }
  printf("%d\n", server->GetPort());
  fflush(stdout);
  buddy.Apply(heldBack);
  printf("REVISION %d\n", buddy.Revision());
  fflush(stdout);
  ServeBenchCommands(buddy, [&] { return server->GetHeldRequestCount(); });
  server->Shutdown();
  server->WaitShutdownCompletion();
  if (content != nullptr) {
    content->Shutdown();
    content->WaitShutdownCompletion();
  }
  return 0;
}
