// An input stream read through a prefetch buffer. Subclasses supply the one raw read; the
// read-ahead, the buffered read and Skip on top of it are shared, so that a receiver
// looks at the first bytes of a response before it writes anything and skips what the
// reader does not need.
#pragma once

#include <cstdint>

#include "Shared/KivBase/KivReadResult.h"

class InputStreamInterface {
 public:
  // The results of a raw read besides 0 (the transport's codes).
  static constexpr int32_t kEndOfStream = KivReadResult::kEndOfStream;
  static constexpr int32_t kEndOfSegment = KivReadResult::kEndOfSegment;
  // Bytes a Skip pass takes at most.
  static constexpr uint32_t kSkipBlock = 65536;

  InputStreamInterface() = default;
  virtual ~InputStreamInterface() { delete[] _prefetchBuffer; }
  InputStreamInterface(const InputStreamInterface&) = delete;
  InputStreamInterface& operator=(const InputStreamInterface&) = delete;

  // Up to size bytes into buffer; *count is what arrived. Returns a transport result code:
  // 0 (size bytes, or the last bytes of the stream), kEndOfSegment with the bytes before a
  // segment end, kEndOfStream with none once the stream ended, another code with -1.
  virtual int32_t ReadRaw(uint8_t* buffer, uint32_t size, int32_t* count) = 0;

  // Reads ahead until target bytes are held, with one raw read for the missing ones.
  // 0 or kEndOfSegment: done; another result frees the buffer and marks the stream failed.
  int32_t Prefetch(uint32_t target);
  // Fills buffer with up to size bytes: held bytes first, then one raw read for the rest.
  // Returns 0, kEndOfSegment (the bytes end at a segment end), kEndOfStream, or a failure
  // (which marks the stream failed; *count still gives the held bytes copied before it).
  int32_t ReadBuffered(uint8_t* buffer, uint32_t size, uint32_t* count);
  // Reads and drops up to count bytes, held bytes first: the bytes skipped (fewer when
  // the stream ended), or -1 when the stream failed.
  int64_t Skip(uint32_t count);

  bool IsFailed() const { return _failed; }
  void MarkFailed();
  // The result of the last raw read.
  int32_t GetLastReadResult() const { return _lastReadResult; }
  uint32_t GetPrefetchedCount() const { return _prefetchCount - _prefetchPosition; }

 private:
  // Copies up to size held bytes; true when they ended at a segment end.
  uint32_t takePrefetched(uint8_t* buffer, uint32_t size, bool* endOfSegment);
  void freePrefetch();

  uint8_t* _prefetchBuffer = nullptr;  // owned array, or none
  uint32_t _prefetchCapacity = 0;
  uint32_t _prefetchCount = 0;     // bytes held in the buffer
  uint32_t _prefetchPosition = 0;  // next byte to hand out
  bool _endOfSegment = false;      // the held bytes end at a segment end
  bool _failed = false;
  int32_t _lastReadResult = 0;
};
