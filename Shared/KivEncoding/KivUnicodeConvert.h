// Conversions between UTF-8, UTF-16 (native order) and UTF-32 on plain buffers. Input and
// output positions are passed by reference and left where the conversion stopped.
#pragma once

#include <cstdint>

enum KivConversionResult : int {
  KIV_CONVERSION_OK = 0,
  // The input ends inside a character; the input position is left at that character.
  KIV_CONVERSION_SOURCE_EXHAUSTED = 1,
  // No room for the next character; input at that character, output after the last one.
  KIV_CONVERSION_TARGET_EXHAUSTED = 2,
  // Ill-formed input; the input position is left at the offending character.
  KIV_CONVERSION_SOURCE_ILLEGAL = 3,
};

enum KivConversionFlags : int {
  KIV_CONVERSION_STRICT = 0,
  // Unpaired surrogates are passed through as they are instead of failing.
  KIV_CONVERSION_LENIENT = 1,
};

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). A null
// pointer is invalid; length -1 means up to the first zero byte; zero bytes inside a
// counted text are valid characters.
bool IsValidUtf8(const char* bytes, int32_t length);
// Length of the sequence that a lead byte starts: 0x00-0xBF 1 (0x80-0xBF being stray
// continuation bytes), 0xC0-0xDF 2, 0xE0-0xEF 3, 0xF0-0xF7 4, 0xF8-0xFB 5, 0xFC-0xFF 6.
int KivUtf8SequenceLength(uint8_t lead);
// One sequence starting at bytes, which must end before end.
bool IsValidUtf8Sequence(const uint8_t* bytes, const uint8_t* end);

// Strict decoding in both modes.
KivConversionResult ConvertUtf8ToUtf16(const uint8_t*& in, const uint8_t* inEnd, uint16_t*& out,
                                       uint16_t* outEnd, int flags);
// Also filters: U+0001-U+0008, U+000B, U+000C, U+000E-U+001F become '?';
// U+FEFF, U+FFFE and U+FFFF are dropped.
KivConversionResult ConvertUtf16ToUtf8(const uint16_t*& in, const uint16_t* inEnd, uint8_t*& out,
                                       uint8_t* outEnd, int flags);
KivConversionResult ConvertUtf32ToUtf16(const uint32_t*& in, const uint32_t* inEnd, uint16_t*& out,
                                        uint16_t* outEnd, int flags);
KivConversionResult ConvertUtf16ToUtf32(const uint16_t*& in, const uint16_t* inEnd, uint32_t*& out,
                                        uint32_t* outEnd, int flags);
KivConversionResult ConvertUtf32ToUtf8(const uint32_t*& in, const uint32_t* inEnd, uint8_t*& out,
                                       uint8_t* outEnd, int flags);
KivConversionResult ConvertUtf8ToUtf32(const uint8_t*& in, const uint8_t* inEnd, uint32_t*& out,
                                       uint32_t* outEnd, int flags);

// The control characters that the system writes as '?' wherever it changes encoding:
// U+0001-U+0008, U+000B, U+000C and U+000E-U+001F. Tab, line feed, carriage return and
// U+0000 pass unchanged.
inline uint32_t KivReplaceControl(uint32_t codePoint) {
  bool control = codePoint >= 0x01 && codePoint <= 0x1F && codePoint != 0x09 && codePoint != 0x0A &&
                 codePoint != 0x0D;
  return control ? uint32_t{'?'} : codePoint;
}
