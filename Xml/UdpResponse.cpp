/*
 * Describes the UDP reply to the XML code; the profile field is text, not a nested record.
 */
#include "Xml/UdpResponse.h"

const KivXmlClassInfo& UdpResponse::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<UdpResponse>(
      "UdpResponse",
      KivXmlField("udpToken", &UdpResponse::udpToken),
      KivXmlField("server", &UdpResponse::server),
      KivXmlField("profile", &UdpResponse::profile));
  return info;
}
