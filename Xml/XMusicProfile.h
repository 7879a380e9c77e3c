// What a music player accepts: types, bit rates and album art.
#pragma once

#include <cstdint>

#include "Xml/XProfile.h"

class XMusicProfile : public XProfile {
  KIV_XML_DERIVED_CLASS(XMusicProfile)

 public:

  int GetMediaType() const override { return 1; }
  // Also turns the thumbnail bit into albumArtOnly.
  void ApplyToRequest(XRequestFileWithProfile& request) const override;

  uint32_t bitRateThreshold = 0;  // kbit/s
  uint32_t requestedBitRate = 0;  // kbit/s
  bool vbrSupported = false;
  uint32_t maxAlbumArtSize = 0;  // KiB
  bool albumArtOnly = false;
  bool twoByteHack = false;
  int32_t transcodeFudgeFactor = 0;
};
