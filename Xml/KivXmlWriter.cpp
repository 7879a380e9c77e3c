/*
 * Builds one XML document by appending to the caller's string, either directly or, with gzip,
 * through _pending, which goes to the compressor once it reaches 64 KB. Calls run in document
 * order: BeginDocument, the elements, then EndDocument, without which a compressed document stays
 * incomplete. Attributes are collected beforehand and go into the next start tag. Text and
 * attribute values are escaped with different tables, while numbers and booleans skip escaping.
 */
#include "Xml/KivXmlWriter.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t kGzipChunk = 64 * 1024;

// Bytes that must be written as a reference or entity in the default text mode. An
// attribute value also escapes its delimiter and the blanks that a parser would turn
// into spaces, and writes the other control bytes, which XML 1.0 cannot carry, as
// spaces: attributes go only to local players and browsers, whose parsers would refuse
// the whole document.
struct EscapeTable {
  bool escape[256];
  constexpr explicit EscapeTable(bool attribute) : escape() {
    escape[static_cast<unsigned char>('&')] = true;
    escape[static_cast<unsigned char>('<')] = true;
    escape[static_cast<unsigned char>('>')] = true;
    escape[0x0D] = true;
    escape[0x0A] = true;
    escape[0] = true;
    if (attribute) {
      escape[static_cast<unsigned char>('"')] = true;
      for (int c = 0x01; c < 0x20; ++c) escape[c] = true;
    }
    for (int c = 0x80; c < 0x100; ++c) escape[c] = true;
  }
};
constexpr EscapeTable kEscape(false);
constexpr EscapeTable kAttributeEscape(true);

void AppendEscaped(std::string& out, std::string_view text, const EscapeTable& table,
                   bool utf8) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end) {
      unsigned char c = static_cast<unsigned char>(*p);
      // In Utf8 mode bytes from 0x80 stay in the run and are copied unchanged, although the table
      // marks them.
      if (table.escape[c] && !(utf8 && c >= 0x80)) break;
      ++p;
    }
    out.append(run, p - run);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case 0:
        p = end;  // a text ends at its first NUL
        break;
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case 0x09:
        out.append("&#x9;");
        break;
      case 0x0D:
        out.append("&#xD;");
        break;
      case 0x0A:
        out.append("&#xA;");
        break;
      default: {
        if (c < 0x20) {  // a control byte of an attribute value
          out.push_back(' ');
          break;
        }
        // Only bytes from 0x80 get here, so there are always three digits and six characters in
        // all: 0xE9 is 233 and becomes "&#233;".
        char ref[8] = {'&', '#', static_cast<char>('0' + c / 100),
                       static_cast<char>('0' + c / 10 % 10), static_cast<char>('0' + c % 10), ';'};
        out.append(ref, 6);
        break;
      }
    }
  }
}

}  // namespace

KivXmlWriter::KivXmlWriter(std::string& out, KivXmlTextMode mode, bool gzip)
    : _out(out), _mode(mode) {
  if (gzip) {
    _gzip = std::make_unique<KivXmlGzipWriter>(out);
    // _pending is flushed only after an append has taken it to the chunk size, so the extra 4096
    // bytes let a small last append fit without regrowing the string.
    _pending.reserve(kGzipChunk + 4096);
  }
}

// Nothing is flushed here: bytes still in _pending are lost unless EndDocument has run.
KivXmlWriter::~KivXmlWriter() = default;

void KivXmlWriter::Flush() {
  if (_gzip && !_pending.empty()) {
    // Write stands first so that it is called even after an earlier failure; "&& _ok" keeps that
    // failure until EndDocument reports it.
    _ok = _gzip->Write(_pending.data(), _pending.size()) && _ok;
    _pending.clear();
  }
}

void KivXmlWriter::Raw(std::string_view bytes) {
  if (!_gzip) {
    _out.append(bytes);
    return;
  }
  _pending.append(bytes);
  if (_pending.size() >= kGzipChunk) Flush();
}

