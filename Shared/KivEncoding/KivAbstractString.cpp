/*
 * Owns the buffer behind every string class and keeps the text and its length in step. Writers
 * take a buffer from AllocateBuffer, fill it and hand it to Adopt, which frees the previous text
 * and becomes the owner; Reset drops the text and records a status. Length 0 goes with a null
 * buffer, which GetString covers with a static text.
 */
#include "Shared/KivEncoding/KivAbstractString.h"

#include <cstring>

namespace {
// Two zero bytes, aligned so that it also reads as an empty UTF-16 text.
alignas(4) const char kEmptyText[4] = {0, 0, 0, 0};
}  // namespace

KivAbstractString::~KivAbstractString() { delete[] _text; }

KivAbstractString::KivAbstractString(const KivAbstractString& other) { CopyFrom(other); }

KivAbstractString& KivAbstractString::operator=(const KivAbstractString& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

const char* KivAbstractString::GetString() const {
  return _text ? reinterpret_cast<const char*>(_text) : kEmptyText;
}

void KivAbstractString::CopyFrom(const KivAbstractString& other) {
  if (other._length == 0 || other._error != KIV_STRING_OK) {
    Reset(other._error);
    return;
  }
  SetBytes(other._text, other._length);
}

void KivAbstractString::SetBytes(const void* data, int32_t length) {
  if (data == nullptr || length <= 0) {
    Reset(KIV_STRING_OK);
    return;
  }
  // The copy is finished before Adopt frees the old text, so data may point into this string's own
  // buffer.
  unsigned char* buffer = AllocateBuffer(length);
  memcpy(buffer, data, static_cast<size_t>(length));
  Adopt(buffer, length);
}

void KivAbstractString::Adopt(unsigned char* buffer, int32_t length) {
  delete[] _text;
  _error = KIV_STRING_OK;
  if (length <= 0) {
    delete[] buffer;
    _text = nullptr;
    _length = 0;
    return;
  }
  buffer[length] = 0;
  buffer[length + 1] = 0;
  _text = buffer;
  _length = length;
}

void KivAbstractString::Reset(int32_t error) {
  delete[] _text;
  _text = nullptr;
  _length = 0;
  _error = error;
}

unsigned char* KivAbstractString::AllocateBuffer(int32_t capacity) {
  return new unsigned char[static_cast<size_t>(capacity) + 2]();
}
