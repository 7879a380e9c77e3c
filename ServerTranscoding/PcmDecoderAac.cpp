/*
 * Turns the samples of one MP4 track into blocks of 16-bit PCM with FAAD2. Open finds the track,
 * picks the start sample and has Configure prepare the decoder; Decode then reads sample after
 * sample by _nextSampleId until one yields PCM, which GetBuffer hands out. An object opens one
 * file once. _failed is final and is tested before _ended, so a failed stream keeps returning -1
 * and a finished one 0.
 */
#include "ServerTranscoding/PcmDecoderAac.h"

#include <neaacdec.h>

#include "Shared/KivBase/KivTrace.h"

namespace {

constexpr uint32_t kTrackId = 1;

}  // namespace

PcmDecoderAac::PcmDecoderAac(uint16_t channels, int32_t sampleRate)
    : _channels(channels), _sampleRate(sampleRate) {}

PcmDecoderAac::~PcmDecoderAac() {
  if (_decoder != nullptr) NeAACDecClose(static_cast<NeAACDecHandle>(_decoder));
}

bool PcmDecoderAac::Open(const KivFilePath& path, uint32_t, uint32_t offsetInBytes) {
  if (_track != nullptr || _failed) return false;
  // Any early return below leaves the object failed, so Decode answers -1 instead of using a
  // half-configured decoder.
  _failed = true;  // until the end of Open
  _output.reset(new int16_t[kOutputBytes / sizeof(int16_t)]);
  _path = PcmDecoderPathText(path).Get();
  if (!_file.Open(path) || (_track = _file.TrackById(kTrackId)) == nullptr) {
    KIV_ERROR("Cannot open %s", _path.c_str());
    _track = nullptr;
    return false;
  }
  _trackChannels = Mp4Reader::AudioChannels(*_track);
  _sample.reserve(static_cast<std::size_t>(_file.MaxSampleSize(*_track)) + 4);
  if (offsetInBytes != 0) {
    // Sample ids count from 1, which leaves 0 free to mean that no sample was found. A duration of
    // 327670 with offsetInBytes 100 asks for time 1000.
    _nextSampleId = _file.SampleIdFromTime(
        *_track, PcmDecoderFraction(_track->duration, offsetInBytes), true);
    if (_nextSampleId == 0) {
      KIV_ERROR("Start position past the end of %s", _path.c_str());
      _ended = true;
      return false;
    }
  }
  _decoder = NeAACDecOpen();
  if (_decoder == nullptr) {
    KIV_ERROR("Could not initialize decoder for file %s", _path.c_str());
    return false;
  }
  std::vector<uint8_t> first;
  // Sample 1 is read even after a seek, because Configure may need the start of the stream;
  // _nextSampleId stays untouched.
  if (!_file.ReadSample(*_track, 1, &first) || first.empty()) {
    KIV_ERROR("Couldn't read *FIRST* frame of file %s", _path.c_str());
    _ended = true;
    return false;
  }
  if (!Configure(first)) return false;
  _failed = false;
  return true;
}

bool PcmDecoderAac::Configure(const std::vector<uint8_t>& firstSample) {
  NeAACDecHandle decoder = static_cast<NeAACDecHandle>(_decoder);
  NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(decoder);
  config->defObjectType = LC;  // FAAD2 numbers Main 1 and LC 2
  config->defSampleRate = static_cast<unsigned long>(_sampleRate);
  config->outputFormat = FAAD_FMT_16BIT;
  // Without a downmix, a stream with more channels than recorded shows up as such and fails the
  // check in Decode.
  config->downMatrix = 0;
  if (!NeAACDecSetConfiguration(decoder, config)) {
    KIV_ERROR("Could not initialize decoder for file %s", _path.c_str());
    return false;
  }
  // Both are only outputs the init calls require; the real format is checked on each decoded
  // frame.
  unsigned long rate = 0;
  unsigned char channels = 0;
  // The track's own configuration tells the object type (HE-AAC included), rate and channels.
  std::vector<uint8_t> asc = _track->esConfiguration;
  if (!asc.empty()) {
    if (NeAACDecInit2(decoder, asc.data(), static_cast<unsigned long>(asc.size()), &rate,
                      &channels) < 0) {
      KIV_ERROR("Could not initialize decoder for file %s", _path.c_str());
      return false;
    }
  } else {
    std::vector<uint8_t> bytes = firstSample;
    if (NeAACDecInit(decoder, bytes.data(), static_cast<unsigned long>(bytes.size()), &rate,
                     &channels) < 0) {
      KIV_ERROR("Could not initialize decoder for file %s", _path.c_str());
      return false;
    }
  }
  return true;
}

