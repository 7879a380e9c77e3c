// UTF-16 text in the machine's native byte order.
#pragma once

#include <cstdint>

#include "Shared/KivEncoding/KivAbstractString.h"

class KivUtf8String;
class KivLatin1String;

class KivUtf16String : public KivAbstractString {
 public:
  KivUtf16String() = default;
  // Copies count units without any check; 0 units (or none given) give an empty string.
  KivUtf16String(const uint16_t* units, int32_t count);
  KivUtf16String(const KivUtf16String& other) = default;
  KivUtf16String& operator=(const KivUtf16String& other) = default;
  ~KivUtf16String() override = default;

  // UTF-8 to UTF-16, strict: text that is not well-formed (possible only after
  // KivUtf8String::Assign) fails with status 1 or 3 and is logged.
  explicit KivUtf16String(const KivUtf8String& text);
  // Latin-1 to UTF-16: one unit per byte, zero bytes included; control bytes become '?'.
  explicit KivUtf16String(const KivLatin1String& text);

  // The units, followed by a zero unit (never null).
  const uint16_t* GetUnits() const { return reinterpret_cast<const uint16_t*>(GetString()); }
  int32_t GetUnitCount() const { return GetOctetCount() / 2; }
};
