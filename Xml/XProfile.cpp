/*
 * Describes the fields common to the profile kinds and holds the first step they share when put
 * into a request.
 */
#include "Xml/XProfile.h"

#include "Xml/XRequestFileWithProfile.h"

const KivXmlClassInfo& XProfile::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XProfile>(
      "XProfile",
      KivXmlField("isDefault", &XProfile::isDefault),
      KivXmlField("profileName", &XProfile::profileName),
      KivXmlField("playerName", &XProfile::playerName),
      KivXmlField("fileFormatsSupported", &XProfile::fileFormatsSupported));
  return info;
}

bool XProfile::PrepareRequest(XRequestFileWithProfile& request) const {
  // The call is virtual, so the derived profile's kind decides which part the request creates.
  request.SetMediaType(GetMediaType());
  if ((request.fileId & XRequestThumbnailImage) == 0) return false;
  // Leaves the plain file id: 1073741829 becomes 5.
  request.fileId &= ~static_cast<uint32_t>(XRequestThumbnailImage);
  return true;
}

void XProfile::ApplyToRequest(XRequestFileWithProfile& request) const {
  request.SetMediaType(GetMediaType());
}
