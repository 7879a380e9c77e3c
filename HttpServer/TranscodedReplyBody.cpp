#include "HttpServer/TranscodedReplyBody.h"

#include <algorithm>
#include <cstring>

#include "MediaLibrary/Mp3FrameHeader.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

// A silent frame of the stream's form: its header with the lowest bit rate, no check word
// and no padding, then side information and data all zero (no main data borrowed from
// earlier frames, no spectrum: silence).
std::vector<uint8_t> ClosingFrame(const uint8_t* header) {
  const uint8_t form[4] = {header[0], static_cast<uint8_t>(header[1] | 1),
                           static_cast<uint8_t>((header[2] & 0x0C) | 0x10), header[3]};
  Mp3FrameHeader frame;
  if (!ReadMp3FrameHeader(form, &frame) || frame.frameBytes < 4) return {};
  std::vector<uint8_t> bytes(frame.frameBytes, 0);
  std::memcpy(bytes.data(), form, 4);
  return bytes;
}

// The whole size of an ID3v2 tag whose 10-byte header is at p, or 0 when there is none.
uint64_t Id3v2TagSize(const uint8_t* p) {
  if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF) return 0;
  if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
  const uint64_t body = (static_cast<uint64_t>(p[6]) << 21) | (p[7] << 14) | (p[8] << 7) | p[9];
  return 10 + body + ((p[5] & 0x10) != 0 ? 10 : 0);
}

// A frame at p that a second one follows where its length says (when the bytes reach it).
bool FrameStartsAt(const uint8_t* p, size_t n, bool end, Mp3FrameHeader* frame, bool* undecided) {
  *undecided = false;
  if (!ReadMp3FrameHeader(p, frame) || frame->frameBytes == 0) return false;
  if (frame->frameBytes + 4 > n) {
    *undecided = !end;
    return end;  // the stream's last frame
  }
  Mp3FrameHeader next;
  return ReadMp3FrameHeader(p + frame->frameBytes, &next);
}

}  // namespace

uint64_t Mp3ReplyFitter::reserve() const {
  // A stream found to hold no frames gets no closing frame.
  if (_closing.empty()) return _mode == Mode::kSearching ? kMaxClosingFrame : 0;
  return _closing.size();
}

uint64_t Mp3ReplyFitter::room() const {
  const uint64_t limit = _length > reserve() ? _length - reserve() : 0;
  return limit > _produced ? limit - _produced : 0;
}

void Mp3ReplyFitter::emit(const uint8_t* p, size_t n, std::string* out) {
  out->append(reinterpret_cast<const char*>(p), n);
  _produced += n;
}

size_t Mp3ReplyFitter::step(const uint8_t* p, size_t n, bool end, std::string* out) {
  if (_mode == Mode::kCut) return n;
  if (_unitLeft > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, _unitLeft));
    emit(p, k, out);
    _unitLeft -= k;
    return k;
  }
  if (_mode == Mode::kOpaque) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, room()));
    emit(p, k, out);
    if (k < n) _mode = Mode::kCut;
    return n;
  }
  if (n < 4 || (_tagAllowed && n < 10 && std::memcmp(p, "ID3", std::min<size_t>(n, 3)) == 0)) {
    if (!end) return 0;
    // A piece too short to be a frame: taken as it is.
    _mode = Mode::kOpaque;
    return 0;
  }
  if (_tagAllowed) {
    _tagAllowed = false;
    if (const uint64_t tag = Id3v2TagSize(p)) {
      if (tag > room()) {
        _mode = Mode::kCut;
        return n;
      }
      _unitLeft = tag;
      return 0;
    }
  }
  Mp3FrameHeader frame;
  bool undecided = false;
  if (_mode == Mode::kFrames) {
    if (!ReadMp3FrameHeader(p, &frame) || frame.frameBytes == 0) {
      // Not the frames it was: the rest goes as it comes.
      KIV_WARNING_LIMITED("Transcoded reply: the stream lost its frames after %llu bytes",
                          static_cast<unsigned long long>(_streamBytes));
      _mode = Mode::kOpaque;
      return 0;
    }
  } else {
    // The first frame: junk before it (a start inside a frame) is dropped.
    size_t at = 0;
    for (; at + 4 <= n; ++at) {
      if (FrameStartsAt(p + at, n - at, end, &frame, &undecided)) break;
      if (undecided) return 0;
    }
    if (at + 4 > n) {
      // Held until a frame shows; none in the first bytes: they go as they come.
      if (n < kSearchLimit && !end) return 0;
      _mode = Mode::kOpaque;
      return 0;
    }
    if (at > 0) return at;
    _mode = Mode::kFrames;
    _closing = ClosingFrame(p);
  }
  if (frame.frameBytes > room()) {
    _mode = Mode::kCut;
    return n;
  }
  _unitLeft = frame.frameBytes;
  return 0;
}

