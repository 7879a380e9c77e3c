// The web application server of bench/xml_bench.sh on a generated buddy, online: FOLDER
// TRACKS PHOTOS [HELD_BACK]. Starts the server and prints its port, applies the buddy's
// deltas but the last HELD_BACK (default 10) and prints "REVISION <r> PEER <id>". Commands
// on stdin, one answer line each:
//   bump         applies the next held-back delta: "REVISION <r>"
//   state        "THREADS <threads of the process> HELD <held requests>"
//   floor N      N bare ComputeStats with the preference reads /Status makes: "MEAN <us>"
//   photos N     N bare GetXFilesByDisplayPath of all the buddy's photos: "MEAN <us> COUNT <n>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/Client/ClientCache.h"
#include "HttpServer/bench/BenchBuddy.h"
#include "HttpServer/HttpAppServer.h"
#include "HttpServer/HttpXmlRequestHandler.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Xml/Stats.h"
#include "Xml/XFile.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/CatalogueGenerator.h"
#include "tests/support/KivThreadCount.h"

namespace {

template <typename Work>
double MeanMicroseconds(int count, Work work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) work();
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return count > 0 ? spent.count() / count : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: XmlBenchServer FOLDER TRACKS PHOTOS [HELD_BACK]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const size_t heldBack = argc > 4 ? static_cast<size_t>(atoi(argv[4])) : 10;
  std::filesystem::create_directories(folder);
  kivtest::CatalogueSpec spec;
  spec.seed = 77;
  spec.tracks = static_cast<uint32_t>(atoi(argv[2]));
  spec.photos = static_cast<uint32_t>(atoi(argv[3]));
  spec.historySteps = 3000;
  spec.maxChangePerDelta = 256;
  const Peer peer("bob", "home");
  const int32_t peerId = ClientCache::makePeerId(peer);

  ConfigManager config;
  ThePeerConfig = &config;
  ClientCache cache(nullptr, KivFilePath(KivUtf8String(folder)));
  if (!cache.Initialize()) {
    fprintf(stderr, "cannot open the catalogue store in %s\n", folder.c_str());
    return 1;
  }
  if (!AddListedBenchBuddy(folder, peerId, "bob", "home", 3)) return 1;
  HttpAppServer server(&cache, 0, folder);
  if (server.Start() != 0) {
    fprintf(stderr, "cannot start the web application server\n");
    return 1;
  }
  printf("%d\n", server.GetPort());
  fflush(stdout);
  const kivtest::CatalogueGenerator generator(spec);
  std::vector<std::unique_ptr<XFileSetDelta>> deltas = generator.MakeDeltas();
  const size_t applied = deltas.size() > heldBack ? deltas.size() - heldBack : 1;
  size_t next = 0;
  for (; next < applied && next < deltas.size(); ++next) cache.ReceiveXFileSetDelta(peer, std::move(deltas[next]));
  printf("REVISION %d PEER %u\n", cache.GetRevisionByPeerId(peerId), static_cast<uint32_t>(peerId));
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    int count = 1;
    words >> command >> count;
    if (command == "bump") {
      if (next < deltas.size()) cache.ReceiveXFileSetDelta(peer, std::move(deltas[next++]));
      printf("REVISION %d\n", cache.GetRevisionByPeerId(peerId));
    } else if (command == "state") {
      printf("THREADS %d HELD %d\n", kivtest::CountProcessThreads(), server.GetHeldRequestCount());
    } else if (command == "floor") {
      const double mean = MeanMicroseconds(count, [&] {
        Stats stats;
        cache.ComputeStats(stats);
        KivUtf8String account;
        config.GetAccountName(account);
        (void)config.GetLocalAddress();
        (void)config.GetFilesSharing();
        (void)config.GetFileScanStatus();
      });
      printf("MEAN %.1f\n", mean);
    } else if (command == "photos") {
      const XPhotoProfile* profile = cache.GetXPhotoProfile(HttpXmlRequestHandler::kClientName, nullptr);
      size_t found = 0;
      const int32_t revision = cache.GetRevisionByPeerId(peerId);
      const double mean = MeanMicroseconds(count, [&] {
        std::vector<XFile> files;
        cache.GetXFilesByDisplayPath(2, peerId, -1, revision, FieldFilters{}, true, {}, files, *profile, nullptr);
        found = files.size();
      });
      printf("MEAN %.1f COUNT %zu\n", mean, found);
    } else {
      printf("UNKNOWN\n");
    }
    fflush(stdout);
  }
  server.Stop();
  ThePeerConfig = nullptr;
  return 0;
}
