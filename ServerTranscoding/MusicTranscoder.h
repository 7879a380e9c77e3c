// The base of the music transcoders and their factory: the first MP3 or Ogg Vorbis entry
// of the player's profile picks a MusicTranscoderGeneric to that encoding; a profile with
// neither serves the file raw.
#pragma once

#include <cstdint>
#include <memory>

#include "ServerTranscoding/MediaTranscoder.h"
#include "Shared/KivEncoding/KivFilePath.h"

class XMusicProfile;

class MusicTranscoder : public MediaTranscoder {
 public:
  // A new transcoder for the file; never null. The profile is read here only; albumArt
  // (not owned, may be null) must stay valid until Initialize has returned. Channels,
  // sample rate and art do not reach a raw transcoder.
  static std::unique_ptr<MediaTranscoder> Create(const KivFilePath& path, int32_t sourceFileType,
                                                 const XMusicProfile& profile, uint32_t offsetInSeconds,
                                                 uint32_t offsetInBytes, uint16_t channels,
                                                 int32_t sampleRate, const uint8_t* albumArt,
                                                 uint32_t albumArtSize);

 protected:
  explicit MusicTranscoder(const KivFilePath& path) : _path(path) {}

  KivFilePath _path;
};
