/*
 * Decodes MP3 with mpg123 in feed mode, where this code reads the file and hands over the bytes.
 * The constructor prepares the handle, Open opens the file and may move to a later frame, and
 * Decode alternates between feeding input and draining output, as _needInput tells it. CheckFormat
 * runs whenever the library announces a format. _endOfStream is set at the normal end and on
 * failures in the decoding loop alike, so a call after such a -1 would return 0.
 */
#include "ServerTranscoding/PcmDecoderMp3.h"

#include <mpg123.h>

#include <cerrno>
#include <mutex>

#include "MediaLibrary/Mp3FrameHeader.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

// mpg123_init once per process; mpg123_exit is never called, as other decoders may live.
bool InitializeMpg123() {
  static std::once_flag once;
  static int result = MPG123_ERR;
  // Decoders created at the same time wait here for the one initialization, and its stored result
  // answers later calls too.
  std::call_once(once, [] { result = mpg123_init(); });
  return result == MPG123_OK;
}

}  // namespace

PcmDecoderMp3::PcmDecoderMp3(uint16_t channels, int32_t sampleRate)
    : _channels(channels), _sampleRate(sampleRate) {
  int error = MPG123_OK;
  if (!InitializeMpg123()) {
    error = MPG123_ERR;
  } else {
    _handle = mpg123_new(nullptr, &error);
  }
  // A constructor cannot return an error, so a null _handle is the sign by which Open refuses to
  // work.
  if (_handle == nullptr) {
    KIV_ERROR("Unable to create mpg123 handle: %s", mpg123_plain_strerror(error));
    return;
  }
  // The library's own notes (a tag's version, an Info header) would go to standard error:
  // they go to our log instead, from CheckFormat.
  mpg123_param(_handle, MPG123_VERBOSE, 0, 0.0);
  mpg123_param(_handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  // Signed 16-bit output at the stream's own rate, one or two channels: stated, not assumed.
  mpg123_format_none(_handle);
  const long* rates = nullptr;
  std::size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (std::size_t i = 0; i < rateCount; ++i)
    mpg123_format(_handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open_feed(_handle) != MPG123_OK) {
    KIV_ERROR("Unable to create mpg123 handle: %s", mpg123_strerror(_handle));
    mpg123_delete(_handle);
    _handle = nullptr;
  }
}

PcmDecoderMp3::~PcmDecoderMp3() {
  if (_file != nullptr) fclose(_file);
  if (_handle != nullptr) mpg123_delete(_handle);
}

bool PcmDecoderMp3::Open(const KivFilePath& path, uint32_t offsetInSeconds,
                         uint32_t offsetInBytes) {
  if (_handle == nullptr || _file != nullptr) return false;
  _file = path.OpenFile(0, 1);
  if (_file == nullptr) {
    KIV_ERROR("Unable to open file: %s with error %d", PcmDecoderPathText(path).Get(), errno);
    return false;
  }
  _path = PcmDecoderPathText(path).Get();
  // offsetInSeconds is only the switch; the position comes from offsetInBytes. If that is 0, the
  // search still runs, from the first byte of the file.
  if (offsetInSeconds == 0) return true;
  if (SeekToFrame(offsetInBytes)) return true;
  KIV_ERROR("No MP3 frame header after the start position in %s", PcmDecoderPathText(path).Get());
  return false;
}

bool PcmDecoderMp3::SeekToFrame(uint32_t offsetInBytes) {
  if (fseeko(_file, 0, SEEK_END) != 0) return false;
  const off_t size = ftello(_file);
  if (size < 0) return false;
  // A file of 3276700 bytes with offsetInBytes 16384 starts at byte 1638400.
  const off_t start = static_cast<off_t>(PcmDecoderFraction(static_cast<uint64_t>(size), offsetInBytes));
  if (fseeko(_file, start, SEEK_SET) != 0) return false;
  uint8_t header[4];
  if (fread(header, 1, sizeof header, _file) != sizeof header) return false;
  // Slides a window of four bytes along the file one byte at a time, as a start position rarely
  // falls on a frame. From 00 FF FB 90 (hex) and a next byte of 64 it becomes FF FB 90 64.
  while (!IsValidMp3FrameHeader(header)) {
    header[0] = header[1];
    header[1] = header[2];
    header[2] = header[3];
    const int next = fgetc(_file);
    if (next == EOF) return false;
    header[3] = static_cast<uint8_t>(next);
  }
  // The file now stands behind the four header bytes, so the decoder is fed from there and
  // synchronizes on a later frame.
  return true;
}

int PcmDecoderMp3::CheckFormat() {
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(_handle, &rate, &channels, &encoding) != MPG123_OK) {
    KIV_ERROR("MP3 decoding error: %s", mpg123_strerror(_handle));
    return -1;
  }
  // The encoding matters as much as the rate and channels, because GetBuffer presents the bytes as
  // 16-bit values.
  if (channels != _channels || rate != _sampleRate || encoding != MPG123_ENC_SIGNED_16) {
    PcmDecoderLogFormatChange(_sampleRate, rate, _channels, channels, encoding);
    return -1;
  }
  KIV_INFO("Format: %ld Hz, %d channels, encoding value %d", rate, channels, encoding);
  // The tags these will point to belong to the handle and must not be freed here.
  mpg123_id3v1* v1 = nullptr;
  mpg123_id3v2* v2 = nullptr;
  if ((mpg123_meta_check(_handle) & MPG123_ID3) != 0 && mpg123_id3(_handle, &v1, &v2) == MPG123_OK) {
    if (v2 != nullptr) KIV_DEBUG("MP3 decoder: ID3v2.%u tag", static_cast<unsigned>(v2->version));
    if (v1 != nullptr) KIV_DEBUG("MP3 decoder: ID3v1 tag");
  }
  long delay = -1, padding = -1;
  double unused = 0;
  if (mpg123_getstate(_handle, MPG123_ENC_DELAY, &delay, &unused) == MPG123_OK && delay >= 0) {
    mpg123_getstate(_handle, MPG123_ENC_PADDING, &padding, &unused);
    KIV_DEBUG("MP3 decoder: Xing/Lame/Info header, encoder delay %ld, padding %ld", delay, padding);
  }
  return 1;
}

