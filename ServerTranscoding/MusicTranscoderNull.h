// Sends an in-memory buffer (a music file's album art, when the profile asks for art
// only) in pieces of at most 128 KiB.
#pragma once

#include <cstdint>
#include <memory>

#include "ServerTranscoding/MusicTranscoder.h"

class XMusicProfile;

class MusicTranscoderNull : public MusicTranscoder {
 public:
  static constexpr uint32_t PIECE_SIZE = 131072;

  // buffer (not owned) is copied by Initialize; the other arguments are those every music
  // transcoder receives, unused here.
  MusicTranscoderNull(const KivFilePath& path, int32_t sourceFileType, const XMusicProfile& profile,
                      uint32_t offsetInSeconds, uint32_t offsetInBytes, uint16_t channels,
                      int32_t sampleRate, const uint8_t* buffer, uint32_t bufferLength);
  ~MusicTranscoderNull() override;

  bool Initialize() override;
  // Pieces of PIECE_SIZE; a shorter one (even an empty one) is the last.
  const uint8_t* NextBuffer(int32_t* length) override;

 private:
  const uint8_t* _buffer;
  uint32_t _bufferLength;
  bool _ended = false;
  std::unique_ptr<uint8_t[]> _copy;
  uint32_t _total = 0;
  uint32_t _position = 0;
};
