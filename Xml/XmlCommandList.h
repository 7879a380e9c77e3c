// The request for the buddies that are online and the connection server's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlCodeList.h"
#include "Xml/KivXmlField.h"
#include "Xml/Peer.h"
#include "Xml/PeerWithState.h"

enum XmlErrorCode : int {
  XML_ERROR_OK = 0,
  XML_AUTHENTICATION_ERROR = 1,
  XML_INVALID_PEER_VERSION = 2,
};
KIV_XML_DECLARE_CODE_LIST(XmlErrorCode);

class XmlCommandListRequest : public KivXmlMessage<XmlCommandListRequest> {
  KIV_XML_CLASS(XmlCommandListRequest)

 public:
  static constexpr const char* kXmlElementName = "XmlCommandListRequest";

  virtual ~XmlCommandListRequest() = default;

  Peer peer;
  std::string password;
  std::vector<std::string> buddies;
  uint32_t peerBuildNumber = 0;
};

class XmlCommandListResponse : public KivXmlMessage<XmlCommandListResponse> {
  KIV_XML_CLASS(XmlCommandListResponse)

 public:
  static constexpr const char* kXmlElementName = "XmlCommandListResponse";

  virtual ~XmlCommandListResponse() = default;

  // No list at all when the answer names no peer.
  std::optional<std::vector<PeerWithState>> activePeers;
  XmlErrorCode errorCode = XML_ERROR_OK;
};
