/*
 * Carries the XMPP byte stream over one IPv4 TCP socket. connect() gets a connected descriptor
 * from the static Connect(), stores it and tells the handler; recv() then passes incoming bytes to
 * that handler, and send() writes outgoing ones. Failures while reading or writing are reported
 * through the handler's handleDisconnect. The methods share m_socket and m_state, and cleanup()
 * resets both, so a handler that calls it during a receive step also ends that step.
 */
#include "XmppClient/KivXmppConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <string>

#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/NetworkProxy/NetworkProxy.h"

namespace {

// With the default maxReadPerStep of 1 MiB, 16 full chunks end a receive step.
constexpr size_t kReadChunk = 64 * 1024;

// Gives the address for log lines only. Anything but an IPv4 result yields "?" and port 0.
std::string AddressText(const addrinfo& info, int& port) {
  char text[INET_ADDRSTRLEN] = "?";
  port = 0;
  if (info.ai_family == AF_INET && info.ai_addr != nullptr) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(info.ai_addr);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    port = ntohs(address->sin_port);
  }
  return text;
}

}  // namespace

KivXmppConnection::KivXmppConnection(gloox::ConnectionDataHandler* handler, const gloox::LogSink& log,
                                     const std::string& server, int port, AbortCallback* abort,
                                     KivXmppConnectionSettings settings)
    : gloox::ConnectionTCPClient(handler, log, server, port), _abort(abort), _settings(settings) {}

// Closes a socket that is still open. A virtual call made in a destructor runs this class's
// version.
KivXmppConnection::~KivXmppConnection() { cleanup(); }

// The result serves as both descriptor and error: zero or more is a socket the caller now owns,
// below zero is a negated ConnectionError. Each failure path after the socket is created closes
// it.
int KivXmppConnection::Connect(const std::string& host, int port, const gloox::LogSink& log,
                               AbortCallback* abort, uint32_t timeoutMs) {
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    KIV_ERROR("XMPP: no socket for the connection (errno %d)", errno);
    return -gloox::ConnConnectionRefused;
  }
  const int on = 1;
  KivSockets().SetSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string service = std::to_string(static_cast<uint16_t>(port));
  addrinfo* results = nullptr;
  if (kiv_getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0 || results == nullptr) {
    if (results != nullptr) kiv_freeaddrinfo(results);
    SocketUtilities::CloseSocket(fd);
    return -gloox::ConnDnsError;
  }
  int resultPort = 0;
  const std::string address = AddressText(*results, resultPort);
  const std::string where = host + " (" + address + ":" + std::to_string(resultPort) + ")";
  int connected = -1;
  // Only the first resolved address is tried. Family and length are checked before the cast to
  // sockaddr_in; if they do not fit, connected stays -1 and the attempt ends as refused.
  if (results->ai_family == AF_INET && results->ai_addrlen >= sizeof(sockaddr_in)) {
    connected = SocketUtilities::ConnectWithTimeout(
        fd, reinterpret_cast<const sockaddr_in*>(results->ai_addr), abort, timeoutMs, kiv_connect);
  }
  // Freed only now, because the address given to ConnectWithTimeout lies inside this list.
  kiv_freeaddrinfo(results);
  if (connected != 0) {
    log.dbg(gloox::LogAreaClassDns, "connection to " + where + " failed");
    SocketUtilities::CloseSocket(fd);
    return -gloox::ConnConnectionRefused;
  }
  log.dbg(gloox::LogAreaClassDns, "connecting to " + where);
  return fd;
}

gloox::ConnectionError KivXmppConnection::connect() {
  if (m_handler == nullptr) return gloox::ConnNotConnected;
  // A repeated call on a live connection succeeds without telling the handler again.
  if (m_socket >= 0 && m_state > gloox::StateDisconnected) return gloox::ConnNoError;
  m_state = gloox::StateConnecting;
  const int fd = Connect(m_server, m_port, m_logInstance, _abort, _settings.connectTimeoutMs);
  if (fd < 0) {
    m_state = gloox::StateDisconnected;
    // Undoes the negation made by Connect, so -ConnDnsError is stored as ConnDnsError.
    _lastConnectError = static_cast<gloox::ConnectionError>(-fd);
    return _lastConnectError;
  }
  // A server that stops reading cannot hold a send for ever.
  SocketUtilities::SetSendTimeout(fd, static_cast<int>(_settings.connectTimeoutMs / 1000));
  m_socket = fd;
  m_state = gloox::StateConnected;
  m_cancel = false;
  _lastConnectError = gloox::ConnNoError;
  // Comes last because the handler may send at once, and send() needs m_socket to be set.
  m_handler->handleConnect(this);
  return gloox::ConnNoError;
}

