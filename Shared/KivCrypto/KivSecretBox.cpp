/*
 * Encrypts a string with AES-256-GCM and opens it again, bound to a context text that is not
 * stored in the result. A sealed value is the nonce, the cipher text and the tag, in that order.
 * Seal draws the nonce and Open reads it back from the front; both then set up the cipher through
 * StartGcm. Opening with another key or context fails the tag check. On failure the caller's
 * output string is left as it was.
 */
#include "Shared/KivCrypto/KivSecretBox.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCipherLibrary.h"

namespace KivCrypto {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A GCM context for one direction with the key, the nonce and the context text bound in.
CipherContext StartGcm(const unsigned char* key, const unsigned char* nonce,
                       const std::string& context, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const EVP_CIPHER* gcm = GetCipherLibrary().Cipher(CIPHER_AES_256_GCM);
  int ignored = 0;
  // Updating with a null output buffer feeds the context text in as additional data: the tag
  // covers it, but it is not encrypted. This has to happen before any of the message is processed.
  // No nonce length is set, so OpenSSL uses its GCM default of 12 bytes.
  if (!ctx || gcm == nullptr ||
      EVP_CipherInit_ex2(ctx.get(), gcm, key, nonce, encrypt ? 1 : 0, nullptr) != 1 ||
      context.size() > INT_MAX ||
      EVP_CipherUpdate(ctx.get(), nullptr, &ignored,
                       reinterpret_cast<const unsigned char*>(context.data()),
                       static_cast<int>(context.size())) != 1) {
    return CipherContext(nullptr, &EVP_CIPHER_CTX_free);
  }
  return ctx;
}

}  // namespace

// The key must point to KEY_SIZE readable bytes; the box works on its own copy.
SecretBox::SecretBox(const unsigned char* key) { std::memcpy(_key, key, KEY_SIZE); }

SecretBox::~SecretBox() { OPENSSL_cleanse(_key, sizeof _key); }

bool SecretBox::RandomBytes(unsigned char* out, size_t count) {
  if (RAND_bytes_ex(GetCipherLibrary().Context(), out, count, 0) != 1) {
    KIV_ERROR("No random bytes from OpenSSL");
    return false;
  }
  return true;
}

bool SecretBox::Seal(const std::string& plain, const std::string& context,
                     std::string* sealed) const {
  if (sealed == nullptr || plain.size() > INT_MAX / 2) return false;
  unsigned char nonce[NONCE_SIZE];
  // Using a nonce twice under one key breaks GCM, so each call draws a new one.
  if (!RandomBytes(nonce, sizeof nonce)) return false;
  CipherContext ctx = StartGcm(_key, nonce, context, true);
  std::vector<unsigned char> out(NONCE_SIZE + plain.size() + TAG_SIZE);
  std::memcpy(out.data(), nonce, NONCE_SIZE);
  int length = 0;
  int finalLength = 0;
  // GCM adds no padding, so the cipher text is as long as the plain text. The tag exists only
  // after the final call, hence the order.
  if (!ctx ||
      EVP_EncryptUpdate(ctx.get(), out.data() + NONCE_SIZE, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + NONCE_SIZE + length, &finalLength) != 1 ||
      static_cast<size_t>(length + finalLength) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_SIZE,
                          out.data() + NONCE_SIZE + plain.size()) != 1) {
    KIV_ERROR("Sealing a secret failed");
    return false;
  }
  sealed->assign(reinterpret_cast<const char*>(out.data()), out.size());
  return true;
}

bool SecretBox::Open(const std::string& sealed, const std::string& context,
                     std::string* plain) const {
  // Nonce and tag alone are the shortest valid input and stand for an empty text.
  if (plain == nullptr || sealed.size() < NONCE_SIZE + TAG_SIZE || sealed.size() > INT_MAX / 2) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t textSize = sealed.size() - NONCE_SIZE - TAG_SIZE;
  CipherContext ctx = StartGcm(_key, bytes, context, false);
  std::vector<unsigned char> tag(bytes + NONCE_SIZE + textSize, bytes + sealed.size());
  // The extra byte keeps the buffer non-empty for an empty text, as an empty vector may give a
  // null pointer.
  std::vector<unsigned char> out(textSize + 1);
  int length = 0;
  int finalLength = 0;
  // The update already writes plain text before anything is verified. Only the final call compares
  // the tag, which must be set by then, so the text is handed out only after it succeeds.
  bool ok = ctx &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &length, bytes + NONCE_SIZE,
                              static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &finalLength) == 1;
  if (ok) plain->assign(reinterpret_cast<const char*>(out.data()), textSize);
  // Runs on failure too, when the buffer may hold unverified text.
  OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

}  // namespace KivCrypto
