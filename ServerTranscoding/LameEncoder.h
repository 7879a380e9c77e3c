// MP3 through LAME, at the requested rate (CBR) or as VBR capped at it. A stream from the
// start of a song with VBR keeps its minimum at the requested rate: LAME 3.100 publishes
// no way to lower the minimum after its parameters are set, and a player that sizes its
// buffer from the first frames then never sees a frame above or below them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ServerTranscoding/MusicEncoder.h"

struct lame_global_struct;

class LameEncoder : public MusicEncoder {
 public:
  // Room for the output of one Encode (LAME's own bound for a block), and for Flush.
  static constexpr uint32_t ENCODE_BUFFER_SIZE = 147456;
  static constexpr uint32_t FLUSH_BUFFER_SIZE = 7200;

  LameEncoder(uint16_t channels, int32_t sampleRate, bool vbrAllowed, uint32_t bitRate);
  ~LameEncoder() override;

  bool Init(uint32_t offsetInSeconds, const uint8_t* art, uint32_t artLength) override;
  int32_t Encode(const int16_t* samples, uint32_t count, std::vector<uint8_t>* out) override;
  int32_t Flush(std::vector<uint8_t>* out) override;

  bool IsAlbumArtAttached() const { return _albumArtAttached; }

 private:
  lame_global_struct* _lame = nullptr;
  uint16_t _channels;
  int32_t _sampleRate;
  bool _vbrAllowed;
  bool _albumArtAttached = false;
  uint32_t _bitRate;
  std::unique_ptr<uint8_t[]> _scratch;
};
