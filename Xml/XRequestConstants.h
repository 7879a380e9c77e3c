// Constants shared by requests and catalogue entries, one code list whose texts are
// their names.
#pragma once

#include "Xml/KivXmlCodeList.h"

enum XRequestConstants : int {
  // Scale of a start position given as a fraction of a file (offsetInBytes with a
  // music profile and a non-zero offsetInSeconds).
  XRequestMaxFileRatio = 32767,
  // Photo coordinates are degrees times this; -1 when unknown.
  XGpsScale = 1000000,
  // Bit 30 of a requested file id: the file's picture only (album art, thumbnail).
  // File ids stay below it.
  XRequestThumbnailImage = 1073741824,
};
KIV_XML_DECLARE_CODE_LIST(XRequestConstants);
