// Media kinds and file counts of one peer's catalogue, or of several combined.
#pragma once

#include <cstdint>

#include "Xml/KivXmlField.h"

class MediaStats {
  KIV_XML_CLASS(MediaStats)

 public:
  virtual ~MediaStats() = default;

  // Media kinds are ORed; counts are added modulo 2^32.
  MediaStats& operator+=(const MediaStats& other);
  friend MediaStats operator+(const MediaStats& a, const MediaStats& b);

  // Music and photo files with their collection entries; video is not counted.
  uint32_t GetTotalMusicAndPhotoFiles() const;

  uint32_t mediaTypes = 0;  // music 1, photo 2, video 4
  uint32_t musicFiles = 0;
  uint32_t musicCollectionFiles = 0;
  uint32_t photoFiles = 0;
  uint32_t photoCollectionFiles = 0;
  uint32_t videoFiles = 0;
  uint32_t videoCollectionFiles = 0;
};
