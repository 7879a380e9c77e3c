// An input stream read through a prefetch buffer. Subclasses supply the one raw read; the
// prefetching read on top of it belongs to its users, which own the buffer's fields.
#pragma once

#include <cstdint>

class InputStreamInterface {
 public:
  InputStreamInterface() = default;
  virtual ~InputStreamInterface() { delete[] _prefetchBuffer; }
  InputStreamInterface(const InputStreamInterface&) = delete;
  InputStreamInterface& operator=(const InputStreamInterface&) = delete;

  // Up to size bytes into buffer; *count is what arrived. Returns a transport result code.
  virtual int32_t ReadRaw(uint8_t* buffer, uint32_t size, int32_t* count) = 0;

 protected:
  uint8_t* _prefetchBuffer = nullptr;  // owned array, or none
  uint32_t _prefetchCount = 0;         // bytes held in the buffer
  uint32_t _prefetchPosition = 0;      // next byte to hand out
  bool _endOfSegment = false;          // the last raw read ended at a segment end
};
