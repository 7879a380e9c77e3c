// Media kinds and file counts of one peer's catalogue, or of several combined.
#pragma once

#include <cstdint>

#include "Xml/MediaCounts.h"

class MediaStats : public MediaCounts<0> {
  KIV_XML_CLASS(MediaStats)

 public:
  virtual ~MediaStats() = default;

  // Media kinds are ORed; counts are added modulo 2^32.
  MediaStats& operator+=(const MediaStats& other);
  friend MediaStats operator+(const MediaStats& a, const MediaStats& b);

  // Music and photo files with their collection entries; video is not counted.
  uint32_t GetTotalMusicAndPhotoFiles() const;
};
