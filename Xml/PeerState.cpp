/*
 * Describes the advertised state of a server peer to the XML code: six fields are named here, and
 * the media counts of the base class join through KivXmlDescribeWithCounts.
 */
#include "Xml/PeerState.h"

const KivXmlClassInfo& PeerState::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribeWithCounts<PeerState, 1>(
      "PeerState", KivXmlField("databaseSignature", &PeerState::databaseSignature),
      KivXmlField("databaseRevision", &PeerState::databaseRevision),
      KivXmlField("peerLoad", &PeerState::peerLoad),
      KivXmlField("connectionServerIP", &PeerState::connectionServerIP),
      KivXmlField("connectionServerTCPPort", &PeerState::connectionServerTCPPort),
      KivXmlField("connectionServerUDPPort", &PeerState::connectionServerUDPPort));
  return info;
}
