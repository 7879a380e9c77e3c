// A client's connection to one of the system's servers: connects (through
// KivConnectionConnect, the proxy-aware connect), runs the TLS client handshake when a
// context is given and TLS is asked for, and then exchanges the length-prefixed messages of
// TcpStringIO (at most 4096 bytes each).
//
// The server's certificate must chain to the context's CA file and carry the expected name
// as its common name (letter case aside). A session offered for resumption that the server
// resumes is accepted without these checks: they ran on the handshake that made it.
//
// After a TLS handshake the socket stays non-blocking: every read and write waits through
// Select with its time-out, so a server that stops in the middle of a record cannot hold a
// thread.
#pragma once

#include <string>

#include "Shared/KivConnection/SslConnection.h"

class ClientConnection : public SslConnection {
 public:
  static constexpr uint32_t kMaxStringLength = 4096;

  // connectNeeded false: the socket is connected already, and neither a connect nor a
  // handshake is made. The session (may be null) is taken over; the context is not.
  ClientConnection(int socket, const sockaddr_in& remoteAddress, SSL_SESSION* session,
                   bool connectNeeded, const char* expectedCertificateName, SSL_CTX* context,
                   bool useTls);
  ~ClientConnection() override = default;

  // True when the connection is ready for messages. On false the socket is closed.
  bool Connect(AbortCallback* abort, uint32_t timeoutMs);
  // True when the handshake completed and the server's certificate passed the checks.
  bool doTlsHandshake(AbortCallback* abort, uint32_t timeoutMs);

 private:
  // The checks of a full handshake; logs each failure.
  bool CheckServerCertificate();

  bool _connectNeeded;
  std::string _expectedCertificateName;
  SSL_CTX* _sslContext;
  bool _useTls;
};
