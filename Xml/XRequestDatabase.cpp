/*
 * Builds the request from its three values and describes them to the XML layer.
 */
#include "Xml/XRequestDatabase.h"

XRequestDatabase::XRequestDatabase(uint32_t fromRevision_, uint32_t revisionAtFirstDelta_,
                                   uint32_t mediaTypes_)
    : fromRevision(fromRevision_),
      revisionAtFirstDelta(revisionAtFirstDelta_),
      mediaTypes(mediaTypes_) {}

const KivXmlClassInfo& XRequestDatabase::XmlInfo() {
  // No reset value is named, so mediaTypes goes to 0 and not back to music. The kinds add up: 3
  // asks for music and photos.
  static const KivXmlClassInfo info = KivXmlDescribe<XRequestDatabase>(
      "XRequestDatabase",
      KivXmlField("fromRevision", &XRequestDatabase::fromRevision),
      KivXmlField("revisionAtFirstDelta", &XRequestDatabase::revisionAtFirstDelta),
      KivXmlField("mediaTypes", &XRequestDatabase::mediaTypes));
  return info;
}
