/*
 * Offers socket helpers that resume after a signal, and carries length-prefixed strings over TCP.
 * WaitSocket is the one wait underneath: WaitForReadable, ConnectWithTimeout and
 * TcpStringIO::Select all go through it. TcpStringIO keeps the state of a half-read and a
 * half-sent message; its blocking calls run WaitAndStep, which waits for readiness and then lets
 * ReadMessage or WriteOutboundBuffer go a step further, until the message is done, the time is up,
 * the abort callback asks to stop or the socket fails. The free WriteString and ReadString build
 * such an object for a single message.
 */
#include "Shared/KivOpt/SocketUtils.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

// No descriptor is created while another thread closes one.
KivMutex& SocketMutex() {
  // A local static is built on first use, so the mutex is ready even for a socket made during
  // static initialisation.
  static KivMutex mutex;
  return mutex;
}

// Makes a host name fit for a log line; a null pointer becomes a fixed text instead of reaching
// the escaper.
std::string Escaped(const char* text) {
  if (text == nullptr) return "(null)";
  return KivEscapedForLog(text, 256);
}

// select's classes of readiness, as the kernel derives them from poll's events. Waiting
// through poll keeps select's meaning without its limit: select writes outside its fd_set
// for a descriptor of FD_SETSIZE (1024) or more, which a busy process reaches.
constexpr short kReadSet = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
// POLLERR belongs to the read and the write set alike, so a failed socket wakes either kind of
// waiter. POLLHUP counts as readable only, where the next receive then reports the end of the
// stream.
constexpr short kWriteSet = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
constexpr short kExceptSet = POLLPRI;

struct Readiness {
  bool readable = false;
  bool writable = false;
  bool exception = false;
};

