// A peer with its numeric id in the client database: one row of the local peer list.
#pragma once

#include <cstdint>

#include "Xml/Peer.h"

class HttpXmlPeer : public Peer {
  KIV_XML_DERIVED_CLASS(HttpXmlPeer)

 public:
  HttpXmlPeer(const char* screenName, const char* location, uint32_t id);

  uint32_t id = 0;
};
