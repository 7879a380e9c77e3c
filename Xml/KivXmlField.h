// Field tables: each serialisable class describes its members once, in document order,
// and one engine writes, reads and resets every class from its table.
//
//   class XRequestFile : public KivXmlMessage<XRequestFile> {
//     KIV_XML_CLASS(XRequestFile)
//    public:
//     static constexpr const char* kXmlElementName = "XRequestFile";
//     uint32_t requestId = 0;  ...
//   };
//   const KivXmlClassInfo& XRequestFile::XmlInfo() {
//     static const KivXmlClassInfo info = KivXmlDescribe<XRequestFile>("XRequestFile",
//         KivXmlField("requestId", &XRequestFile::requestId),
//         KivXmlField("requestType", &XRequestFile::requestType, XREQUEST_TYPE_RAW), ...);
//     return info;
//   }
//
// Member types: int32_t, uint32_t, uint16_t, uint8_t, bool, double, std::string, an
// enumeration with a code list (KivXmlCodeList.h), a class with a table (nested record),
// std::vector<T> (list: one element per entry), std::optional<T> (optional part),
// std::optional<std::vector<T>> (optional list). The third argument of KivXmlField is
// the reset value (soap_default); without it numbers reset to 0, texts and lists to
// empty, optional members to absent and nested records to their own reset values.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlCodeList.h"
#include "Xml/KivXmlReader.h"
#include "Xml/KivXmlValue.h"
#include "Xml/KivXmlWriter.h"

struct KivXmlClassInfo;

// What a walk over a table (a merge of two objects, a test visiting every field) knows of
// a member's type.
enum class KivXmlFieldKind {
  kInt32, kUInt32, kUInt16, kUInt8, kBool, kDouble, kText, kEnum, kRecord, kList, kOptional,
  kHook,  // hand-written operations: no member to reach
};

// Operations on one member of an owner object (the owner is passed untyped).
class KivXmlFieldOps {
 public:
  virtual ~KivXmlFieldOps() = default;
  virtual void Write(KivXmlWriter& writer, const char* tag, const void* owner) const = 0;
  // The reader is after the element's start tag; reads its content and end tag.
  virtual bool Read(KivXmlReader& reader, const KivXmlTag& tag, void* owner) const = 0;
  virtual void Reset(void* owner) const = 0;

  // For walks over the table.
  virtual KivXmlFieldKind Kind() const { return KivXmlFieldKind::kHook; }
  // The member inside the owner (of the type Kind names); null for a hook.
  virtual void* Member(void* /*owner*/) const { return nullptr; }
  const void* Member(const void* owner) const { return Member(const_cast<void*>(owner)); }
  // The table of a nested record, of a list's or an optional part's entries; else null.
  virtual const KivXmlClassInfo* EntryInfo() const { return nullptr; }
  // Entries of a list, 0 or 1 for an optional part, 1 for any other member.
  virtual std::size_t Count(const void* /*owner*/) const { return 1; }
  // Assigns the member of `from` to the member of `to` (two owners of the same class).
  virtual void Copy(void* /*to*/, const void* /*from*/) const {}
};

struct KivXmlFieldEntry {
  const char* name = "";
  std::string_view nameView;
  bool repeated = false;  // a list: takes every element of its name
  std::shared_ptr<const KivXmlFieldOps> ops;
  void* (*toOwner)(void*) = nullptr;  // from the described class to the base holding it

  // The object that holds the member: the described object or its base.
  void* Owner(void* object) const { return toOwner ? toOwner(object) : object; }
  const void* Owner(const void* object) const { return Owner(const_cast<void*>(object)); }
};

// A text member written as an attribute of the class's own element (when not empty).
struct KivXmlAttributeEntry {
  const char* name = "";
  std::function<std::string&(void*)> text;
};

struct KivXmlClassInfo {
  const char* className = "";  // the type name; written as "xsi:type" by derived classes
  int typeId = 0;
  bool isMessage = false;    // derives from KivXml: first child is "xml-message-name"
  bool writesType = false;   // derived class: every element carries "xsi:type"
  bool skipChildren = false; // every child is skipped; the fields keep their values
  bool uniqueNames = true;
  std::vector<KivXmlFieldEntry> fields;
  std::vector<KivXmlAttributeEntry> attributes;  // in writing order
  KivXml* (*asMessage)(void*) = nullptr;
  std::vector<std::function<void(void*)>> onReset;  // extra reset work, base first
  void* (*create)() = nullptr;
  void (*destroy)(void*) = nullptr;
};