// The count select would give for fd alone (0 on time-out, -1 with errno). An interrupted
// wait goes on for the time left.
int WaitSocket(int fd, bool wantRead, bool wantWrite, uint32_t ms, Readiness& ready) {
  // Cleared first, so that a time-out or an error leaves no class of readiness set.
  ready = Readiness();
  const uint32_t start = kiv_get_time_ms();
  for (;;) {
    // POLLPRI is always asked for: the exception flag is reported whichever direction the caller
    // waits for.
    const short events = POLLPRI | (wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0);
    pollfd entry = {fd, events, 0};
    // Unsigned subtraction stays right when the millisecond clock wraps: from 0xFFFFFFF0 to 0x10
    // it gives 0x20, 32 ms.
    const uint32_t elapsed = kiv_get_time_ms() - start;
    const uint32_t left = elapsed < ms ? ms - elapsed : 0;
    // Poll takes a signed time and waits without end for a negative one, so a value above INT_MAX
    // is cut to it before the cast.
    const int n = KivSockets().Poll(&entry, 1, static_cast<int>(std::min<uint32_t>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    if (entry.revents & POLLNVAL) {  // select fails on a descriptor that is not open
      errno = EBADF;
      return -1;
    }
    ready.readable = wantRead && (entry.revents & kReadSet);
    ready.writable = wantWrite && (entry.revents & kWriteSet);
    ready.exception = entry.revents & kExceptSet;
    // Counts classes, not descriptors, as select does: a socket both readable and writable gives
    // 2.
    return ready.readable + ready.writable + ready.exception;
  }
}

// Ends both successful paths of ConnectWithTimeout. A socket that is connected but cannot be made
// blocking again counts as a failed connect.
bool RestoreBlocking(int fd, const std::string& where) {
  if (SocketUtilities::SetBlocking(fd, true)) return true;
  KIV_ERROR("ConnectWithTimeout(): Unable to restored blocking state for the socket ( %s )",
            where.c_str());
  return false;
}

// Shared by the send and receive setters, which differ only in the option and its name in the log.
// Zero seconds means no time limit to the kernel.
bool SetTimeoutOption(int fd, int option, int seconds, const char* name) {
  KIV_DEBUG("Setting socket %d %s timeout to %d seconds", fd,
            option == SO_SNDTIMEO ? "send" : "receive", seconds);
  timeval value = {seconds, 0};
  if (KivSockets().SetSockOpt(fd, SOL_SOCKET, option, &value, sizeof value) == 0) return true;
  KIV_ERROR("Failed to set %s option.", name);
  return false;
}

// The longest single wait in ConnectWithTimeout before it looks at its deadline and the abort
// callback again.
constexpr uint32_t kConnectStepMs = 5000;

}  // namespace

namespace SocketUtilities {

KivMutex& InterfaceQueryMutex() {
  static KivMutex mutex;
  return mutex;
}

bool Initialize() { return true; }

void Terminate() {}

// Creation and CloseSocket hold the same mutex, so sockets must be made and closed through this
// pair for the exclusion to work. The result is the system call's: a descriptor, or -1 with errno
// set.
int CreateSocket(int family, int type, int protocol) {
  KivMutexLock lock(SocketMutex());
  return KivSockets().Socket(family, type, protocol);
}

int CloseSocket(int fd) {
  KivMutexLock lock(SocketMutex());
  return KivSockets().Close(fd);
}

// FIONBIO takes the opposite sense: 1 switches blocking off, 0 switches it on.
bool SetBlocking(int fd, bool blocking) {
  int nonBlocking = blocking ? 0 : 1;
  return KivSockets().IoctlInt(fd, FIONBIO, &nonBlocking) == 0;
}

bool SetSendTimeout(int fd, int seconds) {
  return SetTimeoutOption(fd, SO_SNDTIMEO, seconds, "SNDTIMEO");
}

bool SetReceiveTimeout(int fd, int seconds) {
  return SetTimeoutOption(fd, SO_RCVTIMEO, seconds, "RCVTIMEO");
}

// Address and port must already be in network byte order; MakeSockAddrHostOrder is the variant
// that converts them.
sockaddr_in MakeSockAddr(uint32_t address, uint16_t port) {
  sockaddr_in record;
  FillSockAddr(record, address, port);
  return record;
}

sockaddr_in MakeSockAddrHostOrder(uint32_t address, uint16_t port) {
  return MakeSockAddr(htonl(address), htons(port));
}

// Zeroes the whole record, padding included, before the family is set, so no stale stack bytes
// reach a system call or a comparison.
void InitSockAddr(sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
}

void FillSockAddr(sockaddr_in& record, uint32_t address, uint16_t port) {
  InitSockAddr(record);
  record.sin_addr.s_addr = address;
  record.sin_port = port;
}

void FillSockAddrHostOrder(sockaddr_in& record, uint32_t address, uint16_t port) {
  FillSockAddr(record, htonl(address), htons(port));
}

// Takes the address in network byte order. On failure text keeps its old value, and the two
// functions below, which build on this one, then append nothing.
bool AddrToString(std::string& text, uint32_t address) {
  char dotted[INET_ADDRSTRLEN];
  in_addr value;
  value.s_addr = address;
  if (inet_ntop(AF_INET, &value, dotted, sizeof dotted) == nullptr) return false;
  text = dotted;
  return true;
}

bool SockAddrToString(std::string& text, const sockaddr_in& address) {
  if (!AddrToString(text, address.sin_addr.s_addr)) return false;
  text += ":" + std::to_string(ntohs(address.sin_port));
  return true;
}

bool SockAddrAndSocketToString(std::string& text, const sockaddr_in& address, int fd) {
  if (!SockAddrToString(text, address)) return false;
  text += " socket=" + std::to_string(fd);
  return true;
}

// Both flags are written on every path; after a time-out (0) or an error (-1) they are false.
int WaitForReadable(int fd, bool& readable, bool& exception, uint32_t ms) {
  Readiness ready;
  const int count = WaitSocket(fd, true, false, ms, ready);
  readable = ready.readable;
  exception = ready.exception;
  return count;
}

// Takes one datagram and answers 0 or the errno value, not -1. data and sender are written only on
// success; an empty datagram is a success with empty data.
int RecvFrom(int fd, std::string& data, sockaddr_in* sender) {
  char buffer[1024];
  sockaddr_in from;
  InitSockAddr(from);
  ssize_t n;
  do {
    // The call overwrites length with the size of the sender's address, so each retry has to start
    // from the full size again.
    socklen_t length = sizeof from;
    n = KivSockets().RecvFrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                              &length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved before logging, which may change errno, because this value is also the result.
    const int error = errno;
    KIV_ERROR("Error reported in recvfrom(): %d", error);
    return error;
  }
  data.assign(buffer, static_cast<size_t>(n));
  if (sender) *sender = from;
  return 0;
}

int RecvFromWithTimeout(int fd, uint32_t ms, bool& timedOut, std::string& data,
                        sockaddr_in* sender) {
  // The outputs are reset before the wait, so a time-out or an error never leaves the data or
  // sender of an earlier message. A time-out also returns 0; the caller has to look at timedOut to
  // tell it from a received message.
  timedOut = false;
  data.clear();
  if (sender) std::memset(sender, 0, sizeof *sender);
  bool readable = false;
  bool exception = false;
  // An exceptional condition sets no errno of its own. Starting from 0 keeps a leftover value from
  // being reported as its cause; EIO stands in when nothing was set.
  errno = 0;
  const int count = WaitForReadable(fd, readable, exception, ms);
  if (count == 0) {
    timedOut = true;
    return 0;
  }
  // An error must never read as 0 (success) to the caller.
  const int error = errno != 0 ? errno : EIO;
  if (count < 0) {
    KIV_ERROR("Error at select(): %d", error);
    return error;
  }
  if (exception) {
    KIV_ERROR("Exception reported in select(): %d", error);
    return error;
  }
  if (readable) return RecvFrom(fd, data, sender);
  KIV_WARNING("Weird case when waiting for RdV message");
  return -1;
}

// Answers 0 only when every byte has been handed over. Of 1000 bytes with 600 taken, the next
// round offers the last 400. After -1 the caller cannot tell how much went out, so the stream
// cannot be resumed.
int SendFull(int fd, const void* bytes, int length, int flags) {
  const char* next = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t n = KivSockets().Send(fd, next, static_cast<size_t>(length), flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      KIV_ERROR("SendFull Socket error sending");
      return -1;
    }
    next += n;
    length -= static_cast<int>(n);
  }
  return 0;
}

// Answers 0 only when length bytes have arrived. The peer closing earlier is a failure too, and
// the buffer may then hold the beginning of the data.
int RecvFull(int fd, void* buffer, int length, int flags, uint32_t timeoutMs) {
  static const char kName[] = "SocketUtilities::RecvFull()";
  char* next = static_cast<char*>(buffer);
  const uint32_t start = kiv_get_time_ms();
  while (length > 0) {
    // The deadline covers the whole buffer, not each receive, so a peer that sends byte by byte
    // does not renew it.
    if (kiv_get_time_ms() - start > timeoutMs) {
      KIV_ERROR("%s: Timeout", kName);
      return -1;
    }
    const ssize_t n = KivSockets().Recv(fd, next, static_cast<size_t>(length), flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      KIV_ERROR("%s: Error receiving", kName);
      return -1;
    }
    if (n == 0) {
      KIV_WARNING("%s: Connection closed by the peer", kName);
      return -1;
    }
    next += n;
    length -= static_cast<int>(n);
  }
  return 0;
}

// Reads one response into buffer, always NUL-terminated, and returns the number of bytes received.
// It stops when the headers are complete and the body has the announced length, when the peer
// closes, or when size - 1 bytes are in. Without a Content-Length only the last two end it.
int HttpReadFull(int fd, char* buffer, int size, int flags) {
  if (buffer == nullptr || size <= 0) {
    KIV_ERROR("HttpReadFull: no room for the response (size=%d)", size);
    return -1;
  }
  static const std::string_view kContentLength = "Content-Length:";
  buffer[0] = '\0';
  long headersLength = -1;
  long contentLength = -1;
  int received = 0;
  // One byte always stays free for the terminating NUL.
  while (received < size - 1) {
    const ssize_t n =
        KivSockets().Recv(fd, buffer + received, static_cast<size_t>(size - 1 - received), flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      KIV_ERROR("HttpReadFull: Socket error receiving");
      return -1;
    }
    if (n == 0) {
      KIV_DEBUG("HttpReadFull: Connection closed");
      break;
    }
    received += static_cast<int>(n);
    buffer[received] = '\0';
    const std::string_view text(buffer, static_cast<size_t>(received));
    if (contentLength == -1) {
      // Only the headers can name the length, not a body that happens to contain the text.
      const std::string_view head = headersLength < 0 ? text : text.substr(0, headersLength);
      const size_t at = head.find(kContentLength);
      // The number is taken only once the end of its line has arrived. Otherwise a value split
      // over two receives, "12" and then "34", would be read as 12.
      const size_t end = at == std::string_view::npos ? at : head.find("\r\n", at);
      if (end != std::string_view::npos && end - at - kContentLength.size() <= 99) {
        // The copy ends where the line ends, so strtol cannot run on into the following text.
        const std::string value(head.substr(at + kContentLength.size(), end - at - kContentLength.size()));
        contentLength = std::strtol(value.c_str(), nullptr, 10);
      }
    }
    if (headersLength == -1) {
      const size_t at = text.find("\r\n\r\n");
      // The 4 takes in the blank line itself: found at 96, the headers are 100 bytes long, and
      // with a Content-Length of 20 the reading ends at 120.
      if (at != std::string_view::npos) headersLength = static_cast<long>(at + 4);
    }
    if (headersLength != -1 && contentLength != -1 && received - headersLength == contentLength) {
      break;
    }
  }
  // A mismatch is only logged; the caller still gets the bytes that came.
  if (received - headersLength != contentLength) {
    KIV_WARNING("HttpReadFull: Content length is wrong: received=%d, headersLength=%ld, contentLength=%ld",
                received, headersLength, contentLength);
  }
  KIV_DEBUG("HttpReadFull: received=%d, headersLength=%ld, contentLength=%ld", received,
            headersLength, contentLength);
  return received;
}

// Decides from the text alone, without asking a resolver, so any host name other than "localhost"
// is refused even if it would resolve to this machine.
bool IsLoopbackName(const std::string& name) {
  // The C functions below stop at a NUL: "localhost" followed by a NUL and more text would pass as
  // "localhost".
  if (name.find('\0') != std::string::npos) return false;
  if (strcasecmp(name.c_str(), "localhost") == 0) return true;
  in_addr address4 = {};
  if (inet_pton(AF_INET, name.c_str(), &address4) == 1) return (ntohl(address4.s_addr) >> 24) == 127;
  in6_addr address6 = {};
  return inet_pton(AF_INET6, name.c_str(), &address6) == 1 && IN6_IS_ADDR_LOOPBACK(&address6);
}

// Restricts the lookup to IPv4 and TCP and passes the port as decimal text. On success the list
// belongs to the caller, who must give it back with the release function matching resolve.
int ResolveTcp4(const char* host, uint16_t port, addrinfo** list, ResolveFunction resolve) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return resolve(host, std::to_string(port).c_str(), &hints, list);
}

