#include "ServerTranscoding/MusicTranscoderNull.h"

#include <algorithm>
#include <cstring>

MusicTranscoderNull::MusicTranscoderNull(const KivFilePath& path, int32_t /*sourceFileType*/,
                                         const XMusicProfile& /*profile*/, uint32_t /*offsetInSeconds*/,
                                         uint32_t /*offsetInBytes*/, uint16_t /*channels*/,
                                         int32_t /*sampleRate*/, const uint8_t* buffer,
                                         uint32_t bufferLength)
    : MusicTranscoder(path),
      _buffer(buffer),
      _bufferLength(buffer != nullptr ? bufferLength : 0) {}

MusicTranscoderNull::~MusicTranscoderNull() = default;

bool MusicTranscoderNull::Initialize() {
  // One byte more than asked, so that even an empty copy has an address to hand out.
  _copy.reset(new uint8_t[static_cast<size_t>(_bufferLength) + 1]);
  if (_bufferLength > 0) std::memcpy(_copy.get(), _buffer, _bufferLength);
  _total = _bufferLength;
  _position = 0;
  return true;
}

const uint8_t* MusicTranscoderNull::NextBuffer(int32_t* length) {
  *length = 0;
  if (_ended) return nullptr;
  if (_copy == nullptr) {
    *length = -1;  // used before Initialize
    return nullptr;
  }
  const uint32_t size = std::min(_total - _position, PIECE_SIZE);
  const uint8_t* piece = _copy.get() + _position;
  _position += size;
  if (size < PIECE_SIZE) _ended = true;
  *length = static_cast<int32_t>(size);
  return piece;
}
