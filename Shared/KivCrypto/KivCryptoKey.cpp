/*
 * Holds key bytes and uses them to encrypt and decrypt whole buffers. Encrypt and Decrypt both go
 * through Dispatch, which chooses DES or AES by the key size; either path checks its arguments,
 * gets the cipher from the process's library and makes one RunCipher pass. Assign and Release
 * replace and drop the key, wiping the old bytes before they are freed. A failed call wipes and
 * empties its output, so no partial plain text is left in it.
 */
#include "Shared/KivCrypto/KivCryptoKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCipherLibrary.h"
#include "Shared/KivCrypto/KivSessionRandom.h"

namespace KivCrypto {

namespace {

constexpr int32_t DES_KEY_BYTES = 8;
constexpr int DES_BLOCK = 8;
constexpr int AES_BLOCK = 16;
constexpr int32_t MAX_RANDOM_KEY_BYTES = 64;
// Larger inputs cannot be handed to OpenSSL in one call once padded.
constexpr uint32_t MAX_INPUT_BYTES = INT_MAX - 64;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One whole-buffer pass of a block cipher; out must hold inLength plus one block.
// The output length, or -1 when OpenSSL refused (for a decryption: bad length or padding).
int RunCipher(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key,
              const unsigned char* iv, bool padding, const unsigned char* in, int inLength,
              unsigned char* out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return -1;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1) return -1;
  // Set after the init, which prepares the context, and before any data goes in.
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  int length = 0;
  int finalLength = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &length, in, inLength) != 1) return -1;
  // Writes what the update held back. With AES and padding, 20 bytes in give 16 from the update
  // and 16 from here, 32 in all. Without padding it adds nothing and fails if the input was not
  // whole blocks.
  if (EVP_CipherFinal_ex(ctx.get(), out + length, &finalLength) != 1) return -1;
  return length + finalLength;
}

// The checks in front of both DES directions, then the cipher (nullptr after a log line).
const EVP_CIPHER* DesCipherFor(int32_t keySize, std::span<const unsigned char> in) {
  // Empty input is refused in both directions. The size limit also keeps the later int sums in
  // range: at most 8 bytes of padding and 8 of spare room are added here, well within the 64 set
  // aside.
  if (keySize != DES_KEY_BYTES || in.empty() || in.size() > MAX_INPUT_BYTES) {
    KIV_ERROR("Encryption method called with invalid args");
    return nullptr;
  }
  const EVP_CIPHER* des = GetCipherLibrary().Cipher(CIPHER_DES_CBC);
  if (des == nullptr) KIV_ERROR("Error calling makeKey");
  return des;
}

// The checks in front of both AES directions, then the cipher for the key size (nullptr
// after a log line).
const EVP_CIPHER* AesCipherFor(int32_t keySize, std::span<const unsigned char> in) {
  if ((keySize != 16 && keySize != 32) || in.empty() || in.size() > MAX_INPUT_BYTES) {
    KIV_ERROR("Invalid function parameters");
    return nullptr;
  }
  const EVP_CIPHER* aes =
      GetCipherLibrary().Cipher(keySize == 16 ? CIPHER_AES_128_CBC : CIPHER_AES_256_CBC);
  if (aes == nullptr) KIV_ERROR("Error calling makeKey");
  return aes;
}

// Wipes and empties an output that must not be handed out.
void Discard(std::vector<unsigned char>& out) {
  // Wipes size() bytes only, so call it before the vector is shrunk.
  if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
  out.clear();
}

}  // namespace

// Digits are checked only as far as they are decoded: "0AFF10" into two bytes returns 2 and never
// looks at the last pair. The buffer may be partly written when the result is -1, as "0Azz" stores
// 10 before it fails.
int HexToBytes(const char* text, unsigned char* buffer, size_t bufferSize) {
  if (text == nullptr || buffer == nullptr || bufferSize == 0) return -1;
  size_t length = std::strlen(text);
  if (length % 2 != 0) return -1;
  size_t written = 0;
  for (size_t i = 0; i < length && written < bufferSize; i += 2) {
    int high = HexDigit(text[i]);
    int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return -1;
    buffer[written++] = static_cast<unsigned char>(high << 4 | low);
  }
  return static_cast<int>(written);
}

Key::Key(int32_t sizeInBytes) : _keyData(nullptr), _sizeInBytes(0) {
  SeedRandom();
  if (sizeInBytes > 0) {
    _keyData = new unsigned char[sizeInBytes]();
    _sizeInBytes = sizeInBytes;
  }
}

