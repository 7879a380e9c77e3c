/*
 * Describes the event for XML once, on first use: the peer name, then the number of albums and its
 * maximum.
 */
#include "Xml/PeerClientDpapLimitEvent.h"

const KivXmlClassInfo& PeerClientDpapLimitEvent::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<PeerClientDpapLimitEvent>(
      "PeerClientDpapLimitEvent",
      KivXmlField("peerName", &PeerClientDpapLimitEvent::peerName),
      KivXmlField("numberOfAlbums", &PeerClientDpapLimitEvent::numberOfAlbums),
      KivXmlField("maxNumberOfAlbums", &PeerClientDpapLimitEvent::maxNumberOfAlbums));
  return info;
}
