// An element tree for pages and replies built in memory: attributes in the order they
// were first set, text, child elements. Serialize writes the XML declaration, a line
// feed, then one element per line indented by 2 spaces per level, through KivXmlWriter's
// escaping; text is made fit for any XML parser first (invalid UTF-8 as U+FFFD, control
// bytes as spaces), so that catalogue text can never make a page unreadable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KivXmlElementStream;
class KivXmlWriter;

class KivXmlElement {
 public:
  // Spaces of indentation per level.
  static constexpr int kIndent = 2;

  explicit KivXmlElement(std::string name) : _name(std::move(name)) {}
  KivXmlElement(const KivXmlElement&) = delete;
  KivXmlElement& operator=(const KivXmlElement&) = delete;

  const std::string& GetName() const { return _name; }
  // A name set again keeps its place and takes the new value.
  void SetAttribute(std::string_view name, std::string_view value);
  const std::string* GetAttribute(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& GetAttributes() const {
    return _attributes;
  }
  void SetText(std::string_view text) { _text.assign(text); }
  const std::string& GetText() const { return _text; }

  // Appends a child and returns it (owned by this element).
  KivXmlElement& AddChild(std::string name);
  // Appends a child holding text.
  KivXmlElement& AddChild(std::string name, std::string_view text);
  const std::vector<std::unique_ptr<KivXmlElement>>& GetChildren() const { return _children; }

  // The document with this element as its root, appended to out.
  void Serialize(std::string& out) const;

  // Text as an XML parser accepts it: each byte of an invalid UTF-8 sequence (and
  // U+FFFE, U+FFFF) becomes U+FFFD, control bytes other than tab, line feed and carriage
  // return become spaces.
  static std::string MakeXmlSafe(std::string_view text);

 private:
  friend class KivXmlElementStream;

  // The element at depth: its start tag and text, then its children and end tag.
  void WriteStart(KivXmlWriter& writer, int depth) const;
  void Write(KivXmlWriter& writer, int depth) const;
  // The end tag after children (or none) written at depth + 1.
  static void WriteEnd(KivXmlWriter& writer, const std::string& name, int depth, bool hadChildren);

  std::string _name;
  std::vector<std::pair<std::string, std::string>> _attributes;
  std::string _text;
  std::vector<std::unique_ptr<KivXmlElement>> _children;
};