Key::Key(const char* keyText) : _keyData(nullptr), _sizeInBytes(0) {
  SeedRandom();
  if (keyText == nullptr || *keyText == '\0') return;
  size_t length = std::strlen(keyText);
  // One byte per digit is twice what decoding needs, so it cannot stop early on a full buffer.
  std::unique_ptr<unsigned char[]> scratch(new unsigned char[length]);
  int decoded = HexToBytes(keyText, scratch.get(), length);
  if (decoded > 0) Assign(scratch.get(), decoded);
  // Also covers a text that failed halfway, whose first bytes are already in the scratch buffer.
  OPENSSL_cleanse(scratch.get(), length);
}

// The members start out null because Assign first calls Release, which would otherwise free an
// indeterminate pointer.
Key::Key(const Key& other) : _keyData(nullptr), _sizeInBytes(0) {
  Assign(other._keyData, other._sizeInBytes);
}

Key& Key::operator=(const Key& other) {
  // Without the test, Assign would free the very bytes it is about to copy.
  if (this != &other) Assign(other._keyData, other._sizeInBytes);
  return *this;
}

Key::~Key() { Release(); }

// Leaves a valid empty key, so it may be called repeatedly.
void Key::Release() {
  if (_keyData != nullptr) {
    OPENSSL_cleanse(_keyData, static_cast<size_t>(_sizeInBytes));
    delete[] _keyData;
  }
  _keyData = nullptr;
  _sizeInBytes = 0;
}

// The data must not point into this key's own buffer, which is released before the copy.
void Key::Assign(const unsigned char* data, int32_t size) {
  Release();
  if (data == nullptr || size <= 0) return;
  _keyData = new unsigned char[size];
  std::memcpy(_keyData, data, static_cast<size_t>(size));
  _sizeInBytes = size;
}

std::string Key::ToHexString() const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(static_cast<size_t>(_sizeInBytes) * 2);
  for (int32_t i = 0; i < _sizeInBytes; ++i) {
    text += kDigits[_keyData[i] >> 4];
    text += kDigits[_keyData[i] & 0x0F];
  }
  return text;
}

