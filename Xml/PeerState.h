// What a server peer advertises through the connection server.
#pragma once

#include <cstdint>

#include "Xml/KivXmlField.h"

class PeerState {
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
  uint32_t mediaTypes = 1;  // music 1, photo 2, video 4; music also after a reset
  uint32_t musicFiles = 0;
  uint32_t musicCollectionFiles = 0;
  uint32_t photoFiles = 0;
  uint32_t photoCollectionFiles = 0;
  uint32_t videoFiles = 0;
  uint32_t videoCollectionFiles = 0;
};
