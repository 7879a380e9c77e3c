/*
 * Describes the online-buddies request and its answer for XML, along with the texts of the
 * answer's error codes.
 */
#include "Xml/XmlCommandList.h"

KIV_XML_DEFINE_CODE_LIST(XmlErrorCode,
                         {XML_ERROR_OK, "XML-ERROR-OK"},
                         {XML_AUTHENTICATION_ERROR, "XML-AUTHENTICATION-ERROR"},
                         {XML_INVALID_PEER_VERSION, "XML-INVALID-PEER-VERSION"})

const KivXmlClassInfo& XmlCommandListRequest::XmlInfo() {
  using C = XmlCommandListRequest;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "XmlCommandListRequest",
      KivXmlField("peer", &C::peer),
      KivXmlField("password", &C::password),
      KivXmlField("buddies", &C::buddies),
      KivXmlField("peerBuildNumber", &C::peerBuildNumber));
  return info;
}

// A missing activePeers element leaves the optional null, so test it before use. A missing
// errorCode reads as XML_ERROR_OK, its constructor value.
const KivXmlClassInfo& XmlCommandListResponse::XmlInfo() {
  using C = XmlCommandListResponse;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "XmlCommandListResponse",
      KivXmlField("activePeers", &C::activePeers),
      KivXmlField("errorCode", &C::errorCode));
  return info;
}
