#include "Xml/KivXmlSafeText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Xml/KivXmlElement.h"

namespace {

using Entities = KivXmlSafeText::Entities;

std::string Safe(std::string_view text, const Entities& entities) {
  std::string out = "[";  // appended, never replaced
  KivXmlSafeText::Append(text, entities, out);
  return out;
}

TEST(KivXmlSafeTextTest, EachSetWritesItsEntitiesOverTheSafeText) {
  const struct {
    std::string text;
    std::string markupAndNul;
    std::string textMarkup;
    std::string attributeValue;  // "": as markupAndNul
  } cases[] = {
      {"", "[", "[", ""},
      {"plain", "[plain", "[plain", ""},
      {"a&b<c>d\"e'f", "[a&amp;b&lt;c&gt;d&quot;e&apos;f", "[a&amp;b&lt;c&gt;d\"e'f", ""},
      {"&amp;", "[&amp;amp;", "[&amp;amp;", ""},
      {std::string("x\0y", 3), "[x y", std::string("[x\0y", 4), ""},
      {"\x01<\x1F", "[ &lt; ", "[ &lt; ", ""},
      {"\xFF<\xC3", "[\xEF\xBF\xBD&lt;\xEF\xBF\xBD", "[\xEF\xBF\xBD&lt;\xEF\xBF\xBD", ""},
      {"caf\xC3\xA9 & \xF0\x9F\x8E\xB5", "[caf\xC3\xA9 &amp; \xF0\x9F\x8E\xB5", "[caf\xC3\xA9 &amp; \xF0\x9F\x8E\xB5", ""},
      {"\t\n\r'", "[\t\n\r&apos;", "[\t\n\r'", "[&#9;&#10;&#13;&apos;"},
      {"a\tb\x01", "[a\tb ", "[a\tb ", "[a&#9;b "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Safe(c.text, KivXmlSafeText::kMarkupAndNul), c.markupAndNul) << c.text;
    EXPECT_EQ(Safe(c.text, KivXmlSafeText::kAttributeValue),
              c.attributeValue.empty() ? c.markupAndNul : c.attributeValue)
        << c.text;
    EXPECT_EQ(Safe(c.text, KivXmlSafeText::kTextMarkup), c.textMarkup) << c.text;
    EXPECT_EQ(Safe(c.text, KivXmlSafeText::kNone), "[" + KivXmlElement::MakeXmlSafe(c.text)) << c.text;
  }
}

// One pass gives what the safe text with its characters replaced afterwards gives, on
// random bytes weighted towards markup, control bytes and UTF-8 leads; every other text
// mostly letters (runs that are scanned many bytes at once, cut at any place), and now and
// then one long enough to go through the writer's buffer several times.
TEST(KivXmlSafeTextTest, OnePassEqualsSafeTextThenEntities) {
  std::mt19937 random(7);
  const std::string alphabet = std::string("ab<>&\"' \t\x01\x1F\x7F") + std::string(1, '\0') +
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\xFF\x80\xBF\xED\xA0\xC2\x85";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t length = round % 50 < 2 ? 1000 + random() % 4000 : random() % (round % 2 == 1 ? 80 : 24);
    const bool mostlyLetters = round % 2 == 1;
    for (size_t i = 0; i < length; ++i) {
      text += mostlyLetters && random() % 24 != 0 ? static_cast<char>('a' + random() % 26)
                                                  : alphabet[random() % alphabet.size()];
    }
    for (const Entities* entities : {&KivXmlSafeText::kMarkupAndNul, &KivXmlSafeText::kTextMarkup,
                                     &KivXmlSafeText::kAttributeValue, &KivXmlSafeText::kElementText}) {
      std::string expected = "[";
      const std::string safe = KivXmlElement::MakeXmlSafe(text);
      for (size_t i = 0; i < safe.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(safe[i]);
        const std::string_view entity = b < 0x80 ? entities->text[b] : std::string_view();
        // The safe text is valid UTF-8: 0xC2 leads U+0080 to U+00BF.
        const unsigned char next = i + 1 < safe.size() ? static_cast<unsigned char>(safe[i + 1]) : 0;
        if (!entity.empty()) {
          expected += entity;
        } else if (entities->c1References && b == 0xC2 && next < 0xA0) {
          expected += "&#" + std::to_string(next) + ";";
          ++i;
        } else {
          expected += safe[i];
        }
      }
      EXPECT_EQ(Safe(text, *entities), expected);
    }
  }
}

}  // namespace
