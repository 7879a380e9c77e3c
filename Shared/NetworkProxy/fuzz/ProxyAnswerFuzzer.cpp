// Feeds arbitrary proxy answers to the SOCKS5 connect-reply reader, the HTTP answer reader
// and CheckHttpResponse, through a socket double that hands the bytes out in pieces of a
// chosen size. Checks that each reader takes exactly its answer and leaves the rest.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Shared/KivBase/KivLog.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/NetworkProxy/NetworkProxy.h"

namespace {

class FuzzSockets : public KivSocketSystemImpl {
 public:
  FuzzSockets(const uint8_t* data, size_t size, size_t piece)
      : _data(data), _size(size), _piece(piece) {}
  ssize_t Recv(int, void* buffer, size_t length, int flags) override {
    const size_t count = std::min({length, _size - _position, _piece});
    std::memcpy(buffer, _data + _position, count);
    if (!(flags & MSG_PEEK)) _position += count;
    return static_cast<ssize_t>(count);
  }
  size_t Consumed() const { return _position; }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _piece;
  size_t _position = 0;
};

// The length of a SOCKS5 reply by its own fields, or 0 when it is not complete.
size_t Socks5ReplyLength(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  size_t length = 0;
  switch (data[3]) {
    case 1: length = 4 + 4 + 2; break;
    case 4: length = 4 + 16 + 2; break;
    case 3: length = 4 + 1 + data[4] + 2; break;
    default: return 0;
  }
  return length <= size ? length : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    KivLogToFile("/dev/null", 3);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 40000) return 0;
  const size_t piece = (data[0] >> 2) + 1;
  const uint8_t* answer = data + 1;
  const size_t length = size - 1;
  FuzzSockets sockets(answer, length, piece);
  KivScopedSeam<KivSocketSystem> seam(&sockets);

  switch (data[0] & 3) {
    case 0: {
      const int result = NetworkProxy::Socks5ReadConnectReply(-1, 1000);
      const size_t expected = Socks5ReplyLength(answer, length);
      if (result == 0 && (length < 2 || answer[1] != 0 || expected == 0 || sockets.Consumed() != expected)) {
        abort();
      }
      if (result != 0 && expected != 0 && answer[1] == 0) abort();
      break;
    }
    case 1: {
      std::string response;
      const int result = NetworkProxy::ReadHttpResponse(-1, response);
      if (sockets.Consumed() != response.size() ||
          std::memcmp(answer, response.data(), response.size()) != 0 ||
          response.size() > NetworkProxy::kMaxHttpResponse) {
        abort();
      }
      // Stops at the first blank line, or takes everything when there is none.
      const std::string text(reinterpret_cast<const char*>(answer), length);
      size_t end = std::string::npos;
      for (size_t i = 1; i < text.size() && end == std::string::npos; ++i) {
        if (text[i] == '\n' && text[i - 1] == '\n') end = i + 1;
        if (i >= 3 && text.compare(i - 3, 4, "\r\n\r\n") == 0) end = i + 1;
      }
      if (end != std::string::npos && end <= NetworkProxy::kMaxHttpResponse) {
        if (result != 0 || response.size() != end) abort();
      } else if (length < NetworkProxy::kMaxHttpResponse) {
        if (result != 0 || response.size() != length) abort();
      } else if (result == 0) {
        abort();
      }
      if (result == 0) NetworkProxy::CheckHttpResponse(response);
      break;
    }
    default: {
      const std::string text(reinterpret_cast<const char*>(answer), length);
      const int result = NetworkProxy::CheckHttpResponse(text);
      if (result == 0 && (text.compare(0, 5, "HTTP/") != 0 || text.find("200") == std::string::npos)) {
        abort();
      }
      break;
    }
  }
  return 0;
}
