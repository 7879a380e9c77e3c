/*
 * Describes the video limits for XML and copies them into a file request. The request header is
 * included here because ApplyToRequest needs the complete type.
 */
#include "Xml/XVideoProfile.h"

#include "Xml/XRequestFileWithProfile.h"

const KivXmlClassInfo& XVideoProfile::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XVideoProfile>(
      "XVideoProfile",
      KivXmlBase<XProfile>(),
      KivXmlField("maxWidth", &XVideoProfile::maxWidth),
      KivXmlField("maxHeight", &XVideoProfile::maxHeight),
      KivXmlField("videoBitRate", &XVideoProfile::videoBitRate),
      KivXmlField("videoCodec", &XVideoProfile::videoCodec),
      KivXmlField("audioBitRate", &XVideoProfile::audioBitRate),
      KivXmlField("audioCodec", &XVideoProfile::audioCodec),
      KivXmlField("requestThumbnail", &XVideoProfile::requestThumbnail),
      KivXmlField("segmentDuration", &XVideoProfile::segmentDuration));
  return info;
}

// PrepareRequest runs first and reports whether a thumbnail was asked for. VideoProfile() then
// creates the part if it is missing.
void XVideoProfile::ApplyToRequest(XRequestFileWithProfile& request) const {
  const bool thumbnail = PrepareRequest(request);
  XVideoProfile& copy = *request.VideoProfile();
  copy = *this;
  // Must follow the assignment, which overwrites requestThumbnail. Without the bit, this profile's
  // own setting stands.
  if (thumbnail) copy.requestThumbnail = true;
}
