/*
 * Serves buffered reads over a subclass's single raw read. Prefetch stores bytes ahead, and
 * ReadBuffered hands those out before it issues a raw read of its own; Skip loops over
 * ReadBuffered, so reading ahead never changes the order of the bytes. A segment end met while
 * reading ahead is kept with the held bytes and reported with the last of them. A failure is
 * permanent: once it is marked, these calls no longer touch the source.
 */
#include "Shared/KivBase/InputStreamInterface.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Shared/KivBase/KivTrace.h"

namespace {

// The code a failed stream reports when its last raw read itself did not fail.
constexpr int32_t kGenericFailure = 10;

bool IsData(int32_t result) { return result == 0 || result == InputStreamInterface::kEndOfSegment; }

}  // namespace

void InputStreamInterface::MarkFailed() {
  _failed = true;
  // Callers take 0, a segment end and the stream end as normal results, so a failed stream must
  // not keep one of them; a real error code stays.
  if (IsData(_lastReadResult) || _lastReadResult == kEndOfStream) _lastReadResult = kGenericFailure;
}

void InputStreamInterface::freePrefetch() {
  delete[] _prefetchBuffer;
  _prefetchBuffer = nullptr;
  _prefetchCapacity = 0;
  _prefetchCount = 0;
  _prefetchPosition = 0;
}

uint32_t InputStreamInterface::takePrefetched(uint8_t* buffer, uint32_t size, bool* endOfSegment) {
  *endOfSegment = false;
  const uint32_t held = GetPrefetchedCount();
  if (held == 0) return 0;
  if (_prefetchBuffer == nullptr) {
    KIV_ERROR("InputStreamInterface: %u prefetched bytes counted without a buffer; dropped", held);
    _prefetchCount = _prefetchPosition = 0;
    return 0;
  }
  const uint32_t taken = std::min(held, size);
  memcpy(buffer, _prefetchBuffer + _prefetchPosition, taken);
  _prefetchPosition += taken;
  // Only the read that takes the last held byte reports the segment end: 10 held bytes read 4 at a
  // time give 4, 4 and 2, and the third call carries the flag.
  if (_prefetchPosition == _prefetchCount) {
    *endOfSegment = _endOfSegment;
    _endOfSegment = false;
    freePrefetch();
  }
  return taken;
}

int32_t InputStreamInterface::Prefetch(uint32_t target) {
  if (_failed) return _lastReadResult;
  const uint32_t held = GetPrefetchedCount();
  // Held bytes that end a segment are read first: reading on would lose the segment end.
  if (held >= target || (held > 0 && _endOfSegment)) return 0;
  // A partly read buffer is replaced even when it is large enough, because the raw read appends at
  // offset held. With 3 of 8 bytes left and a target of 8, the 3 move to the front and 5 are
  // requested.
  if (_prefetchCapacity < target || _prefetchPosition != 0) {
    auto* buffer = new uint8_t[target];
    if (held > 0) memcpy(buffer, _prefetchBuffer + _prefetchPosition, held);
    delete[] _prefetchBuffer;
    _prefetchBuffer = buffer;
    _prefetchCapacity = target;
    _prefetchCount = held;
    _prefetchPosition = 0;
  }
  int32_t count = 0;
  const int32_t result = ReadRaw(_prefetchBuffer + held, target - held, &count);
  _lastReadResult = result;
  // The stream end is no failure here: held bytes stay readable, and the caller learns of the
  // shortfall from GetPrefetchedCount.
  if (result == kEndOfStream) return 0;
  if (!IsData(result) || count < 0 || static_cast<uint32_t>(count) > target - held) {
    freePrefetch();
    MarkFailed();
    return _lastReadResult;
  }
  _prefetchCount = held + static_cast<uint32_t>(count);
  _endOfSegment = result == kEndOfSegment;
  if (_prefetchCount == 0) freePrefetch();
  return result;
}

int32_t InputStreamInterface::ReadBuffered(uint8_t* buffer, uint32_t size, uint32_t* count) {
  *count = 0;
  if (_failed) return _lastReadResult;
  bool endOfSegment = false;
  const uint32_t taken = takePrefetched(buffer, size, &endOfSegment);
  *count = taken;
  if (endOfSegment) return kEndOfSegment;
  if (taken == size) return 0;
  int32_t read = 0;
  const int32_t result = ReadRaw(buffer + taken, size - taken, &read);
  _lastReadResult = result;
  // Held bytes already copied are delivered with 0 first; the next call holds nothing, reads raw
  // again and reports the end.
  if (result == kEndOfStream) return taken > 0 ? 0 : kEndOfStream;
  if (!IsData(result) || read < 0 || static_cast<uint32_t>(read) > size - taken) {
    MarkFailed();
    return _lastReadResult;
  }
  *count = taken + static_cast<uint32_t>(read);
  return result;
}

int64_t InputStreamInterface::Skip(uint32_t count) {
  if (count == 0) return 0;
  if (_failed) return -1;
  std::vector<uint8_t> scratch(std::min(count, kSkipBlock));
  int64_t total = 0;
  while (total < count) {
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(count - total, kSkipBlock));
    uint32_t got = 0;
    const int32_t result = ReadBuffered(scratch.data(), want, &got);
    total += got;
    if (result == kEndOfStream) break;
    if (!IsData(result)) return -1;
    // Nothing and no segment end: the stream has no more to give.
    if (got == 0 && result != kEndOfSegment) break;
  }
  return total;
}
