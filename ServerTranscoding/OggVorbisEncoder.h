// Ogg Vorbis through libvorbis and libogg: quality-based VBR chosen from the requested
// bit rate; the three header packets on pages of their own at the front of the first
// output. Each stream takes its serial number from a generator of its own, so the
// process-wide random() sequence stays untouched.
#pragma once

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <cstdint>
#include <vector>

#include "ServerTranscoding/MusicEncoder.h"

class OggVorbisEncoder : public MusicEncoder {
 public:
  static constexpr uint32_t OUTPUT_STEP = 32768;

  // vbrAllowed is not used: Ogg output is always quality-based VBR.
  OggVorbisEncoder(uint16_t channels, int32_t sampleRate, bool vbrAllowed, uint32_t bitRate);
  ~OggVorbisEncoder() override;

  // The quality for a bit rate in kbit/s: exact matches of a fixed table, else 0.4.
  static float QualityForBitrate(uint32_t bitRate);

  // More than two channels are refused (logged).
  bool Init(uint32_t offsetInSeconds, const uint8_t* art, uint32_t artLength) override;
  int32_t Encode(const int16_t* samples, uint32_t count, std::vector<uint8_t>* out) override;
  int32_t Flush(std::vector<uint8_t>* out) override;

  uint32_t GetSerialNumber() const { return _serialNumber; }

 private:
  // Moves the pending headers into *out, then every page the analysed blocks complete.
  void takePages(std::vector<uint8_t>* out);

  ogg_stream_state _stream{};
  ogg_page _page{};
  ogg_packet _packet{};
  vorbis_info _info{};
  vorbis_comment _comment{};
  vorbis_dsp_state _dsp{};
  vorbis_block _block{};
  bool _initialized = false;
  bool _ended = false;
  std::vector<uint8_t> _pendingHeaders;
  uint16_t _channels;
  int32_t _sampleRate;
  uint32_t _bitRate;
  uint32_t _serialNumber = 0;
};
