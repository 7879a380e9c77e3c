/*
 * Cuts a growing buffer into SMTP replies, one line at a time. Append adds bytes at the end; Next
 * carries on from the last line it checked, so a line received in part waits for its LF. After
 * each Append the caller repeats Next until it answers something other than kReply. After an error
 * Append ignores its input until Reset.
 */
#include "Shared/SmtpClient/SmtpReplyReader.h"

#include <cstring>

namespace {

// The code of a line as "Reply-code [ SP text ]" or "Reply-code - text", or -1. last tells
// which of the two it is.
int LineCode(const char* line, size_t length, bool& last) {
  if (length < 3) return -1;
  for (size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
  }
  if (line[0] < '2' || line[0] > '5') return -1;
  if (length == 3 || line[3] == ' ') {
    last = true;
  } else if (line[3] == '-') {
    last = false;
  } else {
    return -1;
  }
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

void SmtpReplyReader::Append(const char* bytes, size_t length) {
  if (_error != kNeedMore || length == 0) return;
  // Taken replies are dropped before the buffer grows.
  if (_start > 0) {
    _pending.erase(0, _start);
    // Both offsets count from the front of _pending, so they move together; _scanned is never
    // below _start.
    _scanned -= _start;
    _start = 0;
  }
  _pending.append(bytes, length);
}

int SmtpReplyReader::Next(SmtpReply& reply) {
  if (_error != kNeedMore) {
    reply._lastLine = _errorLine;
    return _error;
  }
  for (;;) {
    const char* begin = _pending.data() + _scanned;
    const size_t available = _pending.size() - _scanned;
    const void* end = available > 0 ? std::memchr(begin, '\n', available) : nullptr;
    if (end == nullptr) {
      // The unfinished reply is measured too, so a stream without LF cannot grow the buffer
      // endlessly.
      if (_pending.size() - _start > kMaxReplySize) _error = kTooLong;
      return _error;
    }
    const size_t lineEnd = static_cast<size_t>(static_cast<const char*>(end) - _pending.data()) + 1;
    // Same limit for a line that is complete, so the answer does not depend on how the stream was
    // cut.
    if (lineEnd - _start > kMaxReplySize) {
      _error = kTooLong;
      return _error;
    }
    size_t length = lineEnd - 1 - _scanned;
    if (length > 0 && begin[length - 1] == '\r') --length;
    bool last = false;
    const int code = LineCode(begin, length, last);
    if (code < 0 || (_lines > 0 && code != _code)) {
      _errorLine.assign(begin, length);
      reply._lastLine = _errorLine;
      _error = kMalformed;
      return _error;
    }
    _code = code;
    ++_lines;
    _scanned = lineEnd;
    // "250-SIZE" gives "SIZE"; "250" and "250 " give an empty text.
    _texts.emplace_back(length > 4 ? std::string(begin + 4, length - 4) : std::string());
    if (last) {
      reply._code = code;
      reply._lastLine.assign(begin, length);
      reply._lineCount = _lines;
      reply._texts = std::move(_texts);
      _texts.clear();
      // The taken bytes stay in _pending until the next Append erases them.
      _start = _scanned;
      _lines = 0;
      _code = 0;
      return kReply;
    }
  }
}

void SmtpReplyReader::Reset() {
  _pending.clear();
  _start = 0;
  _scanned = 0;
  _lines = 0;
  _code = 0;
  _texts.clear();
  _error = kNeedMore;
  _errorLine.clear();
}
