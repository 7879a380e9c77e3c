/*
 * Joins a producer and a reader through one mutex-guarded circular buffer, handed out as two
 * adapters that share ownership of it. Bytes enter by Write or by LendRegion with CommitRegion,
 * and leave by Read or by Peek with Consume; both ways out go through tookBytes, which decides
 * whether the producer is woken or called back. EndOutput and ReleaseReader only set flags and
 * wake waiters, and the other side meets those flags at its next transfer.
 */
#include "HttpKit/KivRingBufferStream.h"

#include <errno.h>

#include <algorithm>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

class ReadSide : public KivInputStream {
 public:
  explicit ReadSide(std::shared_ptr<KivRingBufferStream> ring) : _ring(std::move(ring)) {}
  ~ReadSide() override { _ring->ReleaseReader(); }
  int Read(void* buffer, size_t size, size_t& bytesRead) override {
    return _ring->Read(buffer, size, bytesRead);
  }
  bool CanPeek() const override { return true; }
  int Peek(const uint8_t*& data, size_t size, size_t& bytesRead) override {
    return _ring->Peek(data, size, bytesRead);
  }
  void Consume(size_t bytes) override { _ring->Consume(bytes); }
  int WaitReadable(uint32_t timeoutMs) override { return _ring->WaitReadable(timeoutMs); }
  void Interrupt() override { _ring->Interrupt(); }
  void Release() override { _ring->ReleaseReader(); }

 private:
  std::shared_ptr<KivRingBufferStream> _ring;
};

class WriteSide : public KivOutputStream {
 public:
  explicit WriteSide(std::shared_ptr<KivRingBufferStream> ring) : _ring(std::move(ring)) {}
  // A producer that drops its side without ending the output leaves the data incomplete.
  ~WriteSide() override { _ring->EndOutput(false); }
  int Write(const void* data, size_t size, size_t& bytesWritten) override {
    return _ring->Write(data, size, bytesWritten);
  }
  // The first verdict stands: the destructor's later EndOutput(false) finds _ended set and cannot
  // turn this clean end into a failure.
  void EndOutput() override { _ring->EndOutput(true); }
  void Abort() override { _ring->EndOutput(false); }
  size_t GetWritableSize() override { return _ring->GetFreeSize(); }
  bool LendRegion(uint8_t*& region, size_t& size) override { return _ring->LendRegion(region, size); }
  bool CommitRegion(size_t bytes) override { return _ring->CommitRegion(bytes); }
  void SetWritableCallback(std::function<void()> callback) override {
    _ring->SetWritableCallback(std::move(callback));
  }

 private:
  std::shared_ptr<KivRingBufferStream> _ring;
};

}  // namespace

void KivRingBufferStream::Create(std::shared_ptr<KivInputStream>& readSide,
                                 std::shared_ptr<KivOutputStream>& writeSide,
                                 uint32_t writeTimeoutMs, uint32_t size) {
  auto ring = std::make_shared<KivRingBufferStream>(size, writeTimeoutMs);
  readSide = std::make_shared<ReadSide>(ring);
  writeSide = std::make_shared<WriteSide>(ring);
}

KivRingBufferStream::KivRingBufferStream(uint32_t size, uint32_t writeTimeoutMs)
    : _ring(std::max<uint32_t>(size, 1)), _writeTimeoutMs(writeTimeoutMs) {}

// The threshold mirrors the one in GetFreeSize and LendRegion: in a ring of 32768 they arm the
// callback below 16384 free bytes, and it comes due here once 16384 are free. Clearing
// _writableWanted gives one call per arming. A blocked Write is signalled only when its own
// _writerNeeds is met.
std::function<void()> KivRingBufferStream::tookBytes() {
  if (_writerNeeds > 0 && _ring.GetFreeSize() >= _writerNeeds) _writable.Signal();
  if (_writableWanted && _ring.GetFreeSize() >= _ring.GetBufferSize() / 2) {
    _writableWanted = false;
    return _onWritable;
  }
  return nullptr;
}

// Callers come here only with the ring empty, so bytes written before an abort are still delivered
// ahead of the failure. _aborted is tested first because an abort sets _ended as well.
int KivRingBufferStream::emptyResult() {
  if (_aborted) return kKivStreamFailure;
  if (_ended) return kKivStreamEndOfStream;
  return kKivStreamWouldBlock;
}

int KivRingBufferStream::Read(void* buffer, size_t size, size_t& bytesRead) {
  bytesRead = 0;
  std::function<void()> callback;
  {
    KivMutexLock lock(_mutex);
    if (_ring.GetDataSize() == 0) return emptyResult();
    // Half a ring at a time: the writer refills one half while the reader sends the
    // other, instead of the two taking turns over the whole ring.
    const uint32_t piece = static_cast<uint32_t>(
        std::min<size_t>(size, std::max<uint32_t>(_ring.GetBufferSize() / 2, 1)));
    // The floor of 1 in piece keeps a one-byte ring readable, since half of it rounds to 0. From a
    // full ring of 32768, a request for 20000 takes 16384, just enough to wake a writer waiting
    // for half.
    bytesRead = _ring.Read(static_cast<uint8_t*>(buffer), piece);
    callback = tookBytes();
  }
  // Called after the lock's block has ended, because a callback that asks GetFreeSize or writes
  // takes _mutex itself.
  if (callback) callback();
  return kKivStreamSuccess;
}

int KivRingBufferStream::Peek(const uint8_t*& data, size_t size, size_t& bytesRead) {
  KivMutexLock lock(_mutex);
  bytesRead = 0;
  data = nullptr;
  if (_ring.GetDataSize() == 0) return emptyResult();
  // Nothing is removed yet, so the same bytes are offered again until Consume. Data that wraps
  // needs two rounds, the second starting at the front of the buffer.
  data = _ring.GetReadPointer();
  bytesRead = std::min<size_t>(size, _ring.GetContiguousDataBufferSize());
  return kKivStreamSuccess;
}