void KivXmlWriter::BeginDocument() { Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); }

bool KivXmlWriter::EndDocument() {
  if (!_gzip) return _ok;
  Flush();
  _ok = _gzip->Finish() && _ok;
  // From here the writer is in plain mode. Another EndDocument returns the same result, but
  // nothing more may be written, as it would land uncompressed behind the gzip member.
  _gzip.reset();
  return _ok;
}

void KivXmlWriter::StartTag(const char* tag, const char* typeName) {
  // The pieces go straight into the active buffer, and its size is tested once at the end rather
  // than after each piece.
  std::string& out = _gzip ? _pending : _out;
  out.push_back('<');
  out.append(tag);
  if (typeName && *typeName) {
    out.append(" xsi:type=\"");
    for (const char* p = typeName; *p; ++p) {
      if (*p == '"') {
        out.append("&quot;");
      } else if (*p == '\t') {
        out.append("&#x9;");
      } else {
        out.push_back(*p);
      }
    }
    out.push_back('"');
  }
  // Already escaped by SetAttribute; cleared so that they appear on this tag only.
  if (!_attributes.empty()) {
    out.append(_attributes);
    _attributes.clear();
  }
  out.push_back('>');
  if (_gzip && _pending.size() >= kGzipChunk) Flush();
}

void KivXmlWriter::EndTag(const char* tag) {
  std::string& out = _gzip ? _pending : _out;
  out.append("</");
  out.append(tag);
  out.push_back('>');
  if (_gzip && _pending.size() >= kGzipChunk) Flush();
}

void KivXmlWriter::Text(std::string_view text) {
  std::string& out = _gzip ? _pending : _out;
  AppendEscaped(out, text, kEscape, _mode == KivXmlTextMode::Utf8);
  if (_gzip && _pending.size() >= kGzipChunk) Flush();
}

void KivXmlWriter::SetAttribute(const char* name, std::string_view value) {
  if (!name || !*name) return;
  // Each attribute brings its own leading space, so StartTag can append the collection as it
  // stands, in the order of the calls.
  _attributes.push_back(' ');
  _attributes.append(name);
  _attributes.append("=\"");
  AppendEscaped(_attributes, value, kAttributeEscape, _mode == KivXmlTextMode::Utf8);
  _attributes.push_back('"');
}

void KivXmlWriter::TextElement(const char* tag, std::string_view text) {
  StartTag(tag);
  Text(text);
  EndTag(tag);
}

void KivXmlWriter::RawElement(const char* tag, std::string_view text) {
  StartTag(tag);
  Raw(text);
  EndTag(tag);
}

template <class Number>
void KivXmlWriter::NumberElement(const char* tag, Number value) {
  // The longest number, "-2147483648", has 11 characters, so to_chars cannot run out of room.
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  RawElement(tag, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void KivXmlWriter::Int32Element(const char* tag, int32_t value) { NumberElement(tag, value); }

void KivXmlWriter::UInt32Element(const char* tag, uint32_t value) { NumberElement(tag, value); }

void KivXmlWriter::BoolElement(const char* tag, bool value) {
  RawElement(tag, value ? "true" : "false");
}

std::string KivXmlWriter::FormatDouble(double value) {
  // NaN is tested first because both comparisons below are false for it. The three names are ones
  // that KivXmlParseDouble reads.
  if (std::isnan(value)) return "NaN";
  if (value > std::numeric_limits<double>::max()) return "INF";
  if (value < -std::numeric_limits<double>::max()) return "-INF";
  // The same digits as printf("%.17lg"), whatever the process locale.
  char buf[64];
  // 17 significant digits are enough to restore a double exactly; 0.1 is written as
  // "0.10000000000000001".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17);
  return std::string(buf, res.ptr - buf);
}

void KivXmlWriter::DoubleElement(const char* tag, double value) {
  RawElement(tag, FormatDouble(value));
}
