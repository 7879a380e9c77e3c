/*
 * Walks an XML text in memory from front to back with one shared cursor, _p. A caller starts with
 * BeginRoot, asks NextChild for each child, and consumes an open child before asking for its next
 * sibling. ReadText, ReadValue and SkipElement all consume through ReadContent, which decodes
 * characters and checks end tags. NextChild stops in front of an end tag, so an element whose
 * children were walked is closed with SkipElement. Tags are views into the input, and attributes
 * are decoded only on request. The first failure stays in _error and travels up as false or
 * kError.
 */
#include "Xml/KivXmlReader.h"

#include <cstring>

#include "Shared/KivBase/KivTrace.h"

namespace {

// Takes an unsigned char on purpose: where char is signed, bytes from 0x80 would be negative and
// count as blanks. NUL and the other control bytes do count.
inline bool IsBlank(unsigned char c) { return c <= 0x20; }

// An equals sign is not included, so the attribute loop has to test for it itself.
inline bool IsNameEnd(unsigned char c) { return IsBlank(c) || c == '>' || c == '/'; }

// Cuts at the first colon and never resolves the prefix to a namespace: "x:item" and "item" are
// the same name to the reader.
std::string_view LocalPart(std::string_view name) {
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// HTML 4 names of the characters 160 to 255, in order of code.
const char* const kLatin1Names[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",
    "uml",    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",
    "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",  "para",   "middot",
    "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest",
    "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",
    "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",
    "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",
    "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
    "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

// Folds ASCII letters only and so does not depend on the locale. The length is compared first
// because the view has no terminator.
bool EqualsIgnoreCase(std::string_view a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Turns what stood between "&" and ";" into a character code. Numeric forms stop at the first
// character that is no digit: "#65" gives 65, "#x41" also 65, "#12z" gives 12, and a bare "#"
// gives 0, which AppendCode drops.
uint32_t EntityCode(std::string_view name) {
  if (!name.empty() && name[0] == '#') {
    uint32_t code = 0;
    if (name.size() > 1 && (name[1] == 'x' || name[1] == 'X')) {
      for (char c : name.substr(2)) {
        int digit;
        if (c >= '0' && c <= '9') {
          digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
          digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
          digit = c - 'A' + 10;
        } else {
          break;
        }
        code = code * 16 + static_cast<uint32_t>(digit);
      }
    } else {
      for (char c : name.substr(1)) {
        if (c < '0' || c > '9') break;
        code = code * 10 + static_cast<uint32_t>(c - '0');
      }
    }
    return code;  // at most 7 characters: no overflow
  }
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  // The exact name first: "eacute" is the small letter even though "Eacute" comes first
  // when letter case is ignored.
  for (int i = 0; i < 96; ++i) {
    // The position in the table is the code less 160: "eacute" is entry 73 and gives 233.
    if (name == kLatin1Names[i]) return static_cast<uint32_t>(160 + i);
  }
  for (int i = 0; i < 96; ++i) {
    // Reached only without an exact match, so "EACUTE" takes the first entry that fits, "Eacute"
    // at 41, and gives 201.
    if (EqualsIgnoreCase(name, kLatin1Names[i])) return static_cast<uint32_t>(160 + i);
  }
  // An unknown name does not fail the read; it becomes the single control character 127.
  return 127;
}

}  // namespace

KivXmlReader::KivXmlReader(const char* data, std::size_t size, KivXmlTextMode mode)
    : _begin(data), _p(data), _end(data + size), _mode(mode) {}

// Answering false lets a parser end with "return Fail(...)". The offset is taken from _p, so
// callers that looked ahead with a local pointer move _p to the offending byte first.
bool KivXmlReader::Fail(const std::string& why) {
  if (_error.empty()) {
    _error = why + " at byte " + std::to_string(_p - _begin);
  }
  return false;
}

// The name comes from the input, so it is escaped for the log and cut at 60 bytes, which keeps a
// huge name from flooding the message. The leading blank lets callers append the result directly.
std::string KivXmlReader::Where(std::string_view name) const {
  char escaped[128];
  KivEscapeForLog(name.data(), name.size() > 60 ? 60 : name.size(), escaped, sizeof escaped);
  return std::string(" <") + escaped + ">";
}

// The remaining length is tested first, so memcmp does not read beyond _end.
bool KivXmlReader::StartsWith(const char* p, std::string_view prefix) const {
  return static_cast<std::size_t>(_end - p) >= prefix.size() &&
         std::memcmp(p, prefix.data(), prefix.size()) == 0;
}

// Spending exactly the limit still passes. The bytes are added even when the check fails, so later
// charges keep failing unless Refund lowers the sum.
bool KivXmlReader::Charge(std::size_t bytes) {
  _created += bytes;
  if (_created > _maxCreated) {
    return Fail("objects created by the read exceed " + std::to_string(_maxCreated) + " bytes");
  }
  return true;
}

// Called for open elements only, since one closed in its start tag has no end tag to lower the
// depth again. Level 256 passes and level 257 fails, a bound the array in ReadContent relies on.
bool KivXmlReader::Enter() {
  if (++_depth > KIV_XML_MAX_DEPTH) {
    return Fail("elements nested deeper than " + std::to_string(KIV_XML_MAX_DEPTH));
  }
  return true;
}

// Searches by length, so NUL bytes in the input do not end the search. Without a terminator the
// cursor goes to the end, and the error gives that position.
bool KivXmlReader::SkipPast(std::string_view terminator, const char* what) {
  const char* found = static_cast<const char*>(
      memmem(_p, static_cast<std::size_t>(_end - _p), terminator.data(), terminator.size()));
  if (!found) {
    _p = _end;
    return Fail(std::string("input ends inside a ") + what);
  }
  _p = found + terminator.size();
  return true;
}

// "<!" that is not a comment or CDATA: a declaration, possibly with an internal subset
// in brackets. Skipped without interpretation (no entity is ever expanded).
bool KivXmlReader::SkipDeclaration() {
  // A closing angle bracket ends the declaration only outside quotes and square brackets. One
  // inside a quoted entity value, or one that ends an entry of the internal subset, is therefore
  // passed over. A stray "]" makes the count negative, which still lets the declaration end.
  int brackets = 0;
  char quote = 0;
  for (_p += 2; _p < _end; ++_p) {
    char c = *_p;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      ++_p;
      return true;
    }
  }
  return Fail("input ends inside a declaration");
}

// "<?xml ...?>": notes an encoding of iso-8859-1 or latin1, then skips it.
bool KivXmlReader::ReadProlog() {
  const char* start = _p;
  if (!SkipPast("?>", "processing instruction")) return false;
  std::string_view pi(start, static_cast<std::size_t>(_p - start));
  std::size_t at = pi.find("encoding");
  if (at != std::string_view::npos) {
    std::size_t q = pi.find_first_of("\"'", at);
    if (q != std::string_view::npos) {
      // This view runs on past the closing quote to the end of the prolog, so the name is compared
      // as a prefix, in either letter case.
      std::string_view value = pi.substr(q + 1);
      auto prefixed = [&](const char* name) {
        std::size_t n = std::strlen(name);
        return value.size() >= n && EqualsIgnoreCase(value.substr(0, n), name);
      };
      // DecodeUtf8 reads this flag and then takes each byte as one character. With other encoding
      // names the bytes are still read as UTF-8.
      _latin1 = prefixed("iso-8859-1") || prefixed("latin1");
    }
  }
  return true;
}

// Fills the tag with views into the input and leaves _p just past the tag. Attributes are only
// scanned here, to find where the tag ends; Attribute decodes them later. The depth is left to the
// caller, which calls Enter for an open element.
bool KivXmlReader::ParseStartTag(KivXmlTag& tag) {
  const char* nameStart = ++_p;  // past '<'
  while (_p < _end && !IsNameEnd(static_cast<unsigned char>(*_p))) ++_p;
  tag.name = std::string_view(nameStart, static_cast<std::size_t>(_p - nameStart));
  tag.local = LocalPart(tag.name);
  // Callers may pass the same tag again for the next element, so what the last one left is reset.
  tag.closed = false;
  tag.reference = false;
  tag.attributes = std::string_view();
  if (tag.name.empty()) return Fail("malformed start tag");
  const char* attributesStart = _p;
  for (;;) {
    while (_p < _end && IsBlank(static_cast<unsigned char>(*_p))) ++_p;
    if (_p >= _end) break;
    if (*_p == '>') {
      tag.attributes = std::string_view(attributesStart,
                                        static_cast<std::size_t>(_p - attributesStart));
      ++_p;
      return true;
    }
    if (*_p == '/') {
      if (_p + 1 < _end && _p[1] == '>') {
        tag.attributes = std::string_view(attributesStart,
                                          static_cast<std::size_t>(_p - attributesStart));
        _p += 2;
        tag.closed = true;
        return true;
      }
      return Fail("malformed start tag" + Where(tag.name));
    }
    const char* attrStart = _p;
    while (_p < _end && !IsNameEnd(static_cast<unsigned char>(*_p)) && *_p != '=') ++_p;
    std::string_view attr = LocalPart(
        std::string_view(attrStart, static_cast<std::size_t>(_p - attrStart)));
    // Matched on the local name, so a prefixed "x:href" counts too. The value plays no part.
    if (attr == "href" || attr == "ref") tag.reference = true;
    while (_p < _end && IsBlank(static_cast<unsigned char>(*_p))) ++_p;
    if (_p < _end && *_p == '=') {
      ++_p;
      while (_p < _end && IsBlank(static_cast<unsigned char>(*_p))) ++_p;
      if (_p < _end && (*_p == '"' || *_p == '\'')) {
        // Jumps straight to the matching quote, so a slash or closing angle bracket inside the
        // value does not end the tag. A missing quote leaves the loop for the failure below it.
        const char* close = static_cast<const char*>(
            std::memchr(_p + 1, *_p, static_cast<std::size_t>(_end - _p - 1)));
        if (!close) break;
        _p = close + 1;
      } else {
        while (_p < _end && !IsBlank(static_cast<unsigned char>(*_p)) && *_p != '>') ++_p;
      }
    } else if (_p == attrStart) {
      return Fail("malformed start tag" + Where(tag.name));
    }
  }
  _p = _end;
  return Fail("input ends inside a start tag");
}

// At "</": reads the end tag and gives its local name.
bool KivXmlReader::ParseEndTag(std::string_view& local) {
  // Works on a local pointer: _p moves past the tag on success, or to the unexpected byte on
  // failure. Blanks may follow the name, but nothing else may.
  const char* nameStart = _p + 2;
  const char* p = nameStart;
  while (p < _end && !IsNameEnd(static_cast<unsigned char>(*p))) ++p;
  std::string_view name(nameStart, static_cast<std::size_t>(p - nameStart));
  while (p < _end && IsBlank(static_cast<unsigned char>(*p))) ++p;
  if (p >= _end || *p != '>') {
    _p = p;
    return Fail("malformed end tag" + Where(name));
  }
  _p = p + 1;
  local = LocalPart(name);
  return true;
}

bool KivXmlReader::BeginRoot(KivXmlTag& tag) {
  if (StartsWith(_p, "\xEF\xBB\xBF")) _p += 3;  // a byte order mark
  for (;;) {
    while (_p < _end && IsBlank(static_cast<unsigned char>(*_p))) ++_p;
    if (_p >= _end) return Fail("no element in the input");
    if (*_p != '<') return Fail("text where the root element should begin");
    // The blank after "xml" is required, so an instruction such as "xml-stylesheet" is skipped as
    // an ordinary one and its content is not searched for an encoding.
    if (StartsWith(_p, "<?xml") && _p + 5 < _end && IsBlank(static_cast<unsigned char>(_p[5]))) {
      if (!ReadProlog()) return false;
    } else if (StartsWith(_p, "<?")) {
      if (!SkipPast("?>", "processing instruction")) return false;
    } else if (StartsWith(_p, "<!--")) {
      // Comments are tested before the general "!" case. Otherwise SkipDeclaration would take
      // them, and an apostrophe in the comment would open a quote.
      if (!SkipPast("-->", "comment")) return false;
    } else if (StartsWith(_p, "<!")) {
      if (!SkipDeclaration()) return false;
    } else if (StartsWith(_p, "</")) {
      return Fail("end tag where the root element should begin");
    } else {
      // A root closed in its start tag is not entered, because no end tag will follow to leave it.
      return ParseStartTag(tag) && (tag.closed || Enter());
    }
  }
}

// A child reported as open has already raised the depth, so its content and end tag must be
// consumed before the next sibling is asked for. At kEnd and kText the cursor stays in front of
// what was found, and a repeated call gives the same answer until ReadContent moves on.
KivXmlReader::Next KivXmlReader::NextChild(KivXmlTag& tag) {
  for (;;) {
    while (_p < _end && IsBlank(static_cast<unsigned char>(*_p))) ++_p;
    if (_p >= _end) {
      Fail("input ends inside an element");
      return kError;
    }
    if (*_p != '<') return kText;
    if (StartsWith(_p, "</")) return kEnd;
    if (StartsWith(_p, "<!--")) {
      if (!SkipPast("-->", "comment")) return kError;
    } else if (StartsWith(_p, "<![CDATA[")) {
      // CDATA is character content even when it is empty or blank. It is tested before
      // declarations, which begin with the same two characters.
      return kText;
    } else if (StartsWith(_p, "<?")) {
      if (!SkipPast("?>", "processing instruction")) return kError;
    } else if (StartsWith(_p, "<!")) {
      if (!SkipDeclaration()) return kError;
    } else {
      if (!ParseStartTag(tag)) return kError;
      if (!tag.closed && !Enter()) return kError;
      return kChild;
    }
  }
}

void KivXmlReader::AppendCode(std::string& text, uint32_t code) {
  if (code == 0) return;  // a NUL would end the text when it is written again
  // Only the low byte is kept in this mode, so code 256 would become the NUL that the line above
  // keeps out.
  if (_mode == KivXmlTextMode::Default && (code & 0xFF) == 0) return;  // U+0100 and the like
  // In the default mode code 8364 (hex 20AC) becomes the single byte AC. Codes below 0x80 are one
  // byte in both modes.
  if (_mode == KivXmlTextMode::Default || code < 0x80) {
    text.push_back(static_cast<char>(code & 0xFF));
    return;
  }
  if (code > 0x10FFFF) code = 127;
  // UTF-8 by hand: the first byte tells the length and each later byte carries six bits. Code 233
  // becomes C3 A9, and 8364 becomes E2 82 AC.
  if (code < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (code >> 6)));
    text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    text.push_back(static_cast<char>(0xE0 | (code >> 12)));
    text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xF0 | (code >> 18)));
    text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// At "&": at most seven characters of the name are read before the ";".
