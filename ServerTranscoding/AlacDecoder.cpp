/*
 * Decodes Apple Lossless frames into interleaved 16-bit or 24-bit PCM. A decoder is created with
 * the track's sample size and channel count, must then accept a codec description, which also
 * sizes its buffers, and only after that takes frames. Each frame gets its own FrameDecoder, which
 * reads the header, any verbatim low bytes and the Rice-coded residuals in stream order, rebuilds
 * the samples by adaptive prediction and undoes the stereo mix while writing. The sample buffers
 * belong to the AlacDecoder and are reused, so one decoder can work on only one frame at a time.
 */
#include "ServerTranscoding/AlacDecoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ServerTranscoding/AlacStream.h"

namespace {

constexpr std::size_t kCodecDescriptionOffset = 24;
constexpr std::size_t kCodecDescriptionBytes = 24;
constexpr uint32_t kRiceThreshold = 8;  // more 1 bits than this: an escaped value

// Bits of one frame, most significant first. A read past the frame's last bit gives 0 and marks
// the reader overrun, so a damaged frame never reads other memory.
class BitReader {
 public:
  BitReader(const uint8_t* data, std::size_t size) : _data(data), _size(size), _bits(uint64_t{size} * 8) {}

  // The next 32 bits without moving; bits past the frame read as 0.
  uint32_t Peek32() const {
    const std::size_t first = static_cast<std::size_t>(_position >> 3);
    uint64_t window = 0;
    // 32 bits that start inside a byte can touch five bytes, so a window of eight is loaded at
    // once. Near the end of the frame that load would cross the buffer, and the bytes are gathered
    // singly.
    if (first + 8 <= _size) {
      std::memcpy(&window, _data + first, 8);
      if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
    } else {
      for (std::size_t i = 0; i < 8; ++i)
        window = (window << 8) | (first + i < _size ? _data[first + i] : 0);
    }
    // At position 13 the window starts at byte 1, and shifting left by 5 drops the bits already
    // used.
    return static_cast<uint32_t>((window << (_position & 7)) >> 32);
  }
  // count bits (0 to 32) as an unsigned value.
  uint32_t Read(int count) {
    // Without this, count 0 would shift a 32-bit value by 32, which is undefined.
    if (count == 0) return 0;
    const uint32_t value = Peek32() >> (32 - count);
    Skip(count);
    // A value that is only partly inside the frame counts as 0 too.
    return _overrun ? 0 : value;
  }
  void Skip(int count) {
    if (_position + static_cast<uint64_t>(count) > _bits) {
      _overrun = true;
      // The position is pinned to the end, so later peeks see only zeros and the overrun flag
      // stays set.
      _position = _bits;
      return;
    }
    _position += static_cast<uint64_t>(count);
  }
  void StepBack() {
    if (_position > 0 && !_overrun) --_position;
  }
  bool Overrun() const { return _overrun; }

