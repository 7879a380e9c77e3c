/*
 * Carries a peer's local addresses, identifiers and version numbers to and from XML text, using
 * the fields described in XmlInfo.
 */
#include "Xml/PeerProfile.h"

#include "Xml/KivXmlDocument.h"

// The arguments cover the described fields except buddyListMediaTypes, which has to be set
// separately.
PeerProfile::PeerProfile(const XmlSockAddr& localSockAddr, const XmlSockAddr& localUdpAddr,
                         const XmlSockAddr& localUdpDiscoveryAddr, int32_t localUdpDiscoveryId,
                         const std::string& localMacAddr, uint32_t localNatCategory,
                         uint32_t buildNumber, uint32_t udpVersion, uint32_t tcpVersion)
    : peerLocalSockAddr(localSockAddr),
      peerLocalUdpAddr(localUdpAddr),
      peerLocalUdpDiscoveryAddr(localUdpDiscoveryAddr),
      peerLocalUdpDiscoveryId(localUdpDiscoveryId),
      peerLocalMacAddr(localMacAddr),
      peerLocalNatCategory(localNatCategory),
      peerBuildNumber(buildNumber),
      zepUdpVersion(udpVersion),
      zepTcpVersion(tcpVersion) {}

const KivXmlClassInfo& PeerProfile::XmlInfo() {
  // The reset hook at the end empties _xmlText, which is not a described field, so that a reset
  // profile does not keep the text of its earlier content.
  static const KivXmlClassInfo info = KivXmlDescribe<PeerProfile>(
      "PeerProfile",
      KivXmlField("peerLocalSockAddr", &PeerProfile::peerLocalSockAddr),
      KivXmlField("peerLocalUdpAddr", &PeerProfile::peerLocalUdpAddr),
      KivXmlField("peerLocalUdpDiscoveryAddr", &PeerProfile::peerLocalUdpDiscoveryAddr),
      KivXmlField("peerLocalUdpDiscoveryId", &PeerProfile::peerLocalUdpDiscoveryId),
      KivXmlField("peerLocalMacAddr", &PeerProfile::peerLocalMacAddr),
      KivXmlField("peerLocalNatCategory", &PeerProfile::peerLocalNatCategory),
      KivXmlField("peerBuildNumber", &PeerProfile::peerBuildNumber),
      KivXmlField("zepUdpVersion", &PeerProfile::zepUdpVersion),
      KivXmlField("zepTcpVersion", &PeerProfile::zepTcpVersion),
      KivXmlField("buddyListMediaTypes", &PeerProfile::buddyListMediaTypes),
      KivXmlOnReset<PeerProfile>([](PeerProfile& profile) { profile._xmlText.clear(); }));
  return info;
}

const std::string& PeerProfile::ToXmlString() {
  // The text is kept in the object so that a reference can be returned. The next call replaces it,
  // so a caller that needs it longer must copy it.
  _xmlText = KivXmlToString(*this, kXmlElementName);
  return _xmlText;
}

bool PeerProfile::FromXmlString(const char* text) {
  PeerProfile read;  // constructed, not reset: absent members keep the New values
  // A null text is parsed as an empty one. Reading into a separate object leaves this profile
  // unchanged when the parse fails.
  if (!KivXmlFromString(std::string_view(text ? text : ""), read, kXmlElementName)) {
    return false;
  }
  *this = read;
  return true;
}
