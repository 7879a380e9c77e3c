// The web application server of bench/xml_bench.sh on a generated buddy, online: FOLDER
// TRACKS PHOTOS [HELD_BACK]. Starts the server and prints its port, applies the buddy's
// catalogue but its last HELD_BACK revisions (default 10) and prints "REVISION <r> PEER
// <id>". Commands on stdin, one answer line each (bump and state: BenchBuddy.h):
//   floor N      N bare ComputeStats with the preference reads /Status makes: "MEAN <us>"
//   photos N     N bare GetXFilesByDisplayPath of all the buddy's photos: "MEAN <us> COUNT <n>"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HttpServer/App/HttpXmlRequestHandler.h"
#include "HttpServer/Local/bench/BenchBuddy.h"
#include "Xml/Stats.h"
#include "Xml/XFile.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: XmlBenchServer FOLDER TRACKS PHOTOS [HELD_BACK]\n");
    return 2;
  }
  const size_t heldBack = argc > 4 ? static_cast<size_t>(atoi(argv[4])) : 10;
  kivtest::CatalogueSpec spec;
  spec.seed = 77;
  spec.tracks = static_cast<uint32_t>(atoi(argv[2]));
  spec.photos = static_cast<uint32_t>(atoi(argv[3]));
  spec.historySteps = 3000;
  spec.maxChangePerDelta = 256;

  BenchBuddy buddy(argv[1], spec);
  BenchAppServer app;
  if (!app.Start(buddy, argv[1])) return 1;
  ClientCache& cache = buddy.Cache();
  HttpAppServer& server = app.Server();
  buddy.Apply(heldBack);
  printf("REVISION %d PEER %u\n", buddy.Revision(), static_cast<uint32_t>(buddy.PeerId()));
  fflush(stdout);
  ServeBenchCommands(buddy, [&] { return server.GetHeldRequestCount(); },
                     [&](const std::string& command, std::istringstream& words) {
                       int count = 1;
                       words >> count;
                       if (command == "floor") {
                         const double mean = BenchMeanMicroseconds(count, [&] {
                           Stats stats;
                           cache.ComputeStats(stats);
                           KivUtf8String account;
                           app.Config().GetAccountName(account);
                           (void)app.Config().GetLocalAddress();
                           (void)app.Config().GetFilesSharing();
                           (void)app.Config().GetFileScanStatus();
                         });
                         printf("MEAN %.1f\n", mean);
                         return true;
                       }
                       if (command == "photos") {
                         const XPhotoProfile* profile =
                             cache.GetXPhotoProfile(HttpXmlRequestHandler::kClientName, nullptr);
                         size_t found = 0;
                         const int32_t revision = buddy.Revision();
                         const double mean = BenchMeanMicroseconds(count, [&] {
                           std::vector<XFile> files;
                           cache.GetXFilesByDisplayPath(CatalogueMedia::kPhoto, buddy.PeerId(), -1, revision,
                                                        FieldFilters{}, true, {}, files, *profile, nullptr);
                           found = files.size();
                         });
                         printf("MEAN %.1f COUNT %zu\n", mean, found);
                         return true;
                       }
                       return false;
                     });
  return 0;
}
