/*
 * Turns the inner stream's pieces into HTTP chunks: Read drains _framed and calls frameNext only
 * when it is used up, so one chunk may span several small reads.
 */
#include "HttpKit/KivChunkedInputStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The stream's bytes taken per chunk.
constexpr size_t kChunkedPieceBytes = 16 * 1024;

}  // namespace

KivChunkedInputStream::KivChunkedInputStream(std::shared_ptr<KivInputStream> inner) : _inner(std::move(inner)) {}

int KivChunkedInputStream::frameNext() {
  _framed.clear();
  _offset = 0;
  if (_ended) return kKivStreamEndOfStream;
  char data[kChunkedPieceBytes];
  size_t count = 0;
  const int result = _inner->Read(data, sizeof data, count);
  if (result == kKivStreamEndOfStream) {
    // The last chunk is framed once; after it is drained, the next call reports the end of the
    // stream.
    _ended = true;
    _framed = "0\r\n\r\n";
    return kKivStreamSuccess;
  }
  if (result != kKivStreamSuccess) return result;
  // Must not be framed, because a chunk of size 0 would end the body.
  if (count == 0) return kKivStreamWouldBlock;
  char size[24];
  // The size is hexadecimal: 16384 bytes give "4000" and CRLF.
  const int written = snprintf(size, sizeof size, "%zx\r\n", count);
  _framed.reserve(static_cast<size_t>(written) + count + 2);
  _framed.append(size, static_cast<size_t>(written));
  _framed.append(data, count);
  _framed.append("\r\n");
  return kKivStreamSuccess;
}

int KivChunkedInputStream::Read(void* buffer, size_t size, size_t& bytesRead) {
  bytesRead = 0;
  if (_offset == _framed.size()) {
    const int result = frameNext();
    if (result != kKivStreamSuccess) return result;
  }
  bytesRead = std::min(size, _framed.size() - _offset);
  std::memcpy(buffer, _framed.data() + _offset, bytesRead);
  _offset += bytesRead;
  return kKivStreamSuccess;
}
