// Authenticated encryption of small secrets kept on disk (AES-256-GCM): a fresh random
// nonce per value, and a context text bound in so that a sealed value cannot be moved
// to another name.
#pragma once

#include <cstddef>
#include <string>

namespace KivCrypto {

class SecretBox {
 public:
  static constexpr size_t KEY_SIZE = 32;
  static constexpr size_t NONCE_SIZE = 12;
  static constexpr size_t TAG_SIZE = 16;

  explicit SecretBox(const unsigned char* key);  // KEY_SIZE bytes
  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // sealed = nonce, cipher text, tag. False after a log line when OpenSSL fails.
  bool Seal(const std::string& plain, const std::string& context, std::string* sealed) const;
  // False when the bytes were not sealed by this key under this context (no log: callers
  // say what the value was).
  bool Open(const std::string& sealed, const std::string& context, std::string* plain) const;

  // Bytes from OpenSSL's cryptographic generator; false after a log line.
  static bool RandomBytes(unsigned char* out, size_t count);

 private:
  unsigned char _key[KEY_SIZE];
};

}  // namespace KivCrypto
