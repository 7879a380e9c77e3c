// Writing a reply: the head with a small body in one send, file bodies through sendfile,
// streamed bodies piece by piece within their Content-Length, and the linger after a
// closing reply whose handler waits for it to be read.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "HttpKit/KivFileStream.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpKit/KivHttpServerConnection.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"

thread_local kivhttpserver::SlowSendNotice* kivhttpserver::tSlowSend = nullptr;

using kivhttpserver::tSlowSend;

namespace {

// A body in memory up to this size is sent in one piece with its head.
constexpr size_t kJoinedBodyMax = 64 * 1024;

// 1 readable, 0 time-out, -1 error; an interrupted wait counts as a time-out.
int WaitReadable(int fd, uint32_t ms) {
  pollfd entry{fd, POLLIN, 0};
  const int ready = KivSockets().Poll(&entry, 1, static_cast<int>(ms));
  if (ready < 0) return errno == EINTR ? 0 : -1;
  return ready > 0 ? 1 : 0;
}

// After a closing reply: half-closes, then waits for the client's close (it closes once it
// has read the reply), at most kKivHttpLingerMs and 64 KiB of whatever it still sends.
void AwaitClientClose(int fd) {
  KivSockets().Shutdown(fd, SHUT_WR);
  const uint32_t start = kiv_get_time_ms();
  char sink[1024];
  for (size_t discarded = 0; discarded < 64 * 1024;) {
    const uint32_t spent = kiv_get_time_ms() - start;
    if (spent >= kKivHttpLingerMs || WaitReadable(fd, kKivHttpLingerMs - spent) != 1) return;
    const ssize_t count = KivSockets().Recv(fd, sink, sizeof sink, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    discarded += static_cast<size_t>(count);
  }
}

bool SlowSendUntold() { return tSlowSend != nullptr && !tSlowSend->told; }

void TellSlowSend() {
  if (!SlowSendUntold()) return;
  tSlowSend->told = true;
  tSlowSend->tell();
}

// Sends everything; false when the client is gone or the write timed out. more: bytes follow
// at once (the kernel joins them into full segments).
bool SendAll(int fd, const char* data, size_t size, bool more = false) {
  while (size > 0) {
    // Until the client is known to be slow, a send tries without waiting first.
    const bool probe = SlowSendUntold();
    const ssize_t n = KivSockets().Send(fd, data, size,
                                        MSG_NOSIGNAL | (more ? MSG_MORE : 0) | (probe ? MSG_DONTWAIT : 0));
    if (probe && (n < 0 ? errno == EAGAIN || errno == EWOULDBLOCK : static_cast<size_t>(n) < size)) {
      TellSlowSend();
      if (n < 0) continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      KIV_DEBUG("HTTP server: reply write failed (errno %d)", errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool KivHttpServer::FinishReply(Connection& connection, const KivHttpResponse& response,
                                bool persistent, bool headersOnly, bool& closing) {
  const std::string* replyConnection = response.GetHeaders().Get("Connection");
  if (replyConnection != nullptr && *replyConnection != "keep-alive") persistent = false;
  // A body of unknown length ends with the connection.
  closing = !(_keepAlive && persistent) ||
            response.GetEntity().GetContentLength() == KivHttpEntity::kLengthUnknown;
  if (!WriteResponse(connection.fd, response, closing, headersOnly)) return false;
  // The reply is on the wire (and, when it closes the connection, read by the client): what
  // its handler wanted done after it runs here, before the connection takes its next
  // request or closes.
  if (closing && response.HasWrittenCallback()) AwaitClientClose(connection.fd);
  response.RunWrittenCallback();
  return true;
}

bool KivHttpServer::ReadWholeBody(KivInputStream& body, std::string& bytes) {
  {
    KivMutexLock lock(_mutex);
    if (_stopping) body.Interrupt();
    _bodies.insert(&body);
  }
  bool ok = false;
  char buffer[16 * 1024];
  for (;;) {
    size_t count = 0;
    const int result = body.Read(buffer, sizeof buffer, count);
    if (result == kKivStreamSuccess) {
      if (bytes.size() + count > static_cast<uint64_t>(KivHttpEntity::kMaxBodyFromStream)) {
        KIV_WARNING("HTTP server: reply body over %lld bytes, not sent",
                    static_cast<long long>(KivHttpEntity::kMaxBodyFromStream));
        break;
      }
      bytes.append(buffer, count);
      continue;
    }
    if (result == kKivStreamWouldBlock) {
      const int waited = body.WaitReadable(_times.writeTimeoutMs);
      if (waited == kKivStreamTimeout) {
        KIV_WARNING_LIMITED("HTTP server: no reply body data for %u ms, not sent", _times.writeTimeoutMs);
        break;
      }
      if (waited != kKivStreamSuccess) break;
      continue;
    }
    if (result == kKivStreamEndOfStream) ok = true;
    if (!ok) KIV_DEBUG("HTTP server: reply body failed after %zu bytes (%d)", bytes.size(), result);
    break;
  }
  {
    KivMutexLock lock(_mutex);
    _bodies.erase(&body);
  }
  body.Release();
  return ok;
}

bool KivHttpServer::WriteResponse(int fd, const KivHttpResponse& response, bool closing,
                                  bool headersOnly) {
  const KivHttpEntity& entity = response.GetEntity();
  if (entity.GetContentLength() == KivHttpEntity::kLengthFromBody) {
    // The length is known once the whole body is here; a body that fails or does not fit
    // is answered as not found rather than cut, and one that ends empty (what it was made
    // from could not be made) rather than as an empty success.
    std::string bytes;
    KivHttpResponse whole = response;
    if (entity.GetInputStream() == nullptr || !ReadWholeBody(*entity.GetInputStream(), bytes) || bytes.empty()) {
      if (bytes.empty()) KIV_WARNING("HTTP server: the reply body came out empty; answered 404");
      whole = KivHttpResponse(404, "File Not Found", "HTTP/1.0");
    } else {
      whole.GetEntity().SetBody(std::move(bytes));
    }
    return WriteResponse(fd, whole, closing, headersOnly);
  }
  std::shared_ptr<KivInputStream> body = entity.GetInputStream();
  std::string head = response.Serialize(closing, true);
  const bool chunked = response.IsChunked();
  const int64_t length = entity.GetContentLength();
  if (headersOnly) {
    // HEAD: the producer of a streamed body learns at once that nobody reads it.
    if (body != nullptr) body->Release();
    return SendAll(fd, head.data(), head.size());
  }
  if (body == nullptr && (chunked || closing ||
                          static_cast<int64_t>(entity.GetBody().size()) == length)) {
    const std::string& bytes = entity.GetBody();
    // A large body goes from where it is: a copy beside the head would double the reply.
    if (bytes.size() > kJoinedBodyMax) {
      return SendAll(fd, head.data(), head.size(), true) && SendAll(fd, bytes.data(), bytes.size());
    }
    head.append(bytes);
    return SendAll(fd, head.data(), head.size());
  }
  // A body in memory whose size is not the announced length goes the way of a stream.
  if (body == nullptr) body = std::make_shared<KivMemoryInputStream>(entity.GetBody());
  // A file body follows at once through sendfile: head and body share segments.
  int fileFd = -1;
  uint64_t offset = 0, remaining = 0;
  const bool fileBody = body->GetFileRegion(fileFd, offset, remaining) && remaining > 0;
  if (!SendAll(fd, head.data(), head.size(), fileBody)) {
    body->Release();
    return false;
  }
  {
    KivMutexLock lock(_mutex);
    if (_stopping) body->Interrupt();
    _bodies.insert(body.get());
  }
  // On a connection that stays open, the next reply starts where Content-Length says:
  // never send more, and close when the body is not that long. A chunked body carries its
  // own end; a closing connection sends everything, as it always did.
  const bool ok = SendBody(fd, *body, closing || chunked ? -1 : length);
  {
    KivMutexLock lock(_mutex);
    _bodies.erase(body.get());
  }
  body->Release();
  return ok;
}

bool KivHttpServer::SendBody(int fd, KivInputStream& body, int64_t limit) {
  constexpr size_t kBufferSize = 64 * 1024;
  // Bytes lent by the body per send: half a media ring, which its writer refills meanwhile.
  constexpr size_t kPeekSize = 256 * 1024;
  constexpr uint64_t kSendFileStep = 4 * 1024 * 1024;
  std::unique_ptr<char[]> buffer;
  uint64_t sent = 0;
  bool useSendFile = true;
  for (;;) {
    const bool atLimit = limit >= 0 && sent == static_cast<uint64_t>(limit);
    int fileFd = -1;
    uint64_t offset = 0, remaining = 0;
    if (!atLimit && useSendFile && body.GetFileRegion(fileFd, offset, remaining) &&
        remaining > 0) {
      uint64_t count = std::min(remaining, kSendFileStep);
      if (limit >= 0) count = std::min(count, static_cast<uint64_t>(limit) - sent);
      off_t position = static_cast<off_t>(offset);
      const ssize_t n = KivSockets().SendFile(fd, fileFd, &position, static_cast<size_t>(count));
      if (n > 0 && static_cast<uint64_t>(n) < count) TellSlowSend();  // the socket filled
      if (n > 0) {
        body.Skip(static_cast<uint64_t>(n));
        sent += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == ENOSYS || errno == EINVAL)) {
        useSendFile = false;  // read and send below
      } else if (n < 0) {
        KIV_DEBUG("HTTP server: body write failed (errno %d)", errno);
        return false;
      }
      // n == 0: the file is shorter than its region; the read below reports it.
    }
    // A body in memory of its own is sent from there; others are copied out first.
    const bool lend = body.CanPeek();
    if (!lend && !buffer) buffer.reset(new char[kBufferSize]);
    // At the limit one more byte tells a whole body from a longer one.
    size_t want = lend ? kPeekSize : kBufferSize;
    if (limit >= 0 && !atLimit) {
      want = static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(limit) - sent));
    }
    if (atLimit) want = 1;
    size_t count = 0;
    const uint8_t* lent = nullptr;
    const int result = lend ? body.Peek(lent, want, count) : body.Read(buffer.get(), want, count);
    if (result == kKivStreamSuccess) {
      if (atLimit) {
        KIV_WARNING("HTTP server: reply body longer than its Content-Length %lld, closing",
                    static_cast<long long>(limit));
        return false;
      }
      const char* data = lend ? reinterpret_cast<const char*>(lent) : buffer.get();
      const bool whole = SendAll(fd, data, count);
      if (lend) body.Consume(count);
      if (!whole) return false;
      sent += count;
      continue;
    }
    if (result == kKivStreamWouldBlock) {
      const int waited = body.WaitReadable(_times.writeTimeoutMs);
      if (waited == kKivStreamTimeout) {
        KIV_WARNING_LIMITED("HTTP server: no reply body data for %u ms, closing", _times.writeTimeoutMs);
        return false;
      }
      if (waited != kKivStreamSuccess) return false;
      continue;
    }
    if (result == kKivStreamEndOfStream) {
      if (limit >= 0 && sent < static_cast<uint64_t>(limit)) {
        KIV_WARNING_LIMITED("HTTP server: reply body ended after %llu of its %lld bytes, closing",
                            static_cast<unsigned long long>(sent), static_cast<long long>(limit));
        return false;
      }
      return true;
    }
    KIV_DEBUG("HTTP server: reply body failed after %llu bytes (%d)",
              static_cast<unsigned long long>(sent), result);
    return false;
  }
}
