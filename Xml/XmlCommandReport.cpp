/*
 * Describes the usage report and its named values for XML.
 */
#include "Xml/XmlCommandReport.h"

KIV_XML_DEFINE_CODE_LIST(PropertyType, {STRING, "STRING"}, {NUMBER, "NUMBER"})

const KivXmlClassInfo& Property::XmlInfo() {
  // Both value elements are described whatever the type, so a reader must consult type: a NUMBER
  // property has an empty strValue, a STRING one a numValue of 0.
  static const KivXmlClassInfo info = KivXmlDescribe<Property>(
      "Property",
      KivXmlField("name", &Property::name),
      KivXmlField("str-value", &Property::strValue),
      KivXmlField("num-value", &Property::numValue),
      KivXmlField("type", &Property::type));
  return info;
}

const KivXmlClassInfo& XmlCommandReport::XmlInfo() {
  using C = XmlCommandReport;
  static const KivXmlClassInfo info = KivXmlDescribe<C>(
      "XmlCommandReport",
      KivXmlField("peer", &C::peer),
      KivXmlField("password", &C::password),
      KivXmlField("metrics", &C::metrics));
  return info;
}
