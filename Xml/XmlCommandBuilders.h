// Builders of the commands a peer sends to the connection server: each fills the members
// its command carries, leaves the others at their constructor values and serialises the
// command into the caller's buffer (gzip when the buffer asks for it).
// Socket addresses, the local address and the ports are in network byte order; the
// records hold them in host order.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Xml/Peer.h"
#include "Xml/PeerState.h"
#include "Xml/XmlCommandReport.h"
#include "Xml/XmlMessageBuffer.h"

// The build number of this program, sent in every command that carries one.
constexpr uint32_t KIV_PEER_BUILD_NUMBER = 1601;

// A rendezvous as the connection server announces it to both peers.
struct XmlRendezVous {
  Peer aPeer;
  Peer me;
  sockaddr_in serverSockAddr{};
  std::string serverProfile;
  sockaddr_in clientSockAddr{};
  std::string clientProfile;
  uint32_t connectionId = 0;
  uint32_t transportType = 0;
  uint32_t traversalBehavior = 0;
};

// Adds a fresh random session key.
void EncodeXmlCommandRdv(XmlMessageBuffer& buffer, const XmlRendezVous& rendezVous);

// Texts are NUL-terminated; a null text counts as empty.

void EncodeXmlCommandPing(XmlMessageBuffer& buffer, const Peer& aPeer,
                          const sockaddr_in& serverSockAddr, const sockaddr_in& clientSockAddr,
                          uint32_t connectionId);
void EncodeXmlCommandAck(XmlMessageBuffer& buffer, const Peer& aPeer,
                         const sockaddr_in& serverSockAddr, const sockaddr_in& clientSockAddr,
                         uint32_t connectionId);

// What ACCEPT and CONNECT say of their sender: its account and buddies, and the profile
// (where and how it is reached) built from the rest.
struct XmlPeerRegistration {
  Peer me;
  std::string password;
  std::vector<std::string> buddyNames;
  uint32_t localAddress = 0;      // network byte order, as the three ports
  uint16_t tcpPort = 0;           // the profile's peerLocalSockAddr
  uint16_t udpPort = 0;           // peerLocalUdpAddr
  uint16_t udpDiscoveryPort = 0;  // peerLocalUdpDiscoveryAddr
  int32_t udpDiscoveryId = 0;
  std::string macAddress;
  uint32_t natCategory = 0;
  uint32_t timeout = 0;
  uint32_t buildNumber = KIV_PEER_BUILD_NUMBER;
  uint32_t zepUdpVersion = 0;
  uint32_t zepTcpVersion = 0;
};

// A server peer's registration: the sender is both aPeer and me; its profile goes into
// peerServerProfile.
void EncodeXmlCommandAccept(XmlMessageBuffer& buffer, const XmlPeerRegistration& sender,
                            const PeerState& state);

// A client peer's request to meet the buddy; its profile goes into peerClientProfile.
void EncodeXmlCommandConnect(XmlMessageBuffer& buffer, const XmlPeerRegistration& sender,
                             const Peer& buddy, uint32_t connectionId);

void EncodeXmlCommandRequestUdp(XmlMessageBuffer& buffer, const char* udpToken);
void EncodeXmlCommandError(XmlMessageBuffer& buffer);

void EncodeXmlCommandReport(XmlMessageBuffer& buffer, const Peer& peer, const char* password,
                            const std::vector<Property>& metrics);

// True when the request was serialised.
bool EncodeXmlCommandListRequest(XmlMessageBuffer& buffer, const Peer& peer,
                                 const char* password,
                                 const std::vector<std::string>& buddyNames);