// Uses the first entry of the list only. address is zeroed first and stays so on failure.
bool GetHostResolution(const char* host, uint16_t port, sockaddr_in& address,
                       ResolveFunction resolve, ReleaseFunction release) {
  static const char kName[] = "SocketUtilities::GetHostResolution()";
  std::memset(&address, 0, sizeof address);
  addrinfo* list = nullptr;
  if (ResolveTcp4(host, port, &list, resolve) != 0 || list == nullptr) {
    KIV_ERROR("%s Failed getaddrinfo remoteHost=%s", kName, Escaped(host).c_str());
    return false;
  }
  // Family and length are checked before the copy, so a record that is too short is never read
  // past its end.
  const bool usable = list->ai_addr != nullptr && list->ai_addrlen >= sizeof address &&
                      list->ai_addr->sa_family == AF_INET;
  // Copied before the release, because ai_addr points into the list.
  if (usable) std::memcpy(&address, list->ai_addr, sizeof address);
  release(list);
  if (!usable) {
    KIV_ERROR("%s Failed getAddrInfoFunction remoteHost=%s. The info is missing.", kName,
              Escaped(host).c_str());
  }
  return usable;
}

// With fd == -1 a socket is created and bound; any other fd is taken as it is and only asked for
// its name. A socket made here stays in fd even when a later step fails, so closing it is up to
// the caller.
bool GetSocketAndOrName(int& fd, int protocol, uint32_t localAddress, sockaddr_in& bound) {
  if (fd == -1) {
    fd = CreateSocket(AF_INET, protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM, protocol);
    if (fd == -1) {
      KIV_ERROR("FATAL ERROR - Cannot create socket with error %d", errno);
      return false;
    }
    KIV_INFO("Created socket %d", fd);
    // Port 0 lets the kernel choose a free one, which is why the name has to be queried afterwards
    // to learn it.
    const sockaddr_in local = MakeSockAddr(localAddress, 0);
    if (KivSockets().Bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      // Saved before the address is formatted, which may change errno.
      const long error = errno;
      std::string text;
      SockAddrToString(text, local);
      KIV_ERROR("FATAL ERROR - Cannot bind socket %d at address %s with error %ld", fd,
                text.c_str(), error);
      return false;
    }
  }
  socklen_t length = sizeof bound;
  if (KivSockets().GetSockName(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    KIV_ERROR("FATAL ERROR - Getsockname for socket %d failed with error %d", fd, errno);
    return false;
  }
  std::string text;
  SockAddrToString(text, bound);
  KIV_INFO("Socket %d is bound to port %s", fd, text.c_str());
  return true;
}

// Connects in non-blocking mode, so that the wait can be limited and aborted, and restores
// blocking mode before it answers 0. On -1 the socket is still open, may still be non-blocking,
// and is left for the caller to close.
int ConnectWithTimeout(int fd, const sockaddr_in* remoteAddr, AbortCallback* abort,
                       uint32_t timeoutMs, ConnectFunction connect) {
  KIV_ASSERT(remoteAddr);
  if (remoteAddr == nullptr) return -1;
  const sockaddr_in* remote = remoteAddr;
  const uint32_t start = kiv_get_time_ms();
  std::string where;
  SockAddrAndSocketToString(where, *remote, fd);
  if (!SetBlocking(fd, false)) {
    KIV_ERROR("ConnectWithTimeout(): Unable to set non blocking state for the socket ( %s )",
              where.c_str());
    return -1;
  }
  // A connect may complete at once, typically to a local address; no wait is needed then.
  if (connect(fd, reinterpret_cast<const sockaddr*>(remote), sizeof *remote) == 0) {
    return RestoreBlocking(fd, where) ? 0 : -1;
  }
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
    KIV_ERROR("ConnectWithTimeout(): Error %d in connect ( %s ) ", errno, where.c_str());
    return -1;
  }
  for (;;) {
    // Asked before the deadline and before each wait, so an abort that is already pending ends the
    // call without waiting.
    if (abort && abort->MustAbort()) {
      KIV_DEBUG("ConnectWithTimeout(): MustAbort() true ( %s )", where.c_str());
      return -1;
    }
    if (kiv_get_time_ms() - start >= timeoutMs) {
      KIV_ERROR("ConnectWithTimeout(): The timeout of %ds has expired ( %s )",
                static_cast<int>(timeoutMs / 1000), where.c_str());
      return -1;
    }
    Readiness ready;
    // An abort callback is asked at least as often as it wants to be.
    const uint32_t step = abort ? std::min(kConnectStepMs, abort->GetPollInterval()) : kConnectStepMs;
    // Both directions are watched: writable is the usual sign that the attempt has ended, and a
    // failure can show up as either.
    const int count = WaitSocket(fd, true, true, step, ready);
    if (count < 0) {
      KIV_ERROR("ConnectWithTimeout(): Error %d in select ( %s )", errno, where.c_str());
      return -1;
    }
    if (count == 0) {
      KIV_DEBUG("ConnectWithTimeout(): The step timeout expired: %ds",
                static_cast<int>(kConnectStepMs / 1000));
      continue;
    }
    if (!ready.readable && !ready.writable) {
      KIV_WARNING("Socket not ready for neither read or write socket=%d", fd);
      KIV_ERROR("ConnectWithTimeout(): Connection failed ( %s )", where.c_str());
      return -1;
    }
    // Readiness only says that the attempt is over, not that it succeeded; SO_ERROR holds its
    // outcome, 0 for connected.
    int error = 0;
    socklen_t length = sizeof error;
    const int result = KivSockets().GetSockOpt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    KIV_DEBUG("getsockopt(): socket=%d err=%d ret=%d", fd, error, result);
    if (result != 0) {
      KIV_WARNING("is_connected: returnes false");
      KIV_ERROR("ConnectWithTimeout(): Connection failed ( %s )", where.c_str());
      return -1;
    }
    KIV_DEBUG("is_connected: err=%d", error);
    if (error != 0) {
      KIV_ERROR("ConnectWithTimeout(): Connection failed ( %s )", where.c_str());
      errno = error;  // the caller's message names the real cause
      return -1;
    }
    if (!RestoreBlocking(fd, where)) return -1;
    KIV_INFO("ConnectWithTimeout(): Successfully connected ( %s ) ", where.c_str());
    return 0;
  }
}

