// The sink into which the content cache writes one file for a local player, block by block,
// from its own thread. Once ClientContentCache::AsyncWriteXFileToOutputStream accepts a
// sink, the cache owns it: it checks IsWritable, asks GetPreferredBlockSize for its read
// size, writes consecutive blocks, reports a failed prefetch with ReportError, closes the
// sink when the body is complete or abandoned and deletes it with its read request. A
// Write returning false means the reader is gone: the cache stops and drops the request.
// A sink with a bounded buffer says how much it takes now (GetWritableSize) and calls the
// writable callback once its reader drained it to half: the cache's thread then never
// waits for one slow player. Every operation has a harmless default so that a sink
// overrides only what it serves.
#pragma once

#include <cstdint>
#include <functional>

// Why the cache ends a request before it wrote any byte of it.
enum class CacheNotServed {
  kRefused,   // the buddy refused the file: gone, changed, or not for us
  kNoAnswer,  // the buddy's stream ended (or stalled) before its answer
  kTimedOut,  // no answer within the request's time-out
};

class CacheOutputStream {
 public:
  CacheOutputStream() = default;
  CacheOutputStream(const CacheOutputStream&) = delete;
  CacheOutputStream& operator=(const CacheOutputStream&) = delete;
  virtual ~CacheOutputStream() = default;

  // Hands over the next size bytes; false: the reader is gone, stop writing.
  virtual bool Write(const uint8_t* /*buffer*/, uint32_t /*size*/) { return false; }
  // No more data: the reader sees the end of the body.
  virtual void Close() {}
  virtual bool IsWritable() { return false; }
  virtual bool IsClosed() { return true; }
  // Bytes accepted so far.
  virtual uint64_t GetSentSize() { return 0; }
  // The cache's last error when a prefetch from the buddy failed.
  virtual void ReportError(int32_t /*code*/) {}
  // Told before the Close of a request the cache gives up before its first byte.
  virtual void ReportNotServed(CacheNotServed /*why*/) {}
  // Size of the blocks the cache should write into this sink.
  virtual uint32_t GetPreferredBlockSize(uint32_t suggested) { return suggested; }
  // Ends the current segment of a segmented sink.
  virtual void EndSegment() {}

  // Bytes a Write takes now without waiting for the reader; kNoLimit when it never waits.
  static constexpr uint32_t kNoLimit = UINT32_MAX;
  virtual uint32_t GetWritableSize() { return kNoLimit; }
  // Set once, before the first write: called (on any thread, never under the writer's
  // locks) when a sink that had no room has been drained to half its buffer.
  virtual void SetWritableCallback(std::function<void()> /*callback*/) {}

  // A sink over a buffer of its own may lend the cache a region of it to read a file's
  // bytes into in place, instead of a Write that copies them: up to size bytes from
  // region (size 0: no room now, as GetWritableSize 0). False: use Write. The region stays
  // the caller's until CommitRegion, which hands over its first bytes (false: the reader
  // is gone, stop writing) and must come before any other call that writes.
  virtual bool LendRegion(uint8_t*& /*region*/, uint32_t& size) {
    size = 0;
    return false;
  }
  virtual bool CommitRegion(uint32_t /*bytes*/) { return false; }
};