bool Key::GenerateRandom() {
  // Dropping an oversized key sets the size to 0, which the next line turns into 64. So 16 stays
  // 16, while 0 and 100 both become 64.
  if (_sizeInBytes > MAX_RANDOM_KEY_BYTES) Release();
  int32_t newSize = _sizeInBytes >= 1 ? _sizeInBytes : MAX_RANDOM_KEY_BYTES;
  uint32_t words[16];
  const EVP_MD* whirlpool = GetCipherLibrary().Whirlpool();
  // On failure the previous key is dropped as well, so a caller cannot go on using it by mistake.
  if (whirlpool == nullptr || !GetSessionRandom().Draw(words, 16)) {
    KIV_ERROR("Random key not generated: the key is left empty");
    Release();
    return false;
  }
  unsigned char input[64];
  for (int i = 0; i < 16; ++i) {
    // Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
    for (int b = 0; b < 4; ++b) input[4 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The length test guards the copy below, which takes up to 64 bytes from the digest.
  bool ok = EVP_Digest(input, sizeof input, digest, &digestLength, whirlpool, nullptr) == 1 &&
            digestLength == static_cast<unsigned int>(MAX_RANDOM_KEY_BYTES);
  if (ok) {
    Assign(digest, newSize);
  } else {
    KIV_ERROR("Random key not generated: Whirlpool failed");
    Release();
  }
  OPENSSL_cleanse(words, sizeof words);
  OPENSSL_cleanse(input, sizeof input);
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

bool Key::Dispatch(bool encrypt, std::span<const unsigned char> in,
                   std::vector<unsigned char>& out) const {
  // Keys of other sizes can be built and copied; they are refused only here, when used.
  switch (_sizeInBytes) {
    case 8:
      return DesCrypt(encrypt, in, out);
    case 16:
    case 32:
      return AesCrypt(encrypt, in, out);
    default:
      Discard(out);
      KIV_ERROR("Unsupported key length = %d", _sizeInBytes);
      return false;
  }
}

// The old contents of out are wiped before the input is read, so the span must not point into out.
bool Key::Encrypt(std::span<const unsigned char> in, std::vector<unsigned char>& out) const {
  return Dispatch(true, in, out);
}

bool Key::Decrypt(std::span<const unsigned char> in, std::vector<unsigned char>& out) const {
  return Dispatch(false, in, out);
}

bool Key::DesCrypt(bool encrypt, std::span<const unsigned char> in,
                   std::vector<unsigned char>& out) const {
  Discard(out);
  const EVP_CIPHER* des = DesCipherFor(_sizeInBytes, in);
  if (des == nullptr) return false;
  // CBC works on whole blocks, so other lengths cannot be cipher text.
  if (!encrypt && in.size() % DES_BLOCK != 0) {
    KIV_ERROR("Decryption error, inArrayOctetSize has an invalid size = %d",
              static_cast<int>(in.size()));
    return false;
  }
  unsigned char iv[DES_BLOCK];
  std::memset(iv, _keyData[DES_KEY_BYTES - 1], sizeof iv);
  const int n = static_cast<int>(in.size());
  if (encrypt) {
    // The padding is added here, not by OpenSSL: the peers check only the last byte.
    const int pad = DES_BLOCK - n % DES_BLOCK;
    // At least one byte is added, so the last byte always tells the count: 13 bytes get 3 and
    // become 16, while 16 bytes get a full block of 8 and become 24.
    const int total = n + pad;
    std::vector<unsigned char> padded(in.begin(), in.end());
    padded.resize(static_cast<size_t>(total), static_cast<unsigned char>(pad));
    out.resize(static_cast<size_t>(total + DES_BLOCK));
    const int length = RunCipher(des, true, _keyData, iv, false, padded.data(), total, out.data());
    Discard(padded);
    if (length != total) {
      Discard(out);
      KIV_ERROR("Error calling cipherInit");
      return false;
    }
    out.resize(static_cast<size_t>(length));
    return true;
  }
  out.resize(static_cast<size_t>(n + DES_BLOCK));
  // OpenSSL's own padding check stays off because it would also reject blocks whose other padding
  // bytes differ.
  const int length = RunCipher(des, false, _keyData, iv, false, in.data(), n, out.data());
  if (length != n) {
    Discard(out);
    KIV_ERROR("Error calling cipherInit");
    return false;
  }
  // The peers check the last byte only.
  const int pad = out[static_cast<size_t>(n - 1)];
  // The input is at least one block long, so pad can never exceed n. A pad equal to n gives an
  // empty result and still succeeds, unlike AES below.
  if (pad < 1 || pad > DES_BLOCK) {
    Discard(out);
    KIV_ERROR("Decryption error, unrecognized padding");
    return false;
  }
  // Shrinking a vector does not clear its memory, so the padding and the spare block are wiped
  // first. The range ends exactly at n + 8, the buffer's size.
  OPENSSL_cleanse(out.data() + (n - pad), static_cast<size_t>(pad + DES_BLOCK));
  out.resize(static_cast<size_t>(n - pad));
  return true;
}

bool Key::AesCrypt(bool encrypt, std::span<const unsigned char> in,
                   std::vector<unsigned char>& out) const {
  Discard(out);
  const EVP_CIPHER* aes = AesCipherFor(_sizeInBytes, in);
  if (aes == nullptr) return false;
  static const unsigned char kZeroIv[AES_BLOCK] = {};
  const int n = static_cast<int>(in.size());
  out.resize(static_cast<size_t>(n + AES_BLOCK));
  const int length = RunCipher(aes, encrypt, _keyData, kZeroIv, true, in.data(), n, out.data());
  // Padding makes the cipher text longer than the input, so a shorter length can only be the -1 of
  // a failure.
  if (encrypt && length < n) {
    Discard(out);
    KIV_ERROR("Error calling padEncryt");
    return false;
  }
  if (!encrypt && (length < 1 || length > n)) {
    // A wrong length or padding is code -8; an empty plaintext is refused as well (code 0).
    const int code = length < 0 ? -8 : length;
    Discard(out);
    // The cast through uint32_t keeps the log at eight digits where long has 64 bits: -8 prints as
    // 0xFFFFFFF8.
    KIV_ERROR("Error calling padDecrypt (0x%08lX)",
              static_cast<unsigned long>(static_cast<uint32_t>(code)));
    return false;
  }
  if (!encrypt) OPENSSL_cleanse(out.data() + length, out.size() - static_cast<size_t>(length));
  out.resize(static_cast<size_t>(length));
  return true;
}

}  // namespace KivCrypto
