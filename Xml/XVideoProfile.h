// What a video player accepts.
#pragma once

#include <cstdint>
#include <string>

#include "Xml/XProfile.h"

class XVideoProfile : public XProfile {
  KIV_XML_DERIVED_CLASS(XVideoProfile)

 public:

  int GetMediaType() const override { return 3; }
  // Also turns the thumbnail bit into requestThumbnail.
  void ApplyToRequest(XRequestFileWithProfile& request) const override;

  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  uint32_t videoBitRate = 0;
  std::string videoCodec;
  uint32_t audioBitRate = 0;
  std::string audioCodec;
  bool requestThumbnail = false;
  uint32_t segmentDuration = 0;
};
