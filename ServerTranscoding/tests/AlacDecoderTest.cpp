// The frame decoder on frames made bit by bit: every coding path gives the samples worked out
// by hand, and damaged frames fail without writing or reporting a byte.
#include "ServerTranscoding/AlacDecoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ServerTranscoding/tests/AlacTestSupport.h"

namespace {

using alactest::BitWriter;
using alactest::CodecSettings;

// The settings serve twice: as the track's sample size and channel count for the constructor, and
// as the codec description for AlacSetInfo, so the two agree. A refused description only records a
// failure here; the decoder is still returned and the caller's test goes on.
std::unique_ptr<AlacDecoder> MakeDecoder(const CodecSettings& settings) {
  auto decoder = AlacCreateDecoder(settings.sampleSize, settings.channels);
  const std::vector<uint8_t> codec = alactest::CodecData(settings);
  EXPECT_TRUE(AlacSetInfo(*decoder, codec.data(), codec.size()));
  return decoder;
}

// What one call of DecodeFrame gave, with the byte buffer already turned into numbers so that
// 16-bit and 24-bit frames compare alike.
struct Output {
  int result = 0;
  std::size_t bytes = 0;
  std::vector<int32_t> values;  // interleaved, sign-extended
  std::string diagnostic;
};

// Decodes into a buffer of the largest output size filled with 0xA5, so a byte written beyond the
// reported count shows up. The diagnostics go to the standard error stream, which is captured only
// around the decoder call.
Output DecodeFrame(AlacDecoder& decoder, const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> buffer(kAlacMaxOutputBytes, 0xA5);
  Output out;
  testing::internal::CaptureStderr();
  out.result = AlacDecodeFrame(decoder, frame.data(), frame.size(), buffer.data(), buffer.size(),
                               &out.bytes);
  out.diagnostic = testing::internal::GetCapturedStderr();
  // 2 or 3 bytes per value. The loop takes whole values only, so an odd remainder in the byte
  // count is not read.
  const int width = decoder.sampleSize / 8;
  for (std::size_t at = 0; at + width <= out.bytes; at += width) {
    if (width == 2) {
      int16_t v;
      std::memcpy(&v, &buffer[at], 2);
      out.values.push_back(v);
    } else {
      // 24-bit output is little-endian. Shifting left by 8 moves bit 23 into the sign bit and
      // shifting back spreads it: 0xFFFFFE becomes 0xFFFFFE00 and then -2.
      const uint32_t v = buffer[at] | buffer[at + 1] << 8 | buffer[at + 2] << 16;
      out.values.push_back(static_cast<int32_t>(v << 8) >> 8);
    }
  }
  // Nothing past the reported bytes was touched.
  for (std::size_t at = out.bytes; at < buffer.size(); ++at)
    if (buffer[at] != 0xA5) ADD_FAILURE() << "byte " << at << " written past the output";
  return out;
}

// The small maximum matters: a frame whose header has no count holds exactly the maximum, so with
// the default the cases below must supply 4 values.
CodecSettings Mono(uint32_t max = 4) {
  CodecSettings s;
  s.channels = 1;
  s.maxSamplesPerFrame = max;
  return s;
}

// A case's build function writes the element without an end marker, which the loop of the test
// appends. The expected values are interleaved, left before right.
struct FrameCase {
  const char* name;
  CodecSettings codec;
  std::function<void(BitWriter&)> build;
  std::vector<int32_t> expected;
};

// Residual widths: 16-bit mono 16, stereo 17.
void Residuals(BitWriter& w, const std::vector<int32_t>& values, int width) {
  // The width must match what the decoder derives from the sample size and channels, or the bits
  // after the first escaped value are read out of step.
  for (int32_t v : values) w.Residual(v, width);
}

// The expected values are calculated by hand from the residuals, so a change in prediction,
// rounding or channel mixing shows as a wrong number and not merely as a failure.
TEST(AlacDecodeFrame, DecodesEveryCodingPath) {
  CodecSettings stereo;
  CodecSettings quiet = Mono(6);
  quiet.initialHistory = 0;  // every residual is followed by a zero run
  CodecSettings deep = Mono(3);
  deep.sampleSize = 24;
  CodecSettings deepStereo;
  deepStereo.sampleSize = 24;
  deepStereo.maxSamplesPerFrame = 2;
  const FrameCase cases[] = {
      {"uncompressed stereo, no count: the maximum", stereo,
       [](BitWriter& w) {
         // The header's arguments are the element (0 mono, 1 stereo), the optional sample count,
         // the uncoded low bytes per sample and the uncompressed flag. Without a count the frame
         // holds the maximum of 4 samples, hence 8 values.
         w.Header(1, std::nullopt, 0, true);
         for (int16_t v : {1, -1, 32767, -32768, 0, 7, -300, 300}) w.Put(static_cast<uint16_t>(v), 16);
       },
       {1, -1, 32767, -32768, 0, 7, -300, 300}},
      {"uncompressed mono with a count", Mono(),
       [](BitWriter& w) {
         w.Header(0, 3, 0, true);
         for (int16_t v : {5, -6, 7}) w.Put(static_cast<uint16_t>(v), 16);
       },
       {5, -6, 7}},
      {"uncompressed 24-bit stereo: 16 bits then 8", deepStereo,
       [](BitWriter& w) {
         w.Header(1, std::nullopt, 0, true);
         // The mask keeps the low 24 bits of a negative value, so -2 is written as 0xFFFFFE. The
         // top 16 bits go first and the low 8 follow, as the decoder reads them.
         for (int32_t v : {0x123456, -2, -0x800000, 0x7FFFFF}) w.Put(static_cast<uint32_t>(v) & 0xFFFFFF, 24);
       },
       {0x123456, -2, -0x800000, 0x7FFFFF}},
      {"no coefficients: the residuals", Mono(),
       [](BitWriter& w) {
         // The 16 zero bits are the shift and weight bytes used for stereo mixing, present in a
         // mono frame too. Channel then takes the prediction type, the quantisation, one more
         // setting left at 0, and the coefficients.
         w.Header(0, std::nullopt, 0, false).Put(0, 16).Channel(0, 0, 0, {});
         Residuals(w, {3, -4, 1000, -32768}, 16);
       },
       {3, -4, 1000, -32768}},
      {"31 coefficients: first-order prediction", Mono(),
       [](BitWriter& w) {
         // With 31 coefficients their values do not count: each sample is the one before plus its
         // residual, so 5, 5+1=6, 6-2=4, 4+3=7. The 9s would spoil the result if they were used.
         w.Header(0, std::nullopt, 0, false).Put(0, 16).Channel(0, 0, 0, std::vector<int16_t>(31, 9));
         Residuals(w, {5, 1, -2, 3}, 16);
       },
       {5, 6, 4, 7}},
      {"one coefficient, quantisation 0: no rounding term", Mono(),
       [](BitWriter& w) {
         // The first two samples are 5 and 5+3=8. From then on the prediction works on differences
         // from an older base sample: (8-5)*1 on base 5 gives 8, then (8-8)*1 on base 8 gives 8.
         w.Header(0, std::nullopt, 0, false).Put(0, 16).Channel(0, 0, 0, {1});
         Residuals(w, {5, 3, 0, 0}, 16);
       },
       {5, 8, 8, 8}},
      {"one coefficient, quantisation 1: rounded", Mono(),
       [](BitWriter& w) {
         // The sum gets a rounding term of 1 before the shift by 1. The third sample is
         // ((8-5)+1)>>1 = 2 on base 5, so 7; the fourth is ((7-8)+1)>>1 = 0 on base 8, so 8.
         w.Header(0, std::nullopt, 0, false).Put(0, 16).Channel(0, 1, 0, {1});
         Residuals(w, {5, 3, 0, 0}, 16);
       },
       {5, 8, 7, 8}},
      {"the coefficient adapts to the error's sign", Mono(),
       [](BitWriter& w) {
         w.Header(0, std::nullopt, 0, false).Put(0, 16).Channel(0, 0, 0, {1});
         // The third sample is 5+3+2=10. Its positive residual raises the coefficient from 1 to 2,
         // so the fourth is 8+(10-8)*2=12; without the adaptation it would be 10.
         Residuals(w, {5, 3, 2, 0}, 16);
       },
       {5, 8, 10, 12}},
      {"stereo decorrelation, shift 1, weight 1", stereo,
       [](BitWriter& w) {
         // The two bytes are shift and weight. Right is the first channel less
         // (second*weight)>>shift, and left is right plus second. For 10 and 4: right 10-2=8, left
         // 12. For 10 and -3 the shift rounds down to -2: right 12, left 9.
         w.Header(1, 2, 0, false).Put(1, 8).Put(1, 8).Channel(0, 0, 0, {}).Channel(0, 0, 0, {});
         Residuals(w, {10, 10}, 17);
         Residuals(w, {4, -3}, 17);
       },
       {12, 8, 9, 12}},
      {"a shift past 63 bits", stereo,
       [](BitWriter& w) {
         // A shift by 200 is undefined in C++ on a 64-bit value, so the decoder has to limit it.
         // The result is that of shifting every bit out: 4 becomes 0 and gives 14 and 10, while -3
         // becomes -1 and gives 8 and 11.
         w.Header(1, 2, 0, false).Put(200, 8).Put(1, 8).Channel(0, 0, 0, {}).Channel(0, 0, 0, {});
         Residuals(w, {10, 10}, 17);
         Residuals(w, {4, -3}, 17);
       },
       {14, 10, 8, 11}},
      {"zero runs after a quiet history", quiet,
       [](BitWriter& w) {
         w.Header(0, std::nullopt, 0, false).Put(0, 16).Channel(0, 0, 0, {});
         // Even codes stand for value/2 and odd ones for -(code+1)/2, so 3 is -2. A run is written
         // as its length plus 1 in 8 bits, but a run of 0 takes only 7 zero bits. The residual
         // after a run, even an empty one, is stored one lower: 2 is read as 3. No run follows the
         // sixth sample, which fills the frame.
         w.Coded(3, 16);               // -2
         w.Put(0, 1).Put(3, 8);        // a run of 2
         w.Coded(2, 16);               // +1 after a run: -2
         w.Put(0, 1).Put(0, 7);        // a run of 0
         w.Coded(0, 16);               // -1
         w.Put(0, 1).Put(0, 7);
         w.Coded(4, 16);               // -3
       },
       {-2, 0, 0, -2, -1, -3}},
      {"24 bits with one uncoded low byte", deep,
       [](BitWriter& w) {
         w.Header(0, std::nullopt, 1, false).Put(0, 16).Channel(0, 0, 0, {});
         // The uncoded low bytes of the samples come together before the residuals, which are then
         // 24-8=16 bits wide. A sample is residual<<8 | low byte: 1 and 0x12 give 0x112, -1 and
         // 0xFF give -1.
         w.Put(0x12, 8).Put(0xFF, 8).Put(0x00, 8);
         Residuals(w, {1, -1, 300}, 16);
       },
       {0x112, -1, 300 << 8}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = MakeDecoder(c.codec);
    BitWriter w;
    c.build(w);
    // Element 7 ends the frame.
    w.Put(7, 3);
    Output out = DecodeFrame(*decoder, w.Bytes());
    // The assertion ends the whole test, so cases after a failed decode are not run.
    ASSERT_EQ(0, out.result) << out.diagnostic;
    EXPECT_EQ(c.expected, out.values);
    EXPECT_EQ(c.expected.size() * decoder->sampleSize / 8, out.bytes);
  }
}

TEST(AlacDecodeFrame, EscapesUseTheFullResidualWidth) {
  // Values of 16 bits and more: stereo residuals are 17 bits wide.
  auto decoder = MakeDecoder(CodecSettings{});
  BitWriter w;
  // Weight 0 turns the stereo mixing off: the first channel goes to the left and the second to the
  // right unchanged.
  w.Header(1, 2, 0, false).Put(0, 16).Channel(0, 0, 0, {}).Channel(0, 0, 0, {});
  Residuals(w, {-32768, 32767}, 17);
  // These values need the 17th bit. 65535 has the low bits 0xFFFF, which is -1 in the output, and
  // -65536 has 0x0000, which is 0. An escape read with 16 bits would also shift what follows it.
  Residuals(w, {65535, -65536}, 17);
  Output out = DecodeFrame(*decoder, w.Bytes());
  ASSERT_EQ(0, out.result) << out.diagnostic;
  // The output keeps the low 16 bits.
  EXPECT_EQ((std::vector<int32_t>{-32768, -1, 32767, 0}), out.values);
}

// Damage may be noticed only after some samples are decoded, as with the cut residuals, yet the
// caller must see -1, a count of 0 and an untouched buffer.
TEST(AlacDecodeFrame, DamagedFramesFailWithoutOutput) {
  struct Case {
    const char* name;
    CodecSettings codec;
    std::function<void(BitWriter&)> build;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"element 2", CodecSettings{}, [](BitWriter& w) { w.Put(2, 3).Put(0, 32); }, "element 2"},
      {"element 7", CodecSettings{}, [](BitWriter& w) { w.Put(7, 3).Put(0, 32); }, "element 7"},
      {"a mono frame in a stereo stream", CodecSettings{},
       [](BitWriter& w) { w.Header(0, 1, 0, true).Put(1, 16); }, "1 channels in a stream of 2"},
      {"a stereo frame in a mono stream", Mono(),
       [](BitWriter& w) { w.Header(1, 1, 0, true).Put(1, 32); }, "2 channels in a stream of 1"},
      {"a count above the maximum", Mono(),
       [](BitWriter& w) { w.Header(0, 5, 0, true).Put(0, 5 * 16); }, "5 samples above the maximum of 4"},
      {"a huge count", Mono(),
       [](BitWriter& w) { w.Header(0, 0xFFFFFFFF, 0, true); }, "above the maximum"},
      {"prediction type 1", Mono(),
       [](BitWriter& w) {
         w.Header(0, std::nullopt, 0, false).Put(0, 16).Channel(1, 0, 0, {});
         Residuals(w, {1, 2, 3, 4}, 16);
       },
       "FIXME: unhandled predicition type: 1\n"},
      {"a zero run past the frame", [] { CodecSettings s = Mono(); s.initialHistory = 0; return s; }(),
       [](BitWriter& w) {
         w.Header(0, std::nullopt, 0, false).Put(0, 16).Channel(0, 0, 0, {});
         // Code 1 is the sample -1, and 11 is a run of 10. That makes 11 samples where 4 fit, so
         // the run must be checked before the zeros are stored.
         w.Coded(1, 16).Put(0, 1).Put(11, 8);  // a run of 10 after 1 of 4 samples
       },
       "zero run of 10 past the frame's 4 samples"},
      {"residuals cut short", Mono(),
       [](BitWriter& w) {
         w.Header(0, std::nullopt, 0, false).Put(0, 16).Channel(0, 0, 0, {});
         Residuals(w, {1000, 2000, 3000}, 16);
         w.Put(0x1FF, 9);  // an escape whose 16 bits are missing
       },
       "frame ends before its 4 samples"},
      {"uncompressed samples cut short", CodecSettings{},
       [](BitWriter& w) { w.Header(1, std::nullopt, 0, true).Put(1, 16 * 7); }, "frame ends"},
      {"a header cut short", CodecSettings{}, [](BitWriter& w) { w.Header(1, std::nullopt, 0, true); w.Put(0, 0); },
       "frame ends"},
      {"uncoded bytes for the whole sample", Mono(),
       [](BitWriter& w) {
         // Three uncoded bytes are 24 bits, more than the 16 of the sample, so no residual width
         // is left. The 96 bits for four samples are supplied so that the frame does not fail for
         // being short.
         w.Header(0, std::nullopt, 3, false).Put(0, 16).Channel(0, 0, 0, {}).Put(0, 4 * 24);
       },
       "uncoded bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = MakeDecoder(c.codec);
    BitWriter w;
    c.build(w);
    Output out = DecodeFrame(*decoder, w.Bytes());
    EXPECT_EQ(-1, out.result);
    // With 0 bytes reported, DecodeFrame's pattern check covers the whole buffer, so this also
    // shows that nothing was written.
    EXPECT_EQ(0u, out.bytes);
    EXPECT_NE(std::string::npos, out.diagnostic.find(c.diagnostic)) << out.diagnostic;
  }
  // An empty frame.
  auto decoder = MakeDecoder(CodecSettings{});
  // The data pointer of an empty vector may be null, so the size has to be checked before the
  // first read.
  EXPECT_EQ(-1, DecodeFrame(*decoder, {}).result);
}

// The sample size and channel count given to the constructor come from the track, the rest from
// the codec description. Three channels are refused although the description still says two, so
// the track's count is the one checked.
TEST(AlacSetInfo, RefusesWhatCannotBeDecodedSafely) {
  struct Case {
    const char* name;
    int trackSampleSize;
    int trackChannels;
    CodecSettings codec;
    bool accepted;
    const char* diagnostic;
  };
  // Starts from the default settings and changes only what a case is about.
  auto with = [](auto change) {
    CodecSettings s;
    change(s);
    return s;
  };
  // The limit is in output bytes, not samples. 63488 stereo samples of 16 bits take 63488*4 =
  // 253952 bytes and fit, while one more needs 253956. At 24 bits, 42325*6 = 253950 fits too.
  const Case cases[] = {
      {"16-bit stereo", 16, 2, CodecSettings{}, true, ""},
      {"24-bit mono", 24, 1, with([](CodecSettings& s) { s.sampleSize = 24; s.channels = 1; }), true, ""},
      {"20 bits", 20, 2, with([](CodecSettings& s) { s.sampleSize = 20; }), false,
       "FIXME: unimplemented sample size 20\n"},
      {"32 bits", 32, 2, with([](CodecSettings& s) { s.sampleSize = 32; }), false,
       "FIXME: unimplemented sample size 32\n"},
      {"8 bits", 8, 2, with([](CodecSettings& s) { s.sampleSize = 8; }), false, "unsupported sample size 8"},
      {"track and codec disagree", 16, 2, with([](CodecSettings& s) { s.sampleSize = 24; }), false,
       "sample size 24 of the codec differs from 16"},
      {"three channels", 16, 3, CodecSettings{}, false, "unsupported channel count 3"},
      {"no channel", 16, 0, CodecSettings{}, false, "unsupported channel count 0"},
      {"maximum 0", 16, 2, with([](CodecSettings& s) { s.maxSamplesPerFrame = 0; }), false,
       "maximum of 0 samples"},
      {"maximum 2^31", 16, 2, with([](CodecSettings& s) { s.maxSamplesPerFrame = 0x80000000; }), false,
       "maximum of 2147483648 samples"},
      {"just fits the output", 16, 2, with([](CodecSettings& s) { s.maxSamplesPerFrame = 63488; }), true, ""},
      {"one sample too many", 16, 2, with([](CodecSettings& s) { s.maxSamplesPerFrame = 63489; }), false,
       "maximum of 63489 samples"},
      {"24-bit stereo just fits", 24, 2,
       with([](CodecSettings& s) { s.sampleSize = 24; s.maxSamplesPerFrame = 42325; }), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = AlacCreateDecoder(c.trackSampleSize, c.trackChannels);
    const std::vector<uint8_t> codec = alactest::CodecData(c.codec);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.accepted, AlacSetInfo(*decoder, codec.data(), codec.size()));
    const std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, diagnostic.find(c.diagnostic)) << diagnostic;
  }
  // A decoder whose description was refused must refuse to decode as well. The count starts at 1
  // so that the final 0 proves it was reset.
  auto decoder = AlacCreateDecoder(16, 2);
  const std::vector<uint8_t> codec = alactest::CodecData(CodecSettings{});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(AlacSetInfo(*decoder, codec.data(), 47));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("too short (47 bytes)"));
  uint8_t out[8];
  std::size_t bytes = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, AlacDecodeFrame(*decoder, codec.data(), codec.size(), out, sizeof out, &bytes));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, bytes);
}

}  // namespace
