// A server's whole catalogue at one revision.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"

class XFileSet : public KivXmlMessage<XFileSet> {
  KIV_XML_CLASS(XFileSet)

 public:
  static constexpr const char* kXmlElementName = "XFileSet";

  virtual ~XFileSet() = default;

  Peer server;
  uint32_t revision = 0;
  // Optional, so that a catalogue without a list stays distinct in memory from one whose list is
  // empty.
  std::optional<std::vector<XFile>> files;
};
