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

// What a player gets of a photo: the stored file, or a copy scaled into the profile's
// box (JPEG unless the profile lists the photo's type).
struct XPhotoDelivery {
  bool scaled = false;
  uint32_t width = 0;
  uint32_t height = 0;
  XFileType fileType = FILETYPE_UNKNOWN;
};

class XPhotoProfile : public XProfile {
  KIV_XML_DERIVED_CLASS(XPhotoProfile)

 public:

  int GetMediaType() const override { return 2; }
  void ApplyToRequest(XRequestFileWithProfile& request) const override;

  bool Lists(XFileType type) const;
  // Scaled when the profile does not list the type or the photo exceeds the box.
  XPhotoDelivery PlanDelivery(XFileType type, uint32_t width, uint32_t height) const;
  // The size of a width x height photo scaled into a box: itself when it fits or the box
  // has a side of 0; a square box sets the longer side and rounds the other, any other
  // box keeps the proportions with both sides truncated (at least one pixel each). The
  // photo scaler's own rule, so that a size can be told before the photo is made.
  static void FitToBox(uint32_t width, uint32_t height, uint32_t maxWidth, uint32_t maxHeight, uint32_t* fittedWidth,
                       uint32_t* fittedHeight);

  XPhotoImageSize imageSize = XPHOTO_LARGE_IMAGE;  // small after a reset
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  bool chunkingSupported = false;
};
