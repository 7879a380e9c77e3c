// The read-ahead, buffered reads and Skip over a stream whose reads the input scripts:
// each read hands over up to the asked size, a segment end, the end or a failure. Every
// byte the reader gets must be the next byte of the stream, counts never pass the sizes
// asked, and a failed stream stays failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Shared/KivBase/InputStreamInterface.h"

namespace {

class ScriptedStream : public InputStreamInterface {
 public:
  ScriptedStream(const uint8_t* data, size_t size) : _data(data), _size(size) {}

  int32_t ReadRaw(uint8_t* buffer, uint32_t size, int32_t* count) override {
    if (_ended) {
      *count = 0;
      return kEndOfStream;
    }
    const uint8_t step = next();
    switch (step % 8) {
      case 0:
        _ended = true;
        *count = 0;
        return kEndOfStream;
      case 1:
        *count = -1;
        return 70;
      default: {
        // Some bytes, then maybe a segment end.
        const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(next()) * 97 % 70000);
        for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(_produced++ * 31);
        *count = static_cast<int32_t>(n);
        return step % 8 == 2 ? kEndOfSegment : 0;
      }
    }
  }
  uint8_t next() { return _position < _size ? _data[_position++] : 0; }
  bool Exhausted() const { return _position >= _size; }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _position = 0;
  bool _ended = false;
  uint64_t _produced = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedStream stream(data, size);
  uint64_t consumed = 0;
  bool failed = false;
  std::vector<uint8_t> buffer(200000);
  for (int op = 0; op < 64 && !stream.Exhausted(); ++op) {
    const uint8_t kind = stream.next();
    const uint32_t amount = static_cast<uint32_t>(stream.next()) * 769 % 200000;
    if (kind % 3 == 0) {
      const int32_t result = stream.Prefetch(amount);
      if (result != 0 && result != InputStreamInterface::kEndOfSegment && !stream.IsFailed()) abort();
    } else if (kind % 3 == 1) {
      uint32_t count = 0;
      stream.ReadBuffered(buffer.data(), amount, &count);
      if (count > amount) abort();
      for (uint32_t i = 0; i < count; ++i) {
        if (buffer[i] != static_cast<uint8_t>((consumed + i) * 31)) abort();
      }
      consumed += count;
    } else {
      const int64_t skipped = stream.Skip(amount);
      if (skipped > static_cast<int64_t>(amount) || skipped < -1) abort();
      if (skipped > 0) consumed += static_cast<uint64_t>(skipped);
    }
    if (failed && !stream.IsFailed()) abort();
    failed = stream.IsFailed();
  }
  return 0;
}
