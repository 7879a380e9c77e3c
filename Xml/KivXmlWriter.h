// The writing context of one document: streams the prolog, tags and escaped values
// straight into a string, through the gzip compressor when asked. No indentation, no
// whitespace between elements; the line feed after the prolog is the document's only one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Xml/KivXmlGzip.h"

// Default: bytes from 0x80 are written as one decimal character reference each and read
// back as one byte per character. Utf8 (config.xml only): such bytes travel unchanged.
enum class KivXmlTextMode { Default, Utf8 };

class KivXmlWriter {
 public:
  // Appends to `out`; with gzip the document is written as one gzip member.
  KivXmlWriter(std::string& out, KivXmlTextMode mode = KivXmlTextMode::Default,
               bool gzip = false);
  ~KivXmlWriter();
  KivXmlWriter(const KivXmlWriter&) = delete;
  KivXmlWriter& operator=(const KivXmlWriter&) = delete;

  KivXmlTextMode TextMode() const { return _mode; }

  // The prolog and its line feed; written once, before the first element.
  void BeginDocument();
  // Flushes the compressor; false when it failed (the document is then incomplete).
  bool EndDocument();

  // "<tag>" or "<tag xsi:type="typeName">" when typeName is not empty, followed by the
  // attributes set since the previous start tag.
  void StartTag(const char* tag, const char* typeName = nullptr);
  // Sets an attribute of the next start tag. The value is escaped so that no text can
  // end it or add markup: "&", "<", ">", double quote, tab, line feed and carriage
  // return as references, bytes from 0x80 as in element text; it ends at its first NUL.
  void SetAttribute(const char* name, std::string_view value);
  void EndTag(const char* tag);

  // Character content, escaped; ends at the first NUL byte.
  void Text(std::string_view text);
  void Raw(std::string_view bytes);

  // One element holding a value.
  void TextElement(const char* tag, std::string_view text);
  void Int32Element(const char* tag, int32_t value);
  void UInt32Element(const char* tag, uint32_t value);
  void BoolElement(const char* tag, bool value);
  void DoubleElement(const char* tag, double value);

  static std::string FormatDouble(double value);

 private:
  void Flush();
  // An element whose content needs no escaping.
  void RawElement(const char* tag, std::string_view text);
  template <class Number>
  void NumberElement(const char* tag, Number value);

  std::string& _out;
  KivXmlTextMode _mode;
  std::unique_ptr<KivXmlGzipWriter> _gzip;
  std::string _pending;  // gzip input waiting for the compressor
  std::string _attributes;  // written into the next start tag
  bool _ok = true;
};
