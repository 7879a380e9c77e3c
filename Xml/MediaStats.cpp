/*
 * Describes the statistics for XML, with no media kinds after a reset, and combines the counts of
 * several catalogues.
 */
#include "Xml/MediaStats.h"

const KivXmlClassInfo& MediaStats::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribeWithCounts<MediaStats, 0>("MediaStats");
  return info;
}

MediaStats& MediaStats::operator+=(const MediaStats& other) {
  // Kinds are bits, so 1 and 3 combine to 3, where adding would give 4 and lose both music and
  // photo.
  mediaTypes |= other.mediaTypes;
  musicFiles += other.musicFiles;
  musicCollectionFiles += other.musicCollectionFiles;
  photoFiles += other.photoFiles;
  photoCollectionFiles += other.photoCollectionFiles;
  videoFiles += other.videoFiles;
  videoCollectionFiles += other.videoCollectionFiles;
  return *this;
}

MediaStats operator+(const MediaStats& a, const MediaStats& b) {
  MediaStats sum(a);
  sum += b;
  return sum;
}

uint32_t MediaStats::GetTotalMusicAndPhotoFiles() const {
  return musicFiles + musicCollectionFiles + photoFiles + photoCollectionFiles;
}
