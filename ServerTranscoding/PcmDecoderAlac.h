// Apple Lossless in M4A files through our own demuxer and frame decoder. 24-bit streams are
// delivered as their top 16 bits, like every other decoder's blocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ServerTranscoding/AlacDecoder.h"
#include "ServerTranscoding/AlacDemux.h"
#include "ServerTranscoding/AlacStream.h"
#include "ServerTranscoding/PcmDecoder.h"

class PcmDecoderAlac : public PcmDecoder {
 public:
  static constexpr std::size_t kOutputBytes = kAlacMaxOutputBytes;
  static constexpr uint32_t kMaxFrameBytes = 65536;

  PcmDecoderAlac();
  ~PcmDecoderAlac() override;
  PcmDecoderAlac(const PcmDecoderAlac&) = delete;
  PcmDecoderAlac& operator=(const PcmDecoderAlac&) = delete;

  // Seeks only when offsetInSeconds is not 0: to the sample at offsetInBytes / 32767 of the
  // sample count. The file's own description rules the format.
  bool Open(const KivFilePath& path, uint32_t offsetInSeconds, uint32_t offsetInBytes) override;
  int Decode() override;
  const int16_t* GetBuffer(uint32_t* count) const override;

 private:
  bool Fail(const char* what, const std::string& reason);

  bool _ended = false;
  bool _failed = false;
  std::string _path;  // escaped for the log
  std::unique_ptr<uint8_t[]> _output;
  std::size_t _decodedBytes = 0;
  FILE* _file = nullptr;
  std::unique_ptr<AlacStream> _stream;
  std::unique_ptr<AlacDecoder> _decoder;
  std::unique_ptr<AlacMovieDescription> _movie;
  uint32_t _nextSample = 0;
  uint64_t _samplesWithDuration = 0;  // the samples the time-to-sample table covers
  uint64_t _mediaDataLeft = 0;        // bytes of the media data after the next sample's start
  std::vector<uint8_t> _frame;
};
