// Two modes, by the first byte. Even: the rest is an M4A file (on a memfd) opened by
// PcmDecoderAlac, which demuxes it and decodes its first frames, from the start and from a
// seek. Odd: the rest is raw frames (2-byte big-endian lengths) for a decoder of a valid codec
// description chosen by the second byte (bit 0: 24 bits, 1: stereo, 2: at most 64 samples per
// frame instead of 4096, 3: initial history 0 instead of 10, high nibble: added to the history
// multiplier 40). No crash, no byte reported that was not written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ServerTranscoding/AlacDecoder.h"
#include "ServerTranscoding/AlacStream.h"
#include "ServerTranscoding/PcmDecoderAlac.h"
#include "Shared/KivBase/KivLog.h"

namespace {

void DecodeFile(const uint8_t* data, std::size_t size) {
  int fd = memfd_create("alac", 0);
  if (fd < 0) return;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    KivFilePath path{KivUtf8String("/proc/self/fd/" + std::to_string(fd))};
    for (uint32_t offset : {0u, 16384u}) {
      auto decoder = std::make_unique<PcmDecoderAlac>();
      if (!decoder->Open(path, offset, offset)) continue;
      for (int block = 0; block < 16; ++block) {
        if (decoder->Decode() != 1) break;
        uint32_t count = 0;
        const int16_t* samples = decoder->GetBuffer(&count);
        if (count * sizeof(int16_t) > kAlacMaxOutputBytes) std::abort();
        volatile int16_t touch = count ? samples[count - 1] : 0;
        (void)touch;
      }
    }
  }
  close(fd);
}

void DecodeFrames(const uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const uint8_t choice = data[0];
  ++data;
  --size;
  const int sampleSize = (choice & 1) ? 24 : 16;
  const int channels = (choice & 2) ? 2 : 1;
  std::vector<uint8_t> codec = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c',
                                0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0,
                                // at most 64 or 4096 samples per frame
                                0, 0, static_cast<uint8_t>((choice & 4) ? 0 : 16), static_cast<uint8_t>((choice & 4) ? 64 : 0),
                                0, static_cast<uint8_t>(sampleSize), static_cast<uint8_t>(40 + (choice >> 4)),
                                static_cast<uint8_t>((choice & 8) ? 0 : 10), 14, static_cast<uint8_t>(channels),
                                0, 255, 0, 0, 0x40, 0x04, 0, 0x15, 0x88, 0x80, 0, 0, 0xAC, 0x44,
                                0, 0, 0, 0, 0, 0, 0, 0};
  auto decoder = AlacCreateDecoder(sampleSize, channels);
  if (!AlacSetInfo(*decoder, codec.data(), codec.size())) std::abort();
  std::vector<uint8_t> output(kAlacMaxOutputBytes);
  while (size >= 2) {
    std::size_t length = static_cast<std::size_t>(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (length > size) length = size;
    // The frame in a buffer of its own size, so a read past it is caught.
    std::vector<uint8_t> frame(data, data + length);
    std::size_t bytes = 0;
    const int result = AlacDecodeFrame(*decoder, frame.data(), frame.size(), output.data(),
                                       output.size(), &bytes);
    if ((result != 0 && bytes != 0) || bytes > output.size()) std::abort();
    data += length;
    size -= length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivLogToFile("/dev/null", 3);
  AlacSetReportStream(nullptr);  // the diagnostics are not what is tested
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0)
    DecodeFile(data + 1, size - 1);
  else
    DecodeFrames(data + 1, size - 1);
  return 0;
}
