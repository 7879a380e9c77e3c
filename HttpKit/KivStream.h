// Byte streams between a producer and the thread that sends a reply body. Both sides are
// held by std::shared_ptr: a reply body, a producer and a handler may each keep one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

enum KivStreamResult : int {
  kKivStreamSuccess = 0,
  kKivStreamFailure = -1,
  kKivStreamTimeout = -20014,      // the same value as the HTTP kit's time-out
  kKivStreamEndOfStream = -20301,  // the writer ended its output and everything was read
  kKivStreamWouldBlock = -20302,   // nothing to read yet
  kKivStreamInterrupted = -20303,  // a wait was ended by Interrupt
};

class KivInputStream {
 public:
  KivInputStream() = default;
  KivInputStream(const KivInputStream&) = delete;
  KivInputStream& operator=(const KivInputStream&) = delete;
  virtual ~KivInputStream() = default;

  // Up to size bytes: kKivStreamSuccess with bytesRead > 0, kKivStreamEndOfStream,
  // kKivStreamWouldBlock (never waits) or a failure.
  virtual int Read(void* buffer, size_t size, size_t& bytesRead) = 0;
  // Until a Read would not block: kKivStreamSuccess, kKivStreamTimeout after timeoutMs,
  // or kKivStreamInterrupted.
  virtual int WaitReadable(uint32_t /*timeoutMs*/) { return kKivStreamSuccess; }
  // Ends a WaitReadable at once, now and later (the server stops).
  virtual void Interrupt() {}
  // The reader is done, whether or not it read everything: writes fail from now on.
  virtual void Release() {}
  // A stream over a region of a file may be sent with sendfile: its descriptor, the next
  // offset and the bytes left, or false.
  virtual bool GetFileRegion(int& /*fd*/, uint64_t& /*offset*/, uint64_t& /*remaining*/) {
    return false;
  }
  // After bytes of the region were sent by the caller.
  virtual void Skip(uint64_t /*bytes*/) {}
  // A stream that keeps its bytes in memory of its own may lend them instead of copying
  // them out: Peek answers as Read does, with the next bytes in place (at most size of
  // them); they stay valid until the caller gives back the first of them with Consume.
  // A stream that cannot lend answers false to CanPeek.
  virtual bool CanPeek() const { return false; }
  virtual int Peek(const uint8_t*& /*data*/, size_t /*size*/, size_t& bytesRead) {
    bytesRead = 0;
    return kKivStreamFailure;
  }
  virtual void Consume(size_t /*bytes*/) {}

 protected:
  // Read for a stream that lends its bytes: Peek, copy them out, Consume.
  int ReadByPeek(void* buffer, size_t size, size_t& bytesRead);
};

class KivOutputStream {
 public:
  KivOutputStream() = default;
  KivOutputStream(const KivOutputStream&) = delete;
  KivOutputStream& operator=(const KivOutputStream&) = delete;
  virtual ~KivOutputStream() = default;

  // Takes up to size bytes: kKivStreamSuccess with bytesWritten > 0, kKivStreamTimeout
  // when nothing could be taken in the stream's write time-out, or a failure (the reader
  // is gone).
  virtual int Write(const void* data, size_t size, size_t& bytesWritten) = 0;
  // No more data: the reader drains what is there, then sees the end of the stream.
  virtual void EndOutput() {}
  // The data is incomplete: the reader fails instead of seeing a clean end.
  virtual void Abort() { EndOutput(); }

  // Bytes a Write takes now without waiting; SIZE_MAX when the stream cannot tell.
  virtual size_t GetWritableSize() { return SIZE_MAX; }
  // Called (on the reader's thread, under no lock of the stream) once a stream that said
  // it had little room is drained to half, or its reader left.
  virtual void SetWritableCallback(std::function<void()> /*callback*/) {}

  // A stream that keeps its bytes in memory of its own may lend the writer a region of it
  // to fill in place (a read straight into a reply's buffer, no copy): up to size bytes
  // from region, unseen by the reader until CommitRegion gives the first bytes of them.
  // size 0: no room now (a stream that had little room calls back as for Write). False:
  // the stream lends none or its reader left; the writer uses Write.
  virtual bool LendRegion(uint8_t*& /*region*/, size_t& size) {
    size = 0;
    return false;
  }
  // The first bytes of the region last lent were written; false (nothing taken) when the
  // reader left or the output ended meanwhile.
  virtual bool CommitRegion(size_t /*bytes*/) { return false; }

  // Writes all of data: kKivStreamSuccess, or the first failure or time-out with the
  // bytes taken before it in *bytesWritten, so that a retry continues with the rest.
  int WriteFully(const void* data, size_t size, size_t* bytesWritten = nullptr);
};
