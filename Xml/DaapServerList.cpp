#include "Xml/DaapServerList.h"

#include <algorithm>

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
  if (servers.has_value() != other.servers.has_value()) return false;
  return !servers || std::ranges::equal(*servers, *other.servers,
                                        [](const DaapServer& a, const DaapServer& b) {
                                          return a.name == b.name && a.host == b.host &&
                                                 a.port == b.port;
                                        });
}
