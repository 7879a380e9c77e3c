/*
 * Decodes 16-bit stereo FLAC through libFLAC, which delivers everything by callback while Open or
 * Decode is inside a library call. MetadataCallback stores the stream's properties, Write fills
 * _output and _count, and ErrorCallback sets _error. Open reads the metadata and may seek; Decode
 * steps the library until Write has stored a block. Since callbacks can report trouble only
 * through _error, it is tested after each call that processes data.
 */
#include "ServerTranscoding/PcmDecoderFlac.h"

#include <cerrno>
#include <cinttypes>

#include "Shared/KivBase/KivTrace.h"

PcmDecoderFlac::PcmDecoderFlac(uint16_t channels, int32_t sampleRate)
    : _numChannels(channels), _sampleRate(sampleRate) {}

PcmDecoderFlac::~PcmDecoderFlac() {
  // Deleting also finishes the decoder, which closes the file it took over at init.
  if (_decoder != nullptr) FLAC__stream_decoder_delete(_decoder);
}

bool PcmDecoderFlac::Open(const KivFilePath& path, uint32_t, uint32_t offsetInBytes) {
  if (_decoder != nullptr) return false;
  FILE* file = path.OpenFile(0, 1);
  if (file == nullptr) {
    KIV_ERROR("Error %d opening file <%s>", errno, PcmDecoderPathText(path).Get());
    return false;
  }
  _decoder = FLAC__stream_decoder_new();
  if (_decoder == nullptr) {
    fclose(file);
    KIV_ERROR("ERROR: allocating flac decoder");
    return false;
  }
  // libFLAC accepts this setting only before the init below.
  FLAC__stream_decoder_set_md5_checking(_decoder, true);
  FLAC__StreamDecoderInitStatus status = FLAC__stream_decoder_init_FILE(
      _decoder, file, WriteCallback, MetadataCallback, ErrorCallback, this);
  if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    fclose(file);  // the library owns the file only after a successful init
    KIV_ERROR("ERROR: initializing decoder: %s", FLAC__StreamDecoderInitStatusString[status]);
    return false;
  }
  // Needed before a seek, which already calls Write.
  _output.reset(new int16_t[kOutputSamples]);
  if (!FLAC__stream_decoder_process_until_end_of_metadata(_decoder) || _error) {
    KIV_ERROR("Error locating the initial audio frame");
    return false;
  }
  // Without STREAMINFO nothing tells the length, so no end could be told from a cut.
  if (!_hasStreamInfo) {
    KIV_ERROR("No FLAC stream information in %s", PcmDecoderPathText(path).Get());
    return false;
  }
  uint64_t start = 0;
  if (offsetInBytes != 0) {
    start = PcmDecoderFraction(_totalSamples, offsetInBytes);
    if (!FLAC__stream_decoder_seek_absolute(_decoder, start) || _error) {
      KIV_ERROR("Seek error");
      return false;
    }
    // With blocks of 4096 samples, a seek to 10000 lands in the frame of 8192 to 12287. The
    // library passes Write only the 2288 samples from 10000 on, and the next processing step
    // continues at 12288, so this part would be lost if Decode did not return it first.
    _pending = _count != 0;
  }
  // Counted per channel, like _deliveredSamples: a total of 441000 with a start at 44100 leaves
  // 396900. The comparison keeps the subtraction from wrapping.
  _expectedSamples = _totalSamples > start ? _totalSamples - start : 0;
  return true;
}

int PcmDecoderFlac::Decode() {
  if (_error || _decoder == nullptr) return -1;
  if (_ended) return 0;
  if (_pending) {
    _pending = false;
    return 1;
  }
  // Cleared so that a value other than 0 after a step proves that Write ran in that step.
  _count = 0;
  // A call may end on a frame header or metadata without samples; each makes progress.
  for (int calls = 0; calls < 64; ++calls) {
    const bool processed = FLAC__stream_decoder_process_single(_decoder);
    // Tested before _count, so a block is not delivered when the same step also reported an error.
    if (_error) return -1;
    if (_count != 0) return 1;
    if (!processed) {
      _error = true;
      KIV_ERROR("FLAC decoding error: %s",
                FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(_decoder)]);
      return -1;
    }
    if (FLAC__stream_decoder_get_state(_decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) {
      // 0 means the whole song was delivered; a cut file fails.
      if (_deliveredSamples < _expectedSamples) {
        _error = true;
        KIV_ERROR("FLAC stream ended after %" PRIu64 " of %" PRIu64 " samples",
                  _deliveredSamples, _expectedSamples);
        return -1;
      }
      _ended = true;
      return 0;
    }
  }
  // 64 steps without samples, end or error count as a failure, which keeps a stuck decoder from
  // looping forever.
  _error = true;
  KIV_ERROR("FLAC decoder makes no progress");
  return -1;
}

