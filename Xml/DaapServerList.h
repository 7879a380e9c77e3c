// The local DAAP servers, one per online buddy, for players that do not use DNS-SD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"

class DaapServer {
  KIV_XML_CLASS(DaapServer)

 public:
  virtual ~DaapServer() = default;

  std::string name;  // the key text of its buddy
  std::string host;
  uint32_t port = 0;  // 32 bits on the wire, unlike a socket address's port
};

class DaapServerList : public KivXmlMessage<DaapServerList> {
  KIV_XML_CLASS(DaapServerList)

 public:
  static constexpr const char* kXmlElementName = "DaapServerList";
  virtual ~DaapServerList() = default;

  // Compares the lists only: both absent, or the same servers (name, host, port) in the
  // same order. An absent list differs from an empty one.
  bool operator==(const DaapServerList& other) const;

  std::optional<std::vector<DaapServer>> servers;
};
