// The file-type codes of the catalogue. The media file-type table (KivOpt) keys its rows
// on the same numbers, and delivery profiles list the types a player plays.
#pragma once

#include "Xml/KivXmlCodeList.h"

enum XFileType : int {
  FILETYPE_INVALID = -1,
  FILETYPE_UNKNOWN = 0,
  FILETYPE_FOLDER = 1,
  // audio: 2-13
  FILETYPE_M4P = 2,
  FILETYPE_M4B = 3,
  FILETYPE_M4A = 4,
  FILETYPE_MP3 = 5,
  FILETYPE_WMA = 6,
  FILETYPE_ALAC = 7,
  FILETYPE_FLAC = 8,
  FILETYPE_OGGVORBIS = 9,
  FILETYPE_AACPLUS = 10,
  FILETYPE_AIFF = 11,
  FILETYPE_WAV = 12,
  FILETYPE_MP2 = 13,
  // images: 101-131 (no 111)
  FILETYPE_JP2 = 101,
  FILETYPE_J2K = 102,
  FILETYPE_SGI = 103,
  FILETYPE_G3 = 104,
  FILETYPE_HDR = 105,
  FILETYPE_GIF = 106,
  FILETYPE_DDS = 107,
  FILETYPE_XPM = 108,
  FILETYPE_XBM = 109,
  FILETYPE_CUT = 110,
  FILETYPE_WBMP = 112,
  FILETYPE_TIFF = 113,
  FILETYPE_TARGA = 114,
  FILETYPE_RAS = 115,
  FILETYPE_PPMRAW = 116,
  FILETYPE_PPM = 117,
  FILETYPE_PNG = 118,
  FILETYPE_PGMRAW = 119,
  FILETYPE_PGM = 120,
  FILETYPE_PCX = 121,
  FILETYPE_PCD = 122,
  FILETYPE_PBMRAW = 123,
  FILETYPE_PBM = 124,
  FILETYPE_MNG = 125,
  FILETYPE_IFF = 126,
  FILETYPE_KOALA = 127,
  FILETYPE_JNG = 128,
  FILETYPE_JPEG = 129,
  FILETYPE_ICO = 130,
  FILETYPE_BMP = 131,
  // video: 201-208
  FILETYPE_AVI = 201,
  FILETYPE_MPEG = 202,
  FILETYPE_MOV = 203,
  FILETYPE_M4V = 204,
  FILETYPE_WMV = 205,
  FILETYPE_SWF = 206,
  FILETYPE_FLV = 207,
  FILETYPE_MPEGTS = 208,
};
KIV_XML_DECLARE_CODE_LIST(XFileType);

// The media kind a type's range tells: 1 audio, 2 image, 4 video, 0 for the others.
int XFileTypeMediaKind(int fileType);
