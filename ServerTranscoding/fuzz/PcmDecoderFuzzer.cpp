// Each decoder opens the bytes as a file (on a memfd) and decodes a bounded number of
// blocks, from the start and from a seek: no crash, no write past a buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ServerTranscoding/PcmDecoder.h"
#include "Shared/KivBase/KivLog.h"
#include "Xml/XFileType.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivLogToFile("/dev/null", 3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  int fd = memfd_create("pcm", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    KivFilePath path{KivUtf8String("/proc/self/fd/" + std::to_string(fd))};
    for (int32_t type : {FILETYPE_MP3, FILETYPE_FLAC, FILETYPE_M4A}) {
      for (uint32_t offset : {0u, 16384u}) {
        std::unique_ptr<PcmDecoder> decoder = PcmDecoder::Create(2, 44100, type);
        if (!decoder->Open(path, offset, offset)) continue;
        for (int block = 0; block < 64; ++block) {
          if (decoder->Decode() != 1) break;
          uint32_t count = 0;
          const int16_t* samples = decoder->GetBuffer(&count);
          if (count > 131070) std::abort();
          volatile int16_t touch = count ? samples[count - 1] : 0;
          (void)touch;
        }
      }
    }
  }
  close(fd);
  return 0;
}
