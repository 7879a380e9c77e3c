// A playlist or photo collection of a server's catalogue.
#pragma once

#include <cstdint>
#include <string>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"

// High byte the media kind, low byte the collection kind within it.
enum XPlaylistCollectionType : int32_t {
  XPLAYLIST_MUSIC = 0x101,
  XPLAYLIST_PHOTO_ALBUM = 0x201,
  XPLAYLIST_PHOTO_FACE = 0x202,
  XPLAYLIST_PHOTO_EVENT = 0x203,
};

class XPlaylist : public KivXmlMessage<XPlaylist> {
  KIV_XML_CLASS(XPlaylist)

 public:
  static constexpr const char* kXmlElementName = "XPlaylist";

  virtual ~XPlaylist() = default;

  uint32_t id = 0;
  std::string name;
  int32_t collectionType = XPLAYLIST_MUSIC;  // also after a reset
};
