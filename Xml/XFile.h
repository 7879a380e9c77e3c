// A catalogue entry: one shared file or folder of a server peer. A song, photo or video
// carries exactly one media part with the metadata of its kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"
#include "Xml/KivXmlPart.h"
#include "Xml/XFileType.h"
#include "Xml/XFileUsage.h"
#include "Xml/XMusic.h"
#include "Xml/XPhoto.h"
#include "Xml/XVideo.h"

// Media kinds of entries, also the bits of media-type sets.
enum XMediaType : int {
  XMEDIA_TYPE_MUSIC = 1,
  XMEDIA_TYPE_PHOTO = 2,
  XMEDIA_TYPE_VIDEO = 4,
};

// The plain members, copied as they are; XFile fixes up the parts.
struct XFileFields {
  uint32_t id = 0;  // below XRequestThumbnailImage
  std::vector<std::string> displayPath;  // folders above the entry, outermost first
  std::string displayName;
  bool isFolder = false;
  uint32_t size = 0;
  uint32_t dateCreated = 0;   // seconds since 1970 UTC
  uint32_t dateModified = 0;  // seconds since 1970 UTC
  XFileType fileType = FILETYPE_INVALID;  // FILETYPE_UNKNOWN after a reset
  XFileUsage usage = XFILE_USAGE_NONE;
  std::optional<XMusic> music;
  std::optional<XPhoto> photo;
  std::optional<XVideo> video;
};

class XFile : public KivXmlMessage<XFile>, public XFileFields {
  KIV_XML_CLASS_OWN_COPY(XFile)

 public:
  static constexpr const char* kXmlElementName = "XFile";

  XFile() = default;
  // The scanner's entry: a folder gets FILETYPE_FOLDER and size 0, a file
  // FILETYPE_UNKNOWN and the size.
  XFile(const std::vector<std::string>& displayPath, const std::string& displayName,
        uint32_t dateCreated, uint32_t dateModified, uint32_t size, bool isFolder);
  // Copies carry the media part only when there is exactly one.
  XFile(const XFile& other);
  XFile(XFile&& other) noexcept;
  XFile& operator=(const XFile& other);
  XFile& operator=(XFile&& other) noexcept;
  virtual ~XFile() = default;

  // Kind 1, 2 or 4 creates that part and answers 1; with any part present, or for
  // another kind, answers 0 and changes nothing.
  int SetMediaType(int kind);
  // 1, 2 or 4 for the one part present, 0 for none, -1 (logged) for several.
  int GetMediaType() const;
  void ClearMedia();

  // For changing: a missing part is logged and created, even beside another kind.
  XMusic* GetMusic() { return KivXmlPartForChange(music, "music"); }
  XPhoto* GetPhoto() { return KivXmlPartForChange(photo, "photo"); }
  XVideo* GetVideo() { return KivXmlPartForChange(video, "video"); }
  // For reading: a missing part is logged and answered with null.
  const XMusic* GetMusic() const {
    return KivXmlPartForRead(music, "music", KIV_XML_PART_MISSING_SERIOUS);
  }
  const XPhoto* GetPhoto() const { return KivXmlPartForRead(photo, "photo", KIV_XML_PART_MISSING); }
  const XVideo* GetVideo() const { return KivXmlPartForRead(video, "video", KIV_XML_PART_MISSING); }

 private:
  void KeepSinglePart();
};
