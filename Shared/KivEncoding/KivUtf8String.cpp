/*
 * Holds UTF-8 text, validated when it comes from raw bytes and generated when it comes from UTF-16
 * or Latin-1. Assign and += skip validation, so conversions out of this class must cope with
 * ill-formed input. Each conversion here fills a buffer of worst-case size, and Adopt then records
 * the bytes used.
 */
#include "Shared/KivEncoding/KivUtf8String.h"

#include <climits>
#include <cstring>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivLatin1String.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Shared/KivEncoding/KivUtf16String.h"

KivUtf8String::KivUtf8String(const char* bytes, int32_t length) {
  if (bytes == nullptr) return;
  if (length == -1) length = static_cast<int32_t>(strnlen(bytes, INT32_MAX));
  if (!IsValidUtf8(bytes, length)) {
    KIV_ERROR("Invalid UTF-8 string <%s>", KivLoggableText(bytes, static_cast<size_t>(length)).Get());
    Reset(KIV_STRING_INVALID_UTF8);
    return;
  }
  SetBytes(bytes, length);
}

KivUtf8String::KivUtf8String(const std::string& text) {
  if (text.empty()) return;
  // Tested before the cast to int32_t, which could not hold such a size. Only the first 64 bytes
  // are logged.
  if (text.size() > INT32_MAX) {
    KIV_ERROR("Invalid UTF-8 string <%s>", KivLoggableText(text.data(), 64).Get());
    Reset(KIV_STRING_INVALID_UTF8);
    return;
  }
  *this = KivUtf8String(text.data(), static_cast<int32_t>(text.size()));
}

KivUtf8String::KivUtf8String(const KivUtf16String& text) {
  if (text.IsEmpty()) return;
  const int32_t src_sz = text.GetOctetCount();
  KIV_ASSERT((src_sz % 2) == 0);
  // One unit gives at most 3 bytes, and a surrogate pair gives 4 for its two units: a lone pair
  // reserves 7 bytes and uses 4.
  const int32_t capacity = src_sz / 2 * 3 + 1;
  unsigned char* buffer = AllocateBuffer(capacity);
  const uint16_t* in = text.GetUnits();
  uint8_t* out = buffer;
  KivConversionResult result =
      ConvertUtf16ToUtf8(in, in + src_sz / 2, out, buffer + capacity, KIV_CONVERSION_STRICT);
  if (result != KIV_CONVERSION_OK) {
    delete[] buffer;
    KIV_ERROR("Failed to convert UTF16 string. Error: %d", result);
    Reset(result);
    return;
  }
  Adopt(buffer, static_cast<int32_t>(out - buffer));
}

KivUtf8String::KivUtf8String(const KivLatin1String& text) {
  if (text.IsEmpty()) return;
  const int32_t length = text.GetOctetCount();
  unsigned char* buffer = AllocateBuffer(length * 2);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text.GetString());
  unsigned char* out = buffer;
  // The first zero byte ends the text, unlike in the Latin-1 to UTF-16 conversion. 0xE9 becomes C3
  // A9: 0xC0 | 3, then 0x80 | 0x29.
  for (int32_t i = 0; i < length && in[i] != 0; ++i) {
    unsigned char c = in[i];
    if (c < 0x80) {
      *out++ = static_cast<unsigned char>(KivReplaceControl(c));
    } else {
      *out++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  Adopt(buffer, static_cast<int32_t>(out - buffer));
}

// Sets the status to 0 even after an earlier failure. A null pointer empties the string.
void KivUtf8String::Assign(const char* bytes, int32_t length) {
  if (bytes != nullptr && length == -1) length = static_cast<int32_t>(strnlen(bytes, INT32_MAX));
  SetBytes(bytes, length);
}

KivUtf8String& KivUtf8String::operator+=(const KivUtf8String& other) {
  if (other.IsEmpty() || other.GetError() != KIV_STRING_OK) return *this;
  const int32_t length = GetOctetCount();
  const int32_t otherLength = other.GetOctetCount();
  unsigned char* buffer = AllocateBuffer(length + otherLength);
  if (length > 0) memcpy(buffer, Bytes(), static_cast<size_t>(length));
  // Both parts are copied before Adopt frees the old buffer, so a string can be appended to
  // itself.
  memcpy(buffer + length, other.Bytes(), static_cast<size_t>(otherLength));
  // Appending does not clear a failure status.
  const int32_t error = GetError();
  Adopt(buffer, length + otherLength);
  // Must follow Adopt, which sets the status to 0. An empty string with status -1 that gains "ab"
  // holds 2 bytes and still reports -1, so CopyFrom treats it as failed.
  SetError(error);
  return *this;
}
