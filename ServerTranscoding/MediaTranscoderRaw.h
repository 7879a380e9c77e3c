// The transcoder of a file sent as it is: chosen when the player's profile names no
// encoding the server can produce.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "ServerTranscoding/MediaTranscoder.h"
#include "Shared/KivEncoding/KivFilePath.h"

// Streams a file unchanged, optionally from a fraction of it, in pieces of 4095 bytes.
class MediaTranscoderRaw : public MediaTranscoder {
 public:
  static constexpr uint32_t READ_SIZE = 4095;

  // offsetInSeconds != 0 starts at offsetInBytes / 32767 of the file.
  MediaTranscoderRaw(const KivFilePath& path, uint32_t offsetInSeconds, uint32_t offsetInBytes);
  ~MediaTranscoderRaw() override;

  bool Initialize() override;
  const uint8_t* NextBuffer(int32_t* length) override;

 private:
  KivFilePath _path;
  uint32_t _offsetInSeconds;
  uint32_t _offsetInBytes;
  bool _atEnd = false;
  FILE* _file = nullptr;
  std::unique_ptr<uint8_t[]> _buffer;
};
