/*
 * Fetches a fixed table of ciphers and the Whirlpool digest once and lends out the pointers, which
 * stay owned by the library object. The constructor works in order: context, providers,
 * algorithms. A step that fails is logged and leaves its pointer null, and the accessors turn that
 * into an error line and nullptr at the time of use.
 */
#include "Shared/KivCrypto/KivCipherLibrary.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "Shared/KivBase/KivTrace.h"

namespace KivCrypto {

namespace {

struct CipherEntry {
  const char* name;
  bool legacy;
};

// Indexed by CipherId.
const CipherEntry kCipherTable[CIPHER_COUNT] = {
    {"DES-CBC", true},
    {"AES-128-CBC", false},
    {"AES-256-CBC", false},
    {"AES-128-ECB", false},
    {"AES-256-GCM", false},
};

// Reports the oldest queued error, then empties the queue so that leftovers do not turn up in a
// later message.
void LogOpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  char text[256] = "no OpenSSL error queued";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  KIV_ERROR("%s (%s)", what, text);
}

}  // namespace

CipherLibrary::CipherLibrary(const char* modulesDir)
    : _context(OSSL_LIB_CTX_new()), _default(nullptr), _legacy(nullptr), _whirlpool(nullptr) {
  // Done before the early return, so that the accessors and the destructor find nulls, not
  // indeterminate pointers.
  for (auto& cipher : _ciphers) cipher = nullptr;
  if (_context == nullptr) {
    LogOpenSslError("Cannot create the OpenSSL library context: no cipher is available");
    return;
  }
  // Must come before the loads, which use this path to find the modules.
  if (modulesDir != nullptr) OSSL_PROVIDER_set_default_search_path(_context, modulesDir);
  // Loaded explicitly because loading any provider into a context turns off OpenSSL's automatic
  // fallback to the default one.
  _default = OSSL_PROVIDER_load(_context, "default");
  if (_default == nullptr) LogOpenSslError("Cannot load the OpenSSL default provider");
  _legacy = OSSL_PROVIDER_load(_context, "legacy");
  if (_legacy == nullptr) {
    LogOpenSslError(
        "Cannot load the OpenSSL legacy provider: DES session keys and random keys are unavailable");
  }
  for (int i = 0; i < CIPHER_COUNT; ++i) {
    // The missing provider has been logged already, so its ciphers get no second line here.
    if (kCipherTable[i].legacy && _legacy == nullptr) continue;
    _ciphers[i] = EVP_CIPHER_fetch(_context, kCipherTable[i].name, nullptr);
    if (_ciphers[i] == nullptr) LogOpenSslError(kCipherTable[i].name);
  }
  if (_legacy != nullptr) {
    _whirlpool = EVP_MD_fetch(_context, "WHIRLPOOL", nullptr);
    if (_whirlpool == nullptr) LogOpenSslError("WHIRLPOOL");
  }
}

// Releases in reverse order of creation: algorithms, then providers, then the context they live
// in.
CipherLibrary::~CipherLibrary() {
  for (auto* cipher : _ciphers) EVP_CIPHER_free(cipher);
  EVP_MD_free(_whirlpool);
  if (_legacy != nullptr) OSSL_PROVIDER_unload(_legacy);
  if (_default != nullptr) OSSL_PROVIDER_unload(_default);
  OSSL_LIB_CTX_free(_context);
}

const EVP_CIPHER* CipherLibrary::Cipher(CipherId id) const {
  if (id < 0 || id >= CIPHER_COUNT) return nullptr;
  if (_ciphers[id] == nullptr) {
    KIV_ERROR("Cipher %s is unavailable%s", kCipherTable[id].name,
              kCipherTable[id].legacy && _legacy == nullptr
                  ? ": the OpenSSL legacy provider could not be loaded"
                  : "");
  }
  return _ciphers[id];
}

const EVP_MD* CipherLibrary::Whirlpool() const {
  if (_whirlpool == nullptr) {
    KIV_ERROR("Digest WHIRLPOOL is unavailable%s",
              _legacy == nullptr ? ": the OpenSSL legacy provider could not be loaded" : "");
  }
  return _whirlpool;
}

CipherLibrary& CipherLibrary::DefaultImpl() {
  // Never destroyed: threads may still encrypt while the process exits.
  static CipherLibrary* builtIn = new CipherLibrary();
  return *builtIn;
}

}  // namespace KivCrypto
