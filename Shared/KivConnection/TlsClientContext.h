// The TLS client context shared read-only by every connection to the connection server:
// TLS 1.2 or later, the cipher list "HIGH:MEDIUM:AES:@STRENGTH" for TLS 1.2, and the
// trusted CA file as the verification locations. The handshake does not stop on a bad
// certificate; ClientConnection reads the verification result afterwards.
#pragma once

#include <openssl/ssl.h>

#include <memory>

struct TlsClientContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TlsClientContextPtr = std::unique_ptr<SSL_CTX, TlsClientContextFree>;

// Null (logged) on failure. Made in OpenSSL's default library context; the process keeps
// its one context until it ends.
TlsClientContextPtr CreateTlsClientContext(const char* caFile);
