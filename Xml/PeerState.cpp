#include "Xml/PeerState.h"

const KivXmlClassInfo& PeerState::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<PeerState>(
      "PeerState",
      KivXmlField("databaseSignature", &PeerState::databaseSignature),
      KivXmlField("databaseRevision", &PeerState::databaseRevision),
      KivXmlField("peerLoad", &PeerState::peerLoad),
      KivXmlField("connectionServerIP", &PeerState::connectionServerIP),
      KivXmlField("connectionServerTCPPort", &PeerState::connectionServerTCPPort),
      KivXmlField("connectionServerUDPPort", &PeerState::connectionServerUDPPort),
      KivXmlField("mediaTypes", &PeerState::mediaTypes, 1),
      KivXmlField("musicFiles", &PeerState::musicFiles),
      KivXmlField("musicCollectionFiles", &PeerState::musicCollectionFiles),
      KivXmlField("photoFiles", &PeerState::photoFiles),
      KivXmlField("photoCollectionFiles", &PeerState::photoCollectionFiles),
      KivXmlField("videoFiles", &PeerState::videoFiles),
      KivXmlField("videoCollectionFiles", &PeerState::videoCollectionFiles));
  return info;
}
