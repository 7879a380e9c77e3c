// A client's request for the catalogue changes after the revision it holds; answered
// with an XFileSetDelta.
#pragma once

#include <cstdint>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"

class XRequestDatabase : public KivXmlMessage<XRequestDatabase> {
  KIV_XML_CLASS(XRequestDatabase)

 public:
  static constexpr const char* kXmlElementName = "XRequestDatabase";

  XRequestDatabase(uint32_t fromRevision, uint32_t revisionAtFirstDelta, uint32_t mediaTypes);
  virtual ~XRequestDatabase() = default;

  uint32_t fromRevision = 0;          // 0 asks for the whole catalogue
  uint32_t revisionAtFirstDelta = 0;  // deletions at or before it are not sent again
  uint32_t mediaTypes = 1;            // music 1, photo 2, video 4; 0 after a reset
};
