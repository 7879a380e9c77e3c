// A fixed ring between one producer thread and one reader (the thread sending a reply
// body). A full ring makes the writer wait up to its write time-out (then
// kKivStreamTimeout); an empty ring answers kKivStreamWouldBlock at once and the reader
// waits with WaitReadable. After EndOutput the reader drains, then sees the end of the
// stream; after Abort, or when the write side is dropped without EndOutput, it fails.
// Once the read side is released (Release or dropped), every write fails at once, so a
// producer never waits on a reader that left.
#pragma once

#include <functional>
#include <memory>

#include "HttpKit/KivStream.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivOpt/CircularBuffer.h"

class KivRingBufferStream {
 public:
  static constexpr uint32_t kDefaultSize = 32768;
  static constexpr uint32_t kDefaultWriteTimeoutMs = 30000;

  // The two sides of a new ring.
  static void Create(std::shared_ptr<KivInputStream>& readSide,
                     std::shared_ptr<KivOutputStream>& writeSide,
                     uint32_t writeTimeoutMs = kDefaultWriteTimeoutMs,
                     uint32_t size = kDefaultSize);

  KivRingBufferStream(uint32_t size, uint32_t writeTimeoutMs);
  KivRingBufferStream(const KivRingBufferStream&) = delete;
  KivRingBufferStream& operator=(const KivRingBufferStream&) = delete;

  int Read(void* buffer, size_t size, size_t& bytesRead);
  // The next contiguous bytes in place (up to the wrap of the ring and to size); the
  // writer never touches them until Consume gives them back.
  int Peek(const uint8_t*& data, size_t size, size_t& bytesRead);
  void Consume(size_t size);
  int WaitReadable(uint32_t timeoutMs);
  void Interrupt();
  void ReleaseReader();
  int Write(const void* data, size_t size, size_t& bytesWritten);
  // The contiguous free bytes after the data, for the one writer to fill in place: the
  // reader never touches them, so they are written without the lock.
  bool LendRegion(uint8_t*& region, size_t& size);
  bool CommitRegion(size_t bytes);
  void EndOutput(bool complete);
  // Free bytes; less than half the ring arms the writable callback. A ring whose reader
  // left says SIZE_MAX, so that the writer comes and learns it at once.
  size_t GetFreeSize();
  void SetWritableCallback(std::function<void()> callback);

 private:
  KivMutex _mutex;
  KivCondition _readable;  // data, the end, or an interrupt
  KivCondition _writable;  // room, or the reader left
  CircularBuffer _ring KIV_GUARDED_BY(_mutex);
  const uint32_t _writeTimeoutMs;
  bool _ended KIV_GUARDED_BY(_mutex) = false;
  bool _aborted KIV_GUARDED_BY(_mutex) = false;
  bool _readerGone KIV_GUARDED_BY(_mutex) = false;
  bool _interrupted KIV_GUARDED_BY(_mutex) = false;
  bool _readerWaiting KIV_GUARDED_BY(_mutex) = false;
  uint32_t _writerNeeds KIV_GUARDED_BY(_mutex) = 0;  // free bytes a waiting writer wants
  // After bytes were taken: wakes a writer waiting for room and answers the writable
  // callback when it is due (called by the caller without the lock).
  std::function<void()> tookBytes() KIV_REQUIRES(_mutex);
  // The result of a read that found nothing.
  int emptyResult() KIV_REQUIRES(_mutex);

  std::function<void()> _onWritable KIV_GUARDED_BY(_mutex);
  bool _writableWanted KIV_GUARDED_BY(_mutex) = false;  // the writer found no room
};
