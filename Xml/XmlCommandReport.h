// The usage report: the reporting peer, its credential text and a list of named values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlCodeList.h"
#include "Xml/KivXmlField.h"
#include "Xml/Peer.h"

enum PropertyType : int {
  STRING = 0,  // the value is strValue
  NUMBER = 1,  // the value is numValue
};
KIV_XML_DECLARE_CODE_LIST(PropertyType);

class Property {
  KIV_XML_CLASS(Property)

 public:
  Property(const std::string& name_, const std::string& value)
      : name(name_), strValue(value), type(STRING) {}
  Property(const std::string& name_, int32_t value) : name(name_), numValue(value), type(NUMBER) {}
  virtual ~Property() = default;

  std::string name;
  std::string strValue;   // element "str-value"
  int32_t numValue = 0;   // element "num-value"
  PropertyType type = STRING;
};

class XmlCommandReport : public KivXmlMessage<XmlCommandReport> {
  KIV_XML_CLASS(XmlCommandReport)

 public:
  static constexpr const char* kXmlElementName = "XmlCommandReport";

  virtual ~XmlCommandReport() = default;

  Peer peer;
  std::string password;
  std::optional<std::vector<Property>> metrics;  // no list when nothing is reported
};
