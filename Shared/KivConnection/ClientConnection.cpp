/*
 * Sets up the client side of a connection: the TCP connect, then the TLS handshake when it is
 * wanted, then the checks of the server's certificate. The handshake drives SSL_connect in a loop
 * of short polls, looking at the abort callback and the clock between them. AttachSsl has to come
 * first, because the later steps all work on _ssl.
 */
#include "Shared/KivConnection/ClientConnection.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivConnection/KivConnectionConnect.h"

namespace {

// The longest single wait of the handshake for its socket.
constexpr uint32_t kHandshakeStepMs = 5000;

}  // namespace

// Only stores the settings. A null name becomes an empty string, since std::string cannot be built
// from a null pointer.
ClientConnection::ClientConnection(int socket, const sockaddr_in& remoteAddress,
                                   SSL_SESSION* session, bool connectNeeded,
                                   const char* expectedCertificateName, SSL_CTX* context,
                                   bool useTls)
    : SslConnection(socket, remoteAddress, kMaxStringLength, session),
      _connectNeeded(connectNeeded),
      _expectedCertificateName(expectedCertificateName != nullptr ? expectedCertificateName : ""),
      _sslContext(context),
      _useTls(useTls) {}

// The connect with an abort callback and the handshake each get the full timeoutMs, so together
// they can take about twice that. Without a callback, the connect gets no time-out from here.
bool ClientConnection::Connect(AbortCallback* abort, uint32_t timeoutMs) {
  std::string where;
  SocketUtilities::SockAddrToString(where, GetRemoteAddress());
  if (_connectNeeded) {
    const int socket = GetConnectionSocket();
    if (socket == -1) {
      KIV_ERROR("ClientConnection::Connect: the socket is closed ( %s )", where.c_str());
      return false;
    }
    const sockaddr_in& remote = GetRemoteAddress();
    if (abort != nullptr) {
      if (SocketUtilities::ConnectWithTimeout(socket, &remote, abort, timeoutMs,
                                              KivConnectionConnect) == -1) {
        return false;
      }
    } else if (KivConnectionConnect(socket, reinterpret_cast<const sockaddr*>(&remote),
                                    sizeof remote) == -1) {
      KIV_ERROR("Error in connect( %s ): %ld", where.c_str(), static_cast<long>(errno));
      return false;
    }
    if (_sslContext != nullptr && _useTls) {
      // On a non-blocking socket SSL_connect returns when it would have to wait, which gives the
      // handshake loop its chance to see an abort or the time-out.
      if (!SocketUtilities::SetBlocking(socket, false)) {
        KIV_WARNING("ClientConnection::doTlsHandshake: Unable to set non blocking state for the socket");
      }
      // doTlsHandshake leaves the socket open when it fails, so it is closed here.
      if (!doTlsHandshake(abort, timeoutMs)) {
        CloseSocket();
        return false;
      }
    }
  }
  KIV_DEBUG("Connection Established to (%s) %s", where.c_str(),
            _ssl != nullptr ? "using TLS" : "without TLS");
  return true;
}

bool ClientConnection::doTlsHandshake(AbortCallback* abort, uint32_t timeoutMs) {
  if (abort != nullptr && abort->MustAbort()) {
    KIV_DEBUG("doTlsHandshake(): MustAbort");
    return false;
  }
  const uint32_t start = kiv_get_time_ms();
  if (!AttachSsl(_sslContext)) return false;
  if (_session != nullptr && SSL_set_session(_ssl, _session) != 1) {
    // Not fatal: the handshake goes on as a full one.
    KIV_WARNING("ClientConnection::doTlsHandshake - the held session cannot be offered");
    LogTlsErrors();
  }
  // At least 1 ms: an interval of 0 would make each poll return at once and the loop spin.
  const uint32_t poll = abort != nullptr ? std::max<uint32_t>(1, abort->GetPollInterval())
                                         : kHandshakeStepMs;
  while (!SSL_is_init_finished(_ssl)) {
    if (abort != nullptr && abort->MustAbort()) {
      KIV_DEBUG("doTlsHandshake(): MustAbort");
      return false;
    }
    // Unsigned subtraction stays right when the millisecond counter wraps: a start of 4294967290
    // and a present time of 10 give 16.
    const uint32_t elapsed = kiv_get_time_ms() - start;
    if (elapsed >= timeoutMs) {
      KIV_ERROR("doTlsHandshake(): The timeout of %ds has expired",
                static_cast<int>(timeoutMs / 1000));
      return false;
    }
    // SSL_get_error also looks at the thread's error queue, where an old entry could make a mere
    // wait look like a failure. Clearing errno keeps an older value out of the message below.
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(_ssl);
    if (result == 1) break;
    const int error = SSL_get_error(_ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      // Saved first, because logging may change errno.
      const int savedErrno = errno;
      if (!LogTlsErrors()) {
        KIV_ERROR("TLS Connection Establishment failed : SSL_connect error %d, errno %d", error,
                  savedErrno);
      }
      return false;
    }
    // Waits only for what TLS needs: a socket that is always writable would make a wait
    // for both directions return at once while the server keeps silent.
    pollfd wait{GetConnectionSocket(),
                static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    // elapsed is below timeoutMs here, so the subtraction cannot wrap. With a time-out of 3000,
    // 2900 elapsed and a poll interval of 500, the step is 100.
    const uint32_t step = std::min({kHandshakeStepMs, poll, timeoutMs - elapsed});
    // A poll that times out or is interrupted by a signal just goes round again, where the abort
    // and the clock are checked.
    if (KivSockets().Poll(&wait, 1, static_cast<int>(step)) < 0 && errno != EINTR) {
      KIV_DEBUG("select() failed");
      return false;
    }
  }
  const bool reused = SSL_session_reused(_ssl) == 1;
  KIV_DEBUG("ClientConnection::doTlsHandshake - Session %s", reused ? "Reused" : "NOT Reused");
  if (reused) return true;
  return CheckServerCertificate();
}

// A failed verification does not return at once: the name is still compared and logged, so one
// attempt shows both problems. The last line requires both to pass.
bool ClientConnection::CheckServerCertificate() {
  const long verification = SSL_get_verify_result(_ssl);
  if (verification != X509_V_OK) {
    KIV_ERROR("TLS - Certificate Verification Failed : %s",
              X509_verify_cert_error_string(verification));
  }
  // OpenSSL reports X509_V_OK when the peer sent no certificate, so its absence needs a test of
  // its own. The call adds a reference, released by X509_free below.
  X509* certificate = SSL_get1_peer_certificate(_ssl);
  if (certificate == nullptr) {
    KIV_ERROR("TLS - Remote Peer Certificate Missing");
    return false;
  }
  // Starts empty, because nothing is written when the subject has no common name; length is then
  // -1.
  char name[256] = "";
  const int length =
      X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  // At most 255 characters of four each, 1020, fit with the terminator.
  char logged[1024];
  KivEscapeForLog(name, std::strlen(name), logged, sizeof logged);
  KIV_DEBUG("TLS - Remote Peer Certificate Name : %s", logged);
  // A name with a NUL inside compares only up to it: such a name never matches.
  const bool nameMatches = length >= 0 && static_cast<size_t>(length) == std::strlen(name) &&
                           strcasecmp(name, _expectedCertificateName.c_str()) == 0;
  if (!nameMatches) {
    KIV_WARNING("TLS - Remote Peer Certificate Name Mismatch - expected %s - got %s",
                _expectedCertificateName.c_str(), logged);
  }
  X509_free(certificate);
  return verification == X509_V_OK && nameMatches;
}
