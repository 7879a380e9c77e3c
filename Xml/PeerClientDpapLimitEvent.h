// A limit on the number of photo albums offered to a player.
#pragma once

#include <cstdint>
#include <string>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"

class PeerClientDpapLimitEvent : public KivXmlMessage<PeerClientDpapLimitEvent> {
  KIV_XML_CLASS(PeerClientDpapLimitEvent)

 public:
  static constexpr const char* kXmlElementName = "PeerClientDpapLimitEvent";
  virtual ~PeerClientDpapLimitEvent() = default;

  std::string peerName;  // screen name of the buddy
  int32_t numberOfAlbums = 0;
  int32_t maxNumberOfAlbums = 0;
};
