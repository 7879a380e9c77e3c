/*
 * Passes a producer's blocks on to a KivOutputStream, either copied by Write or filled in place
 * between LendRegion and CommitRegion, and counts the bytes sent and left. A stream failure, a
 * time-out that outlasts its retries or a reported source error sets _failed, after which writes
 * are refused and Close aborts the stream instead of ending it. Writers take their own reference
 * through GetStream, so a Close on another thread can empty the member without freeing a stream in
 * use. The start signal hears of the first bytes, an error or the close.
 */
#include "HttpKit/PlatinumOutputStreamWrapper.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Shared/KivBase/KivTrace.h"

// Folds every negative limit into -1, so that _bytesLeft >= 0 means limited; 0 is a real limit and
// lets no bytes of an unchunked body through.
PlatinumOutputStreamWrapper::PlatinumOutputStreamWrapper(std::shared_ptr<KivOutputStream> stream,
                                                         int64_t byteLimit)
    : _stream(std::move(stream)), _bytesLeft(byteLimit < 0 ? -1 : byteLimit) {}

PlatinumOutputStreamWrapper::~PlatinumOutputStreamWrapper() {
  // A sink dropped without Close still ends or aborts its stream here.
  if (!_closed) Close();
  const uint64_t sent = _bytesSent;
  KIV_DEBUG("PlatinumOutputStreamWrapper::~PlatinumOutputStreamWrapper(): bytesSent=%" PRIu64
            " (hex: %" PRIx64 ")",
            sent, sent);
}

std::shared_ptr<KivOutputStream> PlatinumOutputStreamWrapper::GetStream() {
  KivMutexLock lock(_streamMutex);
  return _stream;
}

// With kWriteAttempts at 4, up to three retries follow the first try and the log counts them down
// 3, 2, 1. Only a time-out is tried again, and not once _closed is set.
int PlatinumOutputStreamWrapper::WriteWithRetries(KivOutputStream& stream, const void* data,
                                                  size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  for (int attempt = 1;; ++attempt) {
    size_t taken = 0;
    const int result = stream.WriteFully(bytes + done, size - done, &taken);
    // A retry continues after the bytes the stream already took.
    done += taken;
    if (result != kKivStreamTimeout || attempt == kWriteAttempts || _closed) return result;
    KIV_ERROR_LIMITED("PlatinumOutputStreamWrapper(): write timed out retry %d", kWriteAttempts - attempt);
  }
}

bool PlatinumOutputStreamWrapper::Write(const uint8_t* buffer, uint32_t size) {
  std::shared_ptr<KivOutputStream> stream = GetStream();
  if (stream == nullptr || _closed || _failed) {
    KIV_ERROR_LIMITED("PlatinumOutputStreamWrapper(): fail to write %u bytes result %d", size,
                      static_cast<int>(kKivStreamFailure));
    return false;
  }
  // An empty chunk would end a chunked body in its middle.
  if (size == 0) return true;
  uint32_t amount = size;
  int result = kKivStreamSuccess;
  if (_chunked) {
    char line[16];
    // The size line is hexadecimal: 255 gives "ff" and the line end. A 32-bit size needs at most 8
    // digits, so digits, line end and final zero fit in 16 bytes.
    const int length = std::snprintf(line, sizeof line, "%x\r\n", size);
    result = WriteWithRetries(*stream, line, static_cast<size_t>(length));
  } else if (_bytesLeft >= 0 && _bytesLeft < amount) {
    // A block over the limit is cut and still counts as written: with 100 bytes left, a block of
    // 4096 sends 100, drops 3996 and returns true.
    amount = static_cast<uint32_t>(_bytesLeft);
  }
  if (result == kKivStreamSuccess && amount > 0) {
    // A reply's head waits for its first bytes, and its reader starts only then: what fits
    // now goes first and is told, so that a block larger than the stream's room never waits
    // for that reader.
    size_t first = 0;
    if (_start != nullptr && !_toldBytes) {
      const size_t room = stream->GetWritableSize();
      // With room for 1000 of 4096 bytes, 1000 go first, the signal is told, and the other 3096
      // follow.
      if (room > 0 && room < amount) first = room;
    }
    if (first > 0) {
      result = WriteWithRetries(*stream, buffer, first);
      if (result == kKivStreamSuccess) tellStart(ReplyStart::kBytes);
    }
    if (result == kKivStreamSuccess) result = WriteWithRetries(*stream, buffer + first, amount - first);
  }
  if (result == kKivStreamSuccess && _chunked) result = WriteWithRetries(*stream, "\r\n", 2);
  if (result == kKivStreamFailure) {
    // The reply's reader left: the player hung up, an ordinary end.
    const uint64_t sent = _bytesSent;
    KIV_INFO_LIMITED("PlatinumOutputStreamWrapper(): the player went away after %" PRIu64 " bytes (stream result %d)",
                     sent, result);
    _failed = true;
    return false;
  }
  // Time-outs that used up their attempts land here, and so does a write that succeeded while
  // another thread closed the sink.
  if (result != kKivStreamSuccess || _closed) {
    KIV_ERROR_LIMITED("PlatinumOutputStreamWrapper(): fail to write %u bytes result %d", size, result);
    _failed = true;
    return false;
  }
  KIV_DEBUG("PlatinumOutputStreamWrapper(): Wrote %u bytes - Bytes left to send %" PRId64, amount,
            _bytesLeft);
  // Counts body bytes only, not the chunk framing around them.
  _bytesSent += amount;
  if (_bytesLeft >= 0) _bytesLeft = _bytesLeft > amount ? _bytesLeft - amount : 0;
  if (amount > 0) tellStart(ReplyStart::kBytes);
  return true;
}

