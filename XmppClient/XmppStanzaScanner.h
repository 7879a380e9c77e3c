// Our bounded walker over the XMPP byte stream, run before the XML library's parser sees
// the bytes: a stanza (a top-level element inside the stream, with everything it holds)
// may not exceed kMaxStanzaBytes, nor its elements nest deeper than kMaxDepth. A stanza
// over a bound is skipped whole and the stream goes on: anyone can send one through the
// server. No I/O: the caller hands in the bytes as they arrive, cut anywhere.
//
// Depth counts as the library's parser does: the stream header ("<stream:stream ...>") opens
// no level and its end tag arrives at depth 0, so a restarted stream needs no reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class XmppStanzaScanner {
 public:
  static constexpr size_t kMaxStanzaBytes = 4u << 20;
  static constexpr int kMaxDepth = 32;
  // The most of a skipped stanza's sender kept for the log.
  static constexpr size_t kMaxFromBytes = 256;

  enum Result {
    kOk = 0,
    kStanzaTooLarge = 1,
    kTooDeep = 2,
    // An end tag that does not close the element it should: the stream is broken.
    kNotWellFormed = 3,
    // A stream header (or other markup between stanzas) over kMaxStanzaBytes.
    kMarkupTooLarge = 4,
  };

  // The client's path: appends to out the bytes the parser may have, which are the stream
  // less every stanza over a bound. Markup that starts between stanzas is held until it
  // ends, so that a skipped stanza never reaches the parser and what goes on stays
  // well-formed. kOk, or a fault that breaks the stream for good (kNotWellFormed,
  // kMarkupTooLarge); after a fault every call answers it again.
  Result Filter(const char* data, size_t length, std::string& out);
  // The strict check: kOk, or the first bound exceeded or fault, then answered again.
  Result Scan(const char* data, size_t length);
  void Reset();

  int64_t Depth() const { return _depth; }
  // Bytes of the current stanza (or markup between stanzas) so far, 0 between them.
  size_t StanzaBytes() const { return _stanzaBytes; }
  // Bytes held back from the parser (Filter).
  size_t HeldBytes() const { return _held.size(); }
  // Stanzas skipped so far; the last one's bound and its sender (its "from", if it had one).
  uint64_t Skipped() const { return _skipped; }
  Result LastSkip() const { return _lastSkip; }
  const std::string& LastSkipFrom() const { return _lastSkipFrom; }
  // The skips since the last call, for the log: at most kMaxRecentSkips of them.
  struct Skip {
    Result reason;
    std::string from;
  };
  static constexpr size_t kMaxRecentSkips = 16;
  std::vector<Skip> TakeRecentSkips() { return std::move(_recentSkips); }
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

  // out is null for the strict check, which holds nothing.
  Result Walk(const char* data, size_t length, std::string* out);
  bool InHeader() const;
  void OpenElement();
  // False when the end tag does not match the element it closes.
  bool CloseElement();
  void BeginSkip(Result reason);
  void DropHeld();
  Result Fail(Result result);

  State _state = kText;
  Result _fault = kOk;
  int64_t _depth = 0;
  size_t _stanzaBytes = 0;
  // Inside markup that started between stanzas; its bytes so far (Filter only), and the
  // bound it broke while it is being skipped.
  bool _holding = false;
  Result _skipping = kOk;
  std::string _held;
  uint64_t _skipped = 0;
  Result _lastSkip = kOk;
  std::string _lastSkipFrom;
  std::vector<Skip> _recentSkips;
  // Start tag: its name (up to a short prefix) and whether "/" came last before ">".
  char _name[16] = {};
  uint8_t _nameLength = 0;
  bool _nameDone = false;
  bool _slashLast = false;
  char _quote = 0;
  // A hash of the tag's whole name, and of the open elements' names up to kMaxDepth:
  // an end tag must name the element it closes.
  uint32_t _nameHash = 0;
  uint32_t _openNames[kMaxDepth] = {};
  // Terminator matching ("-->", "]]>", "?>") and "<!" prefix matching.
  uint8_t _matched = 0;
};
