/*
 * Builds a list entry from a screen name and location, with or without a known state, and
 * describes its two nested records to the XML code.
 */
#include "Xml/PeerWithState.h"

// Without a state argument peerState keeps its defaults, such as a load of 0.
PeerWithState::PeerWithState(const char* screenName, const char* location)
    : peer(screenName, location) {}

PeerWithState::PeerWithState(const char* screenName, const char* location,
                             const PeerState& state)
    : peer(screenName, location), peerState(state) {}

const KivXmlClassInfo& PeerWithState::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<PeerWithState>(
      "PeerWithState",
      KivXmlField("peer", &PeerWithState::peer),
      KivXmlField("peerState", &PeerWithState::peerState));
  return info;
}