void PlatinumOutputStreamWrapper::ReportError(int32_t code) {
  const uint64_t sent = _bytesSent;
  KIV_INFO_LIMITED("PlatinumOutputStreamWrapper(): the source failed (%d) after %" PRIu64 " bytes",
                   static_cast<int>(code), sent);
  // Makes later writes fail and Close abort; the news below counts only if no other came first.
  _failed = true;
  tellStart(ReplyStart::kFailed);
}

void PlatinumOutputStreamWrapper::ReportNotServed(CacheNotServed why) {
  tellStart(why == CacheNotServed::kRefused    ? ReplyStart::kRefused
            : why == CacheNotServed::kNoAnswer ? ReplyStart::kNoAnswer
                                               : ReplyStart::kTimedOut);
}

uint32_t PlatinumOutputStreamWrapper::GetWritableSize() {
  std::shared_ptr<KivOutputStream> stream = GetStream();
  // A closed or failed sink is written at once, and fails.
  if (stream == nullptr || _closed || _failed) return kNoLimit;
  const size_t room = stream->GetWritableSize();
  if (room >= kNoLimit) return kNoLimit;
  // "<hex size>\r\n" before a chunk and "\r\n" after it.
  const size_t framing = _chunked ? 12 : 0;
  return room > framing ? static_cast<uint32_t>(room - framing) : 0;
}

void PlatinumOutputStreamWrapper::SetWritableCallback(std::function<void()> callback) {
  std::shared_ptr<KivOutputStream> stream = GetStream();
  if (stream != nullptr) stream->SetWritableCallback(std::move(callback));
}

bool PlatinumOutputStreamWrapper::LendRegion(uint8_t*& region, uint32_t& size) {
  region = nullptr;
  size = 0;
  std::shared_ptr<KivOutputStream> stream = GetStream();
  if (stream == nullptr || _closed || _failed || _chunked || _bytesLeft == 0) return false;
  size_t room = 0;
  if (!stream->LendRegion(region, room)) return false;
  // A limit of 0 has returned above and -1 means none, so only a real limit cuts the region: room
  // for 8192 with 5000 left lends 5000.
  if (_bytesLeft > 0) room = std::min<size_t>(room, static_cast<size_t>(_bytesLeft));
  size = static_cast<uint32_t>(std::min<size_t>(room, kNoLimit - 1));
  _lentFrom = std::move(stream);
  return true;
}

bool PlatinumOutputStreamWrapper::CommitRegion(uint32_t bytes) {
  // Taking the reference out makes one lend good for one commit; a second commit finds null and
  // fails the sink.
  const std::shared_ptr<KivOutputStream> stream = std::move(_lentFrom);
  _lentFrom = nullptr;
  if (stream == nullptr) {
    KIV_ERROR("PlatinumOutputStreamWrapper(): %u bytes committed without a lent region", bytes);
    _failed = true;
    return false;
  }
  if (_closed || _failed || !stream->CommitRegion(bytes)) {
    const uint64_t sent = _bytesSent;
    KIV_INFO_LIMITED("PlatinumOutputStreamWrapper(): the player went away after %" PRIu64 " bytes", sent);
    _failed = true;
    return false;
  }
  _bytesSent += bytes;
  if (_bytesLeft >= 0) _bytesLeft = _bytesLeft > bytes ? _bytesLeft - bytes : 0;
  if (bytes > 0) tellStart(ReplyStart::kBytes);
  return true;
}

void PlatinumOutputStreamWrapper::Close() {
  std::shared_ptr<KivOutputStream> stream;
  {
    KivMutexLock lock(_streamMutex);
    // The swap hands the stream to one caller only, so a repeated Close does not end it twice. The
    // lock is released before the last chunk, whose write may block.
    stream.swap(_stream);
  }
  if (stream != nullptr) {
    if (_failed) {
      stream->Abort();
    } else {
      if (_chunked) WriteWithRetries(*stream, "0\r\n\r\n", 5);
      stream->EndOutput();
    }
  }
  // Set after the last chunk is written, because WriteWithRetries stops retrying once _closed is
  // true.
  _closed = true;
  // Without news before, the body ended before its first byte.
  tellStart(ReplyStart::kEnded);
}
