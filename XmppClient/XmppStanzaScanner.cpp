/*
 * Walks an XML stream and lets whole stanzas through, leaving out those too large or too deeply
 * nested. Filter appends the accepted bytes to its output; Scan only checks, and turns the first
 * skip into a failure. Walk does the work for both: its state lives in the object, so a chunk may
 * end at any byte, and Filter's bytes are held from a '<' at depth 0 until that element is closed.
 * A mismatched end tag or oversized markup outside a stanza is a fault, which later calls return
 * again until Reset.
 */
#include "XmppClient/XmppStanzaScanner.h"

#include <cstring>

namespace {

// The stream header's local name; its prefix is whatever the server declared.
bool IsStreamHeader(const char* name, size_t length) {
  // "stream:stream" and a plain "stream" match; "stream:features" does not.
  const void* colon = std::memchr(name, ':', length);
  const char* local = colon ? static_cast<const char*>(colon) + 1 : name;
  const size_t localLength = length - static_cast<size_t>(local - name);
  return localLength == 6 && std::memcmp(local, "stream", 6) == 0;
}

bool IsScanNameEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }
bool IsScanSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr char kCDataOpen[] = "[CDATA[";
constexpr uint32_t kNameHashStart = 2166136261u;

// Fed one byte at a time, so a name split over two chunks hashes the same, and an open element
// needs just one number however long its name is.
uint32_t HashNameByte(uint32_t hash, char c) { return (hash ^ static_cast<uint8_t>(c)) * 16777619u; }

// The "from" of the first start tag held, as far as it was read.
std::string StartTagFrom(const std::string& held) {
  const size_t tagEnd = std::min(held.find('>'), held.size());
  for (size_t at = held.find("from", 1); at != std::string::npos && at < tagEnd; at = held.find("from", at + 1)) {
    // White space must come before it, so "xfrom=" is passed over. The search starts at 1, which
    // keeps at - 1 in range.
    if (!IsScanSpace(held[at - 1])) continue;
    size_t p = at + 4;
    while (p < tagEnd && IsScanSpace(held[p])) ++p;
    if (p >= tagEnd || held[p] != '=') continue;
    ++p;
    while (p < tagEnd && IsScanSpace(held[p])) ++p;
    if (p >= tagEnd || (held[p] != '\'' && held[p] != '"')) continue;
    const size_t close = held.find(held[p], p + 1);
    // If the held bytes stop inside the value, close is npos and the part read so far is returned.
    const size_t valueEnd = std::min(close, tagEnd);
    return held.substr(p + 1, std::min(valueEnd - p - 1, XmppStanzaScanner::kMaxFromBytes));
  }
  return std::string();
}

}  // namespace

const char* XmppStanzaScanner::ResultText(Result result) {
  // The limits are written out in these texts, so a change of kMaxStanzaBytes or kMaxDepth needs a
  // change here.
  switch (result) {
    case kOk: return "ok";
    case kStanzaTooLarge: return "stanza larger than 4 MiB";
    case kTooDeep: return "elements nested deeper than 32";
    case kNotWellFormed: return "an end tag does not match its element";
    case kMarkupTooLarge: return "stream markup larger than 4 MiB";
  }
  return "unknown";
}

void XmppStanzaScanner::Reset() { *this = XmppStanzaScanner(); }

XmppStanzaScanner::Result XmppStanzaScanner::Fail(Result result) {
  // Kept, so that Walk refuses all further bytes with the same result.
  _fault = result;
  DropHeld();
  return result;
}

bool XmppStanzaScanner::InHeader() const {
  // A name that fills the buffer may have been cut, so it is not taken for the header.
  return _depth == 0 && _nameLength < sizeof _name && IsStreamHeader(_name, _nameLength);
}

void XmppStanzaScanner::OpenElement() {
  // The header at depth 0 opens no level (the library handles it as the stream event).
  if (InHeader()) return;
  ++_depth;
  // Deeper levels are counted but not stored: the count still finds the end of a skipped stanza,
  // and nothing is written past the array.
  if (_depth <= kMaxDepth) _openNames[_depth - 1] = _nameHash;
}