// The engine.
void KivXmlWriteRecord(KivXmlWriter& writer, const char* tag, const KivXmlClassInfo& info,
                       const void* object);
bool KivXmlReadRecord(KivXmlReader& reader, const KivXmlTag& tag, const KivXmlClassInfo& info,
                      void* object);
void KivXmlResetRecord(const KivXmlClassInfo& info, void* object);
// Reads the root element (its local name must be tag; null accepts any) into object,
// which is not reset first; nothing after the root is looked at.
bool KivXmlReadRoot(KivXmlReader& reader, const char* tag, const KivXmlClassInfo& info,
                    void* object);
// Gives the class its type identity and enters it in the registry.
void KivXmlRegisterClass(KivXmlClassInfo& info);

template <class T>
concept KivXmlRecordType = requires {
  { T::XmlInfo() } -> std::same_as<const KivXmlClassInfo&>;
};

template <class T>
concept KivXmlEnumType = std::is_enum_v<T> && requires(T value) {
  { KivXmlCodesOf(value) } -> std::same_as<const KivXmlCodeList&>;
};

// How one member type is written, read and reset. Specialise it for a type of your own
// that the built-in forms do not cover.
template <class T>
struct KivXmlValue;

template <class T>
struct KivXmlScalarValue {
  static constexpr bool kRepeated = false;
  static void Reset(T& value) { value = T(); }
};

template <>
struct KivXmlValue<int32_t> : KivXmlScalarValue<int32_t> {
  static void Write(KivXmlWriter& w, const char* tag, int32_t v) { w.Int32Element(tag, v); }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, int32_t& v) { return KivXmlReadInt32(r, t, v); }
};
template <>
struct KivXmlValue<uint32_t> : KivXmlScalarValue<uint32_t> {
  static void Write(KivXmlWriter& w, const char* tag, uint32_t v) { w.UInt32Element(tag, v); }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, uint32_t& v) { return KivXmlReadUInt32(r, t, v); }
};
template <>
struct KivXmlValue<uint16_t> : KivXmlScalarValue<uint16_t> {
  static void Write(KivXmlWriter& w, const char* tag, uint16_t v) { w.UInt32Element(tag, v); }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, uint16_t& v) { return KivXmlReadUInt16(r, t, v); }
};
template <>
struct KivXmlValue<uint8_t> : KivXmlScalarValue<uint8_t> {
  static void Write(KivXmlWriter& w, const char* tag, uint8_t v) { w.UInt32Element(tag, v); }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, uint8_t& v) { return KivXmlReadUInt8(r, t, v); }
};
template <>
struct KivXmlValue<bool> : KivXmlScalarValue<bool> {
  static void Write(KivXmlWriter& w, const char* tag, bool v) { w.BoolElement(tag, v); }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, bool& v) { return KivXmlReadBool(r, t, v); }
};
template <>
struct KivXmlValue<double> : KivXmlScalarValue<double> {
  static void Write(KivXmlWriter& w, const char* tag, double v) { w.DoubleElement(tag, v); }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, double& v) { return KivXmlReadDouble(r, t, v); }
};
template <>
struct KivXmlValue<std::string> {
  static constexpr bool kRepeated = false;
  static void Write(KivXmlWriter& w, const char* tag, const std::string& v) { w.TextElement(tag, v); }
  // A text too long to sit inside the string takes a block of the heap: charged.
  static bool Read(KivXmlReader& r, const KivXmlTag& t, std::string& v) {
    if (!KivXmlReadString(r, t, v)) return false;
    return v.capacity() <= kInlineCapacity || r.Charge(KivXmlHeapBytes(v.capacity() + 1));
  }
  static void Reset(std::string& v) { v.clear(); }

 private:
  static inline const std::size_t kInlineCapacity = std::string().capacity();
};

template <KivXmlEnumType E>
struct KivXmlValue<E> : KivXmlScalarValue<E> {
  static void Write(KivXmlWriter& w, const char* tag, E v) {
    KivXmlWriteEnum(w, tag, KivXmlCodesOf(v), static_cast<int32_t>(v));
  }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, E& v) {
    int32_t number = 0;
    if (!KivXmlReadEnum(r, t, KivXmlCodesOf(v), number)) return false;
    v = static_cast<E>(number);
    return true;
  }
};

