/*
 * Writes, reads and resets objects by walking the field table of their class. Registration
 * prepares the table; writing and reading then hand members to their field operations, and a
 * nested record comes back through the same functions with its own table. The record of filled
 * members is local to each read call, so nested records do not disturb one another.
 */
#include "Xml/KivXmlField.h"

#include <cstring>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlTypeRegistry.h"

namespace {

constexpr std::size_t kMaxFields = 256;

// Tag names come from the document, so at most 40 bytes of one enter a message.
std::string Escaped(std::string_view text) {
  char escaped[96];
  KivEscapeForLog(text.data(), text.size() > 40 ? 40 : text.size(), escaped, sizeof escaped);
  return std::string("<") + escaped + ">";
}

}  // namespace

void KivXmlRegisterClass(KivXmlClassInfo& info) {
  info.typeId = KivXmlTypeIdOf(info.className);
  if (info.fields.size() > kMaxFields) {
    KIV_ERROR("XML class %s has %zu fields, more than %zu", info.className, info.fields.size(),
              kMaxFields);
    // Dropped fields are neither written nor read: the reader has no bit to track them.
    info.fields.resize(kMaxFields);
  }
  // Duplicate names rule out the reader's shortcuts, so they are looked for once here.
  for (std::size_t i = 0; i < info.fields.size() && info.uniqueNames; ++i) {
    for (std::size_t j = i + 1; j < info.fields.size(); ++j) {
      if (info.fields[i].nameView == info.fields[j].nameView) {
        info.uniqueNames = false;
        break;
      }
    }
  }
  KivXmlRegisterType({info.className, info.typeId, info.create, info.destroy});
}

void KivXmlWriteRecord(KivXmlWriter& writer, const char* tag, const KivXmlClassInfo& info,
                       const void* object) {
  if (!tag) tag = info.className;
  void* owner = const_cast<void*>(object);  // only read below
  for (const KivXmlAttributeEntry& attribute : info.attributes) {
    // A text ends at its first NUL: one that begins with it is empty and gives no attribute.
    const std::string& text = attribute.text(owner);
    if (!text.empty() && text[0] != '\0') writer.SetAttribute(attribute.name, text);
  }
  writer.StartTag(tag, info.writesType ? info.className : nullptr);
  if (info.isMessage) {
    writer.TextElement("xml-message-name", info.asMessage(owner)->XmlMessageName());
  }
  for (const KivXmlFieldEntry& field : info.fields) {
    field.ops->Write(writer, field.name, field.Owner(owner));
  }
  writer.EndTag(tag);
}

// A message's name becomes empty, not its class's element name. The extra reset work runs last and
// finds the members already at their reset values.
void KivXmlResetRecord(const KivXmlClassInfo& info, void* object) {
  if (info.isMessage) info.asMessage(object)->SetXmlMessageName(std::string());
  for (const KivXmlAttributeEntry& attribute : info.attributes) attribute.text(object).clear();
  for (const KivXmlFieldEntry& field : info.fields) field.ops->Reset(field.Owner(object));
  for (const auto& reset : info.onReset) reset(object);
}

// Members that the element leaves out keep what they held, and a failure leaves those already read
// in place.
bool KivXmlReadRecord(KivXmlReader& reader, const KivXmlTag& tag, const KivXmlClassInfo& info,
                      void* object) {
  // The system's documents carry no references; following them could make two owners
  // share one object, so a document that uses them is refused.
  if (tag.reference) return reader.Fail("reference attribute on " + Escaped(tag.name));
  // Attributes come before the closed test, because an element without content can still carry
  // them.
  for (const KivXmlAttributeEntry& attribute : info.attributes) {
    std::string value;
    if (reader.Attribute(tag, attribute.name, value)) attribute.text(object) = std::move(value);
  }
  if (tag.closed) return true;
  if (info.skipChildren) return reader.SkipElement(tag);

  const std::vector<KivXmlFieldEntry>& fields = info.fields;
  const std::size_t count = fields.size();
  // One bit per single-valued field already filled: field 70 is bit 6 of word 1.
  uint64_t taken[kMaxFields / 64] = {};
  bool nameRead = !info.isMessage;
  // Table position to try first. With the fields id and name, reading id at 0 moves the hint to 1,
  // where name then matches without a scan.
  std::size_t hint = 0;
  KivXmlTag child;
  for (;;) {
    KivXmlReader::Next next = reader.NextChild(child);
    if (next == KivXmlReader::kError) return false;
    if (next != KivXmlReader::kChild) break;  // the end tag, or text that ends the children
    if (!nameRead) {
      if (child.reference) return reader.Fail("reference attribute on " + Escaped(child.name));
      // The first child of a message is its name, whatever its tag.
      nameRead = true;
      if (!child.closed) {
        std::string name;
        if (!reader.ReadText(child, name)) return false;
        info.asMessage(object)->SetXmlMessageName(name);
      }
      continue;
    }
    std::size_t index = count;
    auto open = [&](std::size_t i) {
      return fields[i].repeated || !(taken[i / 64] & (uint64_t{1} << (i % 64)));
    };
    if (info.uniqueNames && hint < count && fields[hint].nameView == child.local) {
      if (open(hint)) index = hint;
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        if (fields[i].nameView == child.local && open(i)) {
          index = i;
          break;
        }
        // With unique names a filled match is final. Otherwise the scan goes on, so of two
        // single-valued fields sharing a name the second takes the second element.
        if (info.uniqueNames && fields[i].nameView == child.local) break;
      }
    }
    if (index == count) {
      // Unknown, or a repeat of a single-valued member: skipped with its content. A
      // reference on it is harmless, since nothing follows it.
      if (!reader.SkipElement(child)) return false;
      continue;
    }
    if (child.reference) return reader.Fail("reference attribute on " + Escaped(child.name));
    const KivXmlFieldEntry& field = fields[index];
    if (!field.repeated) taken[index / 64] |= uint64_t{1} << (index % 64);
    // A list stays expected, since its next entry may follow directly.
    hint = field.repeated ? index : index + 1;
    if (!field.ops->Read(reader, child, field.Owner(object))) {
      return reader.Fail("cannot read " + Escaped(child.name));
    }
  }
  return reader.SkipElement(tag);
}

bool KivXmlReadRoot(KivXmlReader& reader, const char* tag, const KivXmlClassInfo& info,
                    void* object) {
  KivXmlTag root;
  if (!reader.BeginRoot(root)) return false;
  // A wrong root is refused before object is touched.
  if (tag && !root.Is(tag)) {
    return reader.Fail("root element " + Escaped(root.name) + " where <" + tag + "> was expected");
  }
  return KivXmlReadRecord(reader, root, info, object);
}