void KivRingBufferStream::Consume(size_t size) {
  std::function<void()> callback;
  {
    KivMutexLock lock(_mutex);
    // Never more than was lent.
    const uint32_t taken = static_cast<uint32_t>(std::min<size_t>(size, _ring.GetContiguousDataBufferSize()));
    if (taken == 0) return;
    _ring.Discard(taken);
    callback = tookBytes();
  }
  if (callback) callback();
}

int KivRingBufferStream::WaitReadable(uint32_t timeoutMs) {
  KivMutexLock lock(_mutex);
  const uint32_t start = kiv_get_time_ms();
  for (;;) {
    if (_interrupted) return kKivStreamInterrupted;
    if (_ring.GetDataSize() > 0 || _ended) return kKivStreamSuccess;
    // Unsigned subtraction stays right when the millisecond count wraps. Each turn waits only for
    // the remainder: of 1000 ms, a wake-up after 300 leaves 700.
    const uint32_t waited = kiv_get_time_ms() - start;
    if (waited >= timeoutMs) return kKivStreamTimeout;
    _readerWaiting = true;
    _readable.TimedWait(_mutex, timeoutMs - waited);
    _readerWaiting = false;
  }
}

void KivRingBufferStream::Interrupt() {
  KivMutexLock lock(_mutex);
  _interrupted = true;
  _readable.Broadcast();
}

void KivRingBufferStream::ReleaseReader() {
  std::function<void()> callback;
  {
    KivMutexLock lock(_mutex);
    _readerGone = true;
    _writable.Broadcast();
    // Due even though no room was made: a producer that stopped for want of room must come back to
    // learn that its reader left.
    if (_writableWanted) callback = _onWritable;
    _writableWanted = false;
  }
  if (callback) callback();
}

size_t KivRingBufferStream::GetFreeSize() {
  KivMutexLock lock(_mutex);
  if (_readerGone || _ended) return SIZE_MAX;
  // A writer told less than half the ring may stop for want of room: it is called back.
  const size_t free = _ring.GetFreeSize();
  if (free < _ring.GetBufferSize() / 2) _writableWanted = true;
  return free;
}

// Read, Consume and ReleaseReader run a copy taken under the lock, so the old callback may still
// run after this returns; whatever it captures must live long enough for that.
void KivRingBufferStream::SetWritableCallback(std::function<void()> callback) {
  KivMutexLock lock(_mutex);
  _onWritable = std::move(callback);
}

int KivRingBufferStream::Write(const void* data, size_t size, size_t& bytesWritten) {
  bytesWritten = 0;
  if (size == 0) return kKivStreamSuccess;
  KivMutexLock lock(_mutex);
  // A writer that waits goes on only when a good part of the ring is free, so that a
  // fast producer and reader move large pieces instead of waking each other per byte.
  const uint32_t enough = static_cast<uint32_t>(
      std::min<size_t>(size, std::max<uint32_t>(_ring.GetBufferSize() / 2, 1)));
  uint32_t start = 0;
  for (bool first = true;; first = false) {
    if (_readerGone || _ended) return kKivStreamFailure;
    // The first pass accepts any room at all: 10000 bytes offered to 100 free ones write 100 and
    // succeed, so callers must go by bytesWritten. After a wait the bar is enough, here 10000 in a
    // ring of 32768, or 16384 for a larger write.
    if (first ? _ring.GetFreeSize() > 0 : _ring.GetFreeSize() >= enough) {
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size, _ring.GetFreeSize()));
      bytesWritten = _ring.Write(static_cast<const uint8_t*>(data), piece);
      if (_readerWaiting) _readable.Signal();
      return kKivStreamSuccess;
    }
    const uint32_t now = kiv_get_time_ms();
    if (first) start = now;
    if (now - start >= _writeTimeoutMs) return kKivStreamTimeout;
    // Set under the lock before waiting, so that tookBytes can hold its signal back until this
    // much is free, and zeroed afterwards so that later reads signal nobody.
    _writerNeeds = enough;
    _writable.TimedWait(_mutex, _writeTimeoutMs - (now - start));
    _writerNeeds = 0;
  }
}

bool KivRingBufferStream::LendRegion(uint8_t*& region, size_t& size) {
  KivMutexLock lock(_mutex);
  region = nullptr;
  size = 0;
  if (_readerGone || _ended) return false;
  // As for GetFreeSize: a writer lent little room is called back once there is more.
  if (_ring.GetFreeSize() < _ring.GetBufferSize() / 2) _writableWanted = true;
  // This run stops at the wrap, so it can be shorter than the total free space tested above. A
  // size of 0 with a true result means full, not failed.
  region = _ring.GetWritePointer();
  size = _ring.GetContiguousFreeBufferSize();
  return true;
}

bool KivRingBufferStream::CommitRegion(size_t bytes) {
  KivMutexLock lock(_mutex);
  if (_readerGone || _ended) return false;
  // The region lent is still free: the reader only takes data.
  if (bytes > _ring.GetContiguousFreeBufferSize()) {
    KIV_ERROR("Ring: %zu bytes committed of a region of %u", bytes, _ring.GetContiguousFreeBufferSize());
    return false;
  }
  if (bytes == 0) return true;
  _ring.CommitWrite(static_cast<uint32_t>(bytes));
  if (_readerWaiting) _readable.Signal();
  return true;
}

void KivRingBufferStream::EndOutput(bool complete) {
  KivMutexLock lock(_mutex);
  if (_ended) return;
  _ended = true;
  _aborted = !complete;
  _readable.Broadcast();
}
