// FLAC through libFLAC's stream decoder: 16-bit stereo streams with a total-samples count.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <memory>

#include "ServerTranscoding/PcmDecoder.h"

class PcmDecoderFlac : public PcmDecoder {
 public:
  // 65,535 stereo frames: the largest FLAC block.
  static constexpr std::size_t kOutputSamples = 131070;

  PcmDecoderFlac(uint16_t channels, int32_t sampleRate);
  ~PcmDecoderFlac() override;
  PcmDecoderFlac(const PcmDecoderFlac&) = delete;
  PcmDecoderFlac& operator=(const PcmDecoderFlac&) = delete;

  // Seeks only when offsetInBytes is not 0: to that fraction of the total samples.
  bool Open(const KivFilePath& path, uint32_t offsetInSeconds, uint32_t offsetInBytes) override;
  int Decode() override;
  const int16_t* GetBuffer(uint32_t* count) const override;

 private:
  static FLAC__StreamDecoderWriteStatus WriteCallback(const FLAC__StreamDecoder* decoder,
                                                      const FLAC__Frame* frame,
                                                      const FLAC__int32* const buffer[],
                                                      void* self);
  static void MetadataCallback(const FLAC__StreamDecoder* decoder,
                               const FLAC__StreamMetadata* metadata, void* self);
  static void ErrorCallback(const FLAC__StreamDecoder* decoder,
                            FLAC__StreamDecoderErrorStatus status, void* self);
  FLAC__StreamDecoderWriteStatus Write(const FLAC__Frame* frame, const FLAC__int32* const buffer[]);

  uint16_t _numChannels;
  int32_t _sampleRate;
  uint64_t _totalSamples = 0;
  uint32_t _bitsPerSample = 0;
  bool _hasStreamInfo = false;
  bool _error = false;
  bool _ended = false;
  // A seek decodes the frame it lands in: its samples are the first block.
  bool _pending = false;
  uint64_t _expectedSamples = 0;   // from the start position to the end
  uint64_t _deliveredSamples = 0;  // per channel
  FLAC__StreamDecoder* _decoder = nullptr;
  std::unique_ptr<int16_t[]> _output;
  uint32_t _count = 0;
};
