// The datagram a peer sends to the connection server's UDP port after a REQUEST-UDP.
#pragma once

#include <string>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"

class UdpResponse : public KivXmlMessage<UdpResponse> {
  KIV_XML_CLASS(UdpResponse)

 public:
  static constexpr const char* kXmlElementName = "UdpResponse";

  virtual ~UdpResponse() = default;

  std::string udpToken;  // the token of the REQUEST-UDP answered
  bool server = false;   // the sender answers as a server peer
  std::string profile;   // the sender's PeerProfile document as text
};