void KivXmlReader::DecodeEntity(std::string& text) {
  const char* name = ++_p;
  int n = 0;
  // Seven characters hold every name in the table, the longest having six letters. The limit also
  // bounds how much an ampersand without a semicolon can take with it.
  while (_p < _end && n < 7 && *_p != ';') {
    ++_p;
    ++n;
  }
  std::string_view entity(name, static_cast<std::size_t>(n));
  // The semicolon is optional: "&lt" at the very end of the text still gives the less-than sign.
  if (_p < _end && *_p == ';') ++_p;
  AppendCode(text, EntityCode(entity));
}

// At a byte from 0x80 in the default text mode: one UTF-8 character becomes one byte,
// the low eight bits of its code (a latin1 document: each byte is one character).
// A byte that does not begin a well-formed sequence stands for itself.
void KivXmlReader::DecodeUtf8(std::string& text) {
  unsigned char c = static_cast<unsigned char>(*_p);
  if (_latin1) {
    text.push_back(static_cast<char>(c));
    ++_p;
    return;
  }
  // The number of continuation bytes follows from the first byte. Bytes from 0xF8 come out as 2
  // here and are turned away by the next test, which also makes sure that the whole sequence lies
  // before _end.
  int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || c >= 0xF8 || _end - _p <= extra) {
    text.push_back(static_cast<char>(c));
    ++_p;
    return;
  }
  // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes. C3 A9 gives 3, then 3 * 64 + 41 = 233.
  uint32_t code = c & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    unsigned char cc = static_cast<unsigned char>(_p[i]);
    if ((cc & 0xC0) != 0x80) {
      // Only the first byte is consumed, so the byte that broke the sequence is looked at afresh.
      text.push_back(static_cast<char>(c));
      ++_p;
      return;
    }
    code = (code << 6) | (cc & 0x3F);
  }
  _p += extra + 1;
  AppendCode(text, code);
}

