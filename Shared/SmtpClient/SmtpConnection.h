// The client connection of one SMTP dialogue: TCP connected through the proxy-aware connect
// of ClientConnection, then read and written as a byte stream on a non-blocking socket,
// every wait bounded; TLS once the dialogue asks for it (STARTTLS), checked against the
// context's CA file and the server's name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Shared/KivConnection/ClientConnection.h"

class SmtpConnection : public ClientConnection {
 public:
  enum Result : int { kClosed = 0, kError = -1, kTimedOut = -2 };

  // Takes over the socket, closed with the connection. The context (not owned; may be null:
  // no TLS) must outlive it.
  SmtpConnection(int socket, const sockaddr_in& remoteAddress, const char* serverName, SSL_CTX* context = nullptr);

  // Connects within the time limit and makes the socket non-blocking: false on failure.
  bool Open(uint32_t timeoutMs);
  // The TLS handshake on the open connection and the checks of the server's certificate:
  // false (logged) when either fails or there is no context.
  bool StartTls(uint32_t timeoutMs);
  bool TlsActive() const { return _ssl != nullptr; }
  bool CanStartTls() const { return _context != nullptr; }
  // Reads what has come, waiting until deadlineStart + limitMs (kiv_get_time_ms): the
  // count of bytes (above 0), kClosed, kError or kTimedOut.
  int ReadSome(char* buffer, int length, uint32_t deadlineStart, uint32_t limitMs);
  // Writes every byte; the limit bounds each wait for the socket to take more: the count
  // written, kError or kTimedOut.
  long WriteAll(const char* bytes, size_t length, uint32_t limitMs);

 private:
  SSL_CTX* _context;
};