// errno is read first, before anything here can change it; call this directly after the failed
// operation.
void LogSocketError(const char* text) {
  const int error = errno;
  KIV_ERROR("Socket Error %d - %s", error, text ? text : "");
}

// kNoLimit lifts only the object's own limit: the 2-byte prefix still caps a message at 65535
// bytes. Without an abort callback the wait is limited by timeoutMs alone.
int WriteString(int fd, const char* bytes, uint32_t length, uint32_t timeoutMs) {
  TcpStringIO io(fd, TcpStringIO::kNoLimit);
  return io.WriteStringBlocking(bytes, length, timeoutMs, nullptr);
}

int WriteString(int fd, const std::string& message, uint32_t timeoutMs) {
  return WriteString(fd, message.data(), static_cast<uint32_t>(message.size()), timeoutMs);
}

// The object lives for this call only. That loses nothing of a following message, because
// ReadMessage never asks the socket for bytes beyond the current one.
int ReadString(int fd, std::string& message, uint32_t timeoutMs) {
  TcpStringIO io(fd, TcpStringIO::kNoLimit);
  return io.ReadStringBlocking(message, timeoutMs, nullptr);
}

}  // namespace SocketUtilities

// ---------------------------------------------------------------------------------------
// TcpStringIO

namespace {

// The time left until start + timeoutMs, 0 when none is.
uint32_t TimeLeft(uint32_t start, uint32_t timeoutMs) {
  const uint32_t elapsed = kiv_get_time_ms() - start;
  return elapsed < timeoutMs ? timeoutMs - elapsed : 0;
}

// The two codes are the same number on Linux, but POSIX allows them to differ.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

constexpr uint32_t kLengthFieldMax = 0xFFFF;

}  // namespace

