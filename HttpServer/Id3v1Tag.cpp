/*
 * Builds the fixed-size tag from catalogue texts. Render converts each text with ToLatin1 before
 * cutting it to 30 bytes, so a cut falls between characters and never inside a UTF-8 sequence.
 */
#include "HttpServer/Id3v1Tag.h"

#include <algorithm>
#include <cstring>

std::string Id3v1Tag::ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const uint8_t lead = static_cast<uint8_t>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and smallest code point of the sequence the lead byte starts.
    size_t length = 0;
    uint32_t code = 0, minimum = 0;
    // Lead bytes outside these ranges keep length 0 and become one "?".
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    }
    size_t taken = 1;
    bool valid = length != 0;
    for (; valid && taken < length; ++taken) {
      if (i + taken >= utf8.size()) {
        valid = false;
        break;
      }
      const uint8_t next = static_cast<uint8_t>(utf8[i + taken]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      // C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9, which fits one Latin-1 byte.
      code = code << 6 | (next & 0x3F);
    }
    if (valid && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
      valid = false;
    }
    out.push_back(valid && code <= 0xFF ? static_cast<char>(code) : '?');
    // Skips only the bytes that belonged together: E2 82 41 yields "?" for the first two, and 41
    // is read afresh as "A".
    i += std::max<size_t>(taken, 1);
  }
  return out;
}

std::array<uint8_t, Id3v1Tag::kSize> Id3v1Tag::Render(std::string_view title,
                                                      std::string_view artist,
                                                      std::string_view album) {
  std::array<uint8_t, kSize> tag{};
  memcpy(tag.data(), "TAG", 3);
  size_t offset = 3;
  for (std::string_view text : {title, artist, album}) {
    const std::string latin1 = ToLatin1(text);
    memcpy(tag.data() + offset, latin1.data(), std::min(latin1.size(), kFieldSize));
    offset += kFieldSize;
  }
  // The texts end at byte 93; bytes 93 to 126 stay zero.
  tag[kSize - 1] = 255;
  return tag;
}