const int16_t* PcmDecoderFlac::GetBuffer(uint32_t* count) const {
  *count = _count;
  return _output.get();
}

FLAC__StreamDecoderWriteStatus PcmDecoderFlac::Write(const FLAC__Frame* frame,
                                                     const FLAC__int32* const buffer[]) {
  // STREAMINFO uses 0 for an unknown length, and without the length Decode could not tell a
  // complete stream from a cut one.
  if (_totalSamples == 0) {
    KIV_ERROR("ERROR: this example only works for FLAC files that have a _totalSamples count in "
              "STREAMINFO");
    _error = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const uint32_t blockSize = frame->header.blocksize;
  // The frame's own header is checked as well as STREAMINFO. The largest block, 65535 samples,
  // needs 131070 values and just fits.
  if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
      _bitsPerSample != 16 || 2 * static_cast<std::size_t>(blockSize) > kOutputSamples) {
    KIV_ERROR("ERROR: this example only supports 16bit stereo streams");
    _error = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  int16_t* out = _output.get();
  for (uint32_t i = 0; i < blockSize; ++i) {
    // The library gives one array per channel, and the output alternates them: left 1, 2 and right
    // 3, 4 become 1, 3, 2, 4. The narrowing loses nothing because the stream is known to be
    // 16-bit.
    out[2 * i] = static_cast<int16_t>(buffer[0][i]);
    out[2 * i + 1] = static_cast<int16_t>(buffer[1][i]);
  }
  // The two counters differ in unit: a block of 4096 adds 4096 to _deliveredSamples but sets
  // _count to 8192.
  _count = 2 * blockSize;
  _deliveredSamples += blockSize;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus PcmDecoderFlac::WriteCallback(const FLAC__StreamDecoder*,
                                                             const FLAC__Frame* frame,
                                                             const FLAC__int32* const buffer[],
                                                             void* self) {
  return static_cast<PcmDecoderFlac*>(self)->Write(frame, buffer);
}

void PcmDecoderFlac::MetadataCallback(const FLAC__StreamDecoder*,
                                      const FLAC__StreamMetadata* metadata, void* self) {
  PcmDecoderFlac& decoder = *static_cast<PcmDecoderFlac*>(self);
  // By default libFLAC passes on only STREAMINFO, so another type would mean that the decoder's
  // setup has changed.
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) {
    KIV_ASSERT(false);
    return;
  }
  const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
  decoder._hasStreamInfo = true;
  decoder._totalSamples = info.total_samples;
  // A rate or channel count that differs from the recorded one is logged and adopted, not refused;
  // it is Write that rejects frames it cannot handle.
  if (decoder._sampleRate != static_cast<int32_t>(info.sample_rate)) {
    KIV_WARNING("FLAC decoder: the file's sample rate %u differs from the catalogue's %d; the file's is used",
                info.sample_rate, decoder._sampleRate);
    decoder._sampleRate = static_cast<int32_t>(info.sample_rate);
  }
  if (decoder._numChannels != info.channels) {
    KIV_WARNING("FLAC decoder: the file's %u channels differ from the catalogue's %u; the file's are used",
                info.channels, static_cast<unsigned>(decoder._numChannels));
    decoder._numChannels = static_cast<uint16_t>(info.channels);
  }
  decoder._bitsPerSample = info.bits_per_sample;
}

void PcmDecoderFlac::ErrorCallback(const FLAC__StreamDecoder*,
                                   FLAC__StreamDecoderErrorStatus status, void* self) {
  KIV_ERROR("Got error callback: %s", FLAC__StreamDecoderErrorStatusString[status]);
  // libFLAC by itself would look for the next frame and go on; the flag turns lost sync or a bad
  // checksum into a failure of Open or Decode.
  static_cast<PcmDecoderFlac*>(self)->_error = true;
}
