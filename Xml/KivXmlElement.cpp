/*
 * Builds an element tree in memory and writes it as indented XML. Serialize goes through
 * KivXmlElementStream, which calls back into WriteStart, Write and WriteEnd, so tree and piecewise
 * output share one layout. Texts and attribute values are cleaned as they are written; the tree
 * keeps them as they were set.
 */
#include "Xml/KivXmlElement.h"

#include "Xml/KivXmlElementStream.h"
#include "Xml/KivXmlSafeText.h"
#include "Xml/KivXmlWriter.h"

void KivXmlElement::SetAttribute(std::string_view name, std::string_view value) {
  for (auto& attribute : _attributes) {
    if (attribute.first == name) {
      attribute.second.assign(value);
      return;
    }
  }
  _attributes.emplace_back(std::string(name), std::string(value));
}

const std::string* KivXmlElement::GetAttribute(std::string_view name) const {
  for (const auto& attribute : _attributes) {
    if (attribute.first == name) return &attribute.second;
  }
  return nullptr;
}

KivXmlElement& KivXmlElement::AddChild(std::string name) {
  _children.push_back(std::make_unique<KivXmlElement>(std::move(name)));
  // The child lives in its own heap block, so this reference stays valid when the vector grows
  // with later children.
  return *_children.back();
}

KivXmlElement& KivXmlElement::AddChild(std::string name, std::string_view text) {
  KivXmlElement& child = AddChild(std::move(name));
  child.SetText(text);
  return child;
}

std::string KivXmlElement::MakeXmlSafe(std::string_view text) {
  std::string out;
  // Only a first estimate: one invalid byte becomes the three bytes of U+FFFD.
  out.reserve(text.size());
  KivXmlSafeText::Append(text, KivXmlSafeText::kNone, out);
  return out;
}

void KivXmlElement::Serialize(std::string& out) const {
  KivXmlElementStream stream(out);
  stream.Open(*this);
  for (const auto& child : _children) stream.Add(*child);
  stream.Close();
}

void KivXmlElement::WriteStart(KivXmlWriter& writer, int depth) const {
  // Depth 3, for example, gives 6 spaces.
  writer.Raw(std::string(static_cast<size_t>(depth * kIndent), ' '));
  // The writer takes attributes ahead of the start tag they belong to.
  for (const auto& attribute : _attributes) {
    writer.SetAttribute(attribute.first.c_str(), MakeXmlSafe(attribute.second));
  }
  writer.StartTag(_name.c_str());
  writer.Text(MakeXmlSafe(_text));
}

void KivXmlElement::Write(KivXmlWriter& writer, int depth) const {
  WriteStart(writer, depth);
  for (const auto& child : _children) {
    writer.Raw("\n");
    child->Write(writer, depth + 1);
  }
  WriteEnd(writer, _name, depth, !_children.empty());
}

void KivXmlElement::WriteEnd(KivXmlWriter& writer, const std::string& name, int depth, bool hadChildren) {
  // Without children the end tag stays on the line of the start tag and text, so no white space is
  // added to the text.
  if (hadChildren) {
    writer.Raw("\n");
    writer.Raw(std::string(static_cast<size_t>(depth * kIndent), ' '));
  }
  writer.EndTag(name.c_str());
}
