#include "Shared/KivEncoding/KivUnicodeConvert.h"

#include <cstring>


namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kHighSurrogateLast = 0xDBFF;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kLowSurrogateLast = 0xDFFF;

bool IsSurrogate(uint32_t c) { return c >= kHighSurrogateFirst && c <= kLowSurrogateLast; }
bool IsHighSurrogate(uint32_t c) { return c >= kHighSurrogateFirst && c <= kHighSurrogateLast; }
bool IsLowSurrogate(uint32_t c) { return c >= kLowSurrogateFirst && c <= kLowSurrogateLast; }


// The allowed range of the byte after a lead. The narrowed ranges refuse overlong forms
// (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
struct SecondByteRange {
  uint8_t lead;
  uint8_t min;
  uint8_t max;
};
constexpr SecondByteRange kSecondByteRanges[] = {
    {0xE0, 0xA0, 0xBF},
    {0xED, 0x80, 0x9F},
    {0xF0, 0x90, 0xBF},
    {0xF4, 0x80, 0x8F},
};

// Checks one sequence of the given length that lies wholly before the end.
bool IsWellFormed(const uint8_t* p, int length) {
  if (length == 1) return p[0] < 0x80;
  if (length > 4 || p[0] < 0xC2 || p[0] > 0xF4) return false;
  uint8_t min = 0x80;
  uint8_t max = 0xBF;
  for (const SecondByteRange& range : kSecondByteRanges) {
    if (range.lead == p[0]) {
      min = range.min;
      max = range.max;
    }
  }
  if (p[1] < min || p[1] > max) return false;
  for (int i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return false;
  }
  return true;
}

// Decodes the sequence at in, or tells why it cannot: 1 when it runs past the end,
// 3 when it is ill-formed.
KivConversionResult DecodeUtf8(const uint8_t* in, const uint8_t* end, uint32_t* codePoint, int* length) {
  static constexpr uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  int n = KivUtf8SequenceLength(in[0]);
  if (n > end - in) return KIV_CONVERSION_SOURCE_EXHAUSTED;
  if (!IsWellFormed(in, n)) return KIV_CONVERSION_SOURCE_ILLEGAL;
  uint32_t c = in[0] & kLeadMask[n];
  for (int i = 1; i < n; ++i) c = (c << 6) | (in[i] & 0x3F);
  *codePoint = c;
  *length = n;
  return KIV_CONVERSION_OK;
}

// Reads one code point from UTF-16: a surrogate pair is combined; an unpaired surrogate
// fails in strict mode and is taken as it is in lenient mode.
KivConversionResult DecodeUtf16(const uint16_t* in, const uint16_t* end, int flags, uint32_t* codePoint,
                                int* units) {
  uint32_t c = in[0];
  *units = 1;
  if (IsHighSurrogate(c)) {
    if (end - in < 2) return KIV_CONVERSION_SOURCE_EXHAUSTED;
    uint32_t next = in[1];
    if (IsLowSurrogate(next)) {
      c = ((c - kHighSurrogateFirst) << 10) + (next - kLowSurrogateFirst) + 0x10000;
      *units = 2;
    } else if (flags == KIV_CONVERSION_STRICT) {
      return KIV_CONVERSION_SOURCE_ILLEGAL;
    }
  } else if (IsLowSurrogate(c) && flags == KIV_CONVERSION_STRICT) {
    return KIV_CONVERSION_SOURCE_ILLEGAL;
  }
  *codePoint = c;
  return KIV_CONVERSION_OK;
}

// A UTF-32 value above U+10FFFF is always refused; a surrogate only in strict mode.
KivConversionResult CheckUtf32(uint32_t c, int flags) {
  if (c > kMaxCodePoint || (IsSurrogate(c) && flags == KIV_CONVERSION_STRICT)) {
    return KIV_CONVERSION_SOURCE_ILLEGAL;
  }
  return KIV_CONVERSION_OK;
}