void Mp3ReplyFitter::run(const uint8_t* p, size_t n, bool end, std::string* out, size_t* used) {
  while (*used < n) {
    const Mode mode = _mode;
    const uint64_t unitLeft = _unitLeft;
    const size_t k = step(p + *used, n - *used, end, out);
    *used += k;
    // Nothing used and nothing changed: more bytes are needed.
    if (k == 0 && mode == _mode && unitLeft == _unitLeft) return;
  }
}

void Mp3ReplyFitter::Take(const uint8_t* data, size_t size, std::string* out) {
  _streamBytes += size;
  const uint8_t* p = data;
  size_t n = size;
  if (!_held.empty()) {
    _held.append(reinterpret_cast<const char*>(data), size);
    p = reinterpret_cast<const uint8_t*>(_held.data());
    n = _held.size();
  }
  size_t used = 0;
  run(p, n, false, out, &used);
  std::string rest(reinterpret_cast<const char*>(p) + used, n - used);
  _held.swap(rest);
}

void Mp3ReplyFitter::End(std::string* out) {
  size_t used = 0;
  run(reinterpret_cast<const uint8_t*>(_held.data()), _held.size(), true, out, &used);
  _held.clear();
  _ended = true;
}

size_t Mp3ReplyFitter::Fill(uint8_t* buffer, size_t size) {
  if (!FillerDue() || _produced >= _length) return 0;
  if (!_filling) {
    _filling = true;
    // Zeros, then the closing frame as the reply's last bytes when it fits.
    _closingStart = _closing.size() <= _length - _produced ? _length - _closing.size() : _length;
  }
  const size_t k = static_cast<size_t>(std::min<uint64_t>(size, _length - _produced));
  for (size_t i = 0; i < k; ++i) {
    const uint64_t at = _produced + i;
    buffer[i] = at >= _closingStart ? _closing[at - _closingStart] : 0;
  }
  _produced += k;
  return k;
}

TranscodedReplyBody::TranscodedReplyBody(std::shared_ptr<KivInputStream> source, uint64_t length)
    : _source(std::move(source)), _fitter(length) {}

int TranscodedReplyBody::Read(void* buffer, size_t size, size_t& bytesRead) {
  bytesRead = 0;
  if (size == 0) return kKivStreamSuccess;
  for (;;) {
    if (_readyAt < _ready.size()) {
      bytesRead = std::min(size, _ready.size() - _readyAt);
      std::memcpy(buffer, _ready.data() + _readyAt, bytesRead);
      _readyAt += bytesRead;
      if (_readyAt == _ready.size()) {
        _ready.clear();
        _readyAt = 0;
      }
      return kKivStreamSuccess;
    }
    if (_sourceEnded && _fitter.StreamBytes() == 0) {
      KIV_WARNING_LIMITED("Transcoded reply: the stream ended before its first byte");
      return kKivStreamFailure;
    }
    if (_fitter.FillerDue()) {
      bytesRead = _fitter.Fill(static_cast<uint8_t*>(buffer), size);
      if (bytesRead > 0) return kKivStreamSuccess;
      // Whole: a stream cut short is still read to its end, so that its producer (and the
      // cache it fills) finishes.
      if (_sourceEnded) return kKivStreamEndOfStream;
    }
    if (_scratch.size() < size) _scratch.resize(std::max<size_t>(size, 16384));
    size_t got = 0;
    const int result = _source->Read(_scratch.data(), _scratch.size(), got);
    if (result == kKivStreamSuccess) {
      _fitter.Take(_scratch.data(), got, &_ready);
      continue;
    }
    if (result == kKivStreamEndOfStream) {
      _fitter.End(&_ready);
      _sourceEnded = true;
      continue;
    }
    return result;
  }
}

int TranscodedReplyBody::WaitReadable(uint32_t timeoutMs) {
  if (_readyAt < _ready.size() || _sourceEnded || (_fitter.FillerDue() && !_fitter.Whole())) {
    return kKivStreamSuccess;
  }
  return _source->WaitReadable(timeoutMs);
}
