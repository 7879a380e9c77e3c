// The TLS client context shared read-only by every connection to the connection server:
// TLS 1.2 or later, the cipher list "HIGH:MEDIUM:AES:@STRENGTH" for TLS 1.2, and the
// trusted CA file as the verification locations. The handshake does not stop on a bad
// certificate; ClientConnection reads the verification result afterwards.
#pragma once

#include <openssl/ssl.h>

// Null (logged) on failure. Made in OpenSSL's default library context. The caller owns it
// (SSL_CTX_free); the process keeps its one context until it ends.
SSL_CTX* CreateTlsClientContext(const char* caFile);
