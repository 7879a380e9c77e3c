// ParseFLAC and the FLAC album-art read on arbitrary bytes from a memory file: no crash,
// no read out of bounds, no allocation a block can inflate.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "MediaLibrary/MediaFileParserMusic.h"
#include "MediaLibrary/MediaFileParserPhoto.h"
#include "Shared/KivBase/KivLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivLogToFile("/dev/null", 3);
  InitializePhotoParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  int fd = memfd_create("flac", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    KivFilePath path{KivUtf8String("/proc/self/fd/" + std::to_string(fd))};
    XFile file({}, "01 song.flac", 1, 1, static_cast<uint32_t>(size), false);
    file.fileType = FILETYPE_FLAC;
    ParseFLAC(&file, path, true);
    std::unique_ptr<uint8_t[]> art;
    uint32_t length = 0;
    ReadEmbeddedAlbumArt(path, XFILE_USAGE_FLAC_ALBUM_ART, &art, &length);
  }
  close(fd);
  return 0;
}
