/*
 * Creates, copies and describes catalogue entries and manages their media part. The three parts
 * are separate optionals, so nothing in the type stops two from being present; the copy and move
 * operations therefore end in KeepSinglePart, while SetMediaType refuses to add a second one.
 */
#include "Xml/XFile.h"

#include <utility>

XFile::XFile(const std::vector<std::string>& displayPath_, const std::string& displayName_,
             uint32_t dateCreated_, uint32_t dateModified_, uint32_t size_, bool isFolder_) {
  displayPath = displayPath_;
  displayName = displayName_;
  dateCreated = dateCreated_;
  dateModified = dateModified_;
  isFolder = isFolder_;
  size = isFolder_ ? 0 : size_;
  fileType = isFolder_ ? FILETYPE_FOLDER : FILETYPE_UNKNOWN;
}

// The base copies bring over whatever parts the source has; the check then runs on the new object
// and leaves the source as it was.
XFile::XFile(const XFile& other) : KivXmlMessage<XFile>(other), XFileFields(other) {
  KeepSinglePart();
}

// Passing other on twice is sound because each base moves just its own share of it.
XFile::XFile(XFile&& other) noexcept
    : KivXmlMessage<XFile>(std::move(other)), XFileFields(std::move(other)) {
  KeepSinglePart();
}

XFile& XFile::operator=(const XFile& other) {
  if (this == &other) return *this;
  KivXmlMessage<XFile>::operator=(other);
  XFileFields::operator=(other);
  KeepSinglePart();
  return *this;
}

XFile& XFile::operator=(XFile&& other) noexcept {
  if (this == &other) return *this;
  KivXmlMessage<XFile>::operator=(std::move(other));
  XFileFields::operator=(std::move(other));
  KeepSinglePart();
  return *this;
}

// With several parts there is no telling which is right, so all go: music beside photo leaves
// neither, and GetMediaType then answers 0.
void XFile::KeepSinglePart() {
  if (KivXmlPartCount(music, photo, video) > 1) ClearMedia();
}

const KivXmlClassInfo& XFile::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XFile>(
      "XFile",
      KivXmlField("id", &XFile::id),
      KivXmlField("displayPath", &XFile::displayPath),
      KivXmlField("displayName", &XFile::displayName),
      KivXmlField("isFolder", &XFile::isFolder),
      KivXmlField("size", &XFile::size),
      KivXmlField("dateCreated", &XFile::dateCreated),
      KivXmlField("dateModified", &XFile::dateModified),
      KivXmlField("fileType", &XFile::fileType, FILETYPE_UNKNOWN),
      KivXmlField("usage", &XFile::usage, XFILE_USAGE_NONE),
      KivXmlField("music", &XFile::music),
      KivXmlField("photo", &XFile::photo),
      KivXmlField("video", &XFile::video));
  return info;
}

int XFile::SetMediaType(int kind) {
  // Even a part of the requested kind counts as present, so existing metadata is never replaced by
  // an empty part.
  if (KivXmlPartCount(music, photo, video) > 0) return 0;
  switch (kind) {
    case XMEDIA_TYPE_MUSIC: music.emplace(); return 1;
    case XMEDIA_TYPE_PHOTO: photo.emplace(); return 1;
    case XMEDIA_TYPE_VIDEO: video.emplace(); return 1;
    default: return 0;
  }
}

int XFile::GetMediaType() const {
  switch (KivXmlPartCount(music, photo, video)) {
    case 0:
      return 0;
    case 1:
      // Exactly one part is present here, so if it is neither music nor photo it must be video.
      return music ? XMEDIA_TYPE_MUSIC : photo ? XMEDIA_TYPE_PHOTO : XMEDIA_TYPE_VIDEO;
    default:
      KIV_ASSERT(false);
      return -1;
  }
}

void XFile::ClearMedia() {
  music.reset();
  photo.reset();
  video.reset();
}
