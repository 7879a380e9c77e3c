#include "HttpServer/TranscodedReplyBody.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "MediaLibrary/Mp3FrameHeader.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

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

uint64_t Mp3ReplyFitter::room() const { return _length > _produced ? _length - _produced : 0; }

void Mp3ReplyFitter::PlanFiller(const uint8_t form[4], uint64_t rest, Filler* filler) {
  *filler = Filler();
  filler->zeros = rest;
  // The sizes a silent frame of this form can have: every bit rate, with and without padding.
  const uint8_t keep = form[2] & 0x0D;  // sample rate and private bit
  std::vector<SilentFrame> sizes;
  Mp3FrameHeader own;
  if (!ReadMp3FrameHeader(form, &own) || own.frameBytes < 36 || own.sampleRate == 0) return;
  for (uint8_t index = 1; index < 15; ++index) {
    for (uint8_t padding = 0; padding < 2; ++padding) {
      const uint8_t rate = static_cast<uint8_t>(index << 4 | keep | padding << 1);
      const uint8_t header[4] = {form[0], static_cast<uint8_t>(form[1] | 1), rate, form[3]};
      Mp3FrameHeader frame;
      // Room for the header and the largest side information.
      if (!ReadMp3FrameHeader(header, &frame) || frame.frameBytes < 36 || frame.frameBytes > UINT16_MAX) continue;
      const bool known =
          std::any_of(sizes.begin(), sizes.end(), [&](const SilentFrame& s) { return s.bytes == frame.frameBytes; });
      if (!known) sizes.push_back({rate, static_cast<uint16_t>(frame.frameBytes)});
    }
  }
  if (sizes.empty()) return;
  // The stream's own rate first, padded as an encoder pads it (frame k starts at byte
  // floor(k × bytes a frame), in whole numbers), so that the silence lasts what its bytes
  // stand for at that rate.
  filler->ownRate = static_cast<uint8_t>((form[2] & 0xF0) | keep);
  filler->perFrameNumerator = static_cast<uint64_t>(Mp3SamplesPerFrame(own)) * own.bitRate * 125;
  filler->perFrameDenominator = static_cast<uint64_t>(own.sampleRate);
  const double perFrame =
      static_cast<double>(filler->perFrameNumerator) / static_cast<double>(filler->perFrameDenominator);
  if (rest > kPlannedRest) {
    filler->bulkFrames = static_cast<uint64_t>((rest - kPlannedRest) / perFrame);
    filler->bulkBytes = filler->bulkFrames * filler->perFrameNumerator / filler->perFrameDenominator;
  }
  const uint64_t left = rest - filler->bulkBytes;
  // The last few thousand bytes: of every count of frames within one of what the rest stands
  // for, the largest sum of sizes not above the rest; the fewest zeros win, then the count
  // whose silence lasts closest to the rest's. (Allowing more frames would often avoid the
  // zeros, but adds silence the announced size does not stand for.)
  uint16_t smallest = UINT16_MAX;
  for (const SilentFrame& size : sizes) smallest = std::min(smallest, size.bytes);
  const size_t width = static_cast<size_t>(left) + 1;
  const size_t most = std::min(static_cast<size_t>(left / smallest), static_cast<size_t>(left / perFrame) + 2);
  // reached[c * width + v]: 1 + the size index of a last frame of c frames summing to v.
  std::vector<uint8_t> reached((most + 1) * width, 0);
  reached[0] = 1;
  double bestCost = 1e9 * static_cast<double>(left + 1);
  size_t bestCount = 0, bestSum = 0;
  for (size_t count = 0; count <= most; ++count) {
    uint8_t* row = &reached[count * width];
    if (count > 0) {
      const uint8_t* previous = &reached[(count - 1) * width];
      for (size_t v = 0; v < width; ++v) {
        for (size_t i = 0; i < sizes.size() && row[v] == 0; ++i) {
          if (v >= sizes[i].bytes && previous[v - sizes[i].bytes] != 0) row[v] = static_cast<uint8_t>(i + 1);
        }
      }
    }
    const double off = static_cast<double>(count) * perFrame - static_cast<double>(left);
    if (std::fabs(off) > perFrame) continue;
    size_t sum = width;
    while (sum > 0 && row[sum - 1] == 0) --sum;
    if (sum == 0) continue;
    --sum;
    const double cost = std::fabs(off) + 1e9 * static_cast<double>(left - sum);
    if (cost < bestCost) {
      bestCost = cost;
      bestCount = count;
      bestSum = sum;
    }
  }
  for (size_t count = bestCount, v = bestSum; count > 0; --count) {
    const SilentFrame& size = sizes[reached[count * width + v] - 1];
    filler->tail.push_back(size);
    v -= size.bytes;
  }
  filler->zeros = left - bestSum;
}

uint8_t Mp3ReplyFitter::fillerByte(uint64_t i) {
  const Filler& f = _filler;
  if (i < f.zeros) return 0;
  i -= f.zeros;
  uint8_t rateByte = 0;
  uint64_t at = 0;  // i's place in its frame
  if (i < f.bulkBytes) {
    // The frame i is in: the last k whose start floor(k × n / d) is not beyond i.
    const auto start = [&](uint64_t k) { return k * f.perFrameNumerator / f.perFrameDenominator; };
    uint64_t k = i * f.perFrameDenominator / f.perFrameNumerator;
    while (k > 0 && start(k) > i) --k;
    while (start(k + 1) <= i) ++k;
    at = i - start(k);
    const bool padded = start(k + 1) - start(k) > f.perFrameNumerator / f.perFrameDenominator;
    rateByte = static_cast<uint8_t>(f.ownRate | (padded ? 2 : 0));
  } else {
    i -= f.bulkBytes;
    while (_tailAt < f.tail.size() && i >= _tailStart + f.tail[_tailAt].bytes) {
      _tailStart += f.tail[_tailAt].bytes;
      ++_tailAt;
    }
    if (_tailAt == f.tail.size()) return 0;
    at = i - _tailStart;
    rateByte = f.tail[_tailAt].rateByte;
  }
  // Header, then side information and data all zero: no main data borrowed from earlier
  // frames, no spectrum, silence.
  switch (at) {
    case 0:
      return _form[0];
    case 1:
      return static_cast<uint8_t>(_form[1] | 1);  // no check word
    case 2:
      return rateByte;
    case 3:
      return _form[3];
    default:
      return 0;
  }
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
    std::memcpy(_form, p, 4);
    _hasForm = true;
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
    _fillerStart = _produced;
    const uint64_t rest = _length - _produced;
    if (_hasForm) {
      PlanFiller(_form, rest, &_filler);
    } else {
      // Not MP3 as far as it was read: nothing to make frames of.
      _filler.zeros = rest;
    }
    KIV_DEBUG("Transcoded reply: %llu bytes of stream, %llu of silent frames and %llu zeros after it",
              static_cast<unsigned long long>(_produced), static_cast<unsigned long long>(rest - _filler.zeros),
              static_cast<unsigned long long>(_filler.zeros));
  }
  const size_t k = static_cast<size_t>(std::min<uint64_t>(size, _length - _produced));
  for (size_t i = 0; i < k; ++i) buffer[i] = fillerByte(_produced + i - _fillerStart);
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
