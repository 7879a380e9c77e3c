#include "MediaLibrary/Mp3FrameHeader.h"

#include <algorithm>
#include <cstring>

namespace {

// kbit/s by [MPEG-1 ? 0 : 1][layer - 1][index]; index 0 is free format.
constexpr int kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
constexpr int kSampleRates[3] = {44100, 48000, 32000};

// Where a frame's side information ends, which is where a Xing or Info header starts.
std::size_t SideInfoEnd(const Mp3FrameHeader& frame) {
  bool mono = frame.channelMode == 3;
  std::size_t side = frame.version == 1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  return 4 + (frame.crc ? 2 : 0) + side;
}

uint32_t BigEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void Summarise(const Mp3FrameHeader& header, uint32_t frames, uint32_t bytes, Mp3XingSummary* xing) {
  if (!xing) return;
  xing->frames = frames;
  xing->bytes = bytes;
  uint64_t samples = uint64_t{frames} * Mp3SamplesPerFrame(header);
  xing->durationMs = static_cast<uint32_t>(
      std::min<uint64_t>(samples * 1000 / static_cast<uint32_t>(header.sampleRate), UINT32_MAX));
}

// A Xing or Info header (after the side information) or a VBRI header (at offset 36) in
// the first frame; every read stays inside the frame and the bytes given.
bool HasXingHeader(const uint8_t* frame, std::size_t available, const Mp3FrameHeader& header,
                   Mp3XingSummary* xing) {
  if (header.layer != 3) return false;
  const std::size_t inside = std::min<std::size_t>(available, header.frameBytes);
  std::size_t at = SideInfoEnd(header);
  if (at + 8 <= inside &&
      (std::memcmp(frame + at, "Xing", 4) == 0 || std::memcmp(frame + at, "Info", 4) == 0)) {
    // Flags, then the frame count (flag 1) and the byte count (flag 2), each when present.
    const uint32_t flags = BigEndian32(frame + at + 4);
    std::size_t field = at + 8;
    uint32_t frames = 0, bytes = 0;
    if (flags & 1) {
      if (field + 4 > inside) return true;
      frames = BigEndian32(frame + field);
      field += 4;
    }
    if ((flags & 2) && field + 4 <= inside) bytes = BigEndian32(frame + field);
    Summarise(header, frames, bytes, xing);
    if (xing) xing->constant = std::memcmp(frame + at, "Info", 4) == 0;
    return true;
  }
  // VBRI: version, delay and quality (2 bytes each), then the byte and frame counts.
  constexpr std::size_t kVbri = 36;
  if (kVbri + 18 <= inside && std::memcmp(frame + kVbri, "VBRI", 4) == 0) {
    Summarise(header, BigEndian32(frame + kVbri + 14), BigEndian32(frame + kVbri + 10), xing);
    return true;
  }
  return false;
}

}  // namespace

uint32_t Mp3SamplesPerFrame(const Mp3FrameHeader& frame) {
  if (frame.layer == 1) return 384;
  return frame.layer == 3 && frame.version != 1 ? 576 : 1152;
}

bool IsValidMp3FrameHeader(const uint8_t* b) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  if ((b[1] & 0x18) == 0x08 || (b[1] & 0x06) == 0) return false;
  int bitRateIndex = b[2] >> 4;
  if (bitRateIndex == 15 || ((b[2] >> 2) & 3) == 3) return false;
  if ((b[1] & 0x1E) == 0x1C) {  // MPEG-1 Layer II
    bool mono = (b[3] >> 6) == 3;
    bool monoOnly = bitRateIndex == 1 || bitRateIndex == 2 || bitRateIndex == 3 || bitRateIndex == 5;
    bool stereoOnly = bitRateIndex >= 11 && bitRateIndex <= 14;
    if ((monoOnly && !mono) || (stereoOnly && mono)) return false;
  }
  return (b[3] & 3) != 2;
}

bool ReadMp3FrameHeader(const uint8_t* b, Mp3FrameHeader* out) {
  if (!IsValidMp3FrameHeader(b)) return false;
  Mp3FrameHeader frame;
  int versionBits = (b[1] >> 3) & 3;
  frame.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  frame.layer = 4 - ((b[1] >> 1) & 3);
  frame.crc = (b[1] & 1) == 0;
  frame.bitRate = kBitRates[frame.version == 1 ? 0 : 1][frame.layer - 1][b[2] >> 4];
  int divisor = frame.version == 1 ? 1 : frame.version == 2 ? 2 : 4;
  frame.sampleRate = kSampleRates[(b[2] >> 2) & 3] / divisor;
  frame.channelMode = b[3] >> 6;
  uint32_t padding = (b[2] >> 1) & 1;
  uint32_t bitsPerSecond = static_cast<uint32_t>(frame.bitRate) * 1000;
  uint32_t rate = static_cast<uint32_t>(frame.sampleRate);
  if (frame.bitRate == 0) {
    frame.frameBytes = 0;
  } else if (frame.layer == 1) {
    frame.frameBytes = (12 * bitsPerSecond / rate + padding) * 4;
  } else {
    // Layer III of MPEG-2 and 2.5 carries half the samples of a frame.
    uint32_t factor = frame.layer == 3 && frame.version != 1 ? 72 : 144;
    frame.frameBytes = factor * bitsPerSecond / rate + padding;
  }
  *out = frame;
  return true;
}

Mp3BitRateKind ClassifyMp3BitRate(const uint8_t* bytes, std::size_t count, int maxFrames,
                                  Mp3XingSummary* xing) {
  // The first header that a second one follows where its length says: a lone sync
  // pattern inside junk is no start.
  for (std::size_t start = 0; start + 4 <= count; ++start) {
    Mp3FrameHeader first, next;
    if (!ReadMp3FrameHeader(bytes + start, &first) || first.frameBytes == 0) continue;
    std::size_t second = start + first.frameBytes;
    if (second + 4 <= count && !ReadMp3FrameHeader(bytes + second, &next)) continue;
    if (HasXingHeader(bytes + start, count - start, first, xing)) return MP3_VARIABLE_XING;
    bool varies = false;
    std::size_t at = start;
    Mp3FrameHeader frame = first;
    for (int frames = 1; frames < maxFrames; ++frames) {
      at += frame.frameBytes;
      if (at + 4 > count || !ReadMp3FrameHeader(bytes + at, &frame) || frame.frameBytes == 0) break;
      if (frame.bitRate != first.bitRate) varies = true;
    }
    return varies ? MP3_VARIABLE_NO_XING : MP3_CONSTANT;
  }
  return MP3_NO_FRAMES;
}
