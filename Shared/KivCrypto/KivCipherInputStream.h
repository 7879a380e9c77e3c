// Read-only streams over an open file that hand out its bytes in the clear, either as
// stored or decrypted from AES-128-ECB blocks. Read never moves the position: the reader
// calls Skip with what Read returned.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace KivCrypto {

enum CipherType : int { CIPHERTYPE_CLEAR = 1, CIPHERTYPE_AES = 2 };
enum CipherMode : int { CIPHERMODE_ECB = 1 };

class InputStream {
 public:
  InputStream(FILE* file, const char* keyString, int type, int mode);
  virtual ~InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Copies up to count bytes from the position into buffer; the number copied or -1.
  virtual int32_t Read(unsigned char* buffer, int32_t count) = 0;
  virtual int64_t Skip(int64_t count);
  virtual void SetPosition(int64_t position);

  int64_t GetPosition() const { return _position; }

 protected:
  FILE* _file;  // not owned, not closed
  std::string _keyString;
  int _type;
  int _mode;
  int64_t _startOffset;  // the file's position when the stream was made; -1 without a file
  int64_t _position;
};

// The stored bytes; the position is an absolute file offset.
class ClearInputStream : public InputStream {
 public:
  ClearInputStream(FILE* file, const char* keyString, int type, int mode);
  int32_t Read(unsigned char* buffer, int32_t count) override;
};

// AES-128 in ECB mode without padding, from the start offset on; the key is 32 hex digits.
class AesEcbInputStream : public InputStream {
 public:
  AesEcbInputStream(FILE* file, const char* keyString, int type, int mode);
  ~AesEcbInputStream() override;
  int32_t Read(unsigned char* buffer, int32_t count) override;

 private:
  unsigned char _key[16];
  bool _keyValid;
};

// A new stream, or nullptr for an unsupported type and mode.
std::unique_ptr<InputStream> CreateCipherInputStream(FILE* file, const char* keyString, int type, int mode);

}  // namespace KivCrypto
