// Which album art a catalogue entry carries, and whether a media file is to be
// transcoded for players.
#pragma once

#include "Xml/KivXmlCodeList.h"

// Values from 2 up are written as their decimal numbers (the list holds a numeric entry
// ahead of each name); both forms are read.
enum XFileUsage : int {
  XFILE_USAGE_NONE = 0,
  XFILE_USAGE_SMALL_ALBUM_ART_FOR_DIRECTORY_CONTENT = 1,
  XFILE_USAGE_ID3_ALBUM_ART = 2,
  XFILE_USAGE_WMA_ALBUM_ART = 4,
  XFILE_USAGE_M4A_ALBUM_ART = 5,
  XFILE_USAGE_ITUNES_DOWNLOADED_ALBUM_ART = 6,
  XFILE_USAGE_FLAC_ALBUM_ART = 7,
  XFILE_USAGE_DOWNLOADED_ALBUM_ART = 8,
  XFILE_USAGE_UPDATED_DB_REVISION = 9,
  XFILE_USAGE_DOWNLOAD_ALBUM_ART = 4096,
};
KIV_XML_DECLARE_CODE_LIST(XFileUsage);

// True for the usages that mean album art embedded in the file itself.
bool XFileUsageIsEmbeddedArt(XFileUsage usage);

enum XFileTranscoding : int {
  XFILE_NO_TRANSCODING = 0,
  XFILE_TRANSCODING_EXPECTED = 10,
  XFILE_RAW_FORMAT_ONLY = 11,
};
KIV_XML_DECLARE_CODE_LIST(XFileTranscoding);
