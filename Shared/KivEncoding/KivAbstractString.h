// Storage shared by the string classes: an owned buffer holding the encoded text and two
// zero bytes (so a UTF-16 text also ends in a whole zero unit), its length in bytes and
// an error status. An empty string has no buffer.
#pragma once

#include <cstdint>

// Error status of a string: 0 good, -1 invalid UTF-8 given to a validating constructor,
// or the result code of a failed conversion (see KivUnicodeConvert.h).
enum KivStringError : int32_t {
  KIV_STRING_OK = 0,
  KIV_STRING_INVALID_UTF8 = -1,
};

class KivAbstractString {
 public:
  virtual ~KivAbstractString();

  // The text, zero-terminated; a static empty text when the string is empty (never null).
  const char* GetString() const;
  // Length of the text in bytes (twice the unit count for UTF-16).
  int32_t GetOctetCount() const { return _length; }
  int32_t GetError() const { return _error; }
  bool IsEmpty() const { return _length == 0; }

 protected:
  KivAbstractString() = default;
  KivAbstractString(const KivAbstractString& other);
  KivAbstractString& operator=(const KivAbstractString& other);

  // Copy rules of every class: an empty or failed source leaves this string empty with
  // the source's status; otherwise its text and status are copied.
  void CopyFrom(const KivAbstractString& other);
  // Replaces the text with a copy of length bytes and sets status 0 (0 bytes: empty).
  void SetBytes(const void* data, int32_t length);
  // Takes a buffer from AllocateBuffer(capacity) holding length bytes of text.
  void Adopt(unsigned char* buffer, int32_t length);
  // Empties the string and sets its status.
  void Reset(int32_t error);
  void SetError(int32_t error) { _error = error; }
  // A buffer for capacity bytes of text plus the two zero bytes, all zeroed.
  static unsigned char* AllocateBuffer(int32_t capacity);
  const unsigned char* Bytes() const { return _text; }

 private:
  unsigned char* _text = nullptr;
  int32_t _length = 0;
  int32_t _error = KIV_STRING_OK;
};
