// Encoders of interleaved 16-bit PCM into a stream a player reads while it is produced: MP3
// (LameEncoder) or Ogg Vorbis (OggVorbisEncoder). Nothing is rewritten afterwards: no VBR
// header frame in MP3, the Ogg headers at the front of the first output. Album art goes in
// as an ID3v2 picture (MP3) or a Base64 "COVERART" comment (Ogg).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class MusicEncoder {
 public:
  // Larger art is left out (logged): its tag or comment would not fit one output piece.
  static constexpr uint32_t MAX_EMBEDDED_ART_SIZE = 65536;

  // The encoder for targetFileType (FILETYPE_MP3 or FILETYPE_OGGVORBIS), else null. A
  // channel count or sample rate of 0 is logged and taken as 2 / 44100. bitRate in kbit/s.
  static std::unique_ptr<MusicEncoder> Create(uint16_t channels, int32_t sampleRate,
                                              int32_t targetFileType, bool vbrAllowed,
                                              uint32_t bitRate);

  MusicEncoder() = default;
  MusicEncoder(const MusicEncoder&) = delete;
  MusicEncoder& operator=(const MusicEncoder&) = delete;
  virtual ~MusicEncoder() = default;

  // Sets the library up once; offsetInSeconds != 0: the stream starts mid-song. art (may
  // be null) is read during the call only.
  virtual bool Init(uint32_t offsetInSeconds, const uint8_t* art, uint32_t artLength) = 0;
  // Encodes count 16-bit values (all channels, interleaved) and replaces *out with the
  // bytes made: their count (0 when none are ready yet), or -1 on failure (*out empty).
  virtual int32_t Encode(const int16_t* samples, uint32_t count, std::vector<uint8_t>* out) = 0;
  // Ends the stream: the last bytes, as Encode.
  virtual int32_t Flush(std::vector<uint8_t>* out) = 0;

 protected:
  // Whether art of that size goes into the output; logs when it is left out.
  static bool ShouldEmbedArt(const uint8_t* art, uint32_t artLength);
};
