// Told to interested components when a buddy's song starts playing on a local player.
#pragma once

#include <string>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"
#include "Xml/XMusic.h"

class PeerClientMusicEvent : public KivXmlMessage<PeerClientMusicEvent> {
  KIV_XML_CLASS(PeerClientMusicEvent)

 public:
  static constexpr const char* kXmlElementName = "PeerClientMusicEvent";
  // The song's music part is copied whole, album-art bytes included.
  PeerClientMusicEvent(const std::string& peerName, const XMusic& music);
  virtual ~PeerClientMusicEvent() = default;

  std::string peerName;  // screen name of the buddy whose song is played
  XMusic music;
};
