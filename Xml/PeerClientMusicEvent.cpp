/*
 * Fills the event with copies of the peer name and the music part, and describes both for XML on
 * first use.
 */
#include "Xml/PeerClientMusicEvent.h"

PeerClientMusicEvent::PeerClientMusicEvent(const std::string& peerName_, const XMusic& music_)
    : peerName(peerName_), music(music_) {}

const KivXmlClassInfo& PeerClientMusicEvent::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<PeerClientMusicEvent>(
      "PeerClientMusicEvent",
      KivXmlField("peerName", &PeerClientMusicEvent::peerName),
      KivXmlField("music", &PeerClientMusicEvent::music));
  return info;
}
