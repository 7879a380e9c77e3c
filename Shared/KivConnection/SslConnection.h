// A Connection whose bytes go through a TLS connection object once one is attached (by
// ClientConnection's handshake). The TLS layer reads and writes the socket through the
// socket seam (KivSockets()), never raising SIGPIPE; its own error lines are logged through
// TlsErrorCallback.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "Shared/KivConnection/Connection.h"

class SslConnection : public Connection {
 public:
  // Takes over the session to resume (may be null): it is freed with the connection.
  SslConnection(int socket, const sockaddr_in& remoteAddress, uint32_t maxStringLength,
                SSL_SESSION* session);
  ~SslConnection() override;

  // The TLS connection object, or null.
  SSL* GetSsl() const { return _ssl; }
  // A new reference to the current TLS session (SSL_get1_session), to offer to the next
  // connection; null without TLS. With TLS 1.3 the server's ticket arrives after the
  // handshake: take it after the message exchange.
  SSL_SESSION* GetSession() const;

  // Line printer for ERR_print_errors_cb: logs "TLS Connection Establishment failed : %s".
  static int TlsErrorCallback(const char* text, size_t length, void* user);
  // Logs and clears the thread's TLS error queue; false when it was empty.
  static bool LogTlsErrors();

 protected:
  int RecvBytes(char* buffer, int length) override;
  int SendBytes(const char* bytes, int length) override;
  // Ready at once when TLS holds decrypted bytes not yet read, whatever the direction.
  int Select(bool readable, uint32_t ms) override;

  // Creates _ssl from the context over the connection's socket: false (logged) on failure.
  bool AttachSsl(SSL_CTX* context);

  SSL* _ssl = nullptr;
  SSL_SESSION* _session;

 private:
  // A TLS read or write result as the byte transport reports it: the count, 0 at the
  // peer's close notification, or -1 with errno (EAGAIN when TLS must wait for the socket).
  int TransportResult(int result, const char* what);
};
