// UTF-8 text, the system's working encoding. Built from outside bytes it is validated;
// built from the other string classes it is converted.
#pragma once

#include <cstdint>
#include <string>

#include "Shared/KivEncoding/KivAbstractString.h"

class KivUtf16String;
class KivLatin1String;

class KivUtf8String : public KivAbstractString {
 public:
  KivUtf8String() = default;
  // Validates the bytes (length -1: up to the first zero byte). Invalid text leaves the
  // string empty with status -1 and is logged; a null pointer gives an empty string.
  explicit KivUtf8String(const char* bytes, int32_t length = -1);
  explicit KivUtf8String(const std::string& text);
  KivUtf8String(const KivUtf8String& other) = default;
  KivUtf8String& operator=(const KivUtf8String& other) = default;
  ~KivUtf8String() override = default;

  // UTF-16 to UTF-8: unpaired surrogates fail (status 1 or 3); control characters other
  // than tab, line feed and carriage return become '?'; U+FEFF, U+FFFE, U+FFFF are dropped.
  explicit KivUtf8String(const KivUtf16String& text);
  // Latin-1 to UTF-8, up to the first zero byte; control bytes become '?'. Never fails.
  explicit KivUtf8String(const KivLatin1String& text);

  // Replaces the text with a copy of the bytes without any check; status 0.
  // A length of 0 empties the string; -1 means up to the first zero byte.
  void Assign(const char* bytes, int32_t length);
  // Appends a good, non-empty string; anything else changes nothing.
  KivUtf8String& operator+=(const KivUtf8String& other);

  std::string ToStdString() const { return std::string(GetString(), static_cast<size_t>(GetOctetCount())); }
};
