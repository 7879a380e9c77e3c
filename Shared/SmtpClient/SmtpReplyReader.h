// Whole SMTP replies out of the byte stream of a connection, with no I/O of its own: the
// caller appends what it read and takes replies as they complete. A reply is its lines up
// to the first one whose code is followed by a space (or by nothing); every line carries the
// same three-digit code. Bytes past a reply stay for the next one, so replies that arrive in
// pieces, or several at once, are never taken out of step.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct SmtpReply {
  int _code = 0;
  std::string _lastLine;  // without its line end
  size_t _lineCount = 0;
  std::vector<std::string> _texts;  // each line's text after the code and its separator
};

class SmtpReplyReader {
 public:
  // A longer reply (all its lines with their ends) is refused.
  static constexpr size_t kMaxReplySize = 65536;

  enum Result : int {
    kReply = 0,      // a reply was taken
    kNeedMore = 1,   // the bytes so far hold no whole reply
    kMalformed = 2,  // a line without a code, or with another code than the first line
    kTooLong = 3,    // no reply within kMaxReplySize bytes
  };

  void Append(const char* bytes, size_t length);
  // Takes the next whole reply. On kMalformed, reply._lastLine is the offending line. An
  // error stays: every later call answers it again.
  int Next(SmtpReply& reply);
  // Drops everything, errors included.
  void Reset();
  size_t Pending() const { return _pending.size() - _start; }

 private:
  std::string _pending;
  size_t _start = 0;    // where the current reply begins in _pending
  size_t _scanned = 0;  // end of its lines already checked
  std::vector<std::string> _texts;  // of the current reply's lines so far
  size_t _lines = 0;    // lines checked
  int _code = 0;        // code of its first line
  int _error = kNeedMore;
  std::string _errorLine;
};