int PcmDecoderAac::Decode() {
  if (_failed || _decoder == nullptr) return -1;
  if (_ended) return 0;
  NeAACDecHandle decoder = static_cast<NeAACDecHandle>(_decoder);
  _outputSamples = 0;
  while (_file.ReadSample(*_track, _nextSampleId, &_sample)) {
    // The id moves on before decoding, so each continue below goes to the next sample rather than
    // repeating this one.
    const uint32_t sampleId = _nextSampleId++;
    NeAACDecFrameInfo info{};
    void* out = _output.get();
    // FAAD2 refuses a frame larger than the buffer it is given.
    NeAACDecDecode2(decoder, &info, _sample.data(), static_cast<unsigned long>(_sample.size()),
                    &out, kOutputBytes);
    // One damaged frame costs its own piece of sound, not the rest of the song.
    if (info.error != 0) {
      KIV_WARNING("AAC sample %u of %s skipped: %s", sampleId, _path.c_str(),
                  NeAACDecGetErrorMessage(info.error));
      continue;
    }
    if (info.bytesconsumed < _sample.size()) KIV_ASSERT(false);
    // A frame can decode without error and still give no samples, as at the start of a stream.
    if (info.bytesconsumed == 0 || info.samples == 0) continue;
    unsigned long samples = info.samples;
    // FAAD2 writes a mono stream as two equal channels (room for parametric stereo).
    if (_channels == 1 && info.channels == 2 && _trackChannels == 1 && info.ps == 0) {
      int16_t* out = _output.get();
      // Keeps the first of each equal pair: 2048 values become 1024. Working in place is fine
      // because the read index 2 * i is never behind the write index i.
      for (unsigned long i = 0; i < samples / 2; ++i) out[i] = out[2 * i];
      samples /= 2;
      info.channels = 1;
    }
    if (info.samplerate != static_cast<unsigned long>(_sampleRate) || info.channels != _channels) {
      PcmDecoderLogFormatChange(_sampleRate, static_cast<long>(info.samplerate), _channels,
                                info.channels, FAAD_FMT_16BIT);
      _failed = true;
      return -1;
    }
    // The count before the mono halving is the one compared, as that is what the library wrote;
    // 126976 values fill the buffer exactly.
    if (info.samples * sizeof(int16_t) > kOutputBytes) {
      KIV_ERROR("AAC decoder reported %lu samples for a buffer of %zu bytes", info.samples,
                kOutputBytes);
      _failed = true;
      return -1;
    }
    _outputSamples = static_cast<uint32_t>(samples);
    ++_decodedFrames;
    return 1;
  }
  // A sample the tables list but the file does not hold: the file was cut.
  if (_nextSampleId <= _track->sampleCount) {
    KIV_ERROR("AAC sample %u of %s cannot be read", _nextSampleId, _path.c_str());
    _failed = true;
    return -1;
  }
  // If not one sample gave a block, the end counts as a failure, so a first 0 from Decode means
  // that something was delivered.
  if (_decodedFrames == 0) {
    KIV_ERROR("No AAC frame of %s could be decoded", _path.c_str());
    _failed = true;
    return -1;
  }
  _ended = true;
  return 0;
}

const int16_t* PcmDecoderAac::GetBuffer(uint32_t* count) const {
  *count = _outputSamples;
  return _output.get();
}
