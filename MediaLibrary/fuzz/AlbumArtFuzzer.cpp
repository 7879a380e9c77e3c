// Album art and photo buffers from memory: whatever the bytes, no crash, and what comes
// out is a non-empty image smaller than asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "Shared/KivBase/KivLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivLogToFile("/dev/null", 3);
  InitializePhotoParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // An exact-size copy, so that AddressSanitizer sees any read past the end.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* input = bytes.empty() ? nullptr : bytes.data();
  std::unique_ptr<uint8_t[]> art;
  uint32_t count = 0;
  if (ConvertAlbumArt(input, size, 32, &art, &count, 75) && (count == 0 || count >= size))
    std::abort();

  XPhotoProfile profile;
  profile.maxWidth = 48;
  profile.maxHeight = 32;
  profile.fileFormatsSupported = {FILETYPE_JPEG, FILETYPE_PNG, FILETYPE_GIF, FILETYPE_BMP};
  PhotoEncoding out;
  if (ConvertPhotoBuffer(input, size, profile, &out) &&
      (out.count == 0 || out.width > 48 || out.height > 32)) {
    std::abort();
  }
  return 0;
}
