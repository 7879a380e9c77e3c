// An IPv4 socket address as the records carry it: the address as a number whose most
// significant byte is the first octet (host order), and the plain port number.
#pragma once

#include <cstdint>

#include "Xml/KivXmlField.h"

class XmlSockAddr {
  KIV_XML_CLASS(XmlSockAddr)

 public:
  XmlSockAddr(uint32_t ip_, uint16_t port_) : ip(ip_), port(port_) {}
  virtual ~XmlSockAddr() = default;

  bool operator==(const XmlSockAddr& other) const { return ip == other.ip && port == other.port; }

  uint32_t ip = 0;
  uint16_t port = 0;
};