// Reads an element's content up to and including its end tag; text receives the decoded
// characters (null: skip). Nested elements are counted and, into text, copied as written.
bool KivXmlReader::ReadContent(const KivXmlTag& tag, std::string* text) {
  const bool raw = _mode == KivXmlTextMode::Utf8;
  // Open nested elements, so that each end tag is checked against its start tag (left
  // uninitialised: most texts hold no element).
  struct Span {
    const char* data;
    std::size_t size;
  } open[KIV_XML_MAX_DEPTH];
  // The element being read already takes one of the 256 levels, so at most 255 nested ones are
  // open here and Enter fails before the array could overflow.
  int nested = 0;
  while (_p < _end) {
    const char* run = _p;
    if (text) {
      while (_p < _end) {
        unsigned char c = static_cast<unsigned char>(*_p);
        if (c == '<' || c == '&' || (c >= 0x80 && !raw)) break;
        ++_p;
      }
      text->append(run, static_cast<std::size_t>(_p - run));
    } else {
      // When skipping, only markup matters, so the search goes straight to the next tag. The two
      // branches below that use text are then never reached with a null pointer.
      const char* lt = static_cast<const char*>(
          std::memchr(_p, '<', static_cast<std::size_t>(_end - _p)));
      _p = lt ? lt : _end;
    }
    if (_p >= _end) break;
    if (*_p == '&') {
      DecodeEntity(*text);
      continue;
    }
    if (*_p != '<') {
      DecodeUtf8(*text);
      continue;
    }
    // Kept so that a nested tag can be copied as written, prefix and attributes included, after
    // parsing has moved _p.
    const char* markup = _p;
    if (StartsWith(_p, "</")) {
      std::string_view local;
      if (!ParseEndTag(local)) return false;
      if (nested == 0) {
        --_depth;
        // Only local names are compared, so a start and an end tag with different prefixes still
        // match.
        if (local != tag.local) {
          return Fail("end tag" + Where(local) + " does not close" + Where(tag.name));
        }
        return true;
      }
      --nested;
      --_depth;
      // The count was lowered first, so it now indexes the element opened last.
      std::string_view expected(open[nested].data, open[nested].size);
      if (local != expected) {
        return Fail("end tag" + Where(local) + " does not close" + Where(expected));
      }
      if (text) text->append(markup, static_cast<std::size_t>(_p - markup));
    } else if (StartsWith(_p, "<!--")) {
      // Comments and processing instructions add nothing, so the text on either side of them is
      // joined.
      if (!SkipPast("-->", "comment")) return false;
    } else if (StartsWith(_p, "<![CDATA[")) {
      // Steps over the nine characters of the opening mark, so that start points at the content.
      // The bytes go over undecoded in both modes: an "&amp;" in here stays five characters.
      _p += 9;
      const char* start = _p;
      if (!SkipPast("]]>", "CDATA section")) return false;
      if (text) text->append(start, static_cast<std::size_t>(_p - 3 - start));
    } else if (StartsWith(_p, "<?")) {
      if (!SkipPast("?>", "processing instruction")) return false;
    } else if (StartsWith(_p, "<!")) {
      if (!SkipDeclaration()) return false;
    } else {
      KivXmlTag inner;
      if (!ParseStartTag(inner)) return false;
      if (!inner.closed) {
        if (!Enter()) return false;
        // The stored pointer leads into the input, not into inner, so it outlives this block.
        open[nested++] = {inner.local.data(), inner.local.size()};
      }
      if (text) text->append(markup, static_cast<std::size_t>(_p - markup));
    }
  }
  return Fail("input ends inside" + Where(tag.name));
}

