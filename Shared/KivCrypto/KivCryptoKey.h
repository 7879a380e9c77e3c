// A session key and the cipher it selects by its size: 8 bytes DES-CBC, 16 and 32 bytes
// AES-128-CBC and AES-256-CBC, always padded (PKCS #7). Both peers build the key from the
// same hex text, so the IVs and padding here are what the peers speak.
//
// DES's IV is eight copies of the key's last byte and AES's is zero: weak, but what the
// peers speak, so kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace KivCrypto {

// Decodes pairs of hex digits (either case) into buffer. -1 for a null text or buffer, a
// zero buffer size, an odd number of digits or a non-hex pair; otherwise the number of
// bytes written when the text ends or the buffer is full (0 for an empty text).
int HexToBytes(const char* text, unsigned char* buffer, size_t bufferSize);

class Key {
 public:
  // That many zero bytes (none for 0 or less). Seeds the process's generator.
  explicit Key(int32_t sizeInBytes);
  // From hex text; an undecodable text gives an empty key. Seeds the process's generator.
  explicit Key(const char* keyText);
  Key(const Key& other);
  Key& operator=(const Key& other);
  ~Key();

  int32_t GetSize() const { return _sizeInBytes; }
  const unsigned char* GetData() const { return _keyData; }
  // Upper-case hex digits, two per byte.
  std::string ToHexString() const;

  // New random bytes from the process's generator through Whirlpool: the size stays when
  // it is 1 to 64, otherwise it becomes 64. False (empty key) when no digest is available.
  bool GenerateRandom();

  // The cipher the key size selects, on bytes the caller owns: the input as a span, the
  // output replaces `out`. False (after logging why) leaves `out` empty.
  bool Encrypt(std::span<const unsigned char> in, std::vector<unsigned char>& out) const;
  bool Decrypt(std::span<const unsigned char> in, std::vector<unsigned char>& out) const;

 private:
  // The cipher the key size selects.
  bool Dispatch(bool encrypt, std::span<const unsigned char> in,
                std::vector<unsigned char>& out) const;
  bool DesCrypt(bool encrypt, std::span<const unsigned char> in,
                std::vector<unsigned char>& out) const;
  bool AesCrypt(bool encrypt, std::span<const unsigned char> in,
                std::vector<unsigned char>& out) const;
  void Assign(const unsigned char* data, int32_t size);
  void Release();

  unsigned char* _keyData;
  int32_t _sizeInBytes;
};

}  // namespace KivCrypto
