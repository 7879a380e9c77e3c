// Feeds arbitrary bytes, cut into arbitrary read sizes, to TcpStringIO::ReadMessage, and
// checks each completed message against the length its prefix announced.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "Shared/KivBase/KivLog.h"
#include "Shared/KivOpt/SocketUtils.h"

namespace {

// Reads come from the input: each starts with a control byte choosing its size (or a
// would-block or an interrupted read), then that many bytes follow.
class FuzzStringIO : public TcpStringIO {
 public:
  FuzzStringIO(const uint8_t* data, size_t size, uint32_t maximum)
      : TcpStringIO(-1, maximum), _data(data), _size(size) {}

 protected:
  int RecvBytes(char* buffer, int length) override {
    if (_position >= _size) return 0;
    const uint8_t control = _data[_position++];
    if (control == 0xFF) {
      errno = EAGAIN;
      return -1;
    }
    if (control == 0xFE) {
      errno = EINTR;
      return -1;
    }
    size_t count = std::min<size_t>({static_cast<size_t>(control % 64) + 1,
                                     static_cast<size_t>(length), _size - _position});
    std::memcpy(buffer, _data + _position, count);
    delivered.append(reinterpret_cast<const char*>(_data + _position), count);
    _position += count;
    return static_cast<int>(count);
  }

 public:
  std::string delivered;  // bytes handed out since the last completed message

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _position = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    KivLogToFile("/dev/null", 3);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const uint32_t maximum = data[0] & 1 ? 4096 : TcpStringIO::kNoLimit;
  const bool readOnce = data[0] & 2;
  FuzzStringIO io(data + 1, size - 1, maximum);
  for (int steps = 0; steps < 100000; ++steps) {
    const int result = io.ReadMessage(readOnce);
    if (result == TcpStringIO::kDone) {
      // Exactly the prefix announcing the message, then the message.
      const std::string& message = io.GetReadString();
      if (!io.HasReadString() || message.size() > maximum || io.delivered.size() != message.size() + 2 ||
          static_cast<uint8_t>(io.delivered[0]) != message.size() >> 8 ||
          static_cast<uint8_t>(io.delivered[1]) != (message.size() & 0xFF) ||
          io.delivered.compare(2, std::string::npos, message) != 0) {
        abort();
      }
      io.delivered.clear();
      io.Reset();
    } else if (result != TcpStringIO::kNotYet) {
      if (result != TcpStringIO::kClosed && result != TcpStringIO::kError) abort();
      // Refused only for a length above the maximum, and nothing read past its prefix.
      if (result == TcpStringIO::kError &&
          (io.delivered.size() != 2 ||
           (static_cast<uint32_t>(static_cast<uint8_t>(io.delivered[0])) << 8 |
            static_cast<uint8_t>(io.delivered[1])) <= maximum)) {
        abort();
      }
      break;
    }
  }
  return 0;
}
