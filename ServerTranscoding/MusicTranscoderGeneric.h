// Decodes a music file to PCM and re-encodes it to MP3 or Ogg Vorbis, one piece per
// NextBuffer, as the sender pulls. An MP3 source is re-encoded too.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ServerTranscoding/MusicEncoder.h"
#include "ServerTranscoding/MusicTranscoder.h"
#include "ServerTranscoding/PcmDecoder.h"

class XMusicProfile;

class MusicTranscoderGeneric : public MusicTranscoder {
 public:
  // The most frames one Encode call receives: a larger decoder block is handed over in
  // slices (the output is the same), so no encoded piece nears Stream's limit.
  static constexpr uint32_t MAX_FRAMES_PER_ENCODE = 16384;

  // targetFileType FILETYPE_MP3 or FILETYPE_OGGVORBIS (another gives no encoder and a
  // failing Initialize). The profile's vbrSupported and requestedBitRate are read here;
  // albumArt (not owned, may be null) must stay valid until Initialize has returned.
  MusicTranscoderGeneric(const KivFilePath& path, int32_t sourceFileType, int32_t targetFileType,
                         const XMusicProfile& profile, uint32_t offsetInSeconds,
                         uint32_t offsetInBytes, uint16_t channels, int32_t sampleRate,
                         const uint8_t* albumArt, uint32_t albumArtSize);
  ~MusicTranscoderGeneric() override;

  bool Initialize() override;
  const uint8_t* NextBuffer(int32_t* length) override;

 private:
  int32_t _fileType;
  uint32_t _offsetInSeconds;
  uint32_t _offsetInBytes;
  uint16_t _channels;
  int32_t _sampleRate;
  const uint8_t* _albumArt;
  uint32_t _albumArtSize;
  bool _ended = false;
  std::unique_ptr<PcmDecoder> _decoder;
  std::unique_ptr<MusicEncoder> _encoder;
  std::vector<uint8_t> _lastOutput;
  // The rest of the decoder's current block (the decoder's memory) not yet encoded.
  const int16_t* _pending = nullptr;
  uint32_t _pendingCount = 0;
};
