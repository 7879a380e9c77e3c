/*
 * Decodes the ALAC samples of an M4A file, one sample per block. Open reads the movie description,
 * sets up the frame decoder from its codec data and, for a later start, skips the bytes of the
 * earlier samples. Decode then reads the samples back to back from the same stream, so the stream
 * position, _nextSample and _mediaDataLeft must move together. Failures set _failed and are final;
 * running out of table entries sets _ended.
 */
#include "ServerTranscoding/PcmDecoderAlac.h"

#include <cstring>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"

PcmDecoderAlac::PcmDecoderAlac() : _movie(std::make_unique<AlacMovieDescription>()) {}

PcmDecoderAlac::~PcmDecoderAlac() {
  // _stream was created on this file and is destroyed after this body has run, so its destruction
  // must not use the file.
  if (_file != nullptr) fclose(_file);
}

// Returns false so that Open can log, mark the object failed and leave in one statement. _path was
// escaped in Open; reason is escaped here.
bool PcmDecoderAlac::Fail(const char* what, const std::string& reason) {
  KIV_ERROR("%s %s (%s)", what, _path.c_str(), KivLoggableText(reason.data(), reason.size()).Get());
  _failed = true;
  return false;
}

bool PcmDecoderAlac::Open(const KivFilePath& path, uint32_t offsetInSeconds,
                          uint32_t offsetInBytes) {
  if (_file != nullptr || _failed) return false;
  _path = PcmDecoderPathText(path).Get();
  _file = path.OpenFile(0, 1);
  if (_file == nullptr) {
    KIV_ERROR("Cannot open %s", _path.c_str());
    _failed = true;
    return false;
  }
  _stream = AlacStreamCreate(_file, true);
  if (!_stream) {
    KIV_ERROR("Cannot create ALAC Stream %s", _path.c_str());
    _failed = true;
    return false;
  }
  if (!AlacDemuxMovie(*_stream, _movie.get()))
    return Fail("Cannot read Quicktime Movie headers from", _movie->lastMessage);
  _decoder = AlacCreateDecoder(_movie->sampleSize, _movie->channels);
  if (!AlacSetInfo(*_decoder, _movie->codecData.data(), _movie->codecData.size()))
    return Fail("Cannot decode the ALAC stream of", _decoder->lastMessage);
  // Entries of 10 and 1 samples give 11, so indexes 0 to 10 have a duration and Decode refuses
  // index 11.
  for (const AlacTimeToSample& entry : _movie->timeToSample) _samplesWithDuration += entry.sampleCount;
  _mediaDataLeft = _movie->mediaDataLength;
  if (offsetInSeconds != 0) {
    const uint64_t count = _movie->sampleSizes.size();
    // An offsetInBytes above 32767 would point past the table, and the limit keeps the loop below
    // inside it. A start equal to the count makes Decode report the end at once.
    const uint32_t start = static_cast<uint32_t>(std::min(PcmDecoderFraction(count, offsetInBytes), count));
    uint64_t skipped = 0;
    for (uint32_t i = 0; i < start; ++i) skipped += _movie->sampleSizes[i];
    // Comparing first keeps the unsigned subtraction below from wrapping around.
    if (skipped > _mediaDataLeft || !AlacStreamSkip(*_stream, skipped)) {
      KIV_ERROR("Cannot skip %u ALAC samples of %s", start, _path.c_str());
      _failed = true;
      return false;
    }
    _nextSample = start;
    _mediaDataLeft -= skipped;
  }
  // Decode takes a null _output to mean that the file was not opened, so it is allocated only once
  // everything else has succeeded.
  _output.reset(new uint8_t[kOutputBytes]);
  _frame.resize(kMaxFrameBytes);
  return true;
}

int PcmDecoderAlac::Decode() {
  if (_failed || !_output) return -1;
  if (_ended) return 0;
  _decodedBytes = 0;
  const std::vector<uint32_t>& sizes = _movie->sampleSizes;
  if (sizes.empty()) {
    KIV_ERROR("No ALAC samples in %s", _path.c_str());
    _failed = true;
    return -1;
  }
  while (_nextSample < sizes.size()) {
    const uint32_t index = _nextSample++;
    if (_movie->timeToSample.empty()) {
      KIV_ERROR("No time to samples in %s", _path.c_str());
      _failed = true;
      return -1;
    }
    if (index >= _samplesWithDuration) {
      KIV_ERROR("Sample %u of %s does not have a duration", index, _path.c_str());
      _failed = true;
      return -1;
    }
    const uint32_t size = sizes[index];
    // _frame holds exactly kMaxFrameBytes, so this bounds the read below.
    if (size > kMaxFrameBytes) {
      KIV_ERROR("ALAC sample %u of %s is %u bytes, more than %u", index, _path.c_str(), size,
                kMaxFrameBytes);
      _failed = true;
      return -1;
    }
    // Samples follow one another from the start of the media data and never leave it (the
    // movie may come after it).
    if (size > _mediaDataLeft) {
      KIV_ERROR("ALAC sample %u of %s lies outside the media data", index, _path.c_str());
      _failed = true;
      return -1;
    }
    _mediaDataLeft -= size;
    // A sample the table lists but the file does not hold: the file was cut.
    if (AlacStreamRead(*_stream, size, _frame.data()) != size) {
      KIV_ERROR("ALAC sample %u of %s lies past the end of the file", index, _path.c_str());
      _failed = true;
      return -1;
    }
    std::size_t bytes = 0;
    if (AlacDecodeFrame(*_decoder, _frame.data(), size, _output.get(), kOutputBytes, &bytes) != 0) {
      const std::string& reason = _decoder->lastMessage;
      KIV_ERROR("ALAC sample %u of %s cannot be decoded (%s)", index, _path.c_str(),
                KivLoggableText(reason.data(), reason.size()).Get());
      _failed = true;
      return -1;
    }
    // A frame without output is passed over, since returning 1 promises a block.
    if (bytes == 0) continue;
    if (_decoder->sampleSize == 24) {
      // The top 16 bits of each 3-byte sample; the write never overtakes the read.
      uint8_t* out = _output.get();
      for (std::size_t i = 0; i < bytes / 3; ++i) {
        // Samples are stored low byte first: the bytes 56 34 12 (hex) stand for 123456 and give
        // 1234.
        const int16_t sample = static_cast<int16_t>(out[3 * i + 1] | out[3 * i + 2] << 8);
        std::memcpy(out + 2 * i, &sample, sizeof sample);
      }
      // 24576 bytes hold 8192 samples of 3 bytes, which leaves 16384 bytes.
      bytes = bytes / 3 * 2;
    }
    _decodedBytes = bytes;
    return 1;
  }
  KIV_DEBUG("Sample %u does not exist (assume end of stream)", _nextSample);
  _ended = true;
  return 0;
}

const int16_t* PcmDecoderAlac::GetBuffer(uint32_t* count) const {
  *count = static_cast<uint32_t>(_decodedBytes / 2);
  return reinterpret_cast<const int16_t*>(_output.get());
}