// The socket is only used, never closed here; Reset gives the counters their first values.
TcpStringIO::TcpStringIO(int socket, uint32_t maxStringLength)
    : _maxStringLength(maxStringLength), _maxReadLength(maxStringLength), _socket(socket) {
  Reset();
}

TcpStringIO::~TcpStringIO() { Reset(); }

// Forgets both directions. The next byte received is then taken as the first of a length prefix,
// so a reset in mid-message would put the reader out of step with the stream.
void TcpStringIO::Reset() {
  _lengthBytes[0] = _lengthBytes[1] = 0;
  _lengthBytesRead = 0;
  _stringInLength = 0;
  _stringIn.clear();
  _outboundBuffer.clear();
  _outboundPosition = 0;
  _outboundBufferSize = 0;
}

// The length bytes have to be in as well: a fresh object has an empty string and length 0, which
// would otherwise look like a finished empty message.
bool TcpStringIO::HasReadString() const {
  return _lengthBytesRead == 2 && _stringIn.size() == _stringInLength;
}

const std::string& TcpStringIO::GetReadString() const {
  KIV_ASSERT(HasReadString());
  return _stringIn;
}

// One successful receive. True means count is between 1 and wanted; false means result holds the
// reason, with "no data yet" kept apart from a closed connection and from an error.
bool TcpStringIO::ReceiveSome(char* into, int wanted, const char* what, int& count,
                              int& result) {
  for (;;) {
    count = RecvBytes(into, wanted);
    if (count > 0 && count <= wanted) return true;
    if (count < 0 && errno == EINTR) continue;
    if (count == 0) {
      result = kClosed;
    } else if (count < 0 && WouldBlock(errno)) {
      result = kNotYet;
    } else {
      KIV_ERROR("ReadMessage(): socket failure while reading %s: %d", what, errno);
      result = kError;
    }
    return false;
  }
}

