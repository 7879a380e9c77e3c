// The ALAC frame decoder: one compressed frame of one or two channels to 16-bit samples in host
// byte order or 24-bit samples of three bytes, least significant first. It keeps nothing between
// frames but its work buffers, sized once from the codec description.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The decoded bytes of one frame must fit the caller's output buffer of this size.
inline constexpr std::size_t kAlacMaxOutputBytes = 253952;

struct AlacDecoder {
  int sampleSize = 0;  // bits, of the sample description
  int channels = 0;
  int bytesPerFrame = 0;
  // The codec description.
  uint32_t maxSamplesPerFrame = 0;
  uint8_t compatibleVersion = 0;
  uint8_t codecSampleSize = 0;
  uint8_t riceHistoryMultiplier = 0;
  uint8_t riceInitialHistory = 0;
  uint8_t riceParameterLimit = 0;
  uint8_t codecChannels = 0;
  uint16_t maxRun = 0;
  uint32_t maxFrameBytes = 0;
  uint32_t averageBitRate = 0;
  uint32_t codecSampleRate = 0;
  // Work buffers of maxSamplesPerFrame values per channel.
  std::array<std::vector<int32_t>, 2> residuals;
  std::array<std::vector<int32_t>, 2> samples;
  std::array<std::vector<int32_t>, 2> verbatim;  // low-order bytes stored uncoded
  std::string lastMessage;                       // the diagnostic of the last failure
};

std::unique_ptr<AlacDecoder> AlacCreateDecoder(int sampleSize, int channels);
// Reads the codec description at offset 24 of codecData (as the demuxer builds it) and sizes
// the work buffers. False (with a diagnostic) for what this decoder cannot decode safely:
// sample sizes other than 16 and 24, more than two channels, a description that disagrees with
// the sample description, or frames larger than kAlacMaxOutputBytes.
bool AlacSetInfo(AlacDecoder& decoder, const uint8_t* codecData, std::size_t length);
// Decodes one frame into output. 0 with *outBytes the bytes written; -1 (with a diagnostic and
// *outBytes 0) for a damaged or unsupported frame. Never reads outside input or writes past
// outputCapacity.
int AlacDecodeFrame(AlacDecoder& decoder, const uint8_t* input, std::size_t inputSize,
                    uint8_t* output, std::size_t outputCapacity, std::size_t* outBytes);
