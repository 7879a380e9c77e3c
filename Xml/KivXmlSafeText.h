// Outside text (tags, names) into an XML document in one pass: made fit for any XML parser
// (each byte of an invalid UTF-8 sequence, and U+FFFE, U+FFFF, as U+FFFD; control bytes
// other than tab, line feed and carriage return as spaces; NUL kept), then the caller's
// characters written as their entities. Runs of text that need nothing go over in one piece.
#pragma once

#include <array>
#include <string>
#include <string_view>

class KivXmlSafeText {
 public:
  // What each ASCII byte of the safe text is written as; null: itself.
  using Entities = std::array<const char*, 128>;

  // No entities: the safe text itself.
  static constexpr Entities kNone{};
  // The five markup characters, and NUL (which no document can carry) as a space: for
  // attribute values and element text alike.
  static constexpr Entities kMarkupAndNul = [] {
    Entities entities{};
    entities['\0'] = " ";
    entities['&'] = "&amp;";
    entities['<'] = "&lt;";
    entities['>'] = "&gt;";
    entities['"'] = "&quot;";
    entities['\''] = "&apos;";
    return entities;
  }();
  // Element text only: & < >.
  static constexpr Entities kTextMarkup = [] {
    Entities entities{};
    entities['&'] = "&amp;";
    entities['<'] = "&lt;";
    entities['>'] = "&gt;";
    return entities;
  }();

  static void Append(std::string_view text, const Entities& entities, std::string& out);
};
