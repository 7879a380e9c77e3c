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

// Texts are NUL-terminated; a null text counts as empty.
void EncodeXmlCommandRdv(XmlMessageBuffer& buffer, const Peer& aPeer, const Peer& me,
                         const sockaddr_in& serverSockAddr, const char* serverProfile,
                         const sockaddr_in& clientSockAddr, const char* clientProfile,
                         uint32_t connectionId, uint32_t transportType,
                         uint32_t traversalBehavior);

void EncodeXmlCommandPing(XmlMessageBuffer& buffer, const Peer& aPeer,
                          const sockaddr_in& serverSockAddr, const sockaddr_in& clientSockAddr,
                          uint32_t connectionId);
void EncodeXmlCommandAck(XmlMessageBuffer& buffer, const Peer& aPeer,
                         const sockaddr_in& serverSockAddr, const sockaddr_in& clientSockAddr,
                         uint32_t connectionId);

// A server peer's registration: the local peer is both aPeer and me; the profile built
// from the local address, the three ports and the values goes into peerServerProfile.
void EncodeXmlCommandAccept(XmlMessageBuffer& buffer, const Peer& me, const char* password,
                            const std::vector<std::string>& buddyNames,
                            uint32_t localAddress, uint16_t firstPort, uint16_t secondPort,
                            uint16_t thirdPort, int32_t discoveryId, const char* macAddress,
                            uint32_t natCategory, uint32_t timeout, const PeerState& state,
                            uint32_t buildNumber, uint32_t zepUdpVersion,
                            uint32_t zepTcpVersion);

// A client peer's request to meet the buddy; the profile goes into peerClientProfile.
void EncodeXmlCommandConnect(XmlMessageBuffer& buffer, const Peer& me, const Peer& buddy,
                             const char* password, const std::vector<std::string>& buddyNames,
                             uint32_t localAddress, uint16_t firstPort, uint16_t secondPort,
                             uint16_t thirdPort, int32_t discoveryId, const char* macAddress,
                             uint32_t natCategory, uint32_t connectionId, uint32_t timeout,
                             uint32_t buildNumber, uint32_t zepUdpVersion,
                             uint32_t zepTcpVersion);

void EncodeXmlCommandRequestUdp(XmlMessageBuffer& buffer, const char* udpToken);
void EncodeXmlCommandError(XmlMessageBuffer& buffer);

void EncodeXmlCommandReport(XmlMessageBuffer& buffer, const Peer& peer, const char* password,
                            const std::vector<Property>& metrics);

// True when the request was serialised.
bool EncodeXmlCommandListRequest(XmlMessageBuffer& buffer, const Peer& peer,
                                 const char* password,
                                 const std::vector<std::string>& buddyNames);
