// The delivery profiles of client devices, one list document per media kind:
// "MusicClients.xml", "PhotoClients.xml" and "VideoClients.xml".
#pragma once

#include <cstdint>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Xml/KivXmlField.h"
#include "Xml/KivXmlFile.h"
#include "Xml/XMusicProfile.h"
#include "Xml/XPhotoProfile.h"
#include "Xml/XVideoProfile.h"

// What the three lists share: the profiles in file order and the file reader. L is the
// list class (its table and root element name), P the profile class.
template <class L, class P>
class ClientProfileList {
 public:
  // Replaces the profiles with the file's: 1 read, 0 the file cannot be opened, -2 it is
  // not a readable document of this list (the profiles are then unchanged).
  int ReadFromFile(const KivFilePath& path) {
    L read;
    const int result = KivXmlReadFile(path, read, L::kXmlElementName);
    if (result == 1) profiles = std::move(read.profiles);
    return result;
  }

  std::vector<P> profiles;
};

class MusicClients : public ClientProfileList<MusicClients, XMusicProfile> {
  KIV_XML_CLASS(MusicClients)
 public:
  static constexpr const char* kXmlElementName = "MusicClients";
  virtual ~MusicClients() = default;
};

class PhotoClients : public ClientProfileList<PhotoClients, XPhotoProfile> {
  KIV_XML_CLASS(PhotoClients)
 public:
  static constexpr const char* kXmlElementName = "PhotoClients";
  virtual ~PhotoClients() = default;
};

class VideoClients : public ClientProfileList<VideoClients, XVideoProfile> {
  KIV_XML_CLASS(VideoClients)
 public:
  static constexpr const char* kXmlElementName = "VideoClients";
  virtual ~VideoClients() = default;
};
