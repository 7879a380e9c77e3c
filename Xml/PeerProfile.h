// How a peer can be reached. Travels as a document of its own, held as text inside the
// rendezvous commands and the UDP reply (ToXmlString / FromXmlString).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Xml/BuddyListMediaTypes.h"
#include "Xml/XmlSockAddr.h"

class PeerProfile {
  KIV_XML_CLASS(PeerProfile)

 public:
  static constexpr const char* kXmlElementName = "PeerProfile";

  PeerProfile(const XmlSockAddr& localSockAddr, const XmlSockAddr& localUdpAddr,
              const XmlSockAddr& localUdpDiscoveryAddr, int32_t localUdpDiscoveryId,
              const std::string& localMacAddr, uint32_t localNatCategory,
              uint32_t buildNumber, uint32_t udpVersion, uint32_t tcpVersion);
  virtual ~PeerProfile() = default;

  // Writes the profile as a document with the root "PeerProfile", keeps the text and
  // returns it.
  const std::string& ToXmlString();
  // Reads a profile document (absent members take the constructor's values); on
  // failure false, logged, and this profile is unchanged. Null reads as empty text.
  bool FromXmlString(const char* text);
  // The text of the last ToXmlString ("" when new, read or reset).
  const std::string& CachedXmlString() const { return _xmlText; }

  XmlSockAddr peerLocalSockAddr;
  XmlSockAddr peerLocalUdpAddr;
  XmlSockAddr peerLocalUdpDiscoveryAddr;
  int32_t peerLocalUdpDiscoveryId = 0;
  std::string peerLocalMacAddr;
  uint32_t peerLocalNatCategory = 0;
  uint32_t peerBuildNumber = 0;
  uint32_t zepUdpVersion = 1;  // 0 after a reset
  uint32_t zepTcpVersion = 1;  // 0 after a reset
  std::vector<BuddyListMediaTypes> buddyListMediaTypes;

 private:
  std::string _xmlText;
};
