// Test tool, never installed: kiv-media-tool info FILE prints the file's catalogue entry
// as the XML writer writes it.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "MediaLibrary/MediaFileParserMusic.h"
#include "MediaLibrary/MediaFileParserPhoto.h"
#include "Shared/KivBase/KivLog.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Xml/XFile.h"
#include "Xml/XmlMessageBuffer.h"

namespace {

int Info(const char* pathText) {
  KivFilePath path{KivUtf8String(pathText)};
  struct stat status = {};
  if (path.GetError() != 0 || path.Stat(&status) != 0) {
    std::fprintf(stderr, "cannot read %s\n", pathText);
    return 1;
  }
  KivFilePath folder, name;
  path.Split(&folder, &name);
  XFile file({}, name.ToStdString(), static_cast<uint32_t>(status.st_ctime),
             static_cast<uint32_t>(status.st_mtime), static_cast<uint32_t>(status.st_size), false);
  file.fileType = static_cast<XFileType>(GetFileTypeFromPath(path, KIV_MEDIA_KIND_ANY, true));
  bool parsed = false;
  switch (XFileTypeMediaKind(file.fileType)) {
    case 1:
      if (file.fileType == FILETYPE_MP3) {
        parsed = ParseMp3(&file, path, true);
      } else if (file.fileType == FILETYPE_FLAC) {
        parsed = ParseFLAC(&file, path, true);
      } else if (file.fileType == FILETYPE_WMA) {
        parsed = ParseSfa(&file, path);
      } else {
        std::fprintf(stderr, "%s: not a music file this tool reads\n", pathText);
        return 1;
      }
      break;
    case 2:
      parsed = ParsePhoto(&file, path, true);
      break;
    default:
      std::fprintf(stderr, "%s: not a media file this tool reads\n", pathText);
      return 1;
  }
  if (!parsed) {
    std::fprintf(stderr, "%s: refused (see the log)\n", pathText);
    return 1;
  }
  XmlMessageBuffer buffer;
  SerializeXmlMessage(file, buffer);
  std::fwrite(buffer.data, 1, buffer.length > 0 ? buffer.length - 1 : 0, stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "info") != 0) {
    std::fprintf(stderr, "usage: %s info FILE\n", argv[0]);
    return 2;
  }
  KivLogToFile("/dev/stderr", 2);
  InitializePhotoParser();
  int result = Info(argv[2]);
  TerminatePhotoParser();
  return result;
}
