#include "Xml/KivXmlElement.h"

#include "Xml/KivXmlElementStream.h"
#include "Xml/KivXmlWriter.h"

namespace {

constexpr int kIndent = 2;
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
  return *_children.back();
}

KivXmlElement& KivXmlElement::AddChild(std::string name, std::string_view text) {
  KivXmlElement& child = AddChild(std::move(name));
  child.SetText(text);
  return child;
}

std::string KivXmlElement::MakeXmlSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    // A run of ASCII that stays as it is goes over in one piece: most text is such.
    size_t end = at;
    while (end < text.size()) {
      const unsigned char b = static_cast<unsigned char>(text[end]);
      if (b >= 0x80 || (b != 0 && b < 0x20 && b != '\t' && b != '\n' && b != '\r')) break;
      ++end;
    }
    if (end > at) {
      out.append(text.substr(at, end - at));
      at = end;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c != 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(' ');
      ++at;
      continue;
    }
    const size_t length = ValidSequence(text, at);
    if (length == 0) {
      out.append(kReplacement);
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

void KivXmlElement::Serialize(std::string& out) const {
  KivXmlElementStream stream(out);
  stream.Open(*this);
  for (const auto& child : _children) stream.Add(*child);
  stream.Close();
}

void KivXmlElement::WriteStart(KivXmlWriter& writer, int depth) const {
  writer.Raw(std::string(static_cast<size_t>(depth * kIndent), ' '));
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
  if (hadChildren) {
    writer.Raw("\n");
    writer.Raw(std::string(static_cast<size_t>(depth * kIndent), ' '));
  }
  writer.EndTag(name.c_str());
}
