// The rendezvous command: what a peer and the connection server exchange to register a
// server peer, to meet a buddy, and what the two peers send each other while they connect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlCodeList.h"
#include "Xml/KivXmlField.h"
#include "Xml/Peer.h"
#include "Xml/PeerState.h"
#include "Xml/XmlSockAddr.h"

enum XmlCommandType : int {
  XML_COMMAND_UNKNOWN = 0,
  XML_COMMAND_RDV = 1,
  XML_COMMAND_PING = 2,
  XML_COMMAND_ACK = 3,
  XML_COMMAND_ACCEPT = 4,
  XML_COMMAND_CONNECT = 5,
  XML_COMMAND_REQUEST_UDP = 6,
  XML_COMMAND_REPORT = 7,  // neither sent nor handled
  XML_COMMAND_ERROR = 8,
};
KIV_XML_DECLARE_CODE_LIST(XmlCommandType);

class XmlCommand : public KivXmlMessage<XmlCommand> {
  KIV_XML_CLASS(XmlCommand)

 public:
  static constexpr const char* kXmlElementName = "XmlCommand";

  virtual ~XmlCommand() = default;

  XmlCommandType commandType = XML_COMMAND_UNKNOWN;
  Peer aPeer;  // the buddy to meet (CONNECT), the sender itself (ACCEPT)
  Peer me;     // the sender (CONNECT, ACCEPT)
  std::string password;
  std::vector<std::string> buddies;  // screen names of the sender's buddies
  XmlSockAddr peerServerSockAddr;
  std::string peerServerProfile;  // a PeerProfile document as text
  XmlSockAddr peerClientSockAddr;
  std::string peerClientProfile;
  uint32_t natCategory = 0;
  uint32_t connectionId = 0;
  uint32_t timeout = 0;
  std::string udpToken;        // REQUEST-UDP, returned in each UdpResponse
  uint32_t transportType = 0;  // 1 Zep over UDP, 2 Zep over TCP through a relay
  uint32_t traversalBehavior = 0;
  PeerState peerServerState;
  std::string sessionKey;  // hex text of the key both peers use
};
