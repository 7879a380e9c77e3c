/*
 * Turns the text of an element into a typed value and writes code-list values back. Each number,
 * boolean and enum reader goes through ReadWith, which fetches the text, hands it to the matching
 * parser and records a failure naming the tag and the text if the parser refuses it. The integer
 * parsers share ParseSigned for sign and digits and add their own range check. Strings need no
 * parsing and go straight to the reader.
 */
#include "Xml/KivXmlValue.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "Shared/KivBase/KivTrace.h"

namespace {

// Decimal digits with an optional sign; the magnitude must fit 64 bits.
bool ParseSigned(std::string_view text, bool& negative, uint64_t& magnitude) {
  negative = false;
  magnitude = 0;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Nothing is left after the optional sign, so "", "-" and "+" are refused; parsers that take an
  // empty text as 0 test for it first.
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    // The largest magnitude let through is 1844674407370955160; ten times that plus 9 is
    // 18446744073709551609, so the next step cannot wrap.
    if (magnitude > (UINT64_MAX - 9) / 10) return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool ParseUnsignedMax(std::string_view text, uint64_t max, uint64_t& value) {
  bool negative;
  uint64_t magnitude;
  // A minus sign is refused even before a zero: "-0" fails, while "+5" gives 5.
  if (!ParseSigned(text, negative, magnitude) || negative || magnitude > max) return false;
  value = magnitude;
  return true;
}

// Folds ASCII letters by hand, so the result does not depend on the process locale: "inf" equals
// "INF".
bool SpecialValueEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Quoted(std::string_view text) {
  char escaped[96];
  // At most 40 bytes of the text are quoted, so a huge element value cannot swell the error
  // message.
  KivEscapeForLog(text.data(), text.size() > 40 ? 40 : text.size(), escaped, sizeof escaped);
  return std::string("\"") + escaped + "\"";
}

std::string TagName(const KivXmlTag& tag) {
  char escaped[96];
  KivEscapeForLog(tag.name.data(), tag.name.size() > 40 ? 40 : tag.name.size(), escaped,
                  sizeof escaped);
  return std::string(" <") + escaped + ">";
}

template <class T, class Parse>
bool ReadWith(KivXmlReader& reader, const KivXmlTag& tag, T& value, Parse parse,
              const char* form) {
  std::string_view text;
  if (!reader.ReadValue(tag, text)) return false;
  // Parsed into a local so that value keeps its old content when the text is refused.
  T parsed;
  if (!parse(text, parsed)) {
    return reader.Fail(std::string("not ") + form + " in" + TagName(tag) + ": " + Quoted(text));
  }
  value = parsed;
  return true;
}

}  // namespace

bool KivXmlParseInt32(std::string_view text, int32_t& value) {
  if (text.empty()) {
    value = 0;
    return true;
  }
  bool negative;
  uint64_t magnitude;
  if (!ParseSigned(text, negative, magnitude)) return false;
  // The negative range is one larger: "-2147483648" passes and "2147483648" fails. The minus is
  // applied in 64 bits because that magnitude does not fit int32_t.
  if (negative ? magnitude > 2147483648u : magnitude > 2147483647u) return false;
  value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                   : static_cast<int32_t>(magnitude);
  return true;
}

bool KivXmlParseUInt32(std::string_view text, uint32_t& value) {
  if (text.empty()) {
    value = 0;
    return true;
  }
  bool negative;
  uint64_t magnitude;
  // The limit applies to the magnitude, so "-4294967295" passes and gives 1, while "-4294967296"
  // fails.
  if (!ParseSigned(text, negative, magnitude) || magnitude > UINT32_MAX) return false;
  // A leading "-" is taken modulo 2 to the 32nd: "-1" is 4294967295.
  value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude))
                   : static_cast<uint32_t>(magnitude);
  return true;
}

bool KivXmlParseUInt16(std::string_view text, uint16_t& value) {
  uint64_t parsed;
  if (!ParseUnsignedMax(text, UINT16_MAX, parsed)) return false;
  value = static_cast<uint16_t>(parsed);
  return true;
}

bool KivXmlParseUInt8(std::string_view text, uint8_t& value) {
  uint64_t parsed;
  if (!ParseUnsignedMax(text, UINT8_MAX, parsed)) return false;
  value = static_cast<uint8_t>(parsed);
  return true;
}

