/*
 * Runs a client TLS session over two memory buffers, so no socket is touched here. decrypt puts
 * received bytes into _input and then drives either the handshake or readRecords; whatever OpenSSL
 * wants to send collects in _output, and flushOutput passes it to m_handler. encrypt works only
 * once the handshake is done. Handler calls can re-enter this object and end the connection, so
 * _closed is tested again after them and in the loops that make them.
 */
#include "XmppClient/KivXmppTls.h"

#include <arpa/inet.h>
#include <gloox/tlshandler.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/XmppLogMask.h"

namespace {

// 16384 bytes, the largest plaintext a TLS record carries. Both users loop, so larger amounts only
// take more rounds: 40000 pending output bytes go out as 16384, 16384 and 7232.
constexpr size_t kChunk = 16 * 1024;

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  char text[512] = "";
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

bool IsIpLiteral(const std::string& name) {
  in_addr v4 = {};
  in6_addr v6 = {};
  return inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// Each failure carries CertInvalid, with a second bit where the cause has one of its own. Other
// causes fall to the default, so an unlisted result can't pass as CertOk.
int StatusOfVerifyResult(long result) {
  switch (result) {
    case X509_V_OK: return gloox::CertOk;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return gloox::CertInvalid | gloox::CertSignerUnknown;
    case X509_V_ERR_CERT_HAS_EXPIRED: return gloox::CertInvalid | gloox::CertExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return gloox::CertInvalid | gloox::CertNotActive;
    case X509_V_ERR_CERT_REVOKED: return gloox::CertInvalid | gloox::CertRevoked;
    case X509_V_ERR_INVALID_CA: return gloox::CertInvalid | gloox::CertSignerNotCa;
    default: return gloox::CertInvalid;
  }
}

}  // namespace

KivXmppTls::KivXmppTls(gloox::TLSHandler* handler, const std::string& server, const std::string& trustedCAsFile)
    : gloox::TLSBase(handler, server), _trustedCAsFile(trustedCAsFile) {}

KivXmppTls::~KivXmppTls() {
  if (_ssl != nullptr) SSL_free(_ssl);
  if (_context != nullptr) SSL_CTX_free(_context);
}

bool KivXmppTls::init(const std::string&, const std::string&, const gloox::StringList&) {
  // A repeated call keeps the existing session, which lets handshake call init on demand.
  if (_ssl != nullptr) return true;
  _context = SSL_CTX_new(TLS_client_method());
  if (_context == nullptr || SSL_CTX_set_min_proto_version(_context, TLS1_2_VERSION) != 1) {
    KIV_ERROR("XMPP: no TLS context");
    return false;
  }
  // The result of the check goes to the connection listener, which decides.
  SSL_CTX_set_verify(_context, SSL_VERIFY_NONE, nullptr);
  // A missing CA file doesn't stop the session: the handshake still runs, and the failed chain
  // check shows up in the status bits that fillCertInfo sets.
  if (_trustedCAsFile.empty() ||
      SSL_CTX_load_verify_locations(_context, _trustedCAsFile.c_str(), nullptr) != 1) {
    KIV_ERROR("XMPP: the trusted CA file %s cannot be read: no server certificate will be trusted",
              XmppTextForLog(_trustedCAsFile).c_str());
    ERR_clear_error();
  }
  _ssl = SSL_new(_context);
  _input = BIO_new(BIO_s_mem());
  _output = BIO_new(BIO_s_mem());
  if (_ssl == nullptr || _input == nullptr || _output == nullptr) {
    KIV_ERROR("XMPP: no TLS session");
    if (_input != nullptr) BIO_free(_input);
    if (_output != nullptr) BIO_free(_output);
    _input = _output = nullptr;
    return false;
  }
  // From here _ssl owns both buffers, so the destructor frees neither; before this call they have
  // to be freed by hand, as above.
  SSL_set_bio(_ssl, _input, _output);
  if (!IsIpLiteral(m_server)) SSL_set_tlsext_host_name(_ssl, m_server.c_str());
  SSL_set_connect_state(_ssl);
  m_valid = true;
  return true;
}

// True means only that the handshake has started. The first step produces the client's opening
// message, later ones run from decrypt, and the outcome comes through handleHandshakeResult.
bool KivXmppTls::handshake() {
  if (_ssl == nullptr && !init()) return false;
  continueHandshake();
  return true;
}

void KivXmppTls::continueHandshake() {
  const int result = SSL_do_handshake(_ssl);
  // Flushed before the result is looked at: a handshake that waits for the peer has a message to
  // send first, and a failed one may have an alert, which flushOutput would hold back once _closed
  // is set.
  flushOutput();
  if (_closed) return;
  if (result == 1) {
    _handshakeDone = true;
    m_secure = true;
    fillCertInfo();
    m_handler->handleHandshakeResult(this, true, m_certInfo);
    // The bytes that finished the handshake may have application data behind them; without this
    // read it would lie in _input until the next decrypt.
    if (!_closed) readRecords();
    return;
  }
  const int error = SSL_get_error(_ssl, result);
  // An empty input buffer shows as WANT_READ: the handshake is merely unfinished and goes on with
  // the next decrypt.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  KIV_ERROR("XMPP: TLS handshake failed (%d: %s)", error, reason);
  ERR_clear_error();
  fillCertInfo();
  // Set before the handler hears of the failure, so that calls it makes back into encrypt or
  // decrypt are refused.
  _closed = true;
  m_handler->handleHandshakeResult(this, false, m_certInfo);
}

int KivXmppTls::decrypt(const std::string& data) {
  if (_ssl == nullptr || _closed) return -1;
  if (!data.empty() && BIO_write(_input, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) {
    KIV_ERROR("XMPP: TLS input not taken");
    return -1;
  }
  if (!_handshakeDone) {
    continueHandshake();
  } else {
    readRecords();
  }
  return static_cast<int>(data.size());
}

// Delivers all complete records, one SSL_read at a time: with two records waiting the handler is
// called twice, and the third read reports WANT_READ and ends the loop.
void KivXmppTls::readRecords() {
  char buffer[kChunk];
  while (!_closed) {
    const int count = SSL_read(_ssl, buffer, sizeof buffer);
    if (count > 0) {
      // The handler may end the connection (and call cleanup) before it returns.
      m_handler->handleDecryptedData(this, std::string(buffer, static_cast<size_t>(count)));
      continue;
    }
    const int error = SSL_get_error(_ssl, count);
    // ZERO_RETURN is the peer's orderly close and ends the loop without a warning.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) {
      KIV_WARNING("XMPP: TLS record refused (%d)", error);
      ERR_clear_error();
    }
    break;
  }
  // Reading may have produced records to send (key updates, alerts).
  if (!_closed) flushOutput();
}

bool KivXmppTls::encrypt(const std::string& data) {
  if (!_handshakeDone || _closed) return false;
  // SSL_write is not called for empty data, because its result for zero bytes is not defined.
  if (!data.empty() && SSL_write(_ssl, data.data(), static_cast<int>(data.size())) <= 0) {
    KIV_WARNING("XMPP: TLS write failed");
    ERR_clear_error();
    return false;
  }
  flushOutput();
  return true;
}

void KivXmppTls::flushOutput() {
  char buffer[kChunk];
  while (!_closed && BIO_ctrl_pending(_output) > 0) {
    const int count = BIO_read(_output, buffer, sizeof buffer);
    if (count <= 0) break;
    m_handler->handleEncryptedData(this, std::string(buffer, static_cast<size_t>(count)));
  }
}

void KivXmppTls::cleanup() {
  // This flag is what stops a readRecords or flushOutput loop that is still running further up the
  // stack.
  _closed = true;
  m_secure = false;
}

void KivXmppTls::fillCertInfo() {
  m_certInfo = gloox::CertInfo();
  m_certInfo.status = gloox::CertOk;
  m_certInfo.chain = false;
  m_certInfo.date_from = 0;
  m_certInfo.date_to = 0;
  m_certInfo.protocol = SSL_get_version(_ssl);
  const char* cipher = SSL_get_cipher_name(_ssl);
  m_certInfo.cipher = cipher ? cipher : "";
  m_certInfo.compression = "NULL";
  X509* certificate = SSL_get1_peer_certificate(_ssl);
  // This test must come before the verify result is read: OpenSSL reports X509_V_OK when the peer
  // sent no certificate at all.
  if (certificate == nullptr) {
    m_certInfo.status = gloox::CertInvalid;
    return;
  }
  const long verified = SSL_get_verify_result(_ssl);
  m_certInfo.status = StatusOfVerifyResult(verified);
  m_certInfo.chain = verified == X509_V_OK;
  m_certInfo.issuer = NameText(X509_get_issuer_name(certificate));
  m_certInfo.server = NameText(X509_get_subject_name(certificate));
  const bool nameMatches =
      IsIpLiteral(m_server) ? X509_check_ip_asc(certificate, m_server.c_str(), 0) == 1
                            : X509_check_host(certificate, m_server.c_str(), m_server.size(), 0, nullptr) == 1;
  // The name is judged apart from the chain and added to its bits: a certificate from a known CA
  // for another host has chain true and the status CertWrongPeer.
  if (!nameMatches) m_certInfo.status |= gloox::CertWrongPeer;
  // SSL_get1_peer_certificate handed over a reference, which is given back here.
  X509_free(certificate);
}