// Continues the current message from where the last call stopped: first the 2-byte length, then
// the text. With readOnce it receives successfully at most once, since a single wait vouches only
// for one receive that will not block. After kDone the message is kept, and further calls return
// kDone for the same one until Reset.
int TcpStringIO::ReadMessage(bool readOnce) {
  // A refused length leaves the connection unusable: nothing more is read from it.
  if (_lengthBytesRead == 2 && _stringInLength > _maxReadLength) return kError;
  bool called = false;
  int count = 0;
  int result = kDone;
  while (_lengthBytesRead < 2) {
    if (readOnce && called) return kNotYet;
    called = true;
    if (!ReceiveSome(reinterpret_cast<char*>(_lengthBytes) + _lengthBytesRead,
                     2 - _lengthBytesRead, "message size", count, result)) {
      return result;
    }
    _lengthBytesRead += count;
    if (_lengthBytesRead == 2) {
      // The high byte comes first: 0x01 and 0x2C give 1 * 256 + 44 = 300.
      _stringInLength = static_cast<uint32_t>(_lengthBytes[0]) << 8 | _lengthBytes[1];
      if (_stringInLength > _maxReadLength) {
        KIV_ERROR("ReadMessage(): incoming string is too long: %ld", static_cast<long>(_stringInLength));
        return kError;
      }
      // Reserved only after the length check, so a peer cannot cause a larger allocation than the
      // limit allows.
      _stringIn.reserve(_stringInLength);
    }
  }
  while (_stringIn.size() < _stringInLength) {
    if (readOnce && called) return kNotYet;
    called = true;
    char chunk[kChunk];
    // Never more than this message still lacks, so the start of the next one stays in the socket.
    // A length of 0 skips the loop and is done at once.
    const int wanted = static_cast<int>(std::min<size_t>(kChunk, _stringInLength - _stringIn.size()));
    if (!ReceiveSome(chunk, wanted, "message", count, result)) return result;
    _stringIn.append(chunk, static_cast<size_t>(count));
  }
  return kDone;
}

