// ISO-8859-1 text, one byte per character.
#pragma once

#include <cstdint>

#include "Shared/KivEncoding/KivAbstractString.h"

class KivUtf8String;
class KivUtf16String;

class KivLatin1String : public KivAbstractString {
 public:
  KivLatin1String() = default;
  // Copies the bytes without any check; length -1 means up to the first zero byte.
  explicit KivLatin1String(const char* bytes, int32_t length = -1);
  KivLatin1String(const KivLatin1String& other) = default;
  KivLatin1String& operator=(const KivLatin1String& other) = default;
  ~KivLatin1String() override = default;

  // UTF-8 to Latin-1, up to the first zero byte: each character becomes the low eight
  // bits of its code point; control characters become '?'. Never fails.
  explicit KivLatin1String(const KivUtf8String& text);
  // UTF-16 to Latin-1: each unit becomes its low eight bits; controls become '?'.
  explicit KivLatin1String(const KivUtf16String& text);
};
