// The identity of an installation: its screen name and its location (computer name).
#pragma once

#include <string>

#include "Xml/KivXmlField.h"

class Peer {
  KIV_XML_CLASS(Peer)

 public:
  // Null texts count as empty.
  Peer(const char* screenName, const char* location);
  virtual ~Peer() = default;

  // "<screen name> - <location>", nothing trimmed.
  void GetKey(std::string& key) const;
  bool operator==(const Peer& other) const;

  std::string screenName;
  std::string location;
};

void GetPeerKey(const Peer& peer, std::string& key);
// Orders peers by their key texts, bytes unsigned, up to the first NUL. Peers with equal
// key texts are one key, whatever their screen names and locations.
bool PeerKeyLess(const Peer& a, const Peer& b);

// Comparator for sorted maps keyed by peers.
struct PeerKeyLessFn {
  bool operator()(const Peer& a, const Peer& b) const { return PeerKeyLess(a, b); }
};