template <KivXmlRecordType T>
struct KivXmlValue<T> {
  static constexpr bool kRepeated = false;
  static void Write(KivXmlWriter& w, const char* tag, const T& v) {
    KivXmlWriteRecord(w, tag, T::XmlInfo(), &v);
  }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, T& v) {
    return KivXmlReadRecord(r, t, T::XmlInfo(), &v);
  }
  static void Reset(T& v) { KivXmlResetRecord(T::XmlInfo(), &v); }
};

// A list: one element per entry, in order, nothing around them. Each element is read
// into a fresh entry at its reset values, then moved to the end. The list doubles its
// room itself; the new block is charged whole before the old one is given back, since
// both are held until the entries have moved.
template <class T>
struct KivXmlValue<std::vector<T>> {
  static constexpr bool kRepeated = true;
  static void Write(KivXmlWriter& w, const char* tag, const std::vector<T>& list) {
    for (const T& entry : list) KivXmlValue<T>::Write(w, tag, entry);
  }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, std::vector<T>& list) {
    if (list.size() == list.capacity()) {
      const std::size_t room = list.empty() ? 4 : 2 * list.capacity();
      if (room > list.max_size()) return r.Fail("list too long");
      if (!r.Charge(KivXmlHeapBytes(room * sizeof(T)))) return false;
      const std::size_t old = list.capacity();
      list.reserve(room);
      if (old > 0) r.Refund(KivXmlHeapBytes(old * sizeof(T)));
    }
    T entry{};
    KivXmlValue<T>::Reset(entry);
    if (!KivXmlValue<T>::Read(r, t, entry)) return false;
    list.push_back(std::move(entry));
    return true;
  }
  static void Reset(std::vector<T>& list) { list.clear(); }
};

// An optional part: written only when present; the element creates it at its reset
// values before reading into it.
template <class T>
struct KivXmlValue<std::optional<T>> {
  static constexpr bool kRepeated = KivXmlValue<T>::kRepeated;
  static void Write(KivXmlWriter& w, const char* tag, const std::optional<T>& v) {
    if (v) KivXmlValue<T>::Write(w, tag, *v);
  }
  static bool Read(KivXmlReader& r, const KivXmlTag& t, std::optional<T>& v) {
    if (!v) {
      if (!r.Charge(sizeof(T))) return false;
      v.emplace();
      KivXmlValue<T>::Reset(*v);
    }
    return KivXmlValue<T>::Read(r, t, *v);
  }
  static void Reset(std::optional<T>& v) { v.reset(); }
};

template <class M>
struct KivXmlKindOf {
  static constexpr KivXmlFieldKind kKind = KivXmlFieldKind::kHook;
  static const KivXmlClassInfo* EntryInfo() { return nullptr; }
};
template <> struct KivXmlKindOf<int32_t> { static constexpr auto kKind = KivXmlFieldKind::kInt32; };
template <> struct KivXmlKindOf<uint32_t> { static constexpr auto kKind = KivXmlFieldKind::kUInt32; };
template <> struct KivXmlKindOf<uint16_t> { static constexpr auto kKind = KivXmlFieldKind::kUInt16; };
template <> struct KivXmlKindOf<uint8_t> { static constexpr auto kKind = KivXmlFieldKind::kUInt8; };
template <> struct KivXmlKindOf<bool> { static constexpr auto kKind = KivXmlFieldKind::kBool; };
template <> struct KivXmlKindOf<double> { static constexpr auto kKind = KivXmlFieldKind::kDouble; };
template <> struct KivXmlKindOf<std::string> { static constexpr auto kKind = KivXmlFieldKind::kText; };
template <KivXmlEnumType E>
struct KivXmlKindOf<E> { static constexpr auto kKind = KivXmlFieldKind::kEnum; };
template <KivXmlRecordType T>
struct KivXmlKindOf<T> {
  static constexpr auto kKind = KivXmlFieldKind::kRecord;
  static const KivXmlClassInfo* EntryInfo() { return &T::XmlInfo(); }
};
// A list or an optional part: the table of its entries, when they are records.
template <class T, KivXmlFieldKind K>
struct KivXmlHolderKind {
  static constexpr auto kKind = K;
  static const KivXmlClassInfo* EntryInfo() {
    if constexpr (KivXmlRecordType<T>) return &T::XmlInfo();
    return nullptr;
  }
};
template <class T>
struct KivXmlKindOf<std::vector<T>> : KivXmlHolderKind<T, KivXmlFieldKind::kList> {};
template <class T>
struct KivXmlKindOf<std::optional<T>> : KivXmlHolderKind<T, KivXmlFieldKind::kOptional> {};