 private:
  const uint8_t* _data;
  std::size_t _size;
  uint64_t _bits;
  uint64_t _position = 0;
  bool _overrun = false;
};

// x sign-extended from its low width bits (1 to 32).
int32_t SignExtend(int64_t x, int width) {
  // With width 5, 0x1F is shifted up by 27 and comes back as -1, while 0x0F stays 15.
  const int shift = 32 - width;
  return static_cast<int32_t>(static_cast<uint32_t>(x) << shift) >> shift;
}

int Sign(int64_t x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

// Defined for 0 as well, giving 32; the run parameter in DecodeResiduals depends on that.
uint32_t LeadingZeros(uint32_t x) { return static_cast<uint32_t>(std::countl_zero(x)); }

// One adaptive Rice value: a unary prefix, then k bits, or after nine 1 bits width bits whole.
uint32_t DecodeValue(BitReader& bits, int width, int k, uint32_t mask) {
  // The unary prefix: up to nine 1 bits, then the 0 bit that ends it when there are fewer.
  uint32_t x = std::min<uint32_t>(static_cast<uint32_t>(std::countl_one(bits.Peek32())), kRiceThreshold + 1);
  // An escape has no closing 0 bit, so nine bits are skipped; a prefix of 1110 gives x = 3 and
  // uses four.
  bits.Skip(static_cast<int>(x > kRiceThreshold ? x : x + 1));
  if (x > kRiceThreshold) return bits.Read(width);
  if (k != 1) {
    const uint32_t extra = bits.Read(k);
    // The prefix counts steps of 2^k - 1. With k = 3 and x = 2 the base is 14, and extra bits
    // worth 5 make it 18. Extra bits worth 0 or 1 mean the base itself, coded in k - 1 bits, so
    // the last bit read belongs to the next value and is handed back.
    x *= ((uint32_t{1} << k) - 1) & mask;
    if (extra > 1)
      x += extra - 1;
    else
      bits.StepBack();
  }
  return x;
}

struct ChannelInfo {
  uint32_t predictionType = 0;
  int quantisation = 0;
  uint32_t riceModifier = 0;
  int coefficientCount = 0;
  int16_t coefficients[32] = {};
};

class FrameDecoder {
 public:
  FrameDecoder(AlacDecoder& decoder, const uint8_t* input, std::size_t size)
      : _d(decoder), _bits(input, size) {}

  int Decode(uint8_t* output, std::size_t capacity, std::size_t* outBytes);

 private:
  int Fail(const char* format, uint32_t a = 0, uint32_t b = 0) {
    AlacReport(&_d.lastMessage, format, a, b);
    return -1;
  }
  void ReadUncompressed();
  bool DecodeResiduals(int32_t* out, int width, uint32_t riceModifier);
  void Predict(const int32_t* residuals, int32_t* out, int width, ChannelInfo& info);
  void Write(uint8_t* output, int extraBytes);

  AlacDecoder& _d;
  BitReader _bits;
  int _channels = 0;
  uint32_t _count = 0;
  int _shift = 0;
  int _leftWeight = 0;
};

// Returns 0 with outBytes set, or -1 with a message in the decoder. All checks come before Write,
// so a refused frame leaves the output untouched.
int FrameDecoder::Decode(uint8_t* output, std::size_t capacity, std::size_t* outBytes) {
  const uint32_t element = _bits.Read(3);
  if (element > 1) return Fail("unsupported frame element %u\n", element);
  _channels = static_cast<int>(element) + 1;
  // Samples are written at the decoder's channel stride: another count would leave positions
  // of the output unwritten or write past it.
  if (_channels != _d.channels)
    return Fail("frame of %u channels in a stream of %u\n", static_cast<uint32_t>(_channels),
                static_cast<uint32_t>(_d.channels));
  _bits.Read(4);
  _bits.Read(12);
  const bool hasCount = _bits.Read(1) != 0;
  int extraBytes = static_cast<int>(_bits.Read(2));
  const bool notCompressed = _bits.Read(1) != 0;
  // A frame without a count of its own is a full one; a shorter frame states its length.
  _count = _d.maxSamplesPerFrame;
  if (hasCount) _count = _bits.Read(32);
  // Has to come before the count is used: reads past the end give 0, so a cut header could pass
  // for an empty frame.
  if (_bits.Overrun()) return Fail("frame header cut short\n");
  // The sample buffers hold maxSamplesPerFrame entries per channel, and the loops below index them
  // by this count alone.
  if (_count > _d.maxSamplesPerFrame)
    return Fail("frame of %u samples above the maximum of %u\n", _count, _d.maxSamplesPerFrame);
  const uint64_t bytes = uint64_t{_count} * static_cast<uint64_t>(_d.bytesPerFrame);
  if (bytes > capacity) return Fail("frame of %u samples does not fit the output\n", _count);

  if (notCompressed) {
    ReadUncompressed();
    // Raw samples already carry all their bits, so Write must not append verbatim bytes. The mix
    // fields also keep their initial 0, which leaves the channels as read.
    extraBytes = 0;
  } else {
    _shift = static_cast<int>(_bits.Read(8));
    _leftWeight = static_cast<int>(_bits.Read(8));
    if (_channels == 1) _shift = _leftWeight = 0;
    ChannelInfo info[2];
    for (int c = 0; c < _channels; ++c) {
      info[c].predictionType = _bits.Read(4);
      info[c].quantisation = static_cast<int>(_bits.Read(4));
      info[c].riceModifier = _bits.Read(3);
      // Five bits give at most 31, which fits the array of 32.
      info[c].coefficientCount = static_cast<int>(_bits.Read(5));
      for (int j = 0; j < info[c].coefficientCount; ++j)
        info[c].coefficients[j] = static_cast<int16_t>(_bits.Read(16));
    }
    if (extraBytes > 0) {
      for (uint32_t i = 0; i < _count; ++i)
        for (int c = 0; c < _channels; ++c)
          _d.verbatim[c][i] = static_cast<int32_t>(_bits.Read(extraBytes * 8));
    }
    // The verbatim bytes are not part of the predicted value, and stereo needs one more bit for
    // the channel difference: 24-bit stereo with one extra byte gives 24 - 8 + 1 = 17.
    const int width = _d.codecSampleSize - 8 * extraBytes + (_channels - 1);
    if (width < 1) return Fail("frame keeps %u uncoded bytes of %u-bit samples\n",
                               static_cast<uint32_t>(extraBytes), _d.codecSampleSize);
    for (int c = 0; c < _channels; ++c) {
      if (info[c].predictionType != 0) {
        AlacReport(&_d.lastMessage, "FIXME: unhandled predicition type: %i\n",
                   static_cast<int>(info[c].predictionType));
        return -1;
      }
      if (!DecodeResiduals(_d.residuals[c].data(), width, info[c].riceModifier)) return -1;
      Predict(_d.residuals[c].data(), _d.samples[c].data(), width, info[c]);
    }
  }
  // Raw samples are not checked while they are read, so a frame cut inside them is noticed only
  // here.
  if (_bits.Overrun()) return Fail("frame ends before its %u samples\n", _count);
  Write(output, extraBytes);
  *outBytes = static_cast<std::size_t>(bytes);
  return 0;
}

void FrameDecoder::ReadUncompressed() {
  const int size = _d.codecSampleSize;
  for (uint32_t i = 0; i < _count; ++i) {
    for (int c = 0; c < _channels; ++c) {
      int32_t value = 0;
      if (size <= 16) {
        value = SignExtend(_bits.Read(size), size);
      } else {
        const uint32_t high = _bits.Read(16);
        // AlacSetInfo admits only 16 and 24 bits, so this branch sees 24: 16 high bits followed by
        // 8 low ones.
        value = SignExtend(int64_t{high} << (size - 16) | _bits.Read(size - 16), 24);
      }
      _d.samples[c][i] = value;
    }
  }
}

// Reads _count residuals for one channel. The Rice parameter follows a running history of recent
// magnitudes, so one misread value spoils everything after it; on damage the method reports and
// returns false.
bool FrameDecoder::DecodeResiduals(int32_t* out, int width, uint32_t riceModifier) {
  const int limit = _d.riceParameterLimit;
  const uint32_t mask = limit >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << limit) - 1;
  // history stays within [0, 65535 * 512): m is below 512 and large values reset it.
  const int64_t multiplier = (riceModifier * _d.riceHistoryMultiplier) / 4;
  int64_t history = _d.riceInitialHistory;
  uint32_t signModifier = 0;
  for (uint32_t i = 0; i < _count; ++i) {
    // A larger history gives a larger k: 2560 >> 9 is 5, plus 3 is 8, so k is 3 unless the limit
    // is lower. History 0 gives 1.
    const int k = std::min(31 - static_cast<int>(LeadingZeros(static_cast<uint32_t>(history >> 9) + 3)), limit);
    // A zero run ends where a nonzero value follows, so that value is stored less one and
    // signModifier adds it back.
    const uint32_t v = DecodeValue(_bits, width, k, 0xFFFFFFFFu) + signModifier;
    const int64_t magnitude = (int64_t{v} + 1) / 2;
    // Signs are folded into the lowest bit: 0, 1, 2, 3, 4 stand for 0, -1, 1, -2, 2.
    out[i] = static_cast<int32_t>((v & 1) != 0 ? -magnitude : magnitude);
    signModifier = 0;
    history += int64_t{v} * multiplier - ((history * multiplier) >> 9);
    if (v > 0xFFFF) history = 0xFFFF;
    if (history < 128 && i + 1 < _count) {
      // A quiet stretch: a run of zero residuals.
      signModifier = 1;
      // The parameter grows as the history shrinks: 127 gives 25 + 2 - 24 = 3, and 0 gives 32 + 0
      // - 24 = 8.
      const int runK = static_cast<int>(LeadingZeros(static_cast<uint32_t>(history))) +
                       static_cast<int>((history + 16) >> 6) - 24;
      const uint32_t run = DecodeValue(_bits, 16, runK, mask);
      // Keeps the fill inside the buffer; i + 1 is below _count here, so the subtraction cannot
      // wrap.
      if (run > _count - i - 1) {
        AlacReport(&_d.lastMessage, "zero run of %u past the frame's %u samples\n", run, _count);
        return false;
      }
      std::fill(out + i + 1, out + i + 1 + run, 0);
      i += run;
      if (run > 0xFFFF) signModifier = 0;
      history = 0;
    }
    if (_bits.Overrun()) {
      AlacReport(&_d.lastMessage, "frame ends before its %u samples\n", _count);
      return false;
    }
  }
  return true;
}

// Rebuilds samples from residuals. The first sample is stored as it is, the next ones add to their
// predecessor until enough exist for the filter, and the rest use the coefficients. Those are
// adapted in place, starting afresh from each frame's header.
void FrameDecoder::Predict(const int32_t* residuals, int32_t* out, int width, ChannelInfo& info) {
  if (_count == 0) return;
  const int c = info.coefficientCount;
  const int q = info.quantisation;
  int16_t* coef = info.coefficients;
  out[0] = residuals[0];
  if (c == 0) {
    std::copy(residuals + 1, residuals + _count, out + 1);
    return;
  }
  // 31 is plain first-order prediction.
  const uint32_t warmUp = c == 31 ? _count - 1 : std::min<uint32_t>(static_cast<uint32_t>(c), _count - 1);
  for (uint32_t i = 1; i <= warmUp; ++i) out[i] = SignExtend(int64_t{out[i - 1]} + residuals[i], width);
  if (c == 31) return;
  const int64_t rounding = q > 0 ? int64_t{1} << (q - 1) : 0;
  for (uint32_t i = static_cast<uint32_t>(c) + 1; i < _count; ++i) {
    // The sample just before the filter window serves as the zero level: the coefficients weigh
    // differences from it, with coef[0] on the newest sample.
    const int64_t base = out[i - c - 1];
    int64_t sum = 0;
    for (int j = 0; j < c; ++j) sum += int64_t{coef[j]} * (out[i - 1 - j] - base);
    out[i] = SignExtend(residuals[i] + base + ((sum + rounding) >> q), width);
    // The coefficients follow the sign of the error, until the error they explain is used up
    // (one direction per sample).
    int64_t error = residuals[i];
    const int direction = Sign(error);
    for (int j = 0; j < c && Sign(error) == direction && direction != 0; ++j) {
      // Goes from the oldest sample of the window to the newest, so j = 0 pairs out[i - c] with
      // the last coefficient, the same pairing as in the sum above.
      const int64_t d = base - out[i - c + j];
      const int sign = Sign(d) * direction;
      // With a positive error and d above 0 the sample lies below base, so lowering its
      // coefficient raises the next prediction.
      coef[c - 1 - j] = static_cast<int16_t>(coef[c - 1 - j] - sign);
      // d * sign has the sign of the error, so the error moves towards zero. With q = 4, d = 40
      // and j = 1, an error of 5 drops by 2 * (40 >> 4) = 4 to 1.
      error -= (j + 1) * ((d * sign) >> q);
    }
  }
}

void FrameDecoder::Write(uint8_t* output, int extraBytes) {
  const int32_t* a = _d.samples[0].data();
  const int32_t* b = _d.samples[1].data();
  // Shifts past 63 bits are 0 or -1 anyway: an arithmetic shift by 63 gives the same.
  const int shift = std::min(_shift, 63);
  for (uint32_t i = 0; i < _count; ++i) {
    int32_t values[2] = {a[i], 0};
    if (_channels == 2) {
      if (_leftWeight != 0) {
        // The second channel holds left minus right, the first a weighted mix. With a = 10, b = 4,
        // weight 1 and shift 1, right is 10 - 2 = 8 and left is 8 + 4 = 12.
        const int32_t right = static_cast<int32_t>(a[i] - ((int64_t{b[i]} * _leftWeight) >> shift));
        values[0] = static_cast<int32_t>(int64_t{right} + b[i]);
        values[1] = right;
      } else {
        values[1] = b[i];
      }
    }
    for (int c = 0; c < _channels; ++c) {
      if (_d.codecSampleSize == 16) {
        const int16_t sample = static_cast<int16_t>(values[c]);
        std::memcpy(output, &sample, sizeof sample);
        output += sizeof sample;
        continue;
      }
      uint32_t value = static_cast<uint32_t>(values[c]);
      if (extraBytes > 0) {
        const int bits = 8 * extraBytes;
        // Puts the verbatim low bytes back under the predicted part: 0x1234 with one extra byte
        // 0x56 becomes 0x123456.
        value = (value << bits) | (static_cast<uint32_t>(_d.verbatim[c][i]) & ((uint32_t{1} << bits) - 1));
      }
      *output++ = static_cast<uint8_t>(value);
      *output++ = static_cast<uint8_t>(value >> 8);
      *output++ = static_cast<uint8_t>(value >> 16);
    }
  }
}

uint32_t Big32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

std::unique_ptr<AlacDecoder> AlacCreateDecoder(int sampleSize, int channels) {
  auto decoder = std::make_unique<AlacDecoder>();
  decoder->sampleSize = sampleSize;
  decoder->channels = channels;
  decoder->bytesPerFrame = (sampleSize / 8) * channels;
  return decoder;
}

// Takes the stream parameters from the codec description and allocates the buffers last, so a new
// decoder whose description was refused still has none and decodes nothing.
bool AlacSetInfo(AlacDecoder& d, const uint8_t* codecData, std::size_t length) {
  if (length < kCodecDescriptionOffset + kCodecDescriptionBytes) {
    AlacReport(&d.lastMessage, "codec description too short (%zu bytes)\n", length);
    return false;
  }
  const uint8_t* p = codecData + kCodecDescriptionOffset;
  d.maxSamplesPerFrame = Big32(p);
  d.compatibleVersion = p[4];
  d.codecSampleSize = p[5];
  d.riceHistoryMultiplier = p[6];
  d.riceInitialHistory = p[7];
  d.riceParameterLimit = p[8];
  d.codecChannels = p[9];
  d.maxRun = static_cast<uint16_t>(p[10] << 8 | p[11]);
  d.maxFrameBytes = Big32(p + 12);
  d.averageBitRate = Big32(p + 16);
  d.codecSampleRate = Big32(p + 20);
  if (d.codecSampleSize == 20 || d.codecSampleSize == 32) {
    AlacReport(&d.lastMessage, "FIXME: unimplemented sample size %i\n", d.codecSampleSize);
    return false;
  }
  if (d.codecSampleSize != 16 && d.codecSampleSize != 24) {
    AlacReport(&d.lastMessage, "unsupported sample size %i\n", d.codecSampleSize);
    return false;
  }
  // The output is sized from the sample description and written by the codec's sample size.
  if (d.sampleSize != d.codecSampleSize) {
    AlacReport(&d.lastMessage, "sample size %i of the codec differs from %i of the track\n",
               d.codecSampleSize, d.sampleSize);
    return false;
  }
  if (d.channels != 1 && d.channels != 2) {
    AlacReport(&d.lastMessage, "unsupported channel count %i\n", d.channels);
    return false;
  }
  // The product is formed in 64 bits, as a large count from the file would wrap in 32. Zero is
  // refused because empty buffers mark a decoder that is not set up.
  if (d.maxSamplesPerFrame == 0 ||
      uint64_t{d.maxSamplesPerFrame} * static_cast<uint64_t>(d.bytesPerFrame) > kAlacMaxOutputBytes) {
    AlacReport(&d.lastMessage, "unsupported maximum of %u samples per frame\n", d.maxSamplesPerFrame);
    return false;
  }
  for (int c = 0; c < 2; ++c) {
    d.residuals[c].assign(d.maxSamplesPerFrame, 0);
    d.samples[c].assign(d.maxSamplesPerFrame, 0);
    d.verbatim[c].assign(d.maxSamplesPerFrame, 0);
  }
  return true;
}

int AlacDecodeFrame(AlacDecoder& decoder, const uint8_t* input, std::size_t inputSize,
                    uint8_t* output, std::size_t outputCapacity, std::size_t* outBytes) {
  *outBytes = 0;
  // Empty buffers mean that no codec description has been accepted yet.
  if (decoder.samples[0].empty()) {
    AlacReport(&decoder.lastMessage, "decoder without codec description\n");
    return -1;
  }
  return FrameDecoder(decoder, input, inputSize).Decode(output, outputCapacity, outBytes);
}
