/*
 * Holds a peer's two names, describes them for XML and builds the joined key text by which peers
 * are sorted.
 */
#include "Xml/Peer.h"

#include <cstring>

Peer::Peer(const char* screenName_, const char* location_)
    : screenName(screenName_ ? screenName_ : ""), location(location_ ? location_ : "") {}

const KivXmlClassInfo& Peer::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<Peer>(
      "Peer",
      KivXmlField("screenName", &Peer::screenName),
      KivXmlField("location", &Peer::location));
  return info;
}

void Peer::GetKey(std::string& key) const {
  key.clear();
  key.reserve(screenName.size() + 3 + location.size());
  key.append(screenName).append(" - ").append(location);
}

// Stricter than the key order: "a - b" with "c" and "a" with "b - c" share the key "a - b - c" but
// are not equal here.
bool Peer::operator==(const Peer& other) const {
  return location == other.location && screenName == other.screenName;
}

void GetPeerKey(const Peer& peer, std::string& key) { peer.GetKey(key); }

bool PeerKeyLess(const Peer& a, const Peer& b) {
  std::string keyA, keyB;
  a.GetKey(keyA);
  b.GetKey(keyB);
  // strcmp: unsigned bytes, stops at the first NUL as the C texts of the key did.
  return std::strcmp(keyA.c_str(), keyB.c_str()) < 0;
}