// The loop behind both blocking calls: wait until the socket is ready, run step, and repeat while
// it answers kNotYet. timeoutMs limits the whole operation, not each wait. With an abort callback
// the waits are cut into slices of its poll interval.
template <class Step>
int TcpStringIO::WaitAndStep(bool readable, uint32_t timeoutMs, AbortCallback* abort,
                             Step step) {
  const uint32_t slice = abort ? abort->GetPollInterval() : timeoutMs;
  const uint32_t start = kiv_get_time_ms();
  const auto mustAbort = [&] {
    if (!abort || !abort->MustAbort()) return false;
    if (readable) KIV_DEBUG("ReadStringBlocking(): MustAbort() true");
    return true;
  };
  for (;;) {
    if (mustAbort()) return kAborted;
    const uint32_t left = TimeLeft(start, timeoutMs);
    if (left == 0) return kTimeout;
    const int ready = Select(readable, std::min(left, slice));
    // Only a slice has run out here; the top of the loop decides whether the whole time has.
    if (ready == kTimeout) continue;
    if (ready != 0) return kError;
    // The wait may have been long, so the callback is asked once more before the step touches the
    // socket.
    if (mustAbort()) return kAborted;
    const int result = step();
    if (result != kNotYet) return result;
  }
}

// A message cut short by a time-out or an abort stays in the object, and a later call goes on with
// it; message itself is filled only with a complete string.
int TcpStringIO::ReadStringBlocking(std::string& message, uint32_t timeoutMs,
                                    AbortCallback* abort) {
  message.clear();
  return WaitAndStep(true, timeoutMs, abort, [&] {
    const int result = ReadMessage(true);
    switch (result) {
      case kNotYet:
      case kError:
        return result;
      case kDone:
        message = GetReadString();
        return result;
      case kClosed:
        if (HasReadString()) message = _stringIn;
        return result;
      default:
        KIV_ASSERT(false);
        return static_cast<int>(kError);
    }
  });
}

// Builds prefix and text as one frame, which WriteOutboundBuffer then sends. False leaves any
// earlier pending frame as it was.
bool TcpStringIO::SetOutboundString(const char* bytes, uint32_t length) {
  if (!_outboundBuffer.empty()) {
    KIV_ASSERT(_outboundBuffer.empty() && 0 == _outboundBufferSize);
    // Part of the pending frame may be on the wire: another frame now would corrupt the
    // stream. One never started is replaced.
    if (_outboundPosition > 0) return false;
  }
  // The 2-byte prefix cannot carry more: a longer message would wrap and the peer would
  // take its tail for the next message.
  if (length > _maxStringLength || length > kLengthFieldMax) {
    KIV_ERROR("SetOutboundString(): message of %lu bytes refused (limit %lu)",
              static_cast<unsigned long>(length),
              static_cast<unsigned long>(std::min(_maxStringLength, kLengthFieldMax)));
    return false;
  }
  // A 300-byte message becomes a 302-byte frame that begins with 0x01 0x2C.
  _outboundBuffer.resize(length + 2);
  _outboundBuffer[0] = static_cast<char>(length >> 8);
  _outboundBuffer[1] = static_cast<char>(length & 0xFF);
  // The test lets an empty message come with a null pointer, which memcpy must not be given.
  if (length > 0) std::memcpy(_outboundBuffer.data() + 2, bytes, length);
  _outboundPosition = 0;
  _outboundBufferSize = length + 2;
  return true;
}

