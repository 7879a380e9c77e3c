// The photo part of a catalogue entry.
#pragma once

#include <cstdint>
#include <string>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"

class XPhoto : public KivXmlMessage<XPhoto> {
  KIV_XML_CLASS(XPhoto)

 public:
  static constexpr const char* kXmlElementName = "XPhoto";

  virtual ~XPhoto() = default;

  // Known only when both coordinates differ from -1.
  bool HasGpsPosition() const { return latitude != -1 && longitude != -1; }

  uint32_t colors = 0;
  uint32_t depth = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t horizontalDPI = 0;
  uint32_t verticalDPI = 0;
  uint8_t orientation = 0;
  std::string title;
  std::string subject;
  std::string tags;
  std::string comments;
  std::string author;
  uint32_t dateTaken = 0;
  std::string cameraMaker;
  std::string cameraModel;
  std::string location;
  int32_t latitude = -1;   // degrees * XGpsScale; -1 unknown; 0 after a reset
  int32_t longitude = -1;  // degrees * XGpsScale; -1 unknown; 0 after a reset
};
