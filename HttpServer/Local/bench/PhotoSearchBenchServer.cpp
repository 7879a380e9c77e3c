// The server of photo_search_bench.sh: a generated buddy (TRACKS tracks, PHOTOS photos, photo
// folders at least two levels deep) behind the web application server. Prints its port,
// then "PEER <id> DEEP <a deep photo folder, names joined by '/', encoded>". Commands on
// stdin answer the floors, the bare catalogue calls of each page, as one line
// "MS <mean milliseconds a call>":
//   search N       N GetXFiles, artist containing 3 random letters, 50 songs
//   photos N W     N GetXFilesByDisplayPath over all folders, 100 photos from a random
//                  start; W = 1 with the last month's window
//   folder N       N times the deep folder's two calls (its folders, its photos)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Client/CatalogueQuery.h"
#include "Core/Client/ClientCache.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/Local/bench/BenchBuddy.h"
#include "HttpServer/App/HttpBrowsePhotosRequestHandler.h"
#include "HttpServer/HttpRequestHandler.h"
#include "Shared/KivBase/KivPort.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"

namespace {

double NowMs() { return static_cast<double>(kiv_get_time_ms64()); }

}  // namespace

int main(int argc, char** argv) {
  kivtest::CatalogueSpec spec;
  if (!ReadBenchCatalogueArguments(argc, argv, 4, "PhotoSearchBenchServer FOLDER TRACKS PHOTOS", 65, spec)) return 2;
  BenchBuddy buddy(argv[1], spec);
  if (!buddy.Load()) return 1;
  ClientCache& cache = buddy.Cache();
  const int32_t peerId = buddy.PeerId();
  const int32_t revision = buddy.Revision();
  const std::string folder = argv[1];
  const XMusicProfile& music = *cache.GetXMusicProfile(nullptr);
  const XPhotoProfile& photo = *cache.GetXPhotoProfile(nullptr, nullptr);

  // The deepest folder that holds photos itself.
  std::vector<XFile> all;
  cache.GetXFilesByDisplayPath(CatalogueMedia::kPhoto, peerId, -1, revision, FieldFilters(), true, {}, all, photo,
                               nullptr);
  std::vector<std::string> deep;
  for (const XFile& file : all) {
    if (file.displayPath.size() > deep.size()) deep = file.displayPath;
  }
  std::string deepPath;
  for (const std::string& name : deep) deepPath += "/" + HttpRequestHandler::EncodeName(name);

  HttpAppServer server(&cache, 0, folder);
  if (server.Start() != 0) {
    fprintf(stderr, "cannot start the web application server\n");
    return 1;
  }
  printf("%d\n", server.GetPort());
  printf("PEER %s DEEP %s PHOTOS %zu\n", HttpRequestHandler::PeerIdText(peerId).c_str(), deepPath.c_str(), all.size());
  fflush(stdout);

  std::mt19937 random(65);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    int calls = 0, window = 0;
    words >> command >> calls >> window;
    if (calls <= 0) calls = 1;
    double start = NowMs();
    // One call first, untimed: statements prepared and pages read as the server's are.
    for (int i = -1; i < calls; ++i) {
      if (i == 0) start = NowMs();
      std::vector<XFile> files, folders;
      if (command == "search") {
        std::string letters;
        for (int l = 0; l < 3; ++l) letters += static_cast<char>('a' + random() % 26);
        FieldFilters filters;
        filters[CatalogueField::kMusicArtist] = FieldFilter{FILTER_CONTAINS, letters};
        const XPageRequest page(50, 0);
        cache.GetXFiles(CatalogueMedia::kMusic, peerId, -1, revision, filters, files, music, &page,
                        CatalogueOrder::By({CatalogueField::kMusicArtist, CatalogueField::kMusicAlbum,
                                            CatalogueField::kMusicTrackNumber}));
      } else if (command == "photos") {
        FieldFilters filters;
        if (window != 0) {
          filters[CatalogueField::kPhotoTakenDay] =
              FieldFilter{FILTER_GREATER, PhotoWindowCutoff(kiv_get_time_ms64() / 1000, PhotoDateWindow::kMonth)};
        }
        const XPageRequest page(100, static_cast<int32_t>(random() % (all.size() + 1)));
        cache.GetXFilesByDisplayPath(CatalogueMedia::kPhoto, peerId, -1, revision, filters, true, {}, files, photo,
                                     &page);
      } else if (command == "folder") {
        cache.GetFoldersContainingMedia(CatalogueMedia::kPhoto, peerId, -1, revision, deep, folders, photo, false);
        cache.GetXFilesByDisplayPath(CatalogueMedia::kPhoto, peerId, -1, revision, FieldFilters(), false, deep, files,
                                     photo, nullptr);
      }
    }
    printf("MS %.3f\n", (NowMs() - start) / calls);
    fflush(stdout);
  }
  server.Stop();
  return 0;
}
