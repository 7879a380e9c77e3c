/*
 * Joins, splits and opens paths as plain text, and creates directories. Append and Split work on
 * the bytes alone and store their results through Assign or a copy, while Stat, Open and OpenFile
 * hand the text to the kiv_ calls. Directory creation goes through the KivFileSystem seam, and its
 * outcome is read from a final Stat, not from mkdir.
 */
#include "Shared/KivEncoding/KivFilePath.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "Shared/KivBase/KivPort.h"

namespace {

class KivFileSystemImpl : public KivFileSystem {
 public:
  int Mkdir(const char* path, mode_t mode) override { return mkdir(path, mode); }
};

int CallMkdir(const std::string& path) {
  return KivSeam<KivFileSystem>::Get().Mkdir(path.c_str(), 0777);
}

}  // namespace

KivFileSystem& KivFileSystem::DefaultImpl() {
  static KivFileSystemImpl real;
  return real;
}

void KivFilePath::Append(const KivFilePath& other) {
  if (other.IsEmpty() || other.GetError() != KIV_STRING_OK || GetError() != KIV_STRING_OK) return;
  if (IsEmpty()) {
    *this = other;
    return;
  }
  // The joined text is complete before Assign replaces the old one, so a path can be appended to
  // itself. Slashes already present stay: "a/" and "/b" give "a///b".
  std::string joined = ToStdString();
  joined += '/';
  joined.append(other.GetString(), static_cast<size_t>(other.GetOctetCount()));
  Assign(joined.data(), static_cast<int32_t>(joined.size()));
}

bool KivFilePath::Split(KivFilePath* directory, KivFilePath* fileName) const {
  if (IsEmpty() || GetError() != KIV_STRING_OK || (directory == nullptr && fileName == nullptr)) return false;
  const char* text = GetString();
  const int32_t length = GetOctetCount();
  const char* slash = static_cast<const char*>(memrchr(text, '/', static_cast<size_t>(length)));
  if (slash == nullptr) {
    if (directory) directory->Assign(".", 1);
    if (fileName) *fileName = *this;
    return true;
  }
  // The last slash goes to neither part: "a/b.mp3" has cut 1 and length 7, giving "a" and the 7 -
  // 1 - 1 = 5 bytes "b.mp3". A path ending in a slash gives an empty file name.
  const int32_t cut = static_cast<int32_t>(slash - text);
  if (directory) directory->Assign(text, cut);
  if (fileName) fileName->Assign(slash + 1, length - cut - 1);
  return true;
}

int KivFilePath::Stat(struct stat* record) const {
  struct stat ignored;
  return kiv_stat(GetString(), record ? record : &ignored);
}

int KivFilePath::Open(int flags, uint32_t pathKind) const { return kiv_open(GetString(), flags, pathKind); }

FILE* KivFilePath::OpenFile(uint32_t modeIndex, uint32_t pathKind) const {
  return kiv_fopen(GetString(), modeIndex, pathKind);
}

int KivFilePath::CreateDirectory(bool withParents) const {
  const std::string text = ToStdString();
  if (!withParents) {
    CallMkdir(text + "/");
  } else {
    // Every level from the first piece down, each with a trailing "/"; an absolute path
    // starts from the root, a relative one from the current folder. Existing levels fail
    // harmlessly, so the results are not looked at.
    const bool absolute = !text.empty() && text[0] == '/';
    // For "/a/b" the loop creates "/a/" and then "/a/b/"; for "a/b" it creates "a/" and then
    // "a/b/".
    std::string level = absolute ? "/" : "";
    size_t start = absolute ? 1 : 0;
    for (;;) {
      size_t slash = text.find('/', start);
      level.append(text, start, slash == std::string::npos ? std::string::npos : slash - start);
      level += '/';
      CallMkdir(level);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return Stat(nullptr);
}
