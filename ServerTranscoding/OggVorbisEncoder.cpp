/*
 * Feeds PCM to libvorbis and wraps the resulting packets into Ogg pages. Init builds the library
 * state and stores the header pages in _pendingHeaders; the first Encode or Flush puts them ahead
 * of the audio. Both go through takePages, which drains whatever the library has finished, so a
 * call may return no bytes while a page is still filling. Flush marks the end of the input, after
 * which Encode fails.
 */
#include "ServerTranscoding/OggVorbisEncoder.h"

#include <sys/random.h>
#include <vorbis/vorbisenc.h>

#include <atomic>
#include <string>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/KivBase64.h"

namespace {

// A serial number of the stream's own: never drawn from, or seeding, the process-wide
// generator that other parts of the process use.
uint32_t newSerialNumber() {
  uint32_t serial = 0;
  // Non-blocking, so a stream started before the kernel's generator is ready does not wait for it.
  if (getrandom(&serial, sizeof serial, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof serial)) {
    return serial;
  }
  // No kernel randomness yet: a counter mixed with the clock still differs per stream.
  static std::atomic<uint32_t> counter{0};
  // The atomic step gives streams started in the same millisecond, even on different threads,
  // different inputs.
  uint64_t x = kiv_get_time_ms64() + 0x9E3779B97F4A7C15ull * ++counter;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

// Header and body point into libogg's own memory, which later calls on the stream reuse, so both
// are copied at once.
void appendPage(const ogg_page& page, std::vector<uint8_t>* out) {
  out->insert(out->end(), page.header, page.header + page.header_len);
  out->insert(out->end(), page.body, page.body + page.body_len);
}

}  // namespace

OggVorbisEncoder::OggVorbisEncoder(uint16_t channels, int32_t sampleRate, bool /*vbrAllowed*/,
                                   uint32_t bitRate)
    : _channels(channels), _sampleRate(sampleRate), _bitRate(bitRate) {}

OggVorbisEncoder::~OggVorbisEncoder() {
  // Before _initialized is set there is nothing to release: a failed Init has already cleared
  // _info itself.
  if (!_initialized) return;
  // Taken down in the reverse order of Init; the block and the analysis state refer to _info, so
  // it goes last.
  ogg_stream_clear(&_stream);
  vorbis_block_clear(&_block);
  vorbis_dsp_clear(&_dsp);
  vorbis_comment_clear(&_comment);
  vorbis_info_clear(&_info);
}

float OggVorbisEncoder::QualityForBitrate(uint32_t bitRate) {
  static constexpr struct {
    uint32_t bitRate;
    float quality;
  } kQualities[] = {{45, -0.1f},  {64, 0.0f},  {80, 0.1f},  {96, 0.2f},  {112, 0.3f},
                    {160, 0.5f},  {192, 0.6f}, {224, 0.7f}, {256, 0.8f}, {320, 0.9f}};
  for (const auto& row : kQualities) {
    // There is no rounding to the nearest row: 160 gives 0.5, while 128 and 150 both fall through
    // to 0.4.
    if (row.bitRate == bitRate) return row.quality;
  }
  return 0.4f;
}

bool OggVorbisEncoder::Init(uint32_t /*offsetInSeconds*/, const uint8_t* art, uint32_t artLength) {
  // A repeated call keeps the running stream and ignores the new art.
  if (_initialized) return true;
  if (_channels > 2) {
    KIV_ERROR("Ogg Vorbis output of %u channels is not supported", static_cast<unsigned>(_channels));
    return false;
  }
  vorbis_info_init(&_info);
  const int result =
      vorbis_encode_init_vbr(&_info, _channels, _sampleRate, QualityForBitrate(_bitRate));
  if (result != 0) {
    KIV_ERROR("Ogg Vorbis (%d, %d, %d) Initialization Error=%d", static_cast<int>(_channels),
              _sampleRate, static_cast<int>(_bitRate), result);
    vorbis_info_clear(&_info);
    return false;
  }
  vorbis_comment_init(&_comment);
  vorbis_comment_add_tag(&_comment, "ENCODER", "Lumivast Media");
  if (ShouldEmbedArt(art, artLength)) {
    std::string text;
    // Vorbis comments are text and are added here as a C string, so the binary picture has to be
    // encoded.
    Base64().Encode(art, artLength, text, false);
    vorbis_comment_add_tag(&_comment, "COVERART", text.c_str());
  }
  vorbis_analysis_init(&_dsp, &_info);
  vorbis_block_init(&_dsp, &_block);
  _serialNumber = newSerialNumber();
  ogg_stream_init(&_stream, static_cast<int>(_serialNumber));
  // Every library structure now exists, so from here on the destructor has to clear them all.
  _initialized = true;

  ogg_packet identification;
  ogg_packet comment;
  ogg_packet setup;
  vorbis_analysis_headerout(&_dsp, &_comment, &identification, &comment, &setup);
  // Vorbis requires this order of the three headers. Flushing afterwards forces them out even if
  // the page is not full, so that audio begins on a new page.
  ogg_stream_packetin(&_stream, &identification);
  ogg_stream_packetin(&_stream, &comment);
  ogg_stream_packetin(&_stream, &setup);
  while (ogg_stream_flush(&_stream, &_page) != 0) appendPage(_page, &_pendingHeaders);
  return true;
}

void OggVorbisEncoder::takePages(std::vector<uint8_t>* out) {
  out->clear();
  // Hands the headers over without a copy and leaves the member empty, so they are delivered once
  // only.
  out->swap(_pendingHeaders);
  _pendingHeaders.shrink_to_fit();
  bool endOfStream = false;
  while (vorbis_analysis_blockout(&_dsp, &_block) == 1) {
    // No packet is requested here, because the bitrate management calls below take the block and
    // give the packets out.
    vorbis_analysis(&_block, nullptr);
    vorbis_bitrate_addblock(&_block);
    while (vorbis_bitrate_flushpacket(&_dsp, &_packet) != 0) {
      ogg_stream_packetin(&_stream, &_packet);
      // Gives a page only when enough data has collected or the stream ends; the remainder stays
      // in _stream for a later call.
      while (!endOfStream && ogg_stream_pageout(&_stream, &_page) != 0) {
        appendPage(_page, out);
        endOfStream = ogg_page_eos(&_page) != 0;
      }
    }
  }
}

int32_t OggVorbisEncoder::Encode(const int16_t* samples, uint32_t count, std::vector<uint8_t>* out) {
  out->clear();
  if (!_initialized || _ended) return -1;
  // Values that do not fill a whole frame are dropped: 4097 stereo values make 2048 frames.
  const uint32_t frames = count / _channels;
  // No frames must not reach vorbis_analysis_wrote: 0 there ends the stream.
  if (frames > 0) {
    float** channels = vorbis_analysis_buffer(&_dsp, static_cast<int>(frames));
    // Maps 16-bit values to the range libvorbis expects: -32768 becomes -1.0 and 32767 just under
    // 1.0.
    constexpr float kScale = 1.0f / 32768.0f;
    if (_channels == 2) {
      for (uint32_t i = 0; i < frames; ++i) {
        channels[0][i] = samples[2 * i] * kScale;
        channels[1][i] = samples[2 * i + 1] * kScale;
      }
    } else {
      for (uint32_t i = 0; i < frames; ++i) channels[0][i] = samples[i] * kScale;
    }
    vorbis_analysis_wrote(&_dsp, static_cast<int>(frames));
  }
  takePages(out);
  return static_cast<int32_t>(out->size());
}

int32_t OggVorbisEncoder::Flush(std::vector<uint8_t>* out) {
  out->clear();
  if (!_initialized) return -1;
  if (!_ended) {
    _ended = true;
    // A count of 0 tells libvorbis that the input is over, which lets it release its last blocks.
    // _ended keeps this from being sent twice.
    vorbis_analysis_wrote(&_dsp, 0);
  }
  takePages(out);
  return static_cast<int32_t>(out->size());
}
