#include "Xml/HttpXmlPeerList.h"

#include <algorithm>

const KivXmlClassInfo& HttpXmlPeerList::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<HttpXmlPeerList>(
      "HttpXmlPeerList", KivXmlField("peers", &HttpXmlPeerList::peers));
  return info;
}

bool HttpXmlPeerList::operator==(const HttpXmlPeerList& other) const {
  if (peers.has_value() != other.peers.has_value()) return false;
  return !peers || std::ranges::equal(*peers, *other.peers,
                                      [](const HttpXmlPeer& a, const HttpXmlPeer& b) {
                                        return a.screenName == b.screenName &&
                                               a.location == b.location && a.id == b.id;
                                      });
}
