/*
 * Maps file extensions, numeric type codes and MIME types onto one another by linear scans of one
 * constant table. A path reaches a type code through its lower-cased extension, and a code leads
 * back to an extension or MIME type through the first row that offers one. Whether video is
 * available is not in the table but asked of a callback held in an atomic pointer, the only state
 * here that changes. Until a callback is set, a lookup for the video kind finds no type.
 */
#include "Shared/KivOpt/KivFileType.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivFilePath.h"

namespace {

// One row per extension, so a type with several spellings takes several rows. The first of them
// supplies the extension handed out for the type: 129 gives "jpg", not "jpeg".
struct FileTypeRow {
  int32_t mediaKind;
  // False hides a row from GetServedFileTypes and from path lookups that ask for supported types
  // only; lookups by type code still find it, as with "ogg".
  bool supported;
  int32_t fileType;  // XFileType code
  const char* extension;
  const char* mimeType;  // nullptr: none
};

// Order matters: every lookup takes the first matching row ("ppm", "pgm" and "pbm" name
// two types each; "m4a" must come before "aac" for the MIME type of M4A).
constexpr FileTypeRow kRows[] = {
    {1, true, 5, "mp3", "audio/mpeg"},          // FILETYPE-MP3
    {1, true, 4, "m4a", "audio/mp4a-latm"},     // FILETYPE-M4A
    {1, true, 3, "m4b", "audio/mp4a-latm"},     // FILETYPE-M4B
    {1, true, 2, "m4p", "audio/mp4a-latm"},     // FILETYPE-M4P
    {1, true, 4, "aac", "audio/x-aac"},         // FILETYPE-M4A
    {1, true, 7, "alac", "audio/mpeg"},         // FILETYPE-ALAC
    {1, true, 6, "wma", "audio/x-ms-wma"},      // FILETYPE-WMA
    {1, true, 8, "flac", "audio/x-flac"},       // FILETYPE-FLAC
    {1, false, 9, "ogg", "application/ogg"},    // FILETYPE-OGGVORBIS
    {2, true, 129, "jpg", "image/jpeg"},        // FILETYPE-JPEG
    {2, true, 129, "jif", nullptr},
    {2, true, 129, "jpeg", "image/jpeg"},
    {2, true, 129, "jpe", "image/jpeg"},
    {2, true, 118, "png", "image/png"},         // FILETYPE-PNG
    {2, true, 131, "bmp", "image/bmp"},         // FILETYPE-BMP
    {2, true, 113, "tif", "image/tiff"},        // FILETYPE-TIFF
    {2, true, 113, "tiff", "image/tiff"},
    {2, true, 106, "gif", "image/gif"},         // FILETYPE-GIF
    {2, true, 130, "ico", nullptr},             // FILETYPE-ICO
    {2, true, 101, "jp2", nullptr},             // FILETYPE-JP2
    {2, true, 102, "j2k", nullptr},             // FILETYPE-J2K
    {2, true, 102, "j2c", nullptr},
    {2, true, 103, "sgi", nullptr},             // FILETYPE-SGI
    {2, true, 104, "g3", nullptr},              // FILETYPE-G3
    {2, true, 105, "hdr", nullptr},             // FILETYPE-HDR
    {2, true, 107, "dds", nullptr},             // FILETYPE-DDS
    {2, true, 108, "xpm", nullptr},             // FILETYPE-XPM
    {2, true, 109, "xbm", nullptr},             // FILETYPE-XBM
    {2, true, 110, "cut", nullptr},             // FILETYPE-CUT
    {2, true, 112, "wap", nullptr},             // FILETYPE-WBMP
    {2, true, 112, "wbmp", nullptr},
    {2, true, 112, "wbm", nullptr},
    {2, true, 114, "tga", nullptr},             // FILETYPE-TARGA
    {2, true, 114, "targa", nullptr},
    {2, true, 115, "ras", nullptr},             // FILETYPE-RAS
    {2, true, 117, "ppm", nullptr},             // FILETYPE-PPM
    {2, true, 116, "ppm", nullptr},             // FILETYPE-PPMRAW
    {2, true, 119, "pgm", nullptr},             // FILETYPE-PGMRAW
    {2, true, 120, "pgm", nullptr},             // FILETYPE-PGM
    {2, true, 121, "pcx", nullptr},             // FILETYPE-PCX
    {2, true, 122, "pcd", nullptr},             // FILETYPE-PCD
    {2, true, 124, "pbm", nullptr},             // FILETYPE-PBM
    {2, true, 123, "pbm", nullptr},             // FILETYPE-PBMRAW
    {2, true, 125, "mng", nullptr},             // FILETYPE-MNG
    {2, true, 126, "iff", nullptr},             // FILETYPE-IFF
    {2, true, 126, "lbm", nullptr},
    {2, true, 127, "koa", nullptr},             // FILETYPE-KOALA
    {2, true, 128, "jng", nullptr},             // FILETYPE-JNG
};

const char kDefaultMimeType[] = "application/octet-stream";
// Sizes the stack buffer in GetFileTypeFromPath. It must not fall below the longest extension in
// kRows ("targa", 5), or that row could no longer match.
const size_t kMaxExtensionLength = 10;

std::atomic<KivVideoSupportQuery> gVideoSupportQuery{nullptr};

}  // namespace

