// The reader of the QuickTime / MPEG-4 atom tree of an ALAC file: what decoding needs, with the
// stream left at the first byte of the media data. Samples are taken one after another from
// there (chunk offsets are not used).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ServerTranscoding/AlacStream.h"

struct AlacTimeToSample {
  uint32_t sampleCount = 0;
  uint32_t sampleDuration = 0;
};

struct AlacMovieDescription {
  bool formatRead = false;
  uint16_t channels = 0;
  uint16_t sampleSize = 0;  // bits
  uint32_t sampleRate = 0;
  uint32_t format = 0;  // four-character code, "alac"
  std::vector<AlacTimeToSample> timeToSample;
  std::vector<uint32_t> sampleSizes;  // bytes, one per sample
  // 12 bytes (size 12, "frma", "alac"), the sample description entry after its fixed 36
  // bytes, 8 zero bytes.
  std::vector<uint8_t> codecData;
  uint32_t mediaDataLength = 0;
  std::string lastMessage;  // the diagnostic of the last failure
};

// True when the description is complete and the stream stands at the start of the media data.
// Every failure prints its reason to the standard error stream (kept in lastMessage).
bool AlacDemuxMovie(AlacStream& stream, AlacMovieDescription* movie);

constexpr uint32_t AlacFourCc(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}
