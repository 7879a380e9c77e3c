// Outside text (tags, names) into an XML document in one pass: made fit for any XML parser
// (each byte of an invalid UTF-8 sequence, and U+FFFE, U+FFFF, as U+FFFD; control bytes
// other than tab, line feed and carriage return as spaces; NUL kept), then the caller's
// characters written as their entities. Runs of text that need nothing go over in one piece.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Control bytes other than tab, line feed and carriage return: written as spaces.
constexpr bool KivXmlIsReplacedControl(unsigned char c) {
  return c != 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// What each ASCII byte of the safe text is written as (empty: itself), and the bytes a run
// of text that goes over as it is stops at.
struct KivXmlEntities {
  std::array<std::string_view, 128> text{};
  std::array<bool, 256> stops{};
  // U+0080 to U+009F as character references, which no reader takes for text it mangled.
  bool c1References = false;
  // What such a reference starts with ("&#", or "&amp;#" for text escaped once more).
  std::string_view referenceStart = "&#";

  constexpr KivXmlEntities(std::initializer_list<std::pair<char, const char*>> entries, bool c1 = false,
                           std::string_view start = "&#")
      : c1References(c1), referenceStart(start) {
    for (const auto& [c, entity] : entries) text[static_cast<unsigned char>(c)] = entity;
    for (size_t b = 0; b < stops.size(); ++b) {
      stops[b] = b >= 0x80 || KivXmlIsReplacedControl(static_cast<unsigned char>(b)) || !text[b].empty();
    }
  }
};

class KivXmlSafeText {
 public:
  using Entities = KivXmlEntities;

  // No entities: the safe text itself.
  static constexpr Entities kNone{};
  // The five markup characters, and NUL (which no document can carry) as a space: for
  // attribute values and element text alike.
  static constexpr Entities kMarkupAndNul{
      {'\0', " "}, {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
  // Attribute values: as above, and tab, line feed and carriage return as references,
  // which a parser would otherwise read back as spaces.
  static constexpr Entities kAttributeValue{{'\0', " "},     {'&', "&amp;"},   {'<', "&lt;"},
                                            {'>', "&gt;"},    {'"', "&quot;"},  {'\'', "&apos;"},
                                            {'\t', "&#9;"},  {'\n', "&#10;"}, {'\r', "&#13;"}};
  // Element text read back exactly: the markup characters and NUL as above, and every
  // control character a document may hold (tab, line feed, carriage return, DEL, C1) as a
  // reference: a parser reads a raw carriage return as a line feed.
  static constexpr Entities kElementText{{{'\0', " "},      {'&', "&amp;"},    {'<', "&lt;"},
                                          {'>', "&gt;"},     {'"', "&quot;"},   {'\'', "&apos;"},
                                          {'\t', "&#9;"},   {'\n', "&#10;"},  {'\r', "&#13;"},
                                          {'\x7F', "&#127;"}},
                                         true};
  // Element text only: & < >.
  static constexpr Entities kTextMarkup{{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};

  static void Append(std::string_view text, const Entities& entities, std::string& out);
};
