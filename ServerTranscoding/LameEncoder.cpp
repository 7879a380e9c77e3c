/*
 * Encodes 16-bit samples to MP3 with LAME, block by block. Init sets up the encoder once, Encode
 * runs it with defaults if the caller has not, and Flush fetches what LAME still holds back.
 * _scratch is allocated only after LAME has accepted the parameters, so Encode and Flush take a
 * non-null _scratch as the sign of a usable encoder.
 */
#include "ServerTranscoding/LameEncoder.h"

#include <lame/lame.h>

#include <cstdarg>

#include "Shared/KivBase/KivTrace.h"

namespace {

void traceLameMessage(const char* format, va_list args) {
  KivTraceV(KIV_TRACE_ERROR, __FILE__, __LINE__, format, args);
}

void discardLameMessage(const char* /*format*/, va_list /*args*/) {}

int32_t takeOutput(const uint8_t* bytes, int result, std::vector<uint8_t>* out) {
  // Zero is normal, as LAME holds samples back until a frame is complete. The callers have already
  // cleared out.
  if (result <= 0) return 0;
  out->assign(bytes, bytes + result);
  return result;
}

}  // namespace

LameEncoder::LameEncoder(uint16_t channels, int32_t sampleRate, bool vbrAllowed, uint32_t bitRate)
    : _channels(channels), _sampleRate(sampleRate), _vbrAllowed(vbrAllowed), _bitRate(bitRate) {}

LameEncoder::~LameEncoder() {
  // Init keeps the handle even when LAME refuses the parameters, so it is released here in that
  // case too.
  if (_lame != nullptr) lame_close(_lame);
}

bool LameEncoder::Init(uint32_t offsetInSeconds, const uint8_t* art, uint32_t artLength) {
  if (_lame != nullptr) return true;
  _lame = lame_init();
  if (_lame == nullptr) {
    KIV_ERROR("Parameters Initialization Error");
    return false;
  }
  // That tag frame is filled in once the stream is complete, which output handed on block by block
  // does not allow.
  lame_set_bWriteVbrTag(_lame, 0);
  lame_set_errorf(_lame, traceLameMessage);
  lame_set_msgf(_lame, traceLameMessage);
  lame_set_debugf(_lame, discardLameMessage);
  lame_set_num_channels(_lame, _channels);
  lame_set_in_samplerate(_lame, _sampleRate);
  lame_set_out_samplerate(_lame, _sampleRate);
  const int bitRate = static_cast<int>(_bitRate);
  if (_vbrAllowed) {
    lame_set_VBR(_lame, vbr_default);
    // At a bit rate of 256, offset 0 makes minimum and maximum both 256; a later offset sets only
    // the maximum.
    if (offsetInSeconds == 0) {
      // Held for the whole stream: see the header.
      lame_set_VBR_hard_min(_lame, 1);
      lame_set_VBR_min_bitrate_kbps(_lame, bitRate);
    }
    lame_set_VBR_max_bitrate_kbps(_lame, bitRate);
    lame_set_VBR_q(_lame, 7);
  } else {
    lame_set_VBR(_lame, vbr_off);
    lame_set_brate(_lame, bitRate);
    lame_set_VBR_mean_bitrate_kbps(_lame, bitRate);
    lame_set_VBR_q(_lame, 0);
  }
  lame_set_mode(_lame, _channels == 2 ? JOINT_STEREO : MONO);
  if (offsetInSeconds == 0 && ShouldEmbedArt(art, artLength)) {
    id3tag_init(_lame);
    id3tag_v2_only(_lame);
    id3tag_set_albumart(_lame, reinterpret_cast<const char*>(art), artLength);
    _albumArtAttached = true;
  }
  // LAME would resample a rate MP3 cannot carry; the stream must keep the source's rate.
  if (lame_init_params(_lame) == -1 || lame_get_out_samplerate(_lame) != _sampleRate) {
    KIV_ERROR("Parameters Initialization Error");
    return false;
  }
  _scratch.reset(new uint8_t[ENCODE_BUFFER_SIZE]);
  return true;
}

int32_t LameEncoder::Encode(const int16_t* samples, uint32_t count, std::vector<uint8_t>* out) {
  out->clear();
  if (_scratch == nullptr && !Init(0, nullptr, 0)) return -1;
  if (_scratch == nullptr) return -1;  // parameters refused by an earlier Init
  int result;
  // count covers the values of both channels, while LAME wants samples per channel: 2304 values
  // are 1152 for each.
  if (_channels == 2) {
    result = lame_encode_buffer_interleaved(_lame, const_cast<short*>(samples),
                                            static_cast<int>(count / 2), _scratch.get(),
                                            static_cast<int>(ENCODE_BUFFER_SIZE));
  } else {
    // With one channel, the same samples stand for left and right.
    result = lame_encode_buffer(_lame, samples, samples, static_cast<int>(count), _scratch.get(),
                                static_cast<int>(ENCODE_BUFFER_SIZE));
  }
  if (result < 0) {
    KIV_ERROR("LAME encoding failed (code %d): the block gives no output", result);
    // Zero and not -1, so the caller can go on with the next block; -1 is kept for an encoder that
    // could not be set up.
    return 0;
  }
  if (_albumArtAttached) _albumArtAttached = false;  // this output began with the tag
  return takeOutput(_scratch.get(), result, out);
}

int32_t LameEncoder::Flush(std::vector<uint8_t>* out) {
  out->clear();
  // Nothing was encoded, so there is nothing to fetch and no error.
  if (_scratch == nullptr) return 0;
  uint8_t buffer[FLUSH_BUFFER_SIZE];
  const int result = lame_encode_flush(_lame, buffer, static_cast<int>(FLUSH_BUFFER_SIZE));
  if (result < 0) {
    KIV_ERROR("MP3 encoder flush failed with %d", result);
    return -1;
  }
  return takeOutput(buffer, result, out);
}
