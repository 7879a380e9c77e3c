// TLS for the XML library's client, over OpenSSL with memory buffers: the library hands
// in stream bytes and takes back records through its TLS handler. Replaces the library's
// GnuTLS object, which drops the CA list given to init (no certificate would verify) and
// never frees its credentials (the system's trust store, about 3 MiB a connection).
// The certificate is checked against the CA file and the name the client connects to;
// the result goes to the handler as the library's status bits (CertInfo).
#pragma once

#include <gloox/tlsbase.h>
#include <openssl/ssl.h>

#include <string>

class KivXmppTls : public gloox::TLSBase {
 public:
  // server: the name the certificate must carry.
  KivXmppTls(gloox::TLSHandler* handler, const std::string& server, const std::string& trustedCAsFile);
  ~KivXmppTls() override;
  KivXmppTls(const KivXmppTls&) = delete;
  KivXmppTls& operator=(const KivXmppTls&) = delete;

  bool init(const std::string& clientKey = gloox::EmptyString, const std::string& clientCerts = gloox::EmptyString,
            const gloox::StringList& cacerts = gloox::StringList()) override;
  bool encrypt(const std::string& data) override;
  int decrypt(const std::string& data) override;
  // The connection is over: nothing more goes through (freed with the object, since the
  // library calls this from inside our own callbacks).
  void cleanup() override;
  bool handshake() override;
  // The CA file is fixed at construction; no client certificate.
  void setCACerts(const gloox::StringList&) override {}
  void setClientCert(const std::string&, const std::string&) override {}

 private:
  void continueHandshake();
  void readRecords();
  void flushOutput();
  void fillCertInfo();

  std::string _trustedCAsFile;
  SSL_CTX* _context = nullptr;
  SSL* _ssl = nullptr;
  BIO* _input = nullptr;   // owned by _ssl
  BIO* _output = nullptr;  // owned by _ssl
  bool _handshakeDone = false;
  bool _closed = false;
};
