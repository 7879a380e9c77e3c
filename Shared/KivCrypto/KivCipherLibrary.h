// The OpenSSL algorithms the cipher layer uses, fetched once from a library context of
// its own. DES and Whirlpool live in OpenSSL 3's legacy provider, which is loaded
// explicitly; when it cannot be loaded those algorithms are absent and every use says so.
#pragma once

#include <openssl/types.h>

#include "Shared/KivBase/KivSeam.h"

namespace KivCrypto {

enum CipherId : int {
  CIPHER_DES_CBC = 0,
  CIPHER_AES_128_CBC,
  CIPHER_AES_256_CBC,
  CIPHER_AES_128_ECB,
  CIPHER_AES_256_GCM,
  CIPHER_COUNT
};

class CipherLibrary {
 public:
  // modulesDir: where the provider modules are looked for; nullptr for OpenSSL's own place.
  // The library of the process (a seam: KivSeam<CipherLibrary>), made on first use and
  // kept to the end of the process.
  static CipherLibrary& DefaultImpl();

  explicit CipherLibrary(const char* modulesDir = nullptr);
  ~CipherLibrary();
  CipherLibrary(const CipherLibrary&) = delete;
  CipherLibrary& operator=(const CipherLibrary&) = delete;

  bool HasLegacyProvider() const { return _legacy != nullptr; }
  // The cipher, or nullptr after an error line naming what is missing.
  const EVP_CIPHER* Cipher(CipherId id) const;
  const EVP_MD* Whirlpool() const;
  OSSL_LIB_CTX* Context() const { return _context; }

 private:
  OSSL_LIB_CTX* _context;
  OSSL_PROVIDER* _default;
  OSSL_PROVIDER* _legacy;
  EVP_CIPHER* _ciphers[CIPHER_COUNT];
  EVP_MD* _whirlpool;
};

// The process-wide library (the built-in one unless a test installed another).
inline CipherLibrary& GetCipherLibrary() { return KivSeam<CipherLibrary>::Get(); }

}  // namespace KivCrypto
