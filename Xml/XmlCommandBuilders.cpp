/*
 * Turns peer and connection data into serialised rendezvous messages. Each builder fills a fresh
 * local record, converts network-order addresses to host order and hands the record to
 * SerializeXmlMessage, which replaces the contents of the caller's buffer. ACCEPT and CONNECT
 * share one helper for the sender's data, PING and ACK another for the address pair. No state is
 * kept between calls apart from the random generator that RDV seeds.
 */
#include "Xml/XmlCommandBuilders.h"

#include <arpa/inet.h>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivCrypto/KivSessionRandom.h"
#include "Xml/PeerProfile.h"
#include "Xml/XmlCommand.h"
#include "Xml/XmlCommandList.h"

namespace {

constexpr int32_t kSessionKeySize = 8;  // a DES key

// Constructing a std::string from a null pointer is undefined, so null becomes an empty text
// first.
std::string TextOf(const char* text) { return text ? text : ""; }

// Port 8080 lies in memory as the bytes 1F 90. A little-endian host would read that raw as 36895;
// ntohs gives 8080 back.
XmlSockAddr ToXmlSockAddr(const sockaddr_in& address) {
  return XmlSockAddr(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

// The three endpoints share the one local address and differ only in port. The result is a
// complete document that travels as text inside the command.
std::string ProfileText(const XmlPeerRegistration& sender) {
  const uint32_t ip = ntohl(sender.localAddress);
  PeerProfile profile(XmlSockAddr(ip, ntohs(sender.tcpPort)), XmlSockAddr(ip, ntohs(sender.udpPort)),
                      XmlSockAddr(ip, ntohs(sender.udpDiscoveryPort)), sender.udpDiscoveryId, sender.macAddress,
                      sender.natCategory, sender.buildNumber, sender.zepUdpVersion, sender.zepTcpVersion);
  return profile.ToXmlString();
}

// What ACCEPT and CONNECT share: the sender with its credential, buddies and NAT category.
XmlCommand RegistrationCommand(XmlCommandType type, const XmlPeerRegistration& sender) {
  XmlCommand command;
  command.commandType = type;
  command.me = sender.me;
  command.password = sender.password;
  command.buddies = sender.buddyNames;
  command.natCategory = sender.natCategory;
  command.timeout = sender.timeout;
  return command;
}

// The peers' profiles, the password and the session key stay empty here; only the type tells a
// PING from an ACK.
void EncodePeerToPeer(XmlMessageBuffer& buffer, XmlCommandType type, const Peer& aPeer,
                      const sockaddr_in& serverSockAddr, const sockaddr_in& clientSockAddr,
                      uint32_t connectionId) {
  XmlCommand command;
  command.commandType = type;
  command.aPeer = aPeer;
  command.peerServerSockAddr = ToXmlSockAddr(serverSockAddr);
  command.peerClientSockAddr = ToXmlSockAddr(clientSockAddr);
  command.connectionId = connectionId;
  SerializeXmlMessage(command, buffer);
}

}  // namespace

// Each call draws another session key. Since both peers must use the same one, two calls for one
// rendezvous give messages whose keys do not match.
void EncodeXmlCommandRdv(XmlMessageBuffer& buffer, const XmlRendezVous& rendezVous) {
  XmlCommand command;
  command.commandType = XML_COMMAND_RDV;
  command.aPeer = rendezVous.aPeer;
  command.me = rendezVous.me;
  command.peerServerSockAddr = ToXmlSockAddr(rendezVous.serverSockAddr);
  command.peerServerProfile = rendezVous.serverProfile;
  command.peerClientSockAddr = ToXmlSockAddr(rendezVous.clientSockAddr);
  command.peerClientProfile = rendezVous.clientProfile;
  command.connectionId = rendezVous.connectionId;
  command.transportType = rendezVous.transportType;
  command.traversalBehavior = rendezVous.traversalBehavior;
  // Seeding has to come before GenerateRandom, which draws the key bytes.
  KivCrypto::SeedRandom();
  KivCrypto::Key key(kSessionKeySize);
  if (!key.GenerateRandom()) {
    // Sending a predictable key would be worse than sending none.
    KIV_ERROR("EncodeXmlCommandRdv(): no random session key");
  } else {
    command.sessionKey = key.ToHexString();
  }
  // Reached without a key too: sessionKey is then empty, and the caller learns of it only through
  // the log.
  SerializeXmlMessage(command, buffer);
}

void EncodeXmlCommandPing(XmlMessageBuffer& buffer, const Peer& aPeer,
                          const sockaddr_in& serverSockAddr, const sockaddr_in& clientSockAddr,
                          uint32_t connectionId) {
  EncodePeerToPeer(buffer, XML_COMMAND_PING, aPeer, serverSockAddr, clientSockAddr,
                   connectionId);
}

void EncodeXmlCommandAck(XmlMessageBuffer& buffer, const Peer& aPeer,
                         const sockaddr_in& serverSockAddr, const sockaddr_in& clientSockAddr,
                         uint32_t connectionId) {
  EncodePeerToPeer(buffer, XML_COMMAND_ACK, aPeer, serverSockAddr, clientSockAddr,
                   connectionId);
}

// connectionId stays 0, as a registration belongs to no connection yet. The NAT category goes out
// twice, in the command and inside the profile text.
void EncodeXmlCommandAccept(XmlMessageBuffer& buffer, const XmlPeerRegistration& sender,
                            const PeerState& state) {
  XmlCommand command = RegistrationCommand(XML_COMMAND_ACCEPT, sender);
  command.aPeer = sender.me;
  command.peerServerProfile = ProfileText(sender);
  command.peerServerState = state;
  SerializeXmlMessage(command, buffer);
}

// The mirror of ACCEPT: aPeer names the buddy instead of the sender, the profile goes to the
// client side, and the server profile and state stay at their defaults.
void EncodeXmlCommandConnect(XmlMessageBuffer& buffer, const XmlPeerRegistration& sender,
                             const Peer& buddy, uint32_t connectionId) {
  XmlCommand command = RegistrationCommand(XML_COMMAND_CONNECT, sender);
  command.aPeer = buddy;
  command.peerClientProfile = ProfileText(sender);
  command.connectionId = connectionId;
  SerializeXmlMessage(command, buffer);
}

void EncodeXmlCommandRequestUdp(XmlMessageBuffer& buffer, const char* udpToken) {
  XmlCommand command;
  command.commandType = XML_COMMAND_REQUEST_UDP;
  command.udpToken = TextOf(udpToken);
  SerializeXmlMessage(command, buffer);
}

// Carries nothing but the type, so the receiver gets no reason for the error.
void EncodeXmlCommandError(XmlMessageBuffer& buffer) {
  XmlCommand command;
  command.commandType = XML_COMMAND_ERROR;
  SerializeXmlMessage(command, buffer);
}

// Builds an XmlCommandReport document, not an XmlCommand whose type is XML_COMMAND_REPORT; a
// receiver must parse it as that class.
void EncodeXmlCommandReport(XmlMessageBuffer& buffer, const Peer& peer, const char* password,
                            const std::vector<Property>& metrics) {
  XmlCommandReport report;
  report.peer = peer;
  report.password = TextOf(password);
  report.metrics = metrics;
  SerializeXmlMessage(report, buffer);
}

bool EncodeXmlCommandListRequest(XmlMessageBuffer& buffer, const Peer& peer,
                                 const char* password,
                                 const std::vector<std::string>& buddyNames) {
  XmlCommandListRequest request;
  request.peer = peer;
  request.password = TextOf(password);
  request.buddies = buddyNames;
  // Taken from the constant, whereas a registration's profile uses the build number its caller
  // supplies.
  request.peerBuildNumber = KIV_PEER_BUILD_NUMBER;
  return SerializeXmlMessage(request, buffer);
}