bool XmppStanzaScanner::CloseElement() {
  // At depth 0 it is the stream's end.
  if (_depth == 0) return true;
  // For "<a><b></a>" the depth is 2 and the stored name is b's, so the end tag of a fails.
  if (_depth <= kMaxDepth && _openNames[_depth - 1] != _nameHash) return false;
  --_depth;
  return true;
}

void XmppStanzaScanner::DropHeld() {
  // A skipped stanza may have held megabytes: they go back at once.
  if (_held.capacity() > 64 * 1024) {
    std::string().swap(_held);
  } else {
    _held.clear();
  }
}

void XmppStanzaScanner::BeginSkip(Result reason) {
  _skipping = reason;
  ++_skipped;
  _lastSkip = reason;
  // Read before DropHeld empties the bytes. Scan holds none, so its skips have an empty sender.
  _lastSkipFrom = StartTagFrom(_held);
  if (_recentSkips.size() < kMaxRecentSkips) _recentSkips.push_back(Skip{reason, _lastSkipFrom});
  DropHeld();
}

XmppStanzaScanner::Result XmppStanzaScanner::Filter(const char* data, size_t length, std::string& out) {
  return Walk(data, length, &out);
}

XmppStanzaScanner::Result XmppStanzaScanner::Scan(const char* data, size_t length) {
  const uint64_t skipped = _skipped;
  const Result result = Walk(data, length, nullptr);
  // Without an output Walk stops at a skip and still returns kOk; the raised count gives it away.
  if (result == kOk && _skipped != skipped) return Fail(_lastSkip);
  return result;
}

