/*
 * Field table and equality of the peer list. An absent list and an empty one both write no "peers"
 * element, so a document loses the difference that the comparison sees.
 */
#include "Xml/HttpXmlPeerList.h"

#include "Xml/OptionalListEqual.h"

const KivXmlClassInfo& HttpXmlPeerList::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<HttpXmlPeerList>(
      "HttpXmlPeerList", KivXmlField("peers", &HttpXmlPeerList::peers));
  return info;
}

bool HttpXmlPeerList::operator==(const HttpXmlPeerList& other) const {
  return OptionalListsEqual(peers, other.peers, [](const HttpXmlPeer& a, const HttpXmlPeer& b) {
    return a.screenName == b.screenName && a.location == b.location && a.id == b.id;
  });
}
