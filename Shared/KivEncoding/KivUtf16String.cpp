/*
 * Builds native-order text from raw units, UTF-8 or Latin-1. The code counts in units but stores
 * lengths in bytes, hence the factor 2 in sizes passed on. Only the UTF-8 conversion sets a
 * failure status: it frees its buffer, logs and leaves the string empty with the converter's
 * result.
 */
#include "Shared/KivEncoding/KivUtf16String.h"

#include <climits>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivLatin1String.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Shared/KivEncoding/KivUtf8String.h"

KivUtf16String::KivUtf16String(const uint16_t* units, int32_t count) {
  // Checked before the multiplication so that count * 2 cannot overflow. A larger count leaves the
  // string empty with status 0.
  if (units == nullptr || count <= 0 || count > INT32_MAX / 2 - 1) return;
  SetBytes(units, count * 2);
}

KivUtf16String::KivUtf16String(const KivUtf8String& text) {
  if (text.IsEmpty()) return;
  const int32_t length = text.GetOctetCount();
  // One unit per input byte at most; a four-byte sequence gives two.
  unsigned char* buffer = AllocateBuffer(length * 2);
  uint16_t* begin = reinterpret_cast<uint16_t*>(buffer);
  uint16_t* out = begin;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text.GetString());
  const uint8_t* end = in + length;
  KivConversionResult result = ConvertUtf8ToUtf16(in, end, out, begin + length, KIV_CONVERSION_STRICT);
  if (result != KIV_CONVERSION_OK) {
    delete[] buffer;
    // The converter left in at the character that stopped it, so the log shows the text from there
    // on.
    KIV_ERROR("Conversion of <%s> returned %d", KivLoggableText(in, static_cast<size_t>(end - in)).Get(),
              result);
    Reset(result);
    return;
  }
  // The bytes 41 E2 82 AC reserve 8 bytes but make 2 units, so Adopt gets 4.
  Adopt(buffer, static_cast<int32_t>(out - begin) * 2);
}

KivUtf16String::KivUtf16String(const KivLatin1String& text) {
  if (text.IsEmpty()) return;
  const int32_t length = text.GetOctetCount();
  unsigned char* buffer = AllocateBuffer(length * 2);
  uint16_t* out = reinterpret_cast<uint16_t*>(buffer);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text.GetString());
  // Zero bytes do not end the text here: they become zero units.
  for (int32_t i = 0; i < length; ++i) out[i] = static_cast<uint16_t>(KivReplaceControl(in[i]));
  Adopt(buffer, length * 2);
}