// Scans again the attributes that ParseStartTag accepted. The value is cleared only on a match, so
// a false answer leaves it as it was.
bool KivXmlReader::Attribute(const KivXmlTag& tag, std::string_view name, std::string& value) {
  const char* p = tag.attributes.data();
  const char* end = p + tag.attributes.size();
  while (p < end) {
    while (p < end && IsBlank(static_cast<unsigned char>(*p))) ++p;
    const char* nameStart = p;
    while (p < end && !IsBlank(static_cast<unsigned char>(*p)) && *p != '=') ++p;
    std::string_view attr =
        LocalPart(std::string_view(nameStart, static_cast<std::size_t>(p - nameStart)));
    while (p < end && IsBlank(static_cast<unsigned char>(*p))) ++p;
    if (p >= end || *p != '=') continue;  // an attribute without a value
    ++p;
    while (p < end && IsBlank(static_cast<unsigned char>(*p))) ++p;
    const char* valueStart = p;
    const char* valueEnd;
    if (p < end && (*p == '"' || *p == '\'')) {
      const char* close = static_cast<const char*>(
          std::memchr(p + 1, *p, static_cast<std::size_t>(end - p - 1)));
      valueStart = p + 1;
      valueEnd = close ? close : end;
      p = close ? close + 1 : end;
    } else {
      while (p < end && !IsBlank(static_cast<unsigned char>(*p))) ++p;
      valueEnd = p;
    }
    if (attr != name) continue;
    // Decoded with the element-text machinery, run over the value alone.
    const char* savedP = _p;
    // Moving _end as well keeps the decoders inside the value: an entity without a semicolon
    // cannot read on past the closing quote. Both pointers are put back before returning.
    const char* savedEnd = _end;
    _p = valueStart;
    _end = valueEnd;
    value.clear();
    while (_p < _end) {
      unsigned char c = static_cast<unsigned char>(*_p);
      if (c == '&') {
        DecodeEntity(value);
      } else if (c >= 0x80 && _mode != KivXmlTextMode::Utf8) {
        DecodeUtf8(value);
      } else {
        // Only line breaks and tabs written as such become spaces. A reference such as "&#10;"
        // goes through DecodeEntity and stays a line feed.
        value.push_back(c == 0x09 || c == 0x0A || c == 0x0D ? ' ' : static_cast<char>(c));
        ++_p;
      }
    }
    _p = savedP;
    _end = savedEnd;
    return true;
  }
  return false;
}