// Writes a code point as UTF-8 when all its bytes fit before outEnd.
bool EncodeUtf8(uint32_t c, uint8_t*& out, uint8_t* outEnd) {
  int n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  if (outEnd - out < n) return false;
  static constexpr uint8_t kLeadMark[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
  for (int i = n - 1; i > 0; --i) {
    out[i] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  out[0] = static_cast<uint8_t>(kLeadMark[n] | c);
  out += n;
  return true;
}

// Writes a code point as one unit or a surrogate pair when it fits before outEnd.
bool EncodeUtf16(uint32_t c, uint16_t*& out, uint16_t* outEnd) {
  if (c < 0x10000) {
    if (outEnd - out < 1) return false;
    *out++ = static_cast<uint16_t>(c);
    return true;
  }
  if (outEnd - out < 2) return false;
  c -= 0x10000;
  *out++ = static_cast<uint16_t>(kHighSurrogateFirst + (c >> 10));
  *out++ = static_cast<uint16_t>(kLowSurrogateFirst + (c & 0x3FF));
  return true;
}

bool EncodeUtf32(uint32_t c, uint32_t*& out, uint32_t* outEnd) {
  if (outEnd - out < 1) return false;
  *out++ = c;
  return true;
}

// Byte-order mark and the two non-characters that never reach UTF-8 text.
bool IsDropped(uint32_t c) { return c == 0xFEFF || c == 0xFFFE || c == 0xFFFF; }

// One engine for every conversion: Decode reads a code point and its input size, Encode
// writes it. The positions stay at the character where the conversion stopped.
template <typename In, typename Out, typename Decode, typename Encode>
KivConversionResult Convert(const In*& in, const In* inEnd, Out*& out, Out* outEnd, Decode decode,
                            Encode encode) {
  while (in < inEnd) {
    uint32_t c = 0;
    int consumed = 0;
    KivConversionResult result = decode(in, inEnd, &c, &consumed);
    if (result != KIV_CONVERSION_OK) return result;
    if (!encode(c, out, outEnd)) return KIV_CONVERSION_TARGET_EXHAUSTED;
    in += consumed;
  }
  return KIV_CONVERSION_OK;
}

auto Utf8Decoder() {
  return [](const uint8_t* in, const uint8_t* end, uint32_t* c, int* n) { return DecodeUtf8(in, end, c, n); };
}
auto Utf16Decoder(int flags) {
  return [flags](const uint16_t* in, const uint16_t* end, uint32_t* c, int* n) {
    return DecodeUtf16(in, end, flags, c, n);
  };
}
auto Utf32Decoder(int flags) {
  return [flags](const uint32_t* in, const uint32_t*, uint32_t* c, int* n) {
    *c = *in;
    *n = 1;
    return CheckUtf32(*in, flags);
  };
}

}  // namespace

// Five- and six-byte forms are recognised only to be refused.
int KivUtf8SequenceLength(uint8_t lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return 6;
}

bool IsValidUtf8Sequence(const uint8_t* bytes, const uint8_t* end) {
  if (bytes == nullptr || bytes >= end) return false;
  int n = KivUtf8SequenceLength(bytes[0]);
  return n <= end - bytes && IsWellFormed(bytes, n);
}

bool IsValidUtf8(const char* bytes, int32_t length) {
  if (bytes == nullptr) return false;
  if (length == -1) length = static_cast<int32_t>(strnlen(bytes, INT32_MAX));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  const uint8_t* end = p + (length > 0 ? length : 0);
  while (p < end) {
    // Five- and six-byte forms come from outside (tags, names): invalid, never asserted.
    int n = KivUtf8SequenceLength(p[0]);
    if (n > 4 || n > end - p || !IsWellFormed(p, n)) return false;
    p += n;
  }
  return true;
}

KivConversionResult ConvertUtf8ToUtf16(const uint8_t*& in, const uint8_t* inEnd, uint16_t*& out,
                                       uint16_t* outEnd, int /*flags: decoding is always strict*/) {
  return Convert(in, inEnd, out, outEnd, Utf8Decoder(), EncodeUtf16);
}

KivConversionResult ConvertUtf16ToUtf8(const uint16_t*& in, const uint16_t* inEnd, uint8_t*& out,
                                       uint8_t* outEnd, int flags) {
  return Convert(in, inEnd, out, outEnd, Utf16Decoder(flags), [](uint32_t c, uint8_t*& o, uint8_t* e) {
    if (IsDropped(c)) return true;
    return EncodeUtf8(KivReplaceControl(c), o, e);
  });
}

KivConversionResult ConvertUtf32ToUtf16(const uint32_t*& in, const uint32_t* inEnd, uint16_t*& out,
                                        uint16_t* outEnd, int flags) {
  return Convert(in, inEnd, out, outEnd, Utf32Decoder(flags), EncodeUtf16);
}

KivConversionResult ConvertUtf16ToUtf32(const uint16_t*& in, const uint16_t* inEnd, uint32_t*& out,
                                        uint32_t* outEnd, int flags) {
  return Convert(in, inEnd, out, outEnd, Utf16Decoder(flags), EncodeUtf32);
}

KivConversionResult ConvertUtf32ToUtf8(const uint32_t*& in, const uint32_t* inEnd, uint8_t*& out,
                                       uint8_t* outEnd, int flags) {
  return Convert(in, inEnd, out, outEnd, Utf32Decoder(flags), EncodeUtf8);
}

KivConversionResult ConvertUtf8ToUtf32(const uint8_t*& in, const uint8_t* inEnd, uint32_t*& out,
                                       uint32_t* outEnd, int /*flags: decoding is always strict*/) {
  return Convert(in, inEnd, out, outEnd, Utf8Decoder(), EncodeUtf32);
}
