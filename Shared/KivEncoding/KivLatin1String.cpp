/*
 * Builds one-byte text from raw bytes, UTF-8 or UTF-16. Both conversions fill a buffer sized for
 * the longest possible result and pass it to Adopt with the count of bytes written. They test the
 * source for emptiness, not for its status, so a failed source without text gives an empty string
 * with status 0.
 */
#include "Shared/KivEncoding/KivLatin1String.h"

#include <climits>
#include <cstring>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Shared/KivEncoding/KivUtf16String.h"
#include "Shared/KivEncoding/KivUtf8String.h"

KivLatin1String::KivLatin1String(const char* bytes, int32_t length) {
  if (bytes == nullptr) return;
  if (length == -1) length = static_cast<int32_t>(strnlen(bytes, INT32_MAX));
  SetBytes(bytes, length);
}

KivLatin1String::KivLatin1String(const KivUtf8String& text) {
  if (text.IsEmpty()) return;
  const int32_t length = text.GetOctetCount();
  unsigned char* buffer = AllocateBuffer(length);
  unsigned char* out = buffer;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text.GetString());
  const uint8_t* end = in + length;
  while (in < end && *in != 0) {
    const int n = KivUtf8SequenceLength(*in);
    // A character cut short by the end or by a zero byte ends the text.
    if (n > end - in || memchr(in, 0, static_cast<size_t>(n)) != nullptr) break;
    // A stray continuation byte also has length 1; the second test sends it to the decoder, which
    // refuses it.
    if (n == 1 && *in < 0x80) {
      *out++ = static_cast<unsigned char>(KivReplaceControl(*in));
    } else {
      // The low eight bits of the code point; an ill-formed sequence (text stored
      // without validation) cannot be mapped and becomes '?'.
      const uint8_t* sequence = in;
      // The converter moves the pointers it is given, so it works on copies and the loop advances
      // by n itself. U+20AC gives 0xAC.
      uint32_t c = 0;
      uint32_t* cOut = &c;
      bool decoded = ConvertUtf8ToUtf32(sequence, in + n, cOut, &c + 1, KIV_CONVERSION_STRICT) == KIV_CONVERSION_OK;
      *out++ = decoded ? static_cast<unsigned char>(c & 0xFF) : '?';
    }
    in += n;
  }
  Adopt(buffer, static_cast<int32_t>(out - buffer));
}

KivLatin1String::KivLatin1String(const KivUtf16String& text) {
  if (text.IsEmpty()) return;
  const int32_t src_sz = text.GetOctetCount();
  KIV_ASSERT((src_sz % 2) == 0);
  const int32_t count = src_sz / 2;
  unsigned char* buffer = AllocateBuffer(count);
  const uint16_t* in = text.GetUnits();
  // The mask comes before the control check: U+0141 gives 0x41, but U+0101 gives 0x01 and so '?'.
  for (int32_t i = 0; i < count; ++i) buffer[i] = static_cast<unsigned char>(KivReplaceControl(in[i] & 0xFF));
  Adopt(buffer, count);
}
