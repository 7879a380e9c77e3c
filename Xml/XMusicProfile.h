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
  // Whether the player is given album art of that many bytes (none: 0): it takes art, and
  // no more than its limit (the buddy drops larger art). Listings offer an art address
  // only where the art request would answer it.
  bool TakesAlbumArt(uint32_t artBytes) const {
    return maxAlbumArtSize != 0 && artBytes != 0 && artBytes <= uint64_t{maxAlbumArtSize} * 1024;
  }

  uint32_t bitRateThreshold = 0;  // kbit/s
  uint32_t requestedBitRate = 0;  // kbit/s
  bool vbrSupported = false;
  uint32_t maxAlbumArtSize = 0;  // KiB
  bool albumArtOnly = false;
  bool twoByteHack = false;
  int32_t transcodeFudgeFactor = 0;
};
