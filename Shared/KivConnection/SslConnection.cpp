/*
 * Carries a connection's bytes through OpenSSL over a custom BIO that sends and receives via
 * KivSockets(). AttachSsl must come before TLS traffic; without an SSL object, or once the socket
 * is -1, reads and writes go to the plain Connection. On the TLS path, errno and the error queue
 * are cleared before each operation, and TransportResult then turns OpenSSL's verdict into a
 * count, 0 or -1 with errno.
 */
#include "Shared/KivConnection/SslConnection.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

// A BIO over a socket that it never closes, through the socket seam. Sends use
// MSG_NOSIGNAL: a peer that went away is an error of the write, not the end of the process.
int SocketFd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// EINTR counts as a retry too, so an interrupted call ends as EAGAIN in TransportResult and not as
// a broken connection.
bool MustRetry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int SocketBioWrite(BIO* bio, const char* bytes, int length) {
  // A retry flag left from an earlier call would make SSL_get_error report a wait where this call
  // met a real error.
  BIO_clear_retry_flags(bio);
  const ssize_t n = KivSockets().Send(SocketFd(bio), bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && MustRetry(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketBioRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = KivSockets().Recv(SocketFd(bio), buffer, static_cast<size_t>(length), 0);
  if (n < 0 && MustRetry(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int SocketBioPuts(BIO* bio, const char* text) {
  return SocketBioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as failure, so
// FLUSH must answer 1 although nothing is buffered here. 0 tells it that a command is not
// supported.
long SocketBioCtrl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = SocketFd(bio);
      return SocketFd(bio);
    default:
      return 0;
  }
}

int SocketBioCreate(BIO* bio) {
  // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // Built on the first call; the initialisation of a local static is thread-safe, so connections
  // on several threads can share the one method table.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_puts(m, SocketBioPuts);
    BIO_meth_set_ctrl(m, SocketBioCtrl);
    BIO_meth_set_create(m, SocketBioCreate);
    return m;
  }();
  return method;
}

}  // namespace

SslConnection::SslConnection(int socket, const sockaddr_in& remoteAddress,
                             uint32_t maxStringLength, SSL_SESSION* session)
    : Connection(socket, remoteAddress, maxStringLength), _session(session) {}

SslConnection::~SslConnection() {
  if (_session != nullptr) SSL_SESSION_free(_session);
  if (_ssl != nullptr) {
    // No close notification: the socket may be gone already, and the server needs none.
    SSL_set_shutdown(_ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    // Frees the BIO as well, since SSL_set_bio handed it over. The BIO method has no destroy
    // callback, so the descriptor stays open.
    SSL_free(_ssl);
    _ssl = nullptr;
  }
}

SSL_SESSION* SslConnection::GetSession() const {
  // SSL_get1_session raises the reference count: the caller must free the result or pass it to the
  // next connection's constructor.
  return _ssl != nullptr ? SSL_get1_session(_ssl) : nullptr;
}

int SslConnection::TlsErrorCallback(const char* text, size_t length, void*) {
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  char line[512];
  KivEscapeForLog(text, length, line, sizeof line);
  KIV_ERROR("TLS Connection Establishment failed : %s", line);
  return 0;
}

bool SslConnection::LogTlsErrors() {
  if (ERR_peek_error() == 0) return false;
  ERR_print_errors_cb(TlsErrorCallback, nullptr);
  return true;
}

bool SslConnection::AttachSsl(SSL_CTX* context) {
  KIV_ASSERT(NULL == _ssl);
  // A second attach would lose the pointer to the first SSL object, so it is refused.
  if (_ssl != nullptr) return false;
  _ssl = context != nullptr ? SSL_new(context) : nullptr;
  if (_ssl == nullptr) {
    KIV_ERROR("ClientConnection::doTlsHandshake - Error while allocating SSL construct");
    LogTlsErrors();
    return false;
  }
  BIO_METHOD* method = SocketBioMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    KIV_ERROR("ClientConnection::doTlsHandshake - Error while allocating BIO");
    LogTlsErrors();
    return false;
  }
  // The descriptor is copied into the BIO here, so a later change of the connection's socket does
  // not reach it; RecvBytes and SendBytes check for -1 themselves.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(GetConnectionSocket())));
  // One BIO serves both directions, and SSL_set_bio takes over its single reference.
  SSL_set_bio(_ssl, bio, bio);
  // Records other than data (a TLS 1.3 session ticket) end a read as "try again" instead of
  // blocking for the next record; a write retried after a partial send may come from a
  // moved buffer.
  SSL_clear_mode(_ssl, SSL_MODE_AUTO_RETRY);
  SSL_set_mode(_ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return true;
}

int SslConnection::TransportResult(int result, const char* what) {
  if (result > 0) return result;
  // Saved first, because the logging below may change errno.
  const int savedErrno = errno;
  switch (SSL_get_error(_ssl, result)) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      if (!LogTlsErrors() && savedErrno != 0) {
        errno = savedErrno;
        return -1;
      }
      // The peer closed TCP without a close notification.
      KIV_ERROR("%s: the TLS connection ended without a close notification", what);
      errno = ECONNRESET;
      return -1;
    default:
      LogTlsErrors();
      errno = EPROTO;
      return -1;
  }
}

int SslConnection::RecvBytes(char* buffer, int length) {
  if (_ssl == nullptr || GetConnectionSocket() == -1) return Connection::RecvBytes(buffer, length);
  ERR_clear_error();
  // With errno at zero beforehand, a value found in TransportResult comes from this read. A stale
  // error queue would likewise make SSL_get_error blame this call for an older failure.
  errno = 0;
  return TransportResult(SSL_read(_ssl, buffer, length), "SslConnection::RecvBytes");
}

int SslConnection::SendBytes(const char* bytes, int length) {
  if (_ssl == nullptr || GetConnectionSocket() == -1) return Connection::SendBytes(bytes, length);
  ERR_clear_error();
  errno = 0;
  const int result = TransportResult(SSL_write(_ssl, bytes, length), "SslConnection::SendBytes");
  if (result != 0) return result;
  // The peer closed the TLS session: no write can reach it any more.
  errno = EPIPE;
  return -1;
}

int SslConnection::Select(bool readable, uint32_t ms) {
  // SSL_read takes whole records off the socket. If a 100-byte record is read with a 4-byte
  // buffer, 96 bytes stay inside OpenSSL and the socket may not turn readable again, so waiting on
  // it could use up the full ms.
  if (_ssl != nullptr && GetConnectionSocket() != -1 && SSL_pending(_ssl) > 0) return 0;
  return Connection::Select(readable, ms);
}