XmppStanzaScanner::Result XmppStanzaScanner::Walk(const char* data, size_t length, std::string* out) {
  if (_fault != kOk) return _fault;
  const char* p = data;
  const char* const end = data + length;
  while (p < end) {
    // The step's bytes from start are held (or skipped); text between stanzas goes on.
    const char* start = p;
    switch (_state) {
      case kText: {
        const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
        const char* const stop = lt ? static_cast<const char*>(lt) : end;
        // Text between stanzas goes out at once, and start moves to the '<', the first byte to be
        // held. Inside a stanza both the text and the '<' are held.
        if (!_holding) {
          if (out != nullptr) out->append(p, static_cast<size_t>(stop - p));
          start = stop;
          _holding = lt != nullptr;
        }
        p = lt ? stop + 1 : end;
        if (lt) _state = kTagOpen;
        break;
      }
      case kTagOpen: {
        const char c = *p++;
        _nameLength = 0;
        _nameDone = false;
        _slashLast = false;
        _matched = 0;
        _nameHash = kNameHashStart;
        if (c == '/') {
          _state = kEndTag;
        } else if (c == '!') {
          _state = kBang;
        } else if (c == '?') {
          _state = kInstruction;
        } else {
          _state = kStartTag;
          if (IsScanNameEnd(c)) {
            _nameDone = true;
            if (c == '>') {
              OpenElement();
              _state = kText;
            }
          } else {
            _name[_nameLength++] = c;
            _nameHash = HashNameByte(_nameHash, c);
          }
        }
        break;
      }
      case kStartTag: {
        while (p < end) {
          const char c = *p++;
          if (!_nameDone) {
            if (IsScanNameEnd(c)) {
              _nameDone = true;
            } else {
              // A longer name cannot be the header: keep one byte past the buffer's use.
              if (_nameLength < sizeof _name) _name[_nameLength++] = c;
              _nameHash = HashNameByte(_nameHash, c);
              continue;
            }
          }
          if (c == '>') {
            if (!_slashLast) OpenElement();
            _state = kText;
            break;
          }
          if (c == '"' || c == '\'') {
            _quote = c;
            _slashLast = false;
            _state = kQuoted;
            break;
          }
          // A '/' that ends the name reaches this line too, so "<a/>" opens no level. White space
          // leaves the mark as it is; another byte clears it.
          if (!IsScanSpace(c)) _slashLast = c == '/';
        }
        break;
      }
      case kQuoted: {
        // A '>' or '/' inside an attribute value must not end the tag.
        const void* q = std::memchr(p, _quote, static_cast<size_t>(end - p));
        p = q ? static_cast<const char*>(q) + 1 : end;
        if (q) _state = kStartTag;
        break;
      }
      case kEndTag: {
        while (p < end) {
          const char c = *p++;
          if (c == '>') {
            if (!CloseElement()) return Fail(kNotWellFormed);
            _state = kText;
            break;
          }
          if (IsScanSpace(c)) {
            _nameDone = true;
          } else if (!_nameDone) {
            _nameHash = HashNameByte(_nameHash, c);
          }
        }
        break;
      }
      case kBang: {
        const char c = *p++;
        // _matched counts the bytes of "--" or "[CDATA[" seen so far, so the opening may be split
        // between chunks. "<!D" goes on as a declaration.
        if (_matched == 0 && c == '-') {
          _matched = 1;
        } else if (_matched == 1 && c == '-') {
          _matched = 0;
          _state = kComment;
        } else if (_matched < sizeof kCDataOpen - 1 && c == kCDataOpen[_matched]) {
          if (++_matched == sizeof kCDataOpen - 1) {
            _matched = 0;
            _state = kCData;
          }
        } else {
          _matched = 0;
          _state = c == '>' ? kText : kDeclaration;
        }
        break;
      }
      case kComment:
      case kCData:
      case kInstruction: {
        // Terminators "-->", "]]>" and "?>": the last byte is '>', the ones before repeat.
        const char mark = _state == kComment ? '-' : _state == kCData ? ']' : '?';
        const uint8_t needed = _state == kInstruction ? 1 : 2;
        while (p < end) {
          const char c = *p++;
          if (c == '>' && _matched >= needed) {
            _matched = 0;
            _state = kText;
            break;
          }
          // The count stops at needed, so "]]]>" still ends the section: 1, 2, 2, then '>'. Any
          // other byte starts it over, so "]] >" does not.
          _matched = c == mark ? static_cast<uint8_t>(_matched < needed ? _matched + 1 : needed) : 0;
        }
        break;
      }
      case kDeclaration: {
        const void* gt = std::memchr(p, '>', static_cast<size_t>(end - p));
        p = gt ? static_cast<const char*>(gt) + 1 : end;
        if (gt) _state = kText;
        break;
      }
    }
    _stanzaBytes += static_cast<size_t>(p - start);
    // A skipped stanza is still walked to find its end, but its bytes are no longer held or
    // checked against the limits.
    if (_skipping == kOk) {
      if (out != nullptr) _held.append(start, static_cast<size_t>(p - start));
      if (_depth > kMaxDepth) {
        BeginSkip(kTooDeep);
      } else if (_stanzaBytes > kMaxStanzaBytes) {
        // Only a stanza can be left out: without its header or end the stream breaks.
        const bool stanza = _depth > 0 || ((_state == kStartTag || _state == kQuoted) && !InHeader());
        if (!stanza) return Fail(kMarkupTooLarge);
        BeginSkip(kStanzaTooLarge);
      }
      // Scan fails on the first skip, so the rest of the chunk need not be walked.
      if (out == nullptr && _skipping != kOk) return kOk;
    }
    // Back between stanzas: a whole stanza goes on, a skipped one is gone.
    if (_holding && _depth == 0 && _state == kText) {
      // The header, the stream's end and markup such as comments between stanzas leave the depth
      // at 0, so each of them goes out here on its own as soon as it is complete.
      if (_skipping == kOk && out != nullptr) out->append(_held);
      DropHeld();
      _holding = false;
      _skipping = kOk;
      _stanzaBytes = 0;
    }
  }
  return kOk;
}
