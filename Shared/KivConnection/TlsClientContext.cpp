#include "Shared/KivConnection/TlsClientContext.h"

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivConnection/SslConnection.h"

TlsClientContextPtr CreateTlsClientContext(const char* caFile) {
  TlsClientContextPtr context(SSL_CTX_new_ex(nullptr, nullptr, TLS_client_method()));
  if (context == nullptr || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    KIV_ERROR("PeerConfigManager::InitSslContext() - Error while allocating context");
    SslConnection::LogTlsErrors();
    return nullptr;
  }
  if (SSL_CTX_set_cipher_list(context.get(), "HIGH:MEDIUM:AES:@STRENGTH") != 1) {
    KIV_ERROR("PeerConfigManager::InitSslContext() - Error while setting cipher list");
    SslConnection::LogTlsErrors();
    return nullptr;
  }
  if (caFile == nullptr || caFile[0] == '\0' || SSL_CTX_load_verify_file(context.get(), caFile) != 1) {
    KIV_ERROR("PeerConfigManager::InitSslContext() - Error loading trusted CA file %s",
              caFile != nullptr ? caFile : "");
    SslConnection::LogTlsErrors();
    return nullptr;
  }
  // Messages are framed: a connection cut without a close notification cannot pass a cut
  // message off as whole, and ends like a closed TCP connection.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}
