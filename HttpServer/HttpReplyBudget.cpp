/*
 * Counts the bytes large replies hold against one ceiling under a mutex. Take blocks until its
 * bytes fit and returns a Share; destroying or shrinking that share gives bytes back and wakes the
 * waiters, which each test the room again. HttpBudgetedBody keeps the share beside the reply's
 * bytes, so the budget must outlive both.
 */
#include "HttpServer/HttpReplyBudget.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"

HttpReplyBudget& HttpReplyBudget::Process() {
  static HttpReplyBudget budget;
  return budget;
}

void HttpReplyBudget::SetLimits(uint64_t ceilingBytes, uint32_t waitMs) {
  KivMutexLock lock(_mutex);
  _ceiling = std::max<uint64_t>(ceilingBytes, 1);
  _waitMs = waitMs;
  // A raised ceiling may let waiters in now; they keep the deadline they computed on entry.
  _freed.Broadcast();
}

bool HttpReplyBudget::Fits(uint64_t bytes) {
  KivMutexLock lock(_mutex);
  return bytes <= _ceiling;
}

uint64_t HttpReplyBudget::GetInUse() {
  KivMutexLock lock(_mutex);
  return _inUse;
}

uint64_t HttpReplyBudget::GetRefusedCount() {
  KivMutexLock lock(_mutex);
  return _refused;
}

std::unique_ptr<HttpReplyBudget::Share> HttpReplyBudget::Take(uint64_t bytes, const char* what) {
  if (bytes < kMinBudgetedBytes) return std::make_unique<Share>(*this, 0);
  KivMutexLock lock(_mutex);
  // Capped, an oversized reply can still get in, but only once nothing else is in use.
  bytes = std::min(bytes, _ceiling);
  const int64_t deadline = kiv_get_time_ms64() + _waitMs;
  while (_inUse + bytes > _ceiling) {
    // Room may free just as the time runs out, so a timeout alone does not refuse.
    if (_freed.TimedWaitUntil(_mutex, deadline) == ETIMEDOUT && _inUse + bytes > _ceiling) {
      ++_refused;
      KIV_WARNING_LIMITED("Replies: %s of %llu bytes refused after %u ms; replies in flight hold %llu of %llu bytes", what,
                  static_cast<unsigned long long>(bytes), _waitMs, static_cast<unsigned long long>(_inUse),
                  static_cast<unsigned long long>(_ceiling));
      return nullptr;
    }
  }
  _inUse += bytes;
  return std::make_unique<Share>(*this, bytes);
}

void HttpReplyBudget::give(uint64_t bytes) {
  if (bytes == 0) return;
  KivMutexLock lock(_mutex);
  // Clamped because the unsigned count would otherwise wrap to a huge value.
  _inUse -= std::min(bytes, _inUse);
  _freed.Broadcast();
}

void HttpReplyBudget::grow(uint64_t bytes) {
  if (bytes == 0) return;
  KivMutexLock lock(_mutex);
  // No ceiling test: the bytes exist already. The count may pass the ceiling, and later Takes then
  // wait.
  _inUse += bytes;
}

HttpReplyBudget::Share::~Share() { _budget.give(_bytes); }

void HttpReplyBudget::Share::Resize(uint64_t bytes) {
  if (bytes < _bytes) {
    _budget.give(_bytes - bytes);
  } else {
    _budget.grow(bytes - _bytes);
  }
  _bytes = bytes;
}

HttpBudgetedBody::HttpBudgetedBody(std::string bytes, std::unique_ptr<HttpReplyBudget::Share> share)
    : _bytes(std::move(bytes)), _share(std::move(share)) {
  // The estimate gives way to the real size: 300 KiB taken for a 200 KiB body goes back whole.
  if (_share) _share->Resize(_bytes.size() < HttpReplyBudget::kMinBudgetedBytes ? 0 : _bytes.size());
}

HttpBudgetedBody::~HttpBudgetedBody() = default;

int HttpBudgetedBody::Peek(const uint8_t*& data, size_t size, size_t& bytesRead) {
  bytesRead = 0;
  if (_position >= _bytes.size()) return kKivStreamEndOfStream;
  data = reinterpret_cast<const uint8_t*>(_bytes.data()) + _position;
  bytesRead = std::min(size, _bytes.size() - _position);
  return kKivStreamSuccess;
}

void HttpBudgetedBody::Consume(size_t bytes) { _position = std::min(_bytes.size(), _position + bytes); }

int HttpBudgetedBody::Read(void* buffer, size_t size, size_t& bytesRead) { return ReadByPeek(buffer, size, bytesRead); }

void HttpBudgetedBody::Release() {
  // Swapping frees the buffer, which clear() could keep.
  std::string().swap(_bytes);
  _position = 0;
  _share.reset();
}
