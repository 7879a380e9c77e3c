// The server of bench/browse_bench.sh: a generated buddy (TRACKS tracks by ARTISTS artists
// on ALBUMS albums in GENRES genres, all MP3s the default player lists), online, behind the web
// application server: FOLDER TRACKS ARTISTS ALBUMS GENRES. Prints its port, then, once the
// catalogue is in, "PEER <id> SONGS <n> ARTISTS <n> GENRES <n> GENRE <the largest genre, encoded>".
// Commands on stdin, one answer line each (bump, state, memory and peakreset: BenchBuddy.h). The
// floors are the bare catalogue calls of a page, answered "MS <mean milliseconds a call>" (one
// untimed call first, as the server's statements are prepared and its pages read):
//   songs N      N GetXFiles of 50 songs by name from a random start (an All Songs page)
//   artists N    N GetMusicGroups of artists (All Artists)
//   genres N     N GetMusicGroups of genres (All Genres)
//   genre N      N GetXFiles of the largest genre's first 100 songs (its songs page)
//   all N        N GetXFiles of every song by name (the unpaged All Songs, its playlist)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Core/Client/CatalogueQuery.h"
#include "Core/Client/ClientCacheRows.h"
#include "HttpServer/HttpRequestHandler.h"
#include "HttpServer/Local/bench/BenchBuddy.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: BrowseBenchServer FOLDER TRACKS ARTISTS ALBUMS GENRES\n");
    return 2;
  }
  kivtest::CatalogueSpec spec;
  spec.seed = 64;
  spec.tracks = static_cast<uint32_t>(atoi(argv[2]));
  spec.artists = static_cast<uint32_t>(atoi(argv[3]));
  spec.albums = static_cast<uint32_t>(atoi(argv[4]));
  spec.genres = static_cast<uint32_t>(atoi(argv[5]));
  spec.allRawMp3 = true;  // the default player lists every song

  BenchBuddy buddy(argv[1], spec);
  BenchAppServer app;
  if (!app.Start(buddy, argv[1])) return 1;
  ClientCache& cache = buddy.Cache();
  HttpAppServer& server = app.Server();
  buddy.Apply(0);
  const int32_t peerId = buddy.PeerId();
  const int32_t revision = buddy.Revision();
  const XMusicProfile& profile = *cache.GetXMusicProfile(nullptr);
  const int32_t songs = cache.GetXFilesCountNoFilter(CatalogueMedia::kMusic, peerId, -1, revision, profile);
  const auto artists =
      cache.GetMusicGroups(CatalogueField::kMusicArtist, peerId, {}, revision, profile, nullptr);
  const auto genres =
      cache.GetMusicGroups(CatalogueField::kMusicGenre, peerId, {}, revision, profile, nullptr);
  MusicGroupRow largest;
  for (const MusicGroupRow& genre : *genres) {
    if (genre.trackCount > largest.trackCount) largest = genre;
  }
  printf("PEER %s SONGS %d ARTISTS %zu GENRES %zu GENRE %s\n", HttpRequestHandler::PeerIdText(peerId).c_str(), songs,
         artists->size(), genres->size(), HttpRequestHandler::EncodeName(largest.genre).c_str());
  fflush(stdout);

  std::mt19937 random(64);
  ServeBenchCommands(buddy, [&] { return server.GetHeldRequestCount(); },
                     [&](const std::string& command, std::istringstream& words) {
                       int calls = 1;
                       words >> calls;
                       auto call = [&]() -> bool {
                         std::vector<XFile> files;
                         if (command == "songs") {
                           const XPageRequest page(50, static_cast<int32_t>(random() % (songs > 0 ? songs : 1)));
                           cache.GetXFiles(CatalogueMedia::kMusic, peerId, -1, revision, {}, files, profile, &page,
                                           CatalogueOrder::By({CatalogueField::kMusicName}));
                         } else if (command == "artists") {
                           return cache.GetMusicGroups(CatalogueField::kMusicArtist, peerId, {},
                                                       revision, profile, nullptr) != nullptr;
                         } else if (command == "genres") {
                           return cache.GetMusicGroups(CatalogueField::kMusicGenre, peerId, {},
                                                       revision, profile, nullptr) != nullptr;
                         } else if (command == "genre") {
                           FieldFilters filters;
                           filters[CatalogueField::kMusicGenre] = FieldFilter{FILTER_EQUALS, largest.genre};
                           const XPageRequest page(100, 0);
                           cache.GetXFiles(
                               CatalogueMedia::kMusic, peerId, -1, revision, filters, files, profile, &page,
                               CatalogueOrder::By({CatalogueField::kMusicArtist, CatalogueField::kMusicAlbum,
                                                   CatalogueField::kMusicTrackNumber}));
                         } else if (command == "all") {
                           cache.GetXFiles(CatalogueMedia::kMusic, peerId, -1, revision, {}, files, profile, nullptr,
                                           CatalogueOrder::By({CatalogueField::kMusicName}));
                         } else {
                           return false;
                         }
                         return true;
                       };
                       if (!call()) return false;
                       const double mean = BenchMeanMicroseconds(calls > 0 ? calls : 1, call);
                       printf("MS %.3f\n", mean / 1000);
                       return true;
                     });
  return 0;
}