bool TcpStringIO::SetOutboundString(const std::string& message) {
  // Any size beyond the 32-bit range is refused as its largest value.
  const uint32_t length = static_cast<uint32_t>(std::min<size_t>(message.size(), UINT32_MAX));
  return SetOutboundString(message.data(), length);
}

// True from a successful SetOutboundString until WriteOutboundBuffer has sent the last byte or
// Reset drops the frame.
bool TcpStringIO::HasPendingOutboundString() const {
  return !_outboundBuffer.empty() && _outboundPosition < _outboundBufferSize;
}

bool TcpStringIO::IsOutboundStringWritten() const {
  return !_outboundBuffer.empty() && _outboundPosition == _outboundBufferSize;
}

// Gives the text without its prefix, and all of it even when part has already been sent.
uint32_t TcpStringIO::GetPendingOutboundString(std::string& text) const {
  KIV_ASSERT(HasPendingOutboundString());
  if (_outboundBuffer.empty()) {
    text.clear();
    return 0;
  }
  text.assign(_outboundBuffer.data() + 2, _outboundBufferSize - 2);
  return _outboundBufferSize - 2;
}

// Sends as much of the frame as the socket takes. On kNotYet the position is kept, and the next
// call goes on with the first unsent byte; a frame must have been set beforehand.
int TcpStringIO::WriteOutboundBuffer() {
  if (_outboundBuffer.empty()) {
    KIV_ERROR("WriteOutboundBuffer(): no message to write");
    return kError;
  }
  while (_outboundPosition < _outboundBufferSize) {
    const int n = SendBytes(_outboundBuffer.data() + _outboundPosition,
                            static_cast<int>(_outboundBufferSize - _outboundPosition));
    if (n < 0 && errno == EINTR) continue;
    // Nothing taken: wait for the socket to become writable again.
    if (n == 0 || (n < 0 && WouldBlock(errno))) return kNotYet;
    if (n < 0 || static_cast<uint32_t>(n) > _outboundBufferSize - _outboundPosition) {
      KIV_ERROR("WriteOutboundBuffer(): socket failure while reading message: %d", errno);
      return kError;
    }
    _outboundPosition += static_cast<uint32_t>(n);
  }
  // Emptying the buffer is what lets SetOutboundString accept the next message.
  _outboundBuffer.clear();
  _outboundPosition = 0;
  _outboundBufferSize = 0;
  return kDone;
}

// After a time-out or an abort the frame stays pending. If part of it is already out, another
// message is refused until the rest has been sent or Reset is called.
int TcpStringIO::WriteStringBlocking(const char* bytes, uint32_t length, uint32_t timeoutMs,
                                     AbortCallback* abort) {
  if (!SetOutboundString(bytes, length)) return kError;
  return WaitAndStep(false, timeoutMs, abort, [&] {
    const int result = WriteOutboundBuffer();
    if (result == kNotYet || result == kDone || result == kError) return result;
    KIV_ASSERT(false);
    return static_cast<int>(kError);
  });
}

int TcpStringIO::RecvBytes(char* buffer, int length) {
  return static_cast<int>(KivSockets().Recv(_socket, buffer, static_cast<size_t>(length), 0));
}

int TcpStringIO::SendBytes(const char* bytes, int length) {
  // MSG_NOSIGNAL turns a send on a closed connection into an EPIPE error; otherwise SIGPIPE would
  // by default end the process.
  return static_cast<int>(KivSockets().Send(_socket, bytes, static_cast<size_t>(length), MSG_NOSIGNAL));
}

// Waits for one direction only and answers 0 for ready, kTimeout or kError, the three results
// WaitAndStep tells apart.
int TcpStringIO::Select(bool readable, uint32_t ms) {
  Readiness ready;
  const int count = WaitSocket(_socket, readable, !readable, ms, ready);
  if (count == 0) return kTimeout;
  if (count < 0) {
    KIV_ERROR("TcpStringIO::Select: Error at select(): %d", errno);
    return kError;
  }
  // Checked before the readiness, so urgent data fails the wait even when the socket is readable
  // or writable too.
  if (ready.exception) {
    KIV_ERROR("TcpStringIO::Select: Exception reported in select(): %d", errno);
    return kError;
  }
  if (readable ? ready.readable : ready.writable) return 0;
  KIV_ERROR("TcpStringIO::Select: Weird case in select()");
  return kError;
}
