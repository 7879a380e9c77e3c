// The hand-made buddy of the photo objects' tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Client/tests/HandMadeCatalogue.h"
#include "Xml/XFile.h"

namespace upnpphototest {

constexpr uint32_t kMarch2Midnight = 1235952000;  // 2009-03-02 00:00:00 UTC
constexpr uint32_t kJanuary2008 = 1200819600;     // 2008-01-20 09:00 UTC

inline XFile Photo(uint32_t id, std::vector<std::string> path, const std::string& title, uint32_t dateTaken,
            XFileType type = FILETYPE_JPEG) {
  XFile file(path, "IMG_" + std::to_string(id) + ".jpg", 1000, 2000, 4096 + id, false);
  file.id = id;
  file.fileType = type;
  file.SetMediaType(XMEDIA_TYPE_PHOTO);
  XPhoto* photo = file.GetPhoto();
  photo->width = 640;
  photo->height = 480;
  photo->title = title;
  photo->dateTaken = dateTaken;
  return file;
}

// bob: Trips/2009 holds 25 photos and the subfolders Paris, Rome (two photos) and
// Venice; Trips one photo; Scans a TIFF without title; one photo outside every folder;
// one undated photo; one PNG the test profile does not offer; one song.
inline std::vector<XFile> BobFiles() {
  std::vector<XFile> files;
  for (uint32_t i = 0; i < 25; ++i) {
    files.push_back(Photo(100 + i, {"Trips", "2009"}, "Day " + std::to_string(i), kJanuary2008 + i * 60));
  }
  files.push_back(Photo(200, {"Trips", "2009", "Rome"}, "Colosseum", kMarch2Midnight));
  files.back().GetPhoto()->width = 1600;
  files.back().GetPhoto()->height = 1200;
  files.push_back(Photo(201, {"Trips", "2009", "Rome"}, "Forum <&> \"x\"", kMarch2Midnight + 3600));
  files.push_back(Photo(202, {"Trips", "2009", "Paris"}, "Tower", kMarch2Midnight + 7200));
  files.push_back(Photo(203, {"Trips", "2009", "Venice"}, "Canal", kMarch2Midnight + 9000));
  files.push_back(Photo(300, {"Trips"}, "Map", kMarch2Midnight + 10000));
  files.push_back(Photo(400, {"Scans"}, "", kMarch2Midnight + 20000, FILETYPE_TIFF));
  files.push_back(Photo(500, {}, "Loose", kMarch2Midnight + 30000));
  files.push_back(Photo(501, {"Undated"}, "Old", 0));
  files.push_back(Photo(600, {"Screens"}, "Shot", kMarch2Midnight, FILETYPE_PNG));
  files.push_back(clientcachetest::TrackFile(700, "Band", "Song", "Album"));
  return files;
}

}  // namespace upnpphototest
