/*
 * Describes a peer row for the XML engine, with the base's fields ahead of the id in document
 * order.
 */
#include "Xml/HttpXmlPeer.h"

HttpXmlPeer::HttpXmlPeer(const char* screenName_, const char* location_, uint32_t id_)
    : Peer(screenName_, location_), id(id_) {}

const KivXmlClassInfo& HttpXmlPeer::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<HttpXmlPeer>(
      "HttpXmlPeer",
      KivXmlBase<Peer>(),
      KivXmlField("id", &HttpXmlPeer::id));
  return info;
}
