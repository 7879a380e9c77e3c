// Decoders of music files to blocks of interleaved signed 16-bit PCM in host byte order,
// optionally starting part-way into the file. One class per source format; Create picks it
// from the file type.
#pragma once

#include <cstdint>
#include <memory>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivEncoding/KivStringLog.h"

class PcmDecoder {
 public:
  // The decoder of fileType (XFileType), or null (logged) for a type with none. channels and
  // sampleRate are what the file database recorded: the decoders fail when the stream
  // differs from them.
  static std::unique_ptr<PcmDecoder> Create(uint16_t channels, int32_t sampleRate,
                                            int32_t fileType);

  virtual ~PcmDecoder() = default;
  // Opens the file and positions the decoder. A start position is offsetInBytes / 32767 of
  // the file; which field switches seeking on depends on the format.
  virtual bool Open(const KivFilePath& path, uint32_t offsetInSeconds, uint32_t offsetInBytes) = 0;
  // 1 a block is ready, 0 the stream ended, -1 failure (logged; do not call again).
  virtual int Decode() = 0;
  // The block of the last Decode that returned 1; count = 16-bit values of all channels.
  // The memory stays the decoder's and is overwritten by the next Decode.
  virtual const int16_t* GetBuffer(uint32_t* count) const = 0;

 protected:
  PcmDecoder() = default;
};

// The start sample of a fraction of total (64-bit arithmetic).
uint64_t PcmDecoderFraction(uint64_t total, uint32_t offsetInBytes);
// The message of a stream whose format differs from the recorded one.
void PcmDecoderLogFormatChange(long expectedRate, long rate, int expectedChannels, int channels,
                               int encoding);
// A path as it may go into a log line.
inline KivLoggableText PcmDecoderPathText(const KivFilePath& path) {
  return KivLoggableText(path.GetString(), static_cast<std::size_t>(path.GetOctetCount()));
}
