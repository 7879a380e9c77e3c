// The device of bench/upnp_bench.sh: a generated buddy (TRACKS tracks, PHOTOS photos in
// folders two levels below each event) in a real catalogue store, served as a UPnP media
// server on loopback. Usage: UPnPBenchServer FOLDER TRACKS PHOTOS MANIFEST.
// Writes MANIFEST (the live catalogue, one tab-separated line a file, for the anchors' copy
// of the library), prints the device's port, then "FOLDER <id of a photo folder with
// subfolders>" and "FOLDERPATH <its names joined by '/'>", and runs until stdin closes.
//   song  <id> <title> <artist> <album> <genre> <composer> <track> <year> <seconds>
//   photo <id> <folders joined by '/'> <file name> <title> <date taken> <width> <height>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/UPnPPhotoIds.h"
#include "HttpServer/Local/bench/BenchBuddy.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFile.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XFileUsage.h"

namespace {

// Tabs and line ends would split a manifest line; "/" would add a folder level.
std::string Field(const std::string& text, bool pathSegment = false) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r' || (pathSegment && c == '/')) c = ' ';
  }
  return out;
}

std::string JoinFolders(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : "/") + Field(name, true);
  return out;
}

bool WriteManifest(ClientCache& cache, int32_t peerId, int32_t revision, const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  std::vector<XFile> songs, photos;
  cache.GetXFiles(CatalogueMedia::kMusic, peerId, -1, revision, FieldFilters(), songs, *cache.GetXMusicProfile(nullptr),
                  nullptr, {});
  cache.GetXFilesByDisplayPath(CatalogueMedia::kPhoto, peerId, -1, revision, FieldFilters(), true, {}, photos,
                               *cache.GetXPhotoProfile(nullptr, nullptr), nullptr);
  for (const XFile& song : songs) {
    const XMusic* music = song.GetMusic();
    if (music == nullptr) continue;
    out << "song\t" << song.id << '\t' << Field(music->name) << '\t' << Field(music->artist) << '\t'
        << Field(music->album) << '\t' << Field(music->genre) << '\t' << Field(music->composer) << '\t'
        << music->tracknumber << '\t' << music->year << '\t' << music->stoptime / 1000 << '\n';
  }
  for (const XFile& file : photos) {
    const XPhoto* photo = file.GetPhoto();
    if (photo == nullptr) continue;
    out << "photo\t" << file.id << '\t' << JoinFolders(file.displayPath) << '\t'
        << Field(file.displayName, true) << '\t' << Field(photo->title) << '\t' << photo->dateTaken << '\t'
        << photo->width << '\t' << photo->height << '\n';
  }
  out.close();
  if (!out) fprintf(stderr, "cannot write the manifest %s\n", file.c_str());
  return static_cast<bool>(out);
}

// The deepest photo folder with subfolders on the path of first children (the leaves hold
// the photos).
std::vector<std::string> FolderWithSubfolders(ClientCache& cache, int32_t peerId, int32_t revision) {
  const XPhotoProfile& profile = *cache.GetXPhotoProfile(nullptr, nullptr);
  std::vector<std::string> path, found;
  for (;;) {
    std::vector<XFile> children;
    cache.GetFoldersContainingMedia(CatalogueMedia::kPhoto, peerId, -1, revision, path, children, profile, false);
    if (children.empty()) return found;
    found = path;
    path = children.front().displayPath;  // the parent's names and the child's own
  }
}

}  // namespace

int main(int argc, char** argv) {
  kivtest::CatalogueSpec spec;
  if (!ReadBenchCatalogueArguments(argc, argv, 5, "UPnPBenchServer FOLDER TRACKS PHOTOS MANIFEST", 71, spec)) {
    return 2;
  }
  // At the peer's own default level (information): debug lines would measure a log no user runs.
  KivSetTraceLevel(KIV_TRACE_INFO);
  BenchBuddy buddy(argv[1], spec);
  // A buddy that transcodes for players: every song is listed, raw or as MP3.
  const bool loaded = buddy.Load([](XFileSetDelta& delta) {
    if (!delta.addedFiles.has_value()) return;
    for (XFile& file : *delta.addedFiles) {
      if (file.music.has_value()) file.music->transcodingtype = XFILE_TRANSCODING_EXPECTED;
    }
  });
  if (!loaded) return 1;
  ClientCache& cache = buddy.Cache();
  const int32_t peerId = buddy.PeerId();
  const int32_t revision = buddy.Revision();
  if (!WriteManifest(cache, peerId, revision, argv[4])) return 1;
  const std::vector<std::string> photoFolder = FolderWithSubfolders(cache, peerId, revision);

  HttpUPnPServer device(&cache, peerId, "home: bob:home", false, "6b697662-656e-4368-8000-00000000b0b0", 0, false);
  if (device.Start() != 0) {
    fprintf(stderr, "cannot start the device\n");
    return 1;
  }
  printf("%d\n", device.GetPort());
  printf("FOLDER %s\n", photoFolder.empty() ? "" : MakeUPnPFolderId(photoFolder).c_str());
  printf("FOLDERPATH %s\n", JoinFolders(photoFolder).c_str());
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  device.Stop();
  return 0;
}