// Replaces the old text rather than adding to it. On failure the text holds what was decoded up to
// that point.
bool KivXmlReader::ReadText(const KivXmlTag& tag, std::string& text) {
  if (tag.closed) return true;
  text.clear();
  return ReadContent(tag, &text);
}

// The view points into _scratch and is good only until the next ReadValue on this reader.
bool KivXmlReader::ReadValue(const KivXmlTag& tag, std::string_view& value) {
  _scratch.clear();
  if (!tag.closed && !ReadContent(tag, &_scratch)) return false;
  std::size_t begin = 0;
  while (begin < _scratch.size() && IsBlank(static_cast<unsigned char>(_scratch[begin]))) ++begin;
  std::size_t end = _scratch.size();
  // The cut comes after the leading blanks are dropped and before the trailing ones: with 2 blanks
  // and 1100 digits, begin is 2 and end becomes 1025.
  if (end - begin > 1023) end = begin + 1023;
  while (end > begin && IsBlank(static_cast<unsigned char>(_scratch[end - 1]))) --end;
  value = std::string_view(_scratch.data() + begin, end - begin);
  return true;
}

// Also the way to close an element after NextChild has answered kEnd: ReadContent then finds just
// the end tag and checks it.
bool KivXmlReader::SkipElement(const KivXmlTag& tag) {
  if (tag.closed) return true;
  return ReadContent(tag, nullptr);
}
