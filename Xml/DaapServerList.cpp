/*
 * Describes the DAAP server entries and their list to the XML layer, and compares two lists by the
 * contents of their servers.
 */
#include "Xml/DaapServerList.h"

#include "Xml/OptionalListEqual.h"

const KivXmlClassInfo& DaapServer::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<DaapServer>(
      "DaapServer",
      KivXmlField("name", &DaapServer::name),
      KivXmlField("host", &DaapServer::host),
      KivXmlField("port", &DaapServer::port));
  return info;
}

const KivXmlClassInfo& DaapServerList::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<DaapServerList>(
      "DaapServerList", KivXmlField("servers", &DaapServerList::servers));
  return info;
}

bool DaapServerList::operator==(const DaapServerList& other) const {
  return OptionalListsEqual(servers, other.servers, [](const DaapServer& a, const DaapServer& b) {
    // All three members count: the same name and host with ports 5000 and 5001 are different
    // servers.
    return a.name == b.name && a.host == b.host && a.port == b.port;
  });
}
