// What a server peer advertises through the connection server.
#pragma once

#include <cstdint>

#include "Xml/MediaCounts.h"

// Its counts (MediaCounts) start with music, which a reset keeps.
class PeerState : public MediaCounts<1> {
  KIV_XML_CLASS(PeerState)

 public:
  virtual ~PeerState() = default;

  int32_t databaseSignature = 0;
  uint32_t databaseRevision = 0;
  uint32_t peerLoad = 0;  // EncodePeerLoad (PeerLoad.h)
  // Left at 0 by a peer advertising itself; filled in the connection server's list reply.
  int32_t connectionServerIP = 0;
  int32_t connectionServerTCPPort = 0;
  int32_t connectionServerUDPPort = 0;
};
