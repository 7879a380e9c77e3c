#include "Xml/XPhotoProfile.h"

#include "Xml/XRequestFileWithProfile.h"

KIV_XML_DEFINE_CODE_LIST(XPhotoImageSize,
                         {XPHOTO_SMALL_IMAGE, "XPHOTO-SMALL-IMAGE"},
                         {XPHOTO_MEDIUM_IMAGE, "XPHOTO-MEDIUM-IMAGE"},
                         {XPHOTO_LARGE_IMAGE, "XPHOTO-LARGE-IMAGE"},
                         {XPHOTO_MAX_IMAGE_SIZE, "XPHOTO-MAX-IMAGE-SIZE"})

const KivXmlClassInfo& XPhotoProfile::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XPhotoProfile>(
      "XPhotoProfile",
      KivXmlBase<XProfile>(),
      KivXmlField("imageSize", &XPhotoProfile::imageSize, XPHOTO_SMALL_IMAGE),
      KivXmlField("maxWidth", &XPhotoProfile::maxWidth),
      KivXmlField("maxHeight", &XPhotoProfile::maxHeight),
      KivXmlField("chunkingSupported", &XPhotoProfile::chunkingSupported));
  return info;
}

void XPhotoProfile::ApplyToRequest(XRequestFileWithProfile& request) const {
  PrepareRequest(request);  // a photo has no thumbnail flag of its own
  *request.PhotoProfile() = *this;
}
