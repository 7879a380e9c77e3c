// The DMAP server of bench/dmap_bench.sh on a generated buddy: FOLDER TRACKS [HELD_BACK].
// Starts the server and prints its port, then applies the buddy's deltas but the last
// HELD_BACK (default 10) and prints "REVISION <r>". Commands on stdin, one answer line each:
//   bump     applies the next held-back delta: "REVISION <r>"
//   state    "THREADS <threads of the process> HELD <held requests>"
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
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
  {
    sqlite3* db = nullptr;
    const std::string file = folder + "/" + ClientCache::DATABASE_NAME;
    const std::string insert =
        "insert or ignore into PEERS (Id, Name, Location, DateLastAliveConnection, "
        "DateLastSeenOnConnectionServer, XmppPresence, AdvertisedDatabaseSignature, MediaTypes) values (" +
        std::to_string(peerId) + ", 'bob', 'home', 0, strftime('%s', 'now'), 1, 1, 3)";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      fprintf(stderr, "cannot add the buddy: %s\n", db ? sqlite3_errmsg(db) : "no database");
      return 1;
    }
    sqlite3_close(db);
  }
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
