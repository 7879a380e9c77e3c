#include "XmppClient/XmppStanzaScanner.h"

#include <cstring>

namespace {

// The stream header's local name; its prefix is whatever the server declared.
bool IsStreamHeader(const char* name, size_t length) {
  const void* colon = std::memchr(name, ':', length);
  const char* local = colon ? static_cast<const char*>(colon) + 1 : name;
  const size_t localLength = length - static_cast<size_t>(local - name);
  return localLength == 6 && std::memcmp(local, "stream", 6) == 0;
}

bool IsScanNameEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

constexpr char kCDataOpen[] = "[CDATA[";

}  // namespace

const char* XmppStanzaScanner::ResultText(Result result) {
  switch (result) {
    case kOk: return "ok";
    case kStanzaTooLarge: return "stanza larger than 4 MiB";
    case kTooDeep: return "elements nested deeper than 32";
  }
  return "unknown";
}

void XmppStanzaScanner::Reset() { *this = XmppStanzaScanner(); }

XmppStanzaScanner::Result XmppStanzaScanner::Fail(Result result) {
  _fault = result;
  return result;
}

void XmppStanzaScanner::OpenElement() {
  // The header at depth 0 opens no level (the library handles it as the stream event).
  if (_depth == 0 && IsStreamHeader(_name, _nameLength) && _nameLength < sizeof _name) return;
  ++_depth;
}

XmppStanzaScanner::Result XmppStanzaScanner::Scan(const char* data, size_t length) {
  if (_fault != kOk) return _fault;
  const char* p = data;
  const char* const end = data + length;
  while (p < end) {
    // Bytes count towards the stanza while one is open or markup is being read.
    const char* const start = p;
    switch (_state) {
      case kText: {
        const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
        p = lt ? static_cast<const char*>(lt) + 1 : end;
        if (lt) _state = kTagOpen;
        break;
      }
      case kTagOpen: {
        const char c = *p++;
        _nameLength = 0;
        _nameDone = false;
        _slashLast = false;
        _matched = 0;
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
          if (c != ' ' && c != '\t' && c != '\r' && c != '\n') _slashLast = c == '/';
        }
        break;
      }
      case kQuoted: {
        const void* q = std::memchr(p, _quote, static_cast<size_t>(end - p));
        p = q ? static_cast<const char*>(q) + 1 : end;
        if (q) _state = kStartTag;
        break;
      }
      case kEndTag: {
        const void* gt = std::memchr(p, '>', static_cast<size_t>(end - p));
        p = gt ? static_cast<const char*>(gt) + 1 : end;
        if (gt) {
          if (_depth > 0) --_depth;
          _state = kText;
        }
        break;
      }
      case kBang: {
        const char c = *p++;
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
    if (_depth > kMaxDepth) return Fail(kTooDeep);
    if (_stanzaBytes > kMaxStanzaBytes) return Fail(kStanzaTooLarge);
    // Between stanzas, outside markup: the next stanza starts from nothing.
    if (_depth == 0 && _state == kText) _stanzaBytes = 0;
  }
  return kOk;
}
