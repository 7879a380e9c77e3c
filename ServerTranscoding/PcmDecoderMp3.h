// MP3 (MPEG audio layers I to III) through mpg123, fed by our own reads of the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ServerTranscoding/PcmDecoder.h"

struct mpg123_handle_struct;

class PcmDecoderMp3 : public PcmDecoder {
 public:
  static constexpr std::size_t kOutputBytes = 32768;
  static constexpr std::size_t kInputBytes = 16384;

  PcmDecoderMp3(uint16_t channels, int32_t sampleRate);
  ~PcmDecoderMp3() override;
  PcmDecoderMp3(const PcmDecoderMp3&) = delete;
  PcmDecoderMp3& operator=(const PcmDecoderMp3&) = delete;

  // Seeks only when offsetInSeconds is not 0: to the fraction of the file's bytes, then past
  // the next valid frame header.
  bool Open(const KivFilePath& path, uint32_t offsetInSeconds, uint32_t offsetInBytes) override;
  int Decode() override;
  const int16_t* GetBuffer(uint32_t* count) const override;

 private:
  bool SeekToFrame(uint32_t offsetInBytes);
  // 1 go on, -1 failure (logged).
  int CheckFormat();

  bool _endOfStream = false;
  uint16_t _channels;
  int32_t _sampleRate;
  FILE* _file = nullptr;
  mpg123_handle_struct* _handle = nullptr;
  bool _needInput = true;
  alignas(int16_t) unsigned char _output[kOutputBytes];
  std::size_t _decodedBytes = 0;
  uint64_t _decodedTotal = 0;
  std::string _path;  // escaped for the log
};
