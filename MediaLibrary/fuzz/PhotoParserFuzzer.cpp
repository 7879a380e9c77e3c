// ParsePhoto on arbitrary bytes, read from a memory file as each of the common photo
// types: no crash, no read out of bounds, no allocation above the pixel cap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "MediaLibrary/MediaFileParserPhoto.h"
#include "Shared/KivBase/KivLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivLogToFile("/dev/null", 3);
  InitializePhotoParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  int fd = memfd_create("photo", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    KivFilePath path{KivUtf8String("/proc/self/fd/" + std::to_string(fd))};
    for (XFileType type :
         {FILETYPE_JPEG, FILETYPE_PNG, FILETYPE_GIF, FILETYPE_TIFF, FILETYPE_BMP}) {
      XFile file({}, "photo", 1, 1, static_cast<uint32_t>(size), false);
      file.fileType = type;
      ParsePhoto(&file, path, true);
    }
  }
  close(fd);
  return 0;
}
