// A body of unknown length framed with chunked transfer coding: each piece its stream gives
// becomes one chunk, and the last chunk follows its end only. A body whose stream fails
// never gets that last chunk, so that an HTTP/1.1 client sees a cut reply as cut, where a
// body ended by the connection's close would look whole.
#pragma once

#include <memory>
#include <string>

#include "HttpKit/KivStream.h"

class KivChunkedInputStream : public KivInputStream {
 public:
  explicit KivChunkedInputStream(std::shared_ptr<KivInputStream> inner);

  int Read(void* buffer, size_t size, size_t& bytesRead) override;
  int WaitReadable(uint32_t timeoutMs) override { return _inner->WaitReadable(timeoutMs); }
  void Interrupt() override { _inner->Interrupt(); }
  void Release() override { _inner->Release(); }

 private:
  // Frames the stream's next piece into _framed; a result other than success ends it.
  int frameNext();

  std::shared_ptr<KivInputStream> _inner;
  std::string _framed;
  size_t _offset = 0;  // of _framed, the bytes already read
  bool _ended = false;
};
