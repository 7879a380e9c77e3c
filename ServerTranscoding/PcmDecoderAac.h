// AAC in an MPEG-4 file through FAAD2, fed the samples of track 1 by our own MP4 reader and
// configured from the track's AudioSpecificConfig.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MediaLibrary/Mp4Reader.h"
#include "ServerTranscoding/PcmDecoder.h"

class PcmDecoderAac : public PcmDecoder {
 public:
  static constexpr std::size_t kOutputBytes = 253952;

  PcmDecoderAac(uint16_t channels, int32_t sampleRate);
  ~PcmDecoderAac() override;
  PcmDecoderAac(const PcmDecoderAac&) = delete;
  PcmDecoderAac& operator=(const PcmDecoderAac&) = delete;

  // Seeks only when offsetInBytes is not 0: to the sync sample at that fraction of the
  // track's duration.
  bool Open(const KivFilePath& path, uint32_t offsetInSeconds, uint32_t offsetInBytes) override;
  int Decode() override;
  const int16_t* GetBuffer(uint32_t* count) const override;

 private:
  bool Configure(const std::vector<uint8_t>& firstSample);

  uint16_t _channels;
  int32_t _sampleRate;
  bool _ended = false;
  bool _failed = false;
  std::string _path;  // escaped for the log
  Mp4Reader _file;
  const Mp4Track* _track = nullptr;
  int _trackChannels = -1;  // of the track's configuration
  std::vector<uint8_t> _sample;
  uint32_t _nextSampleId = 1;
  void* _decoder = nullptr;  // NeAACDecHandle
  std::unique_ptr<int16_t[]> _output;
  uint32_t _outputSamples = 0;
  uint64_t _decodedFrames = 0;
};
