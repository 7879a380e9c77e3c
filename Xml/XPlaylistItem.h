// One entry of a playlist: which catalogue entry it names.
#pragma once

#include <cstdint>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"

class XPlaylistItem : public KivXmlMessage<XPlaylistItem> {
  KIV_XML_CLASS(XPlaylistItem)

 public:
  static constexpr const char* kXmlElementName = "XPlaylistItem";

  XPlaylistItem(uint32_t id_, uint32_t playlistId_, uint32_t fileId_)
      : id(id_), playlistId(playlistId_), fileId(fileId_) {}
  virtual ~XPlaylistItem() = default;

  uint32_t id = 0;
  uint32_t playlistId = 0;
  uint32_t fileId = 0;
};
