// What a photo viewer accepts at one of the three photo sizes.
#pragma once

#include <cstdint>

#include "Xml/KivXmlCodeList.h"
#include "Xml/XProfile.h"

enum XPhotoImageSize : int {
  XPHOTO_SMALL_IMAGE = 0,
  XPHOTO_MEDIUM_IMAGE = 1,
  XPHOTO_LARGE_IMAGE = 2,
  XPHOTO_MAX_IMAGE_SIZE = 3,  // the number of sizes
};
KIV_XML_DECLARE_CODE_LIST(XPhotoImageSize);

class XPhotoProfile : public XProfile {
  KIV_XML_DERIVED_CLASS(XPhotoProfile)

 public:

  int GetMediaType() const override { return 2; }
  void ApplyToRequest(XRequestFileWithProfile& request) const override;

  XPhotoImageSize imageSize = XPHOTO_LARGE_IMAGE;  // small after a reset
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  bool chunkingSupported = false;
};
