// Our bounded walker over the XMPP byte stream, run before the XML library's parser sees
// the bytes: a stanza (a top-level element inside the stream, with everything it holds)
// may not exceed kMaxStanzaBytes, nor its elements nest deeper than kMaxDepth. No I/O:
// the caller hands in the bytes as they arrive, cut anywhere.
//
// Depth counts as the library's parser does: the stream header ("<stream:stream ...>") opens
// no level and its end tag arrives at depth 0, so a restarted stream needs no reset.
#pragma once

#include <cstddef>
#include <cstdint>

class XmppStanzaScanner {
 public:
  static constexpr size_t kMaxStanzaBytes = 4u << 20;
  static constexpr int kMaxDepth = 32;

  enum Result { kOk = 0, kStanzaTooLarge = 1, kTooDeep = 2 };

  // kOk, or the first fault; after a fault every call answers it again.
  Result Scan(const char* data, size_t length);
  void Reset();

  int Depth() const { return _depth; }
  // Bytes of the current stanza so far (0 between stanzas).
  size_t StanzaBytes() const { return _stanzaBytes; }
  static const char* ResultText(Result result);

 private:
  enum State : uint8_t {
    kText,         // element content, or between stanzas
    kTagOpen,      // after "<"
    kStartTag,     // inside "<name ...", outside quotes
    kQuoted,       // inside an attribute value
    kEndTag,       // inside "</name ...>"
    kBang,         // after "<!": telling a comment, CDATA or declaration apart
    kComment,      // until "-->"
    kCData,        // until "]]>"
    kDeclaration,  // "<!..." until ">"
    kInstruction,  // "<?..." until "?>"
  };

  void OpenElement();
  Result Fail(Result result);

  State _state = kText;
  Result _fault = kOk;
  int _depth = 0;
  size_t _stanzaBytes = 0;
  // Start tag: its name (up to a short prefix) and whether "/" came last before ">".
  char _name[16] = {};
  uint8_t _nameLength = 0;
  bool _nameDone = false;
  bool _slashLast = false;
  char _quote = 0;
  // Terminator matching ("-->", "]]>", "?>") and "<!" prefix matching.
  uint8_t _matched = 0;
};
