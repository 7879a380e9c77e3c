// The media file-type table: which file-name extensions the system recognises, with
// each one's media kind, file-type code (XFileType numbers) and MIME type.
#pragma once

#include <cstdint>
#include <vector>

class KivFilePath;

// Media kinds a lookup may be restricted to (0 accepts every row).
enum KivMediaKind : int32_t {
  KIV_MEDIA_KIND_ANY = 0,
  KIV_MEDIA_KIND_MUSIC = 1,
  KIV_MEDIA_KIND_PHOTO = 2,
  KIV_MEDIA_KIND_VIDEO = 3,
};

// The MIME type of the first row of that file type that has one; otherwise
// "application/octet-stream".
const char* GetMimeTypeForType(int32_t fileType);

// The extension (lower case, no dot) of the first row of that file type; "" when none.
const char* GetFileExtensionForType(int32_t fileType);

// The file types of mediaKind's rows that the system serves, each once, in table order.
std::vector<int32_t> GetServedFileTypes(int32_t mediaKind);
// The file type whose extension matches the text after the path's last "." (compared
// without regard to ASCII case), among the rows of mediaKind (0: any) and, with
// supportedOnly, the rows the system serves; 0 (unknown) when nothing matches, when the
// extension is longer than 10 characters, or for the video kind while video is off.
int32_t GetFileTypeFromPath(const KivFilePath& path, int32_t mediaKind, bool supportedOnly);

// The configuration sits above this library, so it answers the video-support question
// through a query it installs at start-up. Until then (and after nullptr) video is off.
using KivVideoSupportQuery = bool (*)();
void KivSetVideoSupportQuery(KivVideoSupportQuery query);
// Removes query if it is the one installed (another owner's query stays).
void KivRemoveVideoSupportQuery(KivVideoSupportQuery query);
KivVideoSupportQuery KivGetVideoSupportQuery();
// What the installed query answers (false without one).
bool KivIsVideoSupported();