template <class C, class M>
class KivXmlMemberOps : public KivXmlFieldOps {
 public:
  // A section is reset before its element is read, so that what the element leaves out
  // takes the reset values rather than keeping what the member held.
  KivXmlMemberOps(M C::*member, std::optional<M> resetValue, bool section = false)
      : _member(member), _resetValue(std::move(resetValue)), _section(section) {}
  void Write(KivXmlWriter& writer, const char* tag, const void* owner) const override {
    KivXmlValue<M>::Write(writer, tag, static_cast<const C*>(owner)->*_member);
  }
  bool Read(KivXmlReader& reader, const KivXmlTag& tag, void* owner) const override {
    if (_section) Reset(owner);
    return KivXmlValue<M>::Read(reader, tag, static_cast<C*>(owner)->*_member);
  }
  KivXmlFieldKind Kind() const override { return KivXmlKindOf<M>::kKind; }
  void* Member(void* owner) const override { return &(static_cast<C*>(owner)->*_member); }
  const KivXmlClassInfo* EntryInfo() const override {
    if constexpr (requires { KivXmlKindOf<M>::EntryInfo(); }) return KivXmlKindOf<M>::EntryInfo();
    return nullptr;
  }
  std::size_t Count(const void* owner) const override {
    const M& value = static_cast<const C*>(owner)->*_member;
    if constexpr (KivXmlKindOf<M>::kKind == KivXmlFieldKind::kList) return value.size();
    if constexpr (KivXmlKindOf<M>::kKind == KivXmlFieldKind::kOptional) return value ? 1 : 0;
    (void)value;
    return 1;
  }
  void Copy(void* to, const void* from) const override {
    static_cast<C*>(to)->*_member = static_cast<const C*>(from)->*_member;
  }
  void Reset(void* owner) const override {
    M& value = static_cast<C*>(owner)->*_member;
    if (_resetValue) {
      value = *_resetValue;
    } else {
      KivXmlValue<M>::Reset(value);
    }
  }

 private:
  M C::*_member;
  std::optional<M> _resetValue;
  bool _section;
};

// Table entries (arguments of KivXmlDescribe).
template <class C, class M>
struct KivXmlFieldInfo {
  const char* name;
  M C::*member;
  std::optional<M> resetValue;
  bool section = false;
};

template <class C, class M>
KivXmlFieldInfo<C, M> KivXmlField(const char* name, M C::*member) {
  return {name, member, std::nullopt};
}

template <class C, class M, class V>
KivXmlFieldInfo<C, M> KivXmlField(const char* name, M C::*member, V resetValue) {
  return {name, member, static_cast<M>(resetValue)};
}

// A member with hand-written operations: write(writer, tag, owner), read(reader, tag,
// owner) -> bool, reset(owner). `repeated` when it takes every element of its name.
template <class C>
struct KivXmlHookInfo {
  const char* name;
  bool repeated;
  std::function<void(KivXmlWriter&, const char*, const C&)> write;
  std::function<bool(KivXmlReader&, const KivXmlTag&, C&)> read;
  std::function<void(C&)> reset;
};

template <class C>
KivXmlHookInfo<C> KivXmlHookField(const char* name, bool repeated,
                                  std::function<void(KivXmlWriter&, const char*, const C&)> write,
                                  std::function<bool(KivXmlReader&, const KivXmlTag&, C&)> read,
                                  std::function<void(C&)> reset) {
  return {name, repeated, std::move(write), std::move(read), std::move(reset)};
}

