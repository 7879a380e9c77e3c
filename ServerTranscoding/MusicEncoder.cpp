/*
 * Chooses the encoder for a target file type and holds the art size rule for the encoders. Create
 * only constructs the object; the library setup waits for Init, which can still fail.
 */
#include "ServerTranscoding/MusicEncoder.h"

#include "ServerTranscoding/LameEncoder.h"
#include "ServerTranscoding/OggVorbisEncoder.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFileType.h"

std::unique_ptr<MusicEncoder> MusicEncoder::Create(uint16_t channels, int32_t sampleRate,
                                                   int32_t targetFileType, bool vbrAllowed,
                                                   uint32_t bitRate) {
  if (channels == 0 || sampleRate == 0) {
    KIV_ERROR("Music encoder without a channel count or sample rate (%u channels, %d Hz): defaults used",
              static_cast<unsigned>(channels), sampleRate);
    // MusicTranscoderGeneric also counts 0 channels as 2 when it slices the PCM, so the two
    // defaults must stay equal.
    if (channels == 0) channels = 2;
    if (sampleRate == 0) sampleRate = 44100;
  }
  switch (targetFileType) {
    case FILETYPE_OGGVORBIS:
      return std::make_unique<OggVorbisEncoder>(channels, sampleRate, vbrAllowed, bitRate);
    case FILETYPE_MP3:
      return std::make_unique<LameEncoder>(channels, sampleRate, vbrAllowed, bitRate);
    default:
      return nullptr;
  }
}

// Art of exactly 65536 bytes is still embedded, and as Base64 it grows to about 87400 characters,
// still below the 131072 bytes Stream accepts as one piece. Missing art is refused without a log
// entry.
bool MusicEncoder::ShouldEmbedArt(const uint8_t* art, uint32_t artLength) {
  if (art == nullptr || artLength == 0) return false;
  if (artLength > MAX_EMBEDDED_ART_SIZE) {
    KIV_WARNING("Album art of %u bytes left out of the transcoded stream (at most %u bytes are "
                "embedded)",
                artLength, MAX_EMBEDDED_ART_SIZE);
    return false;
  }
  return true;
}