int PcmDecoderMp3::Decode() {
  if (_endOfStream) return 0;
  if (_file == nullptr) return -1;
  // mpg123 keeps its own copy of what it is fed, so this buffer may go away while later calls
  // still drain that input.
  unsigned char input[kInputBytes];
  for (;;) {
    _decodedBytes = 0;
    int result;
    if (_needInput) {
      const std::size_t got = fread(input, 1, sizeof input, _file);
      // Both the end of the file and a read error give 0 bytes; feof tells them apart.
      if (got == 0) {
        _endOfStream = true;
        if (feof(_file)) {
          // A file without a single frame is no song, not an empty one.
          if (_decodedTotal != 0) return 0;
          KIV_ERROR("No MP3 audio in file %s", _path.c_str());
          return -1;
        }
        KIV_ERROR("MP3 decoding error %d reading input file", errno);
        return -1;
      }
      _needInput = false;
      result = mpg123_decode(_handle, input, got, _output, kOutputBytes, &_decodedBytes);
    } else {
      // No new input: this fetches more output from the bytes already fed.
      result = mpg123_decode(_handle, nullptr, 0, _output, kOutputBytes, &_decodedBytes);
    }
    switch (result) {
      case MPG123_ERR:
        KIV_ERROR("MP3 decoding error: %s", mpg123_strerror(_handle));
        _endOfStream = true;
        return -1;
      case MPG123_NEW_FORMAT:
        if (CheckFormat() < 0) {
          _endOfStream = true;
          return -1;
        }
        break;
      case MPG123_NEED_MORE:
        // Output may come together with this result. It is returned first, and the file is read on
        // the next call.
        _needInput = true;
        break;
      case MPG123_OK:
        break;
      default:
        KIV_ASSERT(result == MPG123_OK);
        break;
    }
    if (_decodedBytes > kOutputBytes) {
      KIV_ERROR("MP3 decoder reported %zu bytes for a buffer of %zu", _decodedBytes, kOutputBytes);
      _endOfStream = true;
      return -1;
    }
    // A pass may only have taken input or announced a format; the loop then goes on, so 1 always
    // comes with data.
    if (_decodedBytes != 0) {
      _decodedTotal += _decodedBytes;
      return 1;
    }
  }
}

const int16_t* PcmDecoderMp3::GetBuffer(uint32_t* count) const {
  *count = static_cast<uint32_t>(_decodedBytes / 2);
  return reinterpret_cast<const int16_t*>(_output);
}
