/*
 * Serves the bytes of an open file, as stored or decrypted, from a position each stream keeps for
 * itself. The factory picks the stream class from the type and mode. Each Read that passes its
 * checks seeks the file afresh from that position, so it does not depend on where an earlier read
 * left the handle. End of file and failure look the same to the caller: both give -1.
 */
#include "Shared/KivCrypto/KivCipherInputStream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCipherLibrary.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivCrypto/KivSessionRandom.h"

namespace KivCrypto {

namespace {
constexpr int64_t AES_STREAM_BLOCK = 16;
constexpr size_t AES_ECB_KEY_DIGITS = 32;
}  // namespace

// The start offset is where the file stands now, so the caller must place the file at the first
// cipher block before making an AES stream. The position still starts at 0.
InputStream::InputStream(FILE* file, const char* keyString, int type, int mode)
    : _file(file),
      _keyString(keyString != nullptr ? keyString : ""),
      _type(type),
      _mode(mode),
      _startOffset(file != nullptr ? static_cast<int64_t>(ftello(file)) : -1),
      _position(0) {}

// Nothing is checked against the file's end, and a negative count moves back.
int64_t InputStream::Skip(int64_t count) {
  _position += count;
  return _position;
}

void InputStream::SetPosition(int64_t position) { _position = position; }

ClearInputStream::ClearInputStream(FILE* f, const char* keyString, int type, int mode)
    : InputStream(f, keyString, type, mode) {
  KIV_ASSERT(f && (type == CIPHERTYPE_CLEAR));
}

int32_t ClearInputStream::Read(unsigned char* buffer, int32_t count) {
  if (buffer == nullptr || count <= 0 || _file == nullptr) return -1;
  if (fseeko(_file, static_cast<off_t>(_position), SEEK_SET) != 0) return -1;
  size_t n = fread(buffer, 1, static_cast<size_t>(count), _file);
  return n == 0 ? -1 : static_cast<int32_t>(n);
}

AesEcbInputStream::AesEcbInputStream(FILE* f, const char* keyString, int type, int mode)
    : InputStream(f, keyString, type, mode), _key{}, _keyValid(false) {
  KIV_ASSERT(f && keyString && (strlen(keyString) == 32) && (type == CIPHERTYPE_AES) &&
             (mode == CIPHERMODE_ECB));
  // HexToBytes stops without error once the buffer is full, so the size test is what refuses a
  // longer text.
  if (_keyString.size() == AES_ECB_KEY_DIGITS &&
      HexToBytes(_keyString.c_str(), _key, sizeof _key) == static_cast<int>(sizeof _key)) {
    _keyValid = true;
  } else {
    KIV_ERROR("Error calling makeKey");
  }
  if (GetCipherLibrary().Cipher(CIPHER_AES_128_ECB) == nullptr) {
    KIV_ERROR("Error calling cipherInit");
  }
}

AesEcbInputStream::~AesEcbInputStream() { OPENSSL_cleanse(_key, sizeof _key); }

int32_t AesEcbInputStream::Read(unsigned char* buffer, int32_t count) {
  if (buffer == nullptr || count <= 0 || _file == nullptr || _position < 0) return -1;
  const EVP_CIPHER* aes = GetCipherLibrary().Cipher(CIPHER_AES_128_ECB);
  if (!_keyValid || aes == nullptr) return -1;
  // ECB decrypts whole blocks only, so the read is widened to block bounds. Position 20 with count
  // 20 gives inBlock 4, blockStart 16 and wanted 39 / 16 * 16 = 32; bytes 4 to 23 of the plain
  // text are then copied.
  int64_t inBlock = _position % AES_STREAM_BLOCK;
  int64_t blockStart = _position - inBlock;
  if (fseeko(_file, static_cast<off_t>(_startOffset + blockStart), SEEK_SET) != 0) return -1;
  int64_t wanted = (inBlock + count + AES_STREAM_BLOCK - 1) / AES_STREAM_BLOCK * AES_STREAM_BLOCK;
  std::vector<unsigned char> cipherText(static_cast<size_t>(wanted));
  size_t got = fread(cipherText.data(), 1, cipherText.size(), _file);
  // A trailing partial block cannot be decrypted and is dropped; less than one block counts as the
  // end.
  if (got < static_cast<size_t>(AES_STREAM_BLOCK)) return -1;
  int whole = static_cast<int>(got / AES_STREAM_BLOCK * AES_STREAM_BLOCK);
  std::vector<unsigned char> plain(static_cast<size_t>(whole + AES_STREAM_BLOCK));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  int length = 0;
  // With padding off, the update call returns the last block too instead of holding it back, so no
  // final call is needed and length must equal whole.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes, _key, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, cipherText.data(), whole) != 1 ||
      length != whole) {
    KIV_ERROR("Error calling cipherInit");
    return -1;
  }
  // At least 1, since whole is 16 or more and inBlock at most 15.
  int64_t available = whole - inBlock;
  int32_t copied = static_cast<int32_t>(count < available ? count : available);
  std::memcpy(buffer, plain.data() + inBlock, static_cast<size_t>(copied));
  OPENSSL_cleanse(plain.data(), plain.size());
  return copied;
}

std::unique_ptr<InputStream> CreateCipherInputStream(FILE* file, const char* keyString, int type, int mode) {
  SeedRandom();
  if (type == CIPHERTYPE_CLEAR) return std::make_unique<ClearInputStream>(file, keyString, type, mode);
  // A bad key still yields a stream; it shows only when Read returns -1.
  if (type == CIPHERTYPE_AES && mode == CIPHERMODE_ECB) {
    return std::make_unique<AesEcbInputStream>(file, keyString, type, mode);
  }
  KIV_ERROR("Unsupported cipherstream type %d, mode %d", type, mode);
  return nullptr;
}

}  // namespace KivCrypto
