/*
 * Turns a producer of text pieces into an input stream of an announced length. Peek calls Fill,
 * which asks for a new piece only when the current one is used up; Consume then moves the offset
 * over what the reader took. A failure is sticky: once _failed is set, no later call gives bytes.
 */
#include "HttpKit/KivHttpPulledBody.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Shared/KivBase/KivTrace.h"

KivHttpPulledBody::KivHttpPulledBody(Producer producer, uint64_t length, const char* what)
    : _producer(std::move(producer)), _length(length), _what(what) {}

KivHttpPulledBody::~KivHttpPulledBody() { Release(); }

int KivHttpPulledBody::Fill() {
  if (_interrupted || _failed || !_producer) return kKivStreamFailure;
  // Loops because a producer may return kMore with an empty piece.
  while (_offset == _piece.size()) {
    _piece.clear();
    _offset = 0;
    // Looked at only once the piece is used up, so a last piece that came with kEnd is still given
    // out.
    if (_ended) {
      if (_produced == _length) return kKivStreamEndOfStream;
      KIV_ERROR("%s: %llu bytes made of the %llu announced, the reply is cut", _what,
                static_cast<unsigned long long>(_produced), static_cast<unsigned long long>(_length));
      return WrongLength();
    }
    const Step step = _producer(_piece);
    _produced += _piece.size();
    if (step == Step::kFailed || step == Step::kBusy) {
      KIV_ERROR("%s: failed after %llu of %llu bytes, the reply is cut", _what,
                static_cast<unsigned long long>(_produced - _piece.size()),
                static_cast<unsigned long long>(_length));
      _failed = true;
      return kKivStreamFailure;
    }
    // Tested before the new piece is given: with 10 bytes announced and two pieces of 6, the
    // second makes 12 and none of it reaches the reader.
    if (_produced > _length) {
      KIV_ERROR("%s: more than the %llu bytes announced, the reply is cut", _what,
                static_cast<unsigned long long>(_length));
      return WrongLength();
    }
    if (step == Step::kEnd) _ended = true;
  }
  return kKivStreamSuccess;
}

int KivHttpPulledBody::WrongLength() {
  _failed = true;
  // The exchange empties _wrongLength before the call, so the callback cannot run twice.
  if (_wrongLength) std::exchange(_wrongLength, nullptr)();
  return kKivStreamFailure;
}

int KivHttpPulledBody::Read(void* buffer, size_t size, size_t& bytesRead) {
  return ReadByPeek(buffer, size, bytesRead);
}

int KivHttpPulledBody::Peek(const uint8_t*& data, size_t size, size_t& bytesRead) {
  bytesRead = 0;
  const int result = Fill();
  if (result != kKivStreamSuccess) return result;
  data = reinterpret_cast<const uint8_t*>(_piece.data()) + _offset;
  bytesRead = std::min(size, _piece.size() - _offset);
  return kKivStreamSuccess;
}

void KivHttpPulledBody::Consume(size_t bytes) { _offset = std::min(_piece.size(), _offset + bytes); }

void KivHttpPulledBody::Release() {
  // An empty producer marks a body already released, so the destructor may call this again.
  if (!_producer) return;
  if (!_ended && !_failed) {
    // _produced counts the whole piece, so its unread part is taken off: 300 made, with 40 of the
    // last 100 read, gives 240.
    KIV_INFO_LIMITED("%s: the reader left after %llu of %llu bytes", _what,
                     static_cast<unsigned long long>(_produced - (_piece.size() - _offset)),
                     static_cast<unsigned long long>(_length));
  }
  _producer = nullptr;
  _piece = std::string();
}
