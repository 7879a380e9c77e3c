/*
 * Gives the XML code the address record's description: ip first, then port.
 */
#include "Xml/XmlSockAddr.h"

const KivXmlClassInfo& XmlSockAddr::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XmlSockAddr>(
      "XmlSockAddr",
      KivXmlField("ip", &XmlSockAddr::ip),
      KivXmlField("port", &XmlSockAddr::port));
  return info;
}
