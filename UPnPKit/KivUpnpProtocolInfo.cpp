/*
 * Works out the MIME type and DLNA field for a media file from its name, its media kind and the
 * headers of the request. The extension and kind select one row of a constant table, or a fallback
 * row when none fits. The headers sort the requester into one of three client classes, which
 * decides whether the row's ordinary field, its PlayStation 3 field or a plain "*" is used.
 * Nothing is stored between calls, and the file itself is never opened.
 */
#include "UPnPKit/KivUpnpProtocolInfo.h"

#include <algorithm>
#include <cctype>

#include "HttpKit/KivHttpHeaders.h"

namespace {

// A new client class needs a test in ClientOf and a case in GetDlnaField.
enum class Client { kOrdinary, kXbox, kPlayStation3 };

struct TypeRow {
  KivUpnpMediaKind kind;
  const char* extension;
  const char* mimeType;
  const char* ordinary;      // DLNA field for most players
  const char* playStation3;  // and for a PlayStation 3
};

// Stands in for the whole fourth field, so a PlayStation 3 gets no DLNA.ORG_PN profile with it.
constexpr const char* kPs3 = "DLNA.ORG_OP=01";

// Every extension a kind knows; the rest is "application/unknown".
constexpr TypeRow kTypes[] = {
    {KivUpnpMediaKind::kMusic, "mp3", "audio/mpeg", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0", kPs3},
    {KivUpnpMediaKind::kMusic, "m4a", "audio/mp4", "DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
     kPs3},
    {KivUpnpMediaKind::kMusic, "wma", "audio/x-ms-wma", "DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
     kPs3},
    {KivUpnpMediaKind::kMusic, "wav", "audio/x-wav", "DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0", kPs3},
    {KivUpnpMediaKind::kPhoto, "jpg", "image/jpeg", "DLNA.ORG_PN=JPEG_LRG", "*"},
    {KivUpnpMediaKind::kPhoto, "jpeg", "image/jpeg", "DLNA.ORG_PN=JPEG_LRG", "*"},
    {KivUpnpMediaKind::kPhoto, "jpe", "image/jpeg", "DLNA.ORG_PN=JPEG_LRG", "*"},
    {KivUpnpMediaKind::kPhoto, "thm", "image/jpeg", "DLNA.ORG_PN=JPEG_LRG", "*"},
    {KivUpnpMediaKind::kPhoto, "jp2", "image/jp2", "DLNA.ORG_PN=JPEG_LRG", "*"},
    {KivUpnpMediaKind::kPhoto, "gif", "image/gif", "DLNA.ORG_PN=GIF_LRG", "*"},
    {KivUpnpMediaKind::kPhoto, "png", "image/png", "DLNA.ORG_PN=PNG_LRG", kPs3},
    {KivUpnpMediaKind::kPhoto, "bmp", "image/bmp", "DLNA.ORG_PN=BMP_LRG", "*"},
    {KivUpnpMediaKind::kPhoto, "tiff", "image/tiff", "DLNA.ORG_PN=TIFF_LRG", "*"},
};

// A type without an entry: no profile, but a PlayStation 3 still gets its music field.
constexpr TypeRow kUnknownMusic = {KivUpnpMediaKind::kMusic, "", "application/unknown", "*", kPs3};
constexpr TypeRow kUnknownPhoto = {KivUpnpMediaKind::kPhoto, "", "application/unknown", "*", "*"};

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of accented UTF-8 text can have as plain char.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Both kind and extension must match: "a.mp3" asked for as a photo gets kUnknownPhoto. The
// reference is to a constant with static lifetime, so callers may keep it.
const TypeRow& FindType(std::string_view fileName, KivUpnpMediaKind kind) {
  const size_t dot = fileName.rfind('.');
  // Only the text after the last dot counts, so "Live.2009.MP3" gives "mp3". A name with no dot or
  // a trailing dot gives "", which matches no row of kTypes.
  const std::string extension = dot == std::string_view::npos ? "" : Lower(fileName.substr(dot + 1));
  for (const TypeRow& row : kTypes) {
    if (row.kind == kind && extension == row.extension) return row;
  }
  return kind == KivUpnpMediaKind::kMusic ? kUnknownMusic : kUnknownPhoto;
}

// Looks for the word anywhere in the value, ignoring case on both sides; an absent header counts
// as not holding it.
bool HeaderHolds(const KivHttpHeaders& headers, const char* name, std::string_view word) {
  const std::string* value = headers.Get(name);
  return value != nullptr && Lower(*value).find(Lower(word)) != std::string::npos;
}

Client ClientOf(const KivHttpHeaders& headers) {
  // The Xbox test comes first, so a request matching both tests is treated as an Xbox.
  if (HeaderHolds(headers, "User-Agent", "XBox") || HeaderHolds(headers, "User-Agent", "Xenon")) {
    return Client::kXbox;
  }
  if (HeaderHolds(headers, "X-AV-Client-Info", "PLAYSTATION 3")) return Client::kPlayStation3;
  return Client::kOrdinary;
}

}  // namespace

std::string KivUpnpProtocolInfo::GetMimeType(std::string_view fileName, KivUpnpMediaKind kind) {
  return FindType(fileName, kind).mimeType;
}

std::string KivUpnpProtocolInfo::GetDlnaField(std::string_view fileName, KivUpnpMediaKind kind,
                                              const KivHttpHeaders& requestHeaders) {
  const TypeRow& row = FindType(fileName, kind);
  switch (ClientOf(requestHeaders)) {
    case Client::kXbox:
      return "*";
    case Client::kPlayStation3:
      return row.playStation3;
    case Client::kOrdinary:
      break;
  }
  return row.ordinary;
}

std::string KivUpnpProtocolInfo::GetProtocolInfo(std::string_view fileName, KivUpnpMediaKind kind,
                                                 const KivHttpHeaders& requestHeaders) {
  // For "Song.MP3" as music and an ordinary player this gives
  // "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0"; an Xbox gets
  // "http-get:*:audio/mpeg:*".
  return "http-get:*:" + GetMimeType(fileName, kind) + ":" +
         GetDlnaField(fileName, kind, requestHeaders);
}
