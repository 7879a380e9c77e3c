// A byte ring of fixed size, allocated once. Data moves in contiguous pieces: a writer
// copies at most GetContiguousFreeBufferSize() bytes to GetWritePointer() and commits them,
// a reader copies at most GetContiguousDataBufferSize() bytes from GetReadPointer() and
// discards them; Write and Read loop over the wrap for callers that want whole spans.
// Not thread-safe: the owner locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Shared/KivBase/KivTrace.h"

class CircularBuffer {
 public:
  explicit CircularBuffer(uint32_t bufferSize)
      : _buffer(new uint8_t[bufferSize]), _bufferSize(bufferSize) {}
  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  uint32_t GetBufferSize() const { return _bufferSize; }
  uint32_t GetDataSize() const { return _dataSize; }
  uint32_t GetFreeSize() const { return _bufferSize - _dataSize; }

  uint32_t GetContiguousDataBufferSize() const {
    return _readPosition + _dataSize <= _bufferSize ? _dataSize : _bufferSize - _readPosition;
  }
  uint32_t GetContiguousFreeBufferSize() const {
    return _readPosition + _dataSize < _bufferSize ? _bufferSize - (_readPosition + _dataSize)
                                                   : _bufferSize - _dataSize;
  }
  const uint8_t* GetReadPointer() const { return _buffer.get() + _readPosition; }
  uint8_t* GetWritePointer() { return _buffer.get() + WritePosition(); }

  // After copying dataSize bytes to GetWritePointer().
  void CommitWrite(uint32_t dataSize) {
    KIV_ASSERT(dataSize <= GetContiguousFreeBufferSize());
    _dataSize += dataSize;
    KIV_ASSERT(_dataSize <= _bufferSize);
  }
  // After copying sizeToDiscard bytes from GetReadPointer().
  void Discard(uint32_t sizeToDiscard) {
    KIV_ASSERT(sizeToDiscard <= GetContiguousDataBufferSize());
    KIV_ASSERT(sizeToDiscard <= _dataSize);
    _dataSize -= sizeToDiscard;
    _readPosition = (_readPosition + sizeToDiscard) % _bufferSize;
  }

  // Copies in as much of data as there is room for; the count copied.
  uint32_t Write(const uint8_t* data, uint32_t size) {
    uint32_t done = 0;
    while (done < size && GetFreeSize() > 0) {
      const uint32_t piece = std::min(size - done, GetContiguousFreeBufferSize());
      std::memcpy(GetWritePointer(), data + done, piece);
      CommitWrite(piece);
      done += piece;
    }
    return done;
  }
  // Takes out up to size bytes; the count taken.
  uint32_t Read(uint8_t* out, uint32_t size) {
    uint32_t done = 0;
    while (done < size && _dataSize > 0) {
      const uint32_t piece = std::min(size - done, GetContiguousDataBufferSize());
      std::memcpy(out + done, GetReadPointer(), piece);
      Discard(piece);
      done += piece;
    }
    return done;
  }

 private:
  uint32_t WritePosition() const { return (_readPosition + _dataSize) % _bufferSize; }

  std::unique_ptr<uint8_t[]> _buffer;
  const uint32_t _bufferSize;
  uint32_t _readPosition = 0;
  uint32_t _dataSize = 0;
};
