// A peer and its advertised state: one entry of the connection server's list reply.
#pragma once

#include "Xml/Peer.h"
#include "Xml/PeerState.h"

class PeerWithState {
  KIV_XML_CLASS(PeerWithState)

 public:
  PeerWithState(const char* screenName, const char* location);
  PeerWithState(const char* screenName, const char* location, const PeerState& state);
  virtual ~PeerWithState() = default;

  Peer peer;
  PeerState peerState;
};