template <class C>
class KivXmlHookOps : public KivXmlFieldOps {
 public:
  explicit KivXmlHookOps(KivXmlHookInfo<C> hook) : _hook(std::move(hook)) {}
  void Write(KivXmlWriter& writer, const char* tag, const void* owner) const override {
    if (_hook.write) _hook.write(writer, tag, *static_cast<const C*>(owner));
  }
  bool Read(KivXmlReader& reader, const KivXmlTag& tag, void* owner) const override {
    if (_hook.read) return _hook.read(reader, tag, *static_cast<C*>(owner));
    return reader.SkipElement(tag);
  }
  void Reset(void* owner) const override {
    if (_hook.reset) _hook.reset(*static_cast<C*>(owner));
  }

 private:
  KivXmlHookInfo<C> _hook;
};

// A text member held as an attribute: written when not empty, read whatever its place,
// an empty value included; an absent attribute leaves the member as it is.
template <class C>
struct KivXmlAttributeInfo {
  const char* name;
  std::string C::*member;
};
template <class C>
KivXmlAttributeInfo<C> KivXmlAttribute(const char* name, std::string C::*member) {
  return {name, member};
}

// The members of base class B, first in the table (a derived class writes "xsi:type").
template <class B>
struct KivXmlBase {};

// Extra work of the reset (members that are not in the document, such as cached bytes).
template <class C>
struct KivXmlOnResetInfo {
  std::function<void(C&)> reset;
};
template <class C>
KivXmlOnResetInfo<C> KivXmlOnReset(std::function<void(C&)> reset) {
  return {std::move(reset)};
}

// Every child of the element is skipped; the members keep their values.
struct KivXmlSkipChildren {};

namespace kivxml_detail {

template <class D, class B>
void* ToBase(void* object) {
  return static_cast<B*>(static_cast<D*>(object));
}

template <class D, class C, class M>
void AddField(KivXmlClassInfo& info, const KivXmlFieldInfo<C, M>& field) {
  static_assert(std::is_base_of_v<C, D>, "member of another class");
  KivXmlFieldEntry entry;
  entry.name = field.name;
  entry.nameView = field.name;
  entry.repeated = KivXmlValue<M>::kRepeated;
  entry.ops = std::make_shared<KivXmlMemberOps<C, M>>(field.member, field.resetValue, field.section);
  if constexpr (!std::is_same_v<C, D>) entry.toOwner = &ToBase<D, C>;
  info.fields.push_back(std::move(entry));
}

template <class D, class C>
void AddField(KivXmlClassInfo& info, const KivXmlHookInfo<C>& field) {
  static_assert(std::is_same_v<C, D>, "hook of another class");
  KivXmlFieldEntry entry;
  entry.name = field.name;
  entry.nameView = field.name;
  entry.repeated = field.repeated;
  entry.ops = std::make_shared<KivXmlHookOps<C>>(field);
  info.fields.push_back(std::move(entry));
}

template <class D, class C>
void AddField(KivXmlClassInfo& info, const KivXmlAttributeInfo<C>& attribute) {
  static_assert(std::is_base_of_v<C, D>, "member of another class");
  auto member = attribute.member;
  info.attributes.push_back(
      {attribute.name, [member](void* object) -> std::string& {
         return static_cast<C*>(static_cast<D*>(object))->*member;
       }});
}

template <class D, class B>
void AddField(KivXmlClassInfo& info, const KivXmlBase<B>&) {
  static_assert(std::is_base_of_v<B, D> && !std::is_same_v<B, D>, "not a base class");
  const KivXmlClassInfo& base = B::XmlInfo();
  for (const KivXmlFieldEntry& field : base.fields) {
    KivXmlFieldEntry entry = field;
    // One level of inheritance: the base's own members sit in the base itself.
    entry.toOwner = &ToBase<D, B>;
    info.fields.push_back(std::move(entry));
  }
  for (const KivXmlAttributeEntry& attribute : base.attributes) {
    auto text = attribute.text;
    info.attributes.push_back(
        {attribute.name,
         [text](void* object) -> std::string& { return text(ToBase<D, B>(object)); }});
  }
  for (const auto& reset : base.onReset) {
    info.onReset.push_back([reset](void* object) { reset(ToBase<D, B>(object)); });
  }
  info.writesType = true;
}

template <class D, class C>
void AddField(KivXmlClassInfo& info, const KivXmlOnResetInfo<C>& onReset) {
  static_assert(std::is_same_v<C, D>, "reset of another class");
  auto reset = onReset.reset;
  info.onReset.push_back([reset](void* object) { reset(*static_cast<D*>(object)); });
}

template <class D>
void AddField(KivXmlClassInfo& info, const KivXmlSkipChildren&) {
  info.skipChildren = true;
}

}  // namespace kivxml_detail

