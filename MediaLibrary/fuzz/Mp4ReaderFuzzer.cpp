// The MPEG-4 reader on arbitrary bytes from memory, every accessor and every sample; then
// ParseM4x and the cover read on the same bytes as a file: no crash, no read out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "MediaLibrary/MediaFileParserMusic.h"
#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/Mp4Helpers.h"
#include "MediaLibrary/Mp4Reader.h"
#include "Shared/KivBase/KivLog.h"

namespace {

void ReadEverything(const Mp4Reader& reader) {
  IsMp4BrandM4A(&reader);
  IsMp4BrandMp42(&reader);
  IsMp4Alac(&reader);
  HasMp4AppleId(&reader);
  reader.HasAtom("moov.trak.mdia.minf.stbl.stsd.mp4a.esds");
  reader.TrackById(1);
  for (const char* tag : {"\xA9nam", "trkn", "disk", "tmpo", "cpil", "gnre", "covr"}) {
    uint64_t value = 0;
    uint16_t number = 0, total = 0;
    reader.GetTagInteger(tag, &value);
    reader.GetTagPair(tag, &number, &total);
  }
  const uint8_t* bytes = nullptr;
  std::size_t count = 0;
  for (std::size_t i = 0; i < reader.CoverCount(); ++i) {
    if (!reader.GetTagData("covr", i, &bytes, &count)) std::abort();
  }
  std::vector<uint8_t> sample;
  for (uint32_t t = 0; t < reader.TrackCount(); ++t) {
    const Mp4Track& track = *reader.TrackAt(t);
    Mp4Reader::DurationMs(track);
    Mp4Reader::AudioObjectType(track);
    reader.AverageBitRate(track);
    const uint32_t largest = reader.MaxSampleSize(track);
    for (uint64_t time : {uint64_t{0}, track.duration / 2, track.duration, ~uint64_t{0}}) {
      uint32_t id = reader.SampleIdFromTime(track, time, true);
      if (id > track.sampleCount) std::abort();
      reader.SampleIdFromTime(track, time, false);
    }
    // Uniform sizes let a small file claim millions of one-byte samples.
    const uint32_t last = std::min<uint32_t>(track.sampleCount, 4096);
    for (uint32_t id = 0; id <= last + 1; ++id) {
      if (reader.ReadSample(track, id, &sample) && (sample.size() > largest || id == 0))
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivLogToFile("/dev/null", 3);
  InitializePhotoParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // An exact-size copy, so that AddressSanitizer sees any read past the end.
  std::vector<uint8_t> bytes(data, data + size);
  {
    Mp4Reader reader;
    if (reader.OpenMemory(bytes.data(), bytes.size())) ReadEverything(reader);
  }
  int fd = memfd_create("mp4", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    KivFilePath path{KivUtf8String("/proc/self/fd/" + std::to_string(fd))};
    for (XFileType type : {FILETYPE_M4A, FILETYPE_M4B}) {
      XFile file({}, "01 song.m4a", 1, 1, static_cast<uint32_t>(size), false);
      file.fileType = type;
      ParseM4x(&file, path, true);
    }
    std::unique_ptr<uint8_t[]> art;
    uint32_t length = 0;
    ReadEmbeddedAlbumArt(path, XFILE_USAGE_M4A_ALBUM_ART, &art, &length);
  }
  close(fd);
  return 0;
}
