/*
 * Serves a body from a file region or from memory, each stream keeping its own position so that a
 * Read continues where the last one stopped.
 */
#include "HttpKit/KivFileStream.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Shared/KivBase/KivTrace.h"

KivFileInputStream::KivFileInputStream(int fd, uint64_t offset, uint64_t length)
    : _fd(fd), _offset(offset), _remaining(length) {}

KivFileInputStream::~KivFileInputStream() {
  if (_fd >= 0) close(_fd);
}

int KivFileInputStream::Read(void* buffer, size_t size, size_t& bytesRead) {
  bytesRead = 0;
  if (_remaining == 0) return kKivStreamEndOfStream;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, _remaining));
  ssize_t count;
  do {
    // pread leaves the descriptor's own position alone, so _offset alone says where to read. A
    // call interrupted by a signal is repeated.
    count = pread(_fd, buffer, want, static_cast<off_t>(_offset));
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    KIV_ERROR("File stream: read failed at offset %llu (errno %d)",
              static_cast<unsigned long long>(_offset), errno);
    return kKivStreamFailure;
  }
  if (count == 0) {
    // The file shrank under us: the promised length cannot be delivered.
    KIV_ERROR("File stream: file ended %llu bytes early",
              static_cast<unsigned long long>(_remaining));
    return kKivStreamFailure;
  }
  Skip(static_cast<uint64_t>(count));
  bytesRead = static_cast<size_t>(count);
  return kKivStreamSuccess;
}

// Lends the descriptor, which the stream still closes itself. Bytes taken from it directly must be
// reported with Skip, or a later Read repeats them.
bool KivFileInputStream::GetFileRegion(int& fd, uint64_t& offset, uint64_t& remaining) {
  fd = _fd;
  offset = _offset;
  remaining = _remaining;
  return true;
}

void KivFileInputStream::Skip(uint64_t bytes) {
  // Keeps _remaining from wrapping below zero: Skip(500) with 200 left advances by 200.
  bytes = std::min(bytes, _remaining);
  _offset += bytes;
  _remaining -= bytes;
}

int KivMemoryInputStream::Read(void* buffer, size_t size, size_t& bytesRead) {
  bytesRead = std::min(size, _data.size() - _position);
  if (bytesRead == 0) return kKivStreamEndOfStream;
  std::memcpy(buffer, _data.data() + _position, bytesRead);
  _position += bytesRead;
  return kKivStreamSuccess;
}