bool KivXmlParseBool(std::string_view text, bool& value) {
  if (text == "true") {
    value = true;
    return true;
  }
  if (text == "false") {
    value = false;
    return true;
  }
  // Other texts must be numbers: "2" is true, an empty text is false, and "True" fails because the
  // words match in lower case only.
  int32_t number;
  if (!KivXmlParseInt32(text, number)) return false;
  value = number != 0;
  return true;
}

bool KivXmlParseDouble(std::string_view text, double& value) {
  if (SpecialValueEquals(text, "INF") || SpecialValueEquals(text, "+INF")) {
    value = std::numeric_limits<double>::infinity();
    return true;
  }
  if (SpecialValueEquals(text, "-INF")) {
    value = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (SpecialValueEquals(text, "NaN")) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // from_chars takes no leading plus, hence the one dropped above. It does take spellings such as
  // "infinity", so a text starting with i or n is refused here, after the accepted names have been
  // handled.
  if (digits.empty() || digits[0] == '+' || digits[0] == 'i' || digits[0] == 'I' ||
      digits[0] == 'n' || digits[0] == 'N') {
    return false;
  }
  double parsed;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // The whole text must be used up, so "1.5x" fails. Testing this before the range makes "1e999x"
  // fail too instead of reading as infinity.
  if (res.ptr != digits.data() + digits.size()) return false;
  // from_chars leaves parsed unset in this case, and strtod needs the NUL-terminated copy: "1e999"
  // becomes infinity.
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range: like strtod, overflow gives infinity and underflow zero.
    parsed = std::strtod(std::string(digits).c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    return false;
  }
  value = parsed;
  return true;
}

bool KivXmlParseEnum(std::string_view text, const KivXmlCodeList& codes, int32_t& value) {
  if (codes.ValueOf(text, value)) return true;
  // A number is accepted even if the list does not hold it, so values that KivXmlWriteEnum wrote
  // as numbers can be read back.
  return KivXmlParseInt32(text, value);
}

bool KivXmlReadInt32(KivXmlReader& reader, const KivXmlTag& tag, int32_t& value) {
  return ReadWith(reader, tag, value, KivXmlParseInt32, "a signed 32-bit number");
}

bool KivXmlReadUInt32(KivXmlReader& reader, const KivXmlTag& tag, uint32_t& value) {
  return ReadWith(reader, tag, value, KivXmlParseUInt32, "an unsigned 32-bit number");
}

bool KivXmlReadUInt16(KivXmlReader& reader, const KivXmlTag& tag, uint16_t& value) {
  return ReadWith(reader, tag, value, KivXmlParseUInt16, "an unsigned 16-bit number");
}

bool KivXmlReadUInt8(KivXmlReader& reader, const KivXmlTag& tag, uint8_t& value) {
  return ReadWith(reader, tag, value, KivXmlParseUInt8, "an unsigned 8-bit number");
}

bool KivXmlReadBool(KivXmlReader& reader, const KivXmlTag& tag, bool& value) {
  return ReadWith(reader, tag, value, KivXmlParseBool, "a boolean");
}

bool KivXmlReadDouble(KivXmlReader& reader, const KivXmlTag& tag, double& value) {
  return ReadWith(reader, tag, value, KivXmlParseDouble, "a double");
}

bool KivXmlReadEnum(KivXmlReader& reader, const KivXmlTag& tag, const KivXmlCodeList& codes,
                    int32_t& value) {
  // Binds the code list to give the two-argument form that ReadWith calls; the captured reference
  // is used only during this call.
  auto parse = [&codes](std::string_view text, int32_t& out) {
    return KivXmlParseEnum(text, codes, out);
  };
  return ReadWith(reader, tag, value, parse, codes.TypeName());
}

bool KivXmlReadString(KivXmlReader& reader, const KivXmlTag& tag, std::string& value) {
  return reader.ReadText(tag, value);
}

void KivXmlWriteEnum(KivXmlWriter& writer, const char* tag, const KivXmlCodeList& codes,
                     int32_t value) {
  if (const char* text = codes.TextOf(value)) {
    writer.TextElement(tag, text);
  } else {
    writer.Int32Element(tag, value);
  }
}
