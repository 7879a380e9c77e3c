/*
 * Describes the catalogue message to the XML layer: the server, its revision and the optional file
 * list.
 */
#include "Xml/XFileSet.h"

const KivXmlClassInfo& XFileSet::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XFileSet>(
      "XFileSet",
      KivXmlField("server", &XFileSet::server),
      KivXmlField("revision", &XFileSet::revision),
      KivXmlField("files", &XFileSet::files));
  return info;
}
