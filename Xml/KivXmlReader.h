// The reading context of one document: a lenient one-pass pull reader over bytes in
// memory, with no document tree. It knows elements, character content, entities and
// character references, comments, processing instructions and CDATA; it expands no DTD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Xml/KivXmlWriter.h"

// Deepest element nesting a reader accepts. Documents of the system nest a few levels;
// the bound keeps hostile input from driving anything deep.
constexpr int KIV_XML_MAX_DEPTH = 256;

// Most bytes of objects (the room of lists, optional parts, texts on the heap) one read
// may create. An element of a few bytes can create an object of a kilobyte, so the
// input's size alone does not bound the memory a read takes. Far above any document the
// system writes.
constexpr std::size_t KIV_XML_MAX_CREATED_BYTES = 256u * 1024 * 1024;

// What a heap block of `bytes` costs: the allocator's header and rounding included.
constexpr std::size_t KivXmlHeapBytes(std::size_t bytes) { return (bytes + 8 + 15) & ~std::size_t{15}; }

// A start tag the reader has consumed.
struct KivXmlTag {
  std::string_view name;   // as written, prefix included
  std::string_view local;  // the part after the prefix
  bool closed = false;     // "<a/>": no content, no end tag
  bool reference = false;  // carries an "href" or "ref" attribute
  std::string_view attributes;  // the attributes as written, undecoded

  bool Is(std::string_view expected) const { return local == expected; }
};

class KivXmlReader {
 public:
  // The bytes must stay valid while the reader runs. Gzip input is inflated first
  // (KivXmlDocument does that); the reader sees plain text.
  KivXmlReader(const char* data, std::size_t size, KivXmlTextMode mode = KivXmlTextMode::Default);

  KivXmlTextMode TextMode() const { return _mode; }
  void SetMaxCreatedBytes(std::size_t bytes) { _maxCreated = bytes; }

  // Counts an object the read creates; fails once the budget is spent.
  bool Charge(std::size_t bytes);
  // Gives back what a charged object held once the read has freed it (a list's old room).
  void Refund(std::size_t bytes) { _created -= bytes < _created ? bytes : _created; }

  // Skips blanks, the prolog, comments, processing instructions and declarations, and
  // reads the root's start tag.
  bool BeginRoot(KivXmlTag& tag);

  enum Next { kChild, kEnd, kText, kError };
  // In the content of an open element: skips blanks, comments and processing
  // instructions, then reads the next child's start tag (kChild), or stops in front of
  // the end tag (kEnd) or of character content (kText).
  Next NextChild(KivXmlTag& tag);

  // Reads the content of the element just begun and its end tag. Entities and
  // references are decoded by the text mode; child elements are taken literally, tags
  // included. An element closed in its start tag leaves `text` unchanged.
  bool ReadText(const KivXmlTag& tag, std::string& text);
  // The content of a number, boolean or enumeration element: stripped of bytes 0x00 to
  // 0x20 around it, at most 1023 characters; empty for an element closed in its start tag.
  bool ReadValue(const KivXmlTag& tag, std::string_view& value);
  // Skips what is left of the element's content, nested elements counted, and its end
  // tag, whose local name must be the element's.
  bool SkipElement(const KivXmlTag& tag);

  // The decoded value of the tag's attribute whose local name is `name` (the first one,
  // when repeated); false when the tag has none. Decoded as element text is, except that
  // blanks written as such become spaces.
  bool Attribute(const KivXmlTag& tag, std::string_view name, std::string& value);

  // Records the first failure; later ones are dropped. Always answers false.
  bool Fail(const std::string& why);
  bool Failed() const { return !_error.empty(); }
  const std::string& Error() const { return _error; }

 private:
  bool StartsWith(const char* p, std::string_view prefix) const;
  bool ParseStartTag(KivXmlTag& tag);
  bool ParseEndTag(std::string_view& local);
  bool SkipPast(std::string_view terminator, const char* what);
  bool SkipDeclaration();
  bool ReadProlog();
  void AppendCode(std::string& text, uint32_t code);
  void DecodeEntity(std::string& text);
  void DecodeUtf8(std::string& text);
  bool Enter();
  bool ReadContent(const KivXmlTag& tag, std::string* text);
  std::string Where(std::string_view name) const;

  const char* _begin;
  const char* _p;
  const char* _end;
  KivXmlTextMode _mode;
  bool _latin1 = false;
  int _depth = 0;
  std::size_t _created = 0;
  std::size_t _maxCreated = KIV_XML_MAX_CREATED_BYTES;
  std::string _scratch;
  std::string _error;
};
