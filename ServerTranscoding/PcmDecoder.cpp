/*
 * Holds what the PCM decoders share: the choice of decoder by file type, the conversion of a start
 * offset into a position, and a common log message. Opening the file is left to the decoder's
 * Open, so Create succeeds for a supported type even if the file is unreadable.
 */
#include "ServerTranscoding/PcmDecoder.h"

#include "ServerTranscoding/PcmDecoderAac.h"
#include "ServerTranscoding/PcmDecoderAlac.h"
#include "ServerTranscoding/PcmDecoderFlac.h"
#include "ServerTranscoding/PcmDecoderMp3.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFileType.h"
#include "Xml/XRequestConstants.h"

std::unique_ptr<PcmDecoder> PcmDecoder::Create(uint16_t channels, int32_t sampleRate,
                                               int32_t fileType) {
  switch (fileType) {
    case FILETYPE_M4A:
      return std::make_unique<PcmDecoderAac>(channels, sampleRate);
    case FILETYPE_MP3:
      return std::make_unique<PcmDecoderMp3>(channels, sampleRate);
    case FILETYPE_ALAC:
      return std::make_unique<PcmDecoderAlac>();  // the file's own description rules
    case FILETYPE_FLAC:
      return std::make_unique<PcmDecoderFlac>(channels, sampleRate);
    default:
      KIV_ERROR("Unsupported PCM decoding requested for file type %d", fileType);
      // MusicTranscoderGeneric::Initialize turns this null into a failed start.
      return nullptr;
  }
}

uint64_t PcmDecoderFraction(uint64_t total, uint32_t offsetInBytes) {
  // total is at most 2^36 samples (FLAC) or a 64-bit duration; the product must not wrap.
  const unsigned __int128 product = static_cast<unsigned __int128>(total) * offsetInBytes;
  // Multiplying before dividing keeps the precision, and the result is rounded down. With the
  // ratio of 32767, a total of 10000000 and an offset of 16384 give 5000152.
  return static_cast<uint64_t>(product / XRequestMaxFileRatio);
}

// Only logs; it neither stops the decoding nor adapts to the new format.
void PcmDecoderLogFormatChange(long expectedRate, long rate, int expectedChannels, int channels,
                               int encoding) {
  KIV_ERROR("Unsupported change of format from  %ld Hz to %ld Hz and %d channels to %d "
            "(encoding value %d)",
            expectedRate, rate, expectedChannels, channels, encoding);
}
