/*
 * Decides whether a player gets a photo as stored or as a copy scaled into the profile's box.
 * PlanDelivery asks Lists about the type, compares the sides with the limits and leaves the size
 * of a copy to FitToBox. FitToBox works on its arguments alone, so it can be used without a
 * profile. ApplyToRequest copies the profile into a file request.
 */
#include "Xml/XPhotoProfile.h"

#include <algorithm>
#include <cmath>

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

// The kind is set first, because that creates the photo part which the profile is then copied
// into.
void XPhotoProfile::ApplyToRequest(XRequestFileWithProfile& request) const {
  PrepareRequest(request);  // a photo has no thumbnail flag of its own
  *request.PhotoProfile() = *this;
}

// An empty format list lists nothing, so every photo is then delivered as JPEG.
bool XPhotoProfile::Lists(XFileType type) const {
  return std::find(fileFormatsSupported.begin(), fileFormatsSupported.end(), type) != fileFormatsSupported.end();
}

XPhotoDelivery XPhotoProfile::PlanDelivery(XFileType type, uint32_t width, uint32_t height) const {
  XPhotoDelivery delivery;
  const bool listed = Lists(type);
  // An unlisted type counts as scaled even when the photo fits: the copy then has the same size
  // but another format.
  delivery.scaled = !listed || height > maxHeight || width > maxWidth;
  delivery.fileType = listed ? type : FILETYPE_JPEG;
  delivery.width = width;
  delivery.height = height;
  if (delivery.scaled) FitToBox(width, height, maxWidth, maxHeight, &delivery.width, &delivery.height);
  return delivery;
}

void XPhotoProfile::FitToBox(uint32_t width, uint32_t height, uint32_t maxWidth, uint32_t maxHeight,
                             uint32_t* fittedWidth, uint32_t* fittedHeight) {
  *fittedWidth = width;
  *fittedHeight = height;
  // A photo that fits is never enlarged.
  if (maxWidth == 0 || maxHeight == 0 || (width <= maxWidth && height <= maxHeight)) return;
  if (maxWidth == maxHeight) {
    // FreeImage's thumbnail rule.
    const auto rounded = [&](uint32_t side, uint32_t longer) {
      // Adding 0.5 before the cast rounds to nearest: 1000 x 667 in a box of 100 gives 66.7, so
      // 67. A very flat photo, 5000 x 10, gives 0.2, which the minimum lifts to 1.
      return std::max(1u, static_cast<uint32_t>(side * (static_cast<double>(maxWidth) / longer) + 0.5));
    };
    if (width > height) {
      *fittedWidth = maxWidth;
      *fittedHeight = rounded(height, width);
    } else {
      *fittedHeight = maxWidth;
      *fittedWidth = rounded(width, height);
    }
    return;
  }
  // The larger ratio decides, so that both sides fit: 1001 x 800 in 500 x 200 has ratios 2.002 and
  // 4, and becomes 250 x 200 (250.25 truncated).
  const double ratio = std::max(static_cast<double>(width) / maxWidth, static_cast<double>(height) / maxHeight);
  *fittedWidth = std::max(1u, static_cast<uint32_t>(std::trunc(width / ratio)));
  *fittedHeight = std::max(1u, static_cast<uint32_t>(std::trunc(height / ratio)));
}
