/*
 * Describes the music profile to the XML layer on top of the shared profile fields, and copies it
 * into a file request.
 */
#include "Xml/XMusicProfile.h"

#include "Xml/XRequestFileWithProfile.h"

const KivXmlClassInfo& XMusicProfile::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XMusicProfile>(
      "XMusicProfile",
      KivXmlBase<XProfile>(),
      KivXmlField("bitRateThreshold", &XMusicProfile::bitRateThreshold),
      KivXmlField("requestedBitRate", &XMusicProfile::requestedBitRate),
      KivXmlField("vbrSupported", &XMusicProfile::vbrSupported),
      KivXmlField("maxAlbumArtSize", &XMusicProfile::maxAlbumArtSize),
      KivXmlField("albumArtOnly", &XMusicProfile::albumArtOnly),
      KivXmlField("twoByteHack", &XMusicProfile::twoByteHack),
      KivXmlField("transcodeFudgeFactor", &XMusicProfile::transcodeFudgeFactor));
  return info;
}

void XMusicProfile::ApplyToRequest(XRequestFileWithProfile& request) const {
  const bool thumbnail = PrepareRequest(request);
  // PrepareRequest has just created the music part if the request held no part.
  XMusicProfile& copy = *request.MusicProfile();
  copy = *this;
  // Set after the assignment, which would overwrite it, and only on the copy. A file id of
  // 1073741824 + 7 thus becomes 7 with albumArtOnly set.
  if (thumbnail) copy.albumArtOnly = true;
}