gloox::ConnectionError KivXmppConnection::recv(int timeoutUs) {
  if (m_socket < 0 || m_state == gloox::StateDisconnected) return gloox::ConnNotConnected;
  // Rounds microseconds up to whole milliseconds, so a short wait does not become a busy poll:
  // 1500 gives 2, 1 gives 1, and 0 stays 0. A negative value waits without limit.
  int waitMs = timeoutUs < 0 ? -1 : (timeoutUs + 999) / 1000;
  size_t delivered = 0;
  if (_buffer.size() != kReadChunk) _buffer.resize(kReadChunk);
  while (delivered < _settings.maxReadPerStep) {
    pollfd entry = {m_socket, POLLIN, 0};
    const int ready = KivSockets().Poll(&entry, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) break;
    // Only the first poll may wait; later rounds just drain what has already arrived.
    waitMs = 0;
    // When poll itself failed, count stays -1 and the error handling below covers it like a failed
    // receive.
    ssize_t count = -1;
    if (ready > 0) count = KivSockets().Recv(m_socket, _buffer.data(), _buffer.size(), MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    // Zero bytes means the peer closed the stream in order; a negative count is a real error, as
    // the temporary ones have already left the loop.
    if (count <= 0) {
      const gloox::ConnectionError error = count == 0 ? gloox::ConnStreamClosed : gloox::ConnIoError;
      if (count == 0) {
        KIV_INFO("XMPP: the server closed the connection");
      } else {
        KIV_WARNING("XMPP: receive failed (errno %d)", errno);
      }
      if (m_handler != nullptr) m_handler->handleDisconnect(this, error);
      return error;
    }
    m_totalBytesIn += count;
    delivered += static_cast<size_t>(count);
    // The explicit length keeps zero bytes in the data intact.
    if (m_handler != nullptr) m_handler->handleReceivedData(this, std::string(_buffer.data(), static_cast<size_t>(count)));
    // The data may have ended the connection (a stream error, a refused stanza).
    if (m_socket < 0 || m_state == gloox::StateDisconnected) return gloox::ConnNotConnected;
  }
  return gloox::ConnNoError;
}

bool KivXmppConnection::send(const std::string& data) {
  if (data.empty() || m_socket < 0) return false;
  size_t sent = 0;
  while (sent < data.size()) {
    // The socket may take only part of the data: if 4000 of 10000 bytes go out, the next round
    // sends the remaining 6000. MSG_NOSIGNAL makes a closed peer show up as an error here instead
    // of raising SIGPIPE.
    const ssize_t count = KivSockets().Send(m_socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      KIV_WARNING("XMPP: send failed (errno %d)", errno);
      if (m_handler != nullptr) m_handler->handleDisconnect(this, gloox::ConnIoError);
      return false;
    }
    sent += static_cast<size_t>(count);
  }
  m_totalBytesOut += static_cast<long>(data.size());
  return true;
}

// May run repeatedly: setting m_socket to -1 keeps the descriptor from being closed twice.
void KivXmppConnection::cleanup() {
  if (m_socket >= 0) {
    SocketUtilities::CloseSocket(m_socket);
    m_socket = -1;
  }
  m_state = gloox::StateDisconnected;
  m_cancel = true;
  m_totalBytesIn = 0;
  m_totalBytesOut = 0;
}

// The new object shares the handler and abort callback but starts unconnected, and the caller owns
// it.
gloox::ConnectionBase* KivXmppConnection::newInstance() const {
  return new KivXmppConnection(m_handler, m_logInstance, m_server, m_port, _abort, _settings);
}