// Lists each code once, in table order: 129 stands in four rows but is returned once. The kind is
// compared literally, with no special treatment of KIV_MEDIA_KIND_ANY.
std::vector<int32_t> GetServedFileTypes(int32_t mediaKind) {
  std::vector<int32_t> types;
  for (const FileTypeRow& row : kRows) {
    if (row.mediaKind != mediaKind || !row.supported) continue;
    if (std::find(types.begin(), types.end(), row.fileType) == types.end()) types.push_back(row.fileType);
  }
  return types;
}

bool KivIsVideoSupported() {
  // One load serves both the null test and the call, so a removal in between cannot turn the call
  // into one through null.
  KivVideoSupportQuery query = gVideoSupportQuery.load(std::memory_order_acquire);
  return query != nullptr && query();
}

void KivSetVideoSupportQuery(KivVideoSupportQuery query) {
  gVideoSupportQuery.store(query, std::memory_order_release);
}

void KivRemoveVideoSupportQuery(KivVideoSupportQuery query) {
  // Clears the pointer only while it still holds this query, so a late removal does not drop a
  // successor's callback.
  gVideoSupportQuery.compare_exchange_strong(query, nullptr, std::memory_order_acq_rel);
}

KivVideoSupportQuery KivGetVideoSupportQuery() { return gVideoSupportQuery.load(std::memory_order_acquire); }

const char* GetMimeTypeForType(int32_t fileType) {
  for (const FileTypeRow& row : kRows) {
    // A row without a MIME type does not end the search, since a later row of the same type may
    // have one. Type 130 has none and gets the default.
    if (row.fileType == fileType && row.mimeType != nullptr) return row.mimeType;
  }
  return kDefaultMimeType;
}

// An unknown code yields an empty string, not null. The result is a string literal, so the caller
// must not free it.
const char* GetFileExtensionForType(int32_t fileType) {
  for (const FileTypeRow& row : kRows) {
    if (row.fileType == fileType) return row.extension;
  }
  return "";
}

int32_t GetFileTypeFromPath(const KivFilePath& path, int32_t mediaKind, bool supportedOnly) {
  if (mediaKind == KIV_MEDIA_KIND_VIDEO && !KivIsVideoSupported()) return 0;
  if (path.IsEmpty() || path.GetError() != 0) return 0;

  const char* text = path.GetString();
  size_t length = static_cast<size_t>(path.GetOctetCount());
  // Ends just past the last dot: for "song.MP3" it stops at 5, leaving "MP3". Zero can only mean
  // that there is no dot.
  size_t dot = length;
  while (dot > 0 && text[dot - 1] != '.') --dot;
  if (dot == 0) return 0;
  const char* extension = text + dot;
  size_t i = length - dot;
  // Must come before the copy: ten characters and the closing zero byte just fill the buffer.
  if (i > kMaxExtensionLength) return 0;
  char lower[kMaxExtensionLength + 1];
  for (size_t j = 0; j < i; ++j) {
    char ch = extension[j];
    // Folds ASCII capitals only, independent of the locale; other bytes stay as they are.
    lower[j] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  lower[i] = '\0';
  // A path ending in "." is a caller's slip worth a trace; no row matches it.
  KIV_ASSERT(i);

  for (const FileTypeRow& row : kRows) {
    if (mediaKind != KIV_MEDIA_KIND_ANY && mediaKind != row.mediaKind) continue;
    if (supportedOnly && !row.supported) continue;
    // Equal lengths are required first, so "jp" does not match "jpg" and memcmp stays within both
    // strings. "ppm" returns 117, the earlier of its two rows.
    if (strlen(row.extension) == i && memcmp(row.extension, lower, i) == 0) return row.fileType;
  }
  return 0;
}
