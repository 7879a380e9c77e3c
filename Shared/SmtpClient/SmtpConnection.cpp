/*
 * Puts time limits on a client connection's traffic. Open must come first: it makes the socket
 * non-blocking, and ReadSome and WriteAll depend on that, trying the transfer at once and waiting
 * in Select only when it would block. StartTls may follow, and the same two methods then go on
 * serving the dialogue.
 */
#include "Shared/SmtpClient/SmtpConnection.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

class NeverAbort : public AbortCallback {
 public:
  bool MustAbort() override { return false; }
};

// Unsigned subtraction survives the clock's wrap: start 4294967290 and now 10 give 16 elapsed, so
// 59984 of 60000 are left. A passed limit gives 0, never a huge number.
uint32_t TimeLeft(uint32_t start, uint32_t limitMs) {
  const uint32_t elapsed = kiv_get_time_ms() - start;
  return elapsed >= limitMs ? 0 : limitMs - elapsed;
}

// A signal (EINTR) counts as a reason to try again, not as an error. Call it right after the
// failed transfer, before anything else can change errno.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

SmtpConnection::SmtpConnection(int socket, const sockaddr_in& remoteAddress, const char* serverName,
                               SSL_CTX* context)
    : ClientConnection(socket, remoteAddress, nullptr, true, serverName, context, false), _context(context) {}

bool SmtpConnection::StartTls(uint32_t timeoutMs) {
  if (_context == nullptr) {
    KIV_ERROR("SmtpConnection::StartTls: no TLS context");
    return false;
  }
  NeverAbort noAbort;
  return doTlsHandshake(&noAbort, timeoutMs);
}

bool SmtpConnection::Open(uint32_t timeoutMs) {
  // With an abort test the connect goes through ConnectWithTimeout, bounded by the limit.
  NeverAbort noAbort;
  if (!Connect(&noAbort, timeoutMs)) return false;
  // Fatal, unlike the option below: on a blocking socket a read or write could hang past its
  // limit.
  if (!SocketUtilities::SetBlocking(GetConnectionSocket(), false)) {
    KIV_ERROR("SmtpConnection::Open: unable to make socket %d non-blocking", GetConnectionSocket());
    return false;
  }
  // Commands are small writes that each wait for a reply: Nagle's delay would hold the
  // end of the data until the server acknowledges the message before it.
  const int noDelay = 1;
  if (KivSockets().SetSockOpt(GetConnectionSocket(), IPPROTO_TCP, TCP_NODELAY, &noDelay,
                              sizeof noDelay) != 0) {
    KIV_WARNING("SmtpConnection::Open: TCP_NODELAY not set on socket %d", GetConnectionSocket());
  }
  return true;
}

int SmtpConnection::ReadSome(char* buffer, int length, uint32_t deadlineStart, uint32_t limitMs) {
  for (;;) {
    // Read before waiting: under TLS, decrypted bytes can sit in the library while the socket
    // shows nothing. After a Select timeout this also gives one last try before kTimedOut.
    const int count = RecvBytes(buffer, length);
    if (count >= 0) return count;
    if (!WouldBlock()) return kError;
    const uint32_t left = TimeLeft(deadlineStart, limitMs);
    if (left == 0) return kTimedOut;
    const int ready = Select(true, left);
    if (ready == TcpStringIO::kTimeout) continue;
    if (ready != 0) return kError;
  }
}

long SmtpConnection::WriteAll(const char* bytes, size_t length, uint32_t limitMs) {
  size_t written = 0;
  uint32_t lastProgress = kiv_get_time_ms();
  while (written < length) {
    // The cap keeps the count within an int. After a blocked send nothing has moved, so the same
    // pointer and length are offered again, as OpenSSL expects of a repeated write.
    const size_t chunk = std::min<size_t>(length - written, 1 << 20);
    const int count = SendBytes(bytes + written, static_cast<int>(chunk));
    if (count > 0) {
      written += static_cast<size_t>(count);
      // Progress restarts the limit, so it bounds each stall and not the whole transfer.
      lastProgress = kiv_get_time_ms();
      continue;
    }
    if (count < 0 && !WouldBlock()) return kError;
    const uint32_t left = TimeLeft(lastProgress, limitMs);
    if (left == 0) return kTimedOut;
    const int ready = Select(false, left);
    if (ready != 0 && ready != TcpStringIO::kTimeout) return kError;
  }
  return static_cast<long>(written);
}
