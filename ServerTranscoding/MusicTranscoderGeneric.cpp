/*
 * Runs a pull pipeline: NextBuffer has the decoder fill a PCM block, feeds that block to the
 * encoder in slices, and returns as soon as the encoder yields bytes. What is left of a block
 * waits in _pending, which points into the decoder's memory, so the decoder may run again only
 * when _pendingCount is 0. When the decoder has no more data, the encoder is flushed once and its
 * last bytes form the final piece.
 */
#include "ServerTranscoding/MusicTranscoderGeneric.h"

#include <algorithm>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFileType.h"
#include "Xml/XMusicProfile.h"

MusicTranscoderGeneric::MusicTranscoderGeneric(const KivFilePath& path, int32_t sourceFileType,
                                               int32_t targetFileType, const XMusicProfile& profile,
                                               uint32_t offsetInSeconds, uint32_t offsetInBytes,
                                               uint16_t channels, int32_t sampleRate,
                                               const uint8_t* albumArt, uint32_t albumArtSize)
    : MusicTranscoder(path),
      _fileType(sourceFileType),
      _offsetInSeconds(offsetInSeconds),
      _offsetInBytes(offsetInBytes),
      _channels(channels),
      _sampleRate(sampleRate),
      _albumArt(albumArt),
      _albumArtSize(albumArt != nullptr ? albumArtSize : 0) {
  KIV_ASSERT(_fileType == FILETYPE_MP3 || _fileType == FILETYPE_WMA || _fileType == FILETYPE_M4A ||
             _fileType == FILETYPE_ALAC || _fileType == FILETYPE_M4P || _fileType == FILETYPE_M4B ||
             _fileType == FILETYPE_M4V || _fileType == FILETYPE_FLAC ||
             _fileType == FILETYPE_OGGVORBIS);
  KIV_ASSERT(targetFileType == FILETYPE_MP3 || targetFileType == FILETYPE_OGGVORBIS);
  // Created here because the profile is not kept. A null result is not reported until Initialize.
  _encoder = MusicEncoder::Create(channels, sampleRate, targetFileType, profile.vbrSupported,
                                  profile.requestedBitRate);
}

MusicTranscoderGeneric::~MusicTranscoderGeneric() {
  _encoder.reset();
  _decoder.reset();
}

bool MusicTranscoderGeneric::Initialize() {
  // Only a coarse range check on the numeric values of the file types; PcmDecoder::Create still
  // refuses types within the range that it has no decoder for.
  if (_fileType < FILETYPE_M4P || _fileType > FILETYPE_FLAC) {
    KIV_ERROR("FileType %d not supported by this transcoder", _fileType);
    return false;
  }
  _decoder = PcmDecoder::Create(_channels, _sampleRate, _fileType);
  if (_decoder == nullptr || !_decoder->Open(_path, _offsetInSeconds, _offsetInBytes)) {
    KIV_ERROR("Could not initialize the PCM Stream for file %s", PcmDecoderPathText(_path).Get());
    // Without a decoder, a later NextBuffer reports failure instead of reading from a source that
    // did not open.
    _decoder.reset();
    return false;
  }
  if (_encoder != nullptr && _encoder->Init(_offsetInSeconds, _albumArt, _albumArtSize)) return true;
  KIV_ERROR("Could not initialize Stream Encoder");
  return false;
}

const uint8_t* MusicTranscoderGeneric::NextBuffer(int32_t* length) {
  *length = 0;
  // _ended is set after errors too, so a failure is reported once and later calls give length 0.
  if (_ended || _encoder == nullptr) return nullptr;
  // Invalidates the piece returned by the previous call, since that pointed into this vector.
  _lastOutput.clear();
  *length = -1;
  if (_decoder == nullptr) {
    KIV_ERROR("Transcoder of %s used before Initialize", PcmDecoderPathText(_path).Get());
    _ended = true;
    return nullptr;
  }
  // Counted in 16-bit values, not frames: 32768 for stereo. As a multiple of the channel count, it
  // never cuts through a frame.
  const uint32_t slice = MAX_FRAMES_PER_ENCODE * (_channels != 0 ? _channels : 2u);
  for (;;) {
    if (_pendingCount == 0) {
      const int decoded = _decoder->Decode();
      if (decoded < 0) {
        KIV_ERROR("Stream conversion failed for file %s", PcmDecoderPathText(_path).Get());
        _ended = true;
        return nullptr;
      }
      if (decoded == 0) {
        // Set before the flush, so its bytes are the last piece. A flush without bytes returns
        // length 0 and is itself the end.
        _ended = true;
        const int32_t flushed = _encoder->Flush(&_lastOutput);
        *length = flushed < 0 ? -1 : flushed;
        return flushed > 0 ? _lastOutput.data() : nullptr;
      }
      uint32_t count = 0;
      _pending = _decoder->GetBuffer(&count);
      // A missing or empty block leaves the count at 0, and the loop decodes again.
      _pendingCount = _pending != nullptr ? count : 0;
      continue;
    }
    // A stereo block of 40000 values is encoded as 32768 and then 7232.
    const uint32_t take = std::min(_pendingCount, slice);
    const int32_t encoded = _encoder->Encode(_pending, take, &_lastOutput);
    _pending += take;
    _pendingCount -= take;
    // An encoder may collect input for a while before it has bytes to give. Returning length 0
    // then would look like the end of the stream, so the loop goes on with more PCM.
    if (encoded > 0) {
      *length = encoded;
      return _lastOutput.data();
    }
  }
}
