/*
 * Copies text into an XML document, alternating between runs that pass unchanged and single stop
 * bytes that need a decision. The stops table of the given Entities ends a run, and ValidSequence
 * then judges bytes from 0x80. Output is appended, so what out already holds stays.
 */
#include "Xml/KivXmlSafeText.h"

#include <cstdint>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at text[at], or 0.
size_t ValidSequence(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  uint32_t code;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    // Covers continuation bytes, C0 and C1, which could only begin overlong forms, and F5 upwards,
    // which lies past U+10FFFF.
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates, values past U+10FFFF and the two non-characters XML
  // refuses.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) {
    return 0;
  }
  return length;
}

}  // namespace

void KivXmlSafeText::Append(std::string_view text, const Entities& entities, std::string& out) {
  for (size_t at = 0; at < text.size();) {
    size_t end = at;
    while (end < text.size() && !entities.stops[static_cast<unsigned char>(text[end])]) ++end;
    if (end > at) {
      out.append(text.data() + at, end - at);
      at = end;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      // A control byte becomes a space first, and a space is no markup.
      if (KivXmlIsReplacedControl(c)) {
        out.push_back(' ');
      } else {
        out.append(entities.text[c]);
      }
      ++at;
      continue;
    }
    const size_t length = ValidSequence(text, at);
    if (length == 0) {
      out.append(kReplacement, sizeof kReplacement - 1);
      // Advancing by one byte gives each bad byte its own replacement: E2 82 followed by "A"
      // yields two, then "A".
      ++at;
      continue;
    }
    // After C2 the second byte equals the character's code, so it can be written as the number
    // directly: C2 85 becomes reference 133.
    const unsigned char next = length == 2 ? static_cast<unsigned char>(text[at + 1]) : 0;
    if (entities.c1References && c == 0xC2 && next < 0xA0) {
      out.append(entities.referenceStart);
      out.append(std::to_string(next));
      out.push_back(';');
    } else {
      out.append(text.data() + at, length);
    }
    at += length;
  }
}
