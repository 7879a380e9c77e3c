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
// random bytes weighted towards markup, control bytes and UTF-8 leads.
TEST(KivXmlSafeTextTest, OnePassEqualsSafeTextThenEntities) {
  std::mt19937 random(7);
  const std::string alphabet = std::string("ab<>&\"' \t\x01\x1F\x7F") + std::string(1, '\0') +
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\xFF\x80\xBF\xED\xA0";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    for (const Entities* entities :
         {&KivXmlSafeText::kMarkupAndNul, &KivXmlSafeText::kTextMarkup, &KivXmlSafeText::kAttributeValue}) {
      std::string expected = "[";
      for (const char c : KivXmlElement::MakeXmlSafe(text)) {
        const unsigned char b = static_cast<unsigned char>(c);
        const std::string_view entity = b < 0x80 ? entities->text[b] : std::string_view();
        if (!entity.empty()) {
          expected += entity;
        } else {
          expected += c;
        }
      }
      EXPECT_EQ(Safe(text, *entities), expected);
    }
  }
}

}  // namespace
