// The sink the local HTTP servers hand to the content cache: writes each block into a kit
// output stream (the write side of a reply's ring) with time-out retries, an optional byte
// limit and optional chunked framing. One writer at a time; Close may come from another
// thread.
#pragma once

#include <atomic>
#include <memory>

#include "HttpKit/CacheOutputStream.h"
#include "HttpKit/KivStream.h"
#include "HttpKit/ReplyStartSignal.h"
#include "Shared/KivBase/KivMutex.h"

class PlatinumOutputStreamWrapper : public CacheOutputStream {
 public:
  // Attempts of one write that times out before the write fails.
  static constexpr int kWriteAttempts = 4;

  // byteLimit: bytes the stream may still take, -1 for no limit.
  PlatinumOutputStreamWrapper(std::shared_ptr<KivOutputStream> stream, int64_t byteLimit);
  ~PlatinumOutputStreamWrapper() override;

  bool Write(const uint8_t* buffer, uint32_t size) override;
  // Ends the stream (with the last chunk when chunked) and releases it; after a failed
  // write the stream is aborted instead, so that the reader does not take a cut body for
  // a whole one.
  void Close() override;
  bool IsWritable() override { return true; }
  bool IsClosed() override { return _closed; }
  uint64_t GetSentSize() override { return _bytesSent; }
  // The producer's source failed: Close aborts, so the body is not taken for a whole one.
  void ReportError(int32_t code) override;
  void ReportNotServed(CacheNotServed why) override;
  void EndSegment() override {}
  // The ring's room less what chunked framing adds to a block.
  uint32_t GetWritableSize() override;
  void SetWritableCallback(std::function<void()> callback) override;
  // The stream's region within the byte limit; none when chunked (each block needs its
  // framing first) or at the limit.
  bool LendRegion(uint8_t*& region, uint32_t& size) override;
  bool CommitRegion(uint32_t bytes) override;

  void SetChunked(bool chunked) { _chunked = chunked; }
  // Told of the first bytes written, or of why none will be (set before the sink is handed on).
  void SetStartSignal(std::shared_ptr<ReplyStartSignal> signal) { _start = std::move(signal); }

 private:
  std::shared_ptr<KivOutputStream> GetStream();
  // Writes all of data, retrying time-outs with what is left; the last result.
  int WriteWithRetries(KivOutputStream& stream, const void* data, size_t size);

  KivMutex _streamMutex;
  std::shared_ptr<KivOutputStream> _stream KIV_GUARDED_BY(_streamMutex);
  int64_t _bytesLeft;
  std::atomic<bool> _closed{false};
  std::atomic<uint64_t> _bytesSent{0};
  bool _chunked = false;
  std::atomic<bool> _failed{false};
  // The stream a region is lent from, kept until its commit: a Close meanwhile (another
  // thread) must not free the memory the writer fills.
  std::shared_ptr<KivOutputStream> _lentFrom;
  std::shared_ptr<ReplyStartSignal> _start;
  std::atomic<bool> _toldBytes{false};
  void tellStart(ReplyStart news) {
    if (_start == nullptr || _toldBytes) return;
    _toldBytes = news == ReplyStart::kBytes;
    _start->Note(news);
  }
};
