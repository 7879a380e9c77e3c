// Small utilities used all over the system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes value as four bytes, most significant first.
inline void KivPutBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Appends the fields of text split at separator to out (out is not cleared). One leading
// separator is skipped and a trailing one makes no empty last field.
void SplitString(std::vector<std::string>& out, const char* text, char separator);

// Owns a heap byte array (new[]); frees it at scope end.
class ScopedBuffer {
 public:
  explicit ScopedBuffer(unsigned char* data = nullptr) : _data(data) {}
  ~ScopedBuffer() { delete[] _data; }
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;
  unsigned char* Get() const { return _data; }

 private:
  unsigned char* _data;
};

using ScopedArray = ScopedBuffer;