template <class D, class... Fields>
KivXmlClassInfo KivXmlDescribe(const char* className, const Fields&... fields) {
  // Lists grow by moving their entries and a parse hands its object over by a move: a
  // class whose move copies would make both cost a copy of everything it holds.
  static_assert(std::is_abstract_v<D> || std::is_nothrow_move_constructible_v<D>,
                "a described class moves without copying");
  KivXmlClassInfo info;
  info.className = className;
  if constexpr (std::is_base_of_v<KivXml, D>) {
    info.isMessage = true;
    info.writesType = true;
    info.asMessage = [](void* object) -> KivXml* { return static_cast<D*>(object); };
  }
  if constexpr (std::is_default_constructible_v<D>) {
    info.create = []() -> void* { return new D(); };
    info.destroy = [](void* object) { delete static_cast<D*>(object); };
  }
  (kivxml_detail::AddField<D>(info, fields), ...);
  KivXmlRegisterClass(info);
  return info;
}

// The seven operations of the serialisable classes, declared inside the class body:
// KIV_XML_CLASS for a class with virtual operations (message classes, records, the base
// of a family), KIV_XML_DERIVED_CLASS for one that overrides its base's, KIV_XML_STRUCT
// for a plain structure (same operations, not virtual). The class defines XmlInfo().
// KIV_XML_CLASS and KIV_XML_DERIVED_CLASS also declare a defaulted default constructor and
// defaulted copy and move operations (a virtual destructor alone would turn every move
// into a copy). A class whose copies differ from member-wise ones uses
// KIV_XML_CLASS_OWN_COPY and declares its constructors and assignments itself.
#define KIV_XML_OPERATIONS_(C, VIRTUAL, OVERRIDE)                                          \
 public:                                                                                  \
  static const KivXmlClassInfo& XmlInfo();                                                \
  VIRTUAL int soap_type() const OVERRIDE { return XmlInfo().typeId; }                     \
  VIRTUAL void soap_default() OVERRIDE { KivXmlResetRecord(XmlInfo(), this); }            \
  VIRTUAL void soap_serialize(KivXmlWriter&) const OVERRIDE {}                            \
  VIRTUAL int soap_put(KivXmlWriter& writer, const char* tag, const char*) const OVERRIDE { \
    KivXmlWriteRecord(writer, tag, XmlInfo(), this);                                      \
    return 0;                                                                             \
  }                                                                                       \
  VIRTUAL int soap_out(KivXmlWriter& writer, const char* tag, int, const char*)           \
      const OVERRIDE {                                                                    \
    KivXmlWriteRecord(writer, tag, XmlInfo(), this);                                      \
    return 0;                                                                             \
  }                                                                                       \
  VIRTUAL C* soap_get(KivXmlReader& reader, const char* tag, const char*) OVERRIDE {      \
    return KivXmlReadRoot(reader, tag, XmlInfo(), this) ? this : nullptr;                 \
  }                                                                                       \
  VIRTUAL C* soap_in(KivXmlReader& reader, const KivXmlTag& tag, const char*) OVERRIDE {  \
    return KivXmlReadRecord(reader, tag, XmlInfo(), this) ? this : nullptr;               \
  }

#define KIV_XML_COPY_AND_MOVE_(C)     \
 public:                              \
  C() = default;                      \
  C(const C&) = default;              \
  C(C&&) = default;                   \
  C& operator=(const C&) = default;   \
  C& operator=(C&&) = default;

#define KIV_XML_CLASS(C) KIV_XML_OPERATIONS_(C, virtual, ) KIV_XML_COPY_AND_MOVE_(C)
#define KIV_XML_CLASS_OWN_COPY(C) KIV_XML_OPERATIONS_(C, virtual, )
#define KIV_XML_DERIVED_CLASS(C) KIV_XML_OPERATIONS_(C, , override) KIV_XML_COPY_AND_MOVE_(C)
#define KIV_XML_STRUCT(C) KIV_XML_OPERATIONS_(C, , )
