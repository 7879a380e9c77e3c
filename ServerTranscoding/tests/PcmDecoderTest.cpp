// The decoders on real files of the fixture kit, against Debian's own command-line decoders
// of the same formats, and on damaged and mislabelled files.
#include "ServerTranscoding/PcmDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/media/MediaFixtures.h"
#include "tests/support/KivTestSupport.h"
#include "Xml/XFileType.h"

namespace {

using kivtest::LogCapture;
using kivtest::MediaFixture;
using kivtest::TempDir;

KivFilePath PathOf(const std::string& file) { return KivFilePath(KivUtf8String(file)); }

struct Decoded {
  bool opened = false;
  int last = 0;  // the Decode result that ended the run
  std::vector<int16_t> samples;
};

// Opens file with a decoder of type and decodes it to its end, at most maxBlocks blocks.
Decoded DecodeFile(int32_t type, uint16_t channels, int32_t rate, const std::string& file,
                   uint32_t offsetInSeconds = 0, uint32_t offsetInBytes = 0,
                   int maxBlocks = 100000) {
  Decoded out;
  std::unique_ptr<PcmDecoder> decoder = PcmDecoder::Create(channels, rate, type);
  if (!decoder) return out;
  out.opened = decoder->Open(PathOf(file), offsetInSeconds, offsetInBytes);
  if (!out.opened) return out;
  for (int block = 0; block < maxBlocks; ++block) {
    out.last = decoder->Decode();
    if (out.last != 1) break;
    uint32_t count = 0;
    const int16_t* samples = decoder->GetBuffer(&count);
    out.samples.insert(out.samples.end(), samples, samples + count);
  }
  return out;
}

// The raw little-endian 16-bit output of a command that writes it to "$OUT".
std::vector<int16_t> ToolPcm(const std::string& command) {
  TempDir dir;
  const std::string file = dir.File("out.raw");
  std::string line = "OUT='" + file + "'; (" + command + ") 2>/dev/null";
  EXPECT_EQ(0, kivtest::RunCommand(line)) << line;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

std::string ToolText(const std::string& command) {
  std::string output;
  EXPECT_EQ(0, kivtest::RunCommand(command + " 2>/dev/null", &output)) << command;
  return output;
}

// The length of the audio stream in samples per channel, as ffprobe tells it.
uint64_t ProbeSamples(const std::string& file) {
  return std::strtoull(
      ToolText("ffprobe -v error -select_streams a -show_entries stream=duration_ts -of csv=p=0 '" +
               file + "'").c_str(), nullptr, 10);
}

// The shift of ours against theirs (in 16-bit values, a multiple of channels, either way up
// to limit) that makes the common part closest; the largest difference there.
struct Alignment {
  long shift = 0;
  int maxDifference = 1 << 16;
  std::size_t common = 0;
};
Alignment Align(const std::vector<int16_t>& ours, const std::vector<int16_t>& theirs,
                long limit, int channels) {
  Alignment best;
  // Of equally close shifts the one furthest back wins. A shift stops comparing once it is
  // worse than the best so far, so the likely winner, no shift, goes first: when it matches
  // exactly every other shift stops at its first differing value instead of at the end.
  auto tryShift = [&](long shift, bool winsTies) {
    const std::size_t a = shift > 0 ? static_cast<std::size_t>(shift) : 0;
    const std::size_t b = shift < 0 ? static_cast<std::size_t>(-shift) : 0;
    if (a >= ours.size() || b >= theirs.size()) return;
    const std::size_t common = std::min(ours.size() - a, theirs.size() - b);
    const int allowed = winsTies ? best.maxDifference : best.maxDifference - 1;
    int worst = 0;
    for (std::size_t i = 0; i < common && worst <= allowed; ++i)
      worst = std::max(worst, std::abs(ours[a + i] - theirs[b + i]));
    if (worst <= allowed) best = {shift, worst, common};
  };
  const long first = limit / channels * channels;  // the furthest shift either way
  tryShift(0, false);
  for (long shift = -channels; shift >= -first; shift -= channels) tryShift(shift, true);
  for (long shift = channels; shift <= first; shift += channels) tryShift(shift, false);
  return best;
}

TEST(PcmDecoder, CreateKnowsOnlyTheDecodedTypes) {
  for (int32_t type : {FILETYPE_M4A, FILETYPE_MP3, FILETYPE_FLAC, FILETYPE_ALAC})
    EXPECT_NE(nullptr, PcmDecoder::Create(2, 44100, type)) << type;
  for (int32_t type : {FILETYPE_M4P, FILETYPE_M4B, FILETYPE_WMA, FILETYPE_OGGVORBIS}) {
    LogCapture log;
    EXPECT_EQ(nullptr, PcmDecoder::Create(2, 44100, type));
    EXPECT_EQ(1, log.Count("Unsupported PCM decoding requested for file type " +
                           std::to_string(type)));
  }
}

// --- FLAC ---------------------------------------------------------------------------------

const char kFlacTool[] = "flac -s -d -c --force-raw-format --endian=little --sign=signed ";


TEST(PcmDecoderFlac, BitIdenticalToFlacFromTheStartAndAfterASeek) {
  const std::string file = MediaFixture("plain.flac");
  Decoded whole = DecodeFile(FILETYPE_FLAC, 2, 44100, file);
  ASSERT_TRUE(whole.opened);
  EXPECT_EQ(0, whole.last);
  EXPECT_EQ(ToolPcm(std::string(kFlacTool) + "'" + file + "' > \"$OUT\""), whole.samples);
  const uint64_t total = ProbeSamples(file);
  EXPECT_EQ(2 * total, whole.samples.size());
  for (uint32_t offset : {16384u, 1u, 30000u}) {
    SCOPED_TRACE(offset);
    const uint64_t skip = total * offset / 32767;
    Decoded part = DecodeFile(FILETYPE_FLAC, 2, 44100, file, 0, offset);
    ASSERT_TRUE(part.opened);
    EXPECT_EQ(0, part.last);
    EXPECT_EQ(2 * (total - skip), part.samples.size());
    EXPECT_EQ(ToolPcm(std::string(kFlacTool) + "--skip=" + std::to_string(skip) + " '" + file +
                      "' > \"$OUT\""),
              part.samples);
  }
  // offsetInSeconds alone does not seek.
  EXPECT_EQ(whole.samples, DecodeFile(FILETYPE_FLAC, 2, 44100, file, 1, 0).samples);
}

TEST(PcmDecoderFlac, UnsupportedStreamsFailInsteadOfEnding) {
  for (const char* name : {"bits24.flac", "mono.flac"}) {
    SCOPED_TRACE(name);
    LogCapture log;
    Decoded out = DecodeFile(FILETYPE_FLAC, 2, 44100, MediaFixture(name));
    EXPECT_TRUE(out.opened);
    EXPECT_EQ(-1, out.last);
    EXPECT_TRUE(out.samples.empty());
    EXPECT_EQ(1, log.Count("only supports 16bit stereo streams"));
  }
}

// The catalogue's rate and channels are what the file said when it was scanned; the file's
// own values win when it changed since, with a warning.
TEST(PcmDecoderFlac, TheFilesOwnFormatWinsOverTheCatalogue) {
  const std::string file = MediaFixture("plain.flac");
  LogCapture log;
  Decoded out = DecodeFile(FILETYPE_FLAC, 1, 22050, file);
  ASSERT_TRUE(out.opened);
  EXPECT_EQ(0, out.last);
  EXPECT_EQ(DecodeFile(FILETYPE_FLAC, 2, 44100, file).samples, out.samples);
  EXPECT_EQ(1, log.Count("the file's sample rate 44100 differs from the catalogue's 22050")) << log.Text();
  EXPECT_EQ(1, log.Count("the file's 2 channels differ from the catalogue's 1")) << log.Text();
  EXPECT_EQ(0, log.Count("Assertion failure"));
}

TEST(PcmDecoderFlac, CutFileFailsAtItsEnd) {
  TempDir dir;
  const std::string cut = dir.File("cut.flac");
  std::string bytes = kivtest::ReadFile(MediaFixture("plain.flac"));
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
  LogCapture log;
  Decoded out = DecodeFile(FILETYPE_FLAC, 2, 44100, cut);
  EXPECT_TRUE(out.opened);
  EXPECT_EQ(-1, out.last);
  EXPECT_FALSE(out.samples.empty());
  EXPECT_GE(log.Count("ERROR"), 1);
}

// --- MP3 ----------------------------------------------------------------------------------

TEST(PcmDecoderMp3, SampleIdenticalToMpg123) {
  struct Case {
    const char* name;
    uint16_t channels;
    int32_t rate;
  } cases[] = {{"cbr.mp3", 2, 44100}, {"vbr-xing.mp3", 2, 44100}, {"mono.mp3", 1, 44100},
               {"cbr48.mp3", 2, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = MediaFixture(c.name);
    Decoded ours = DecodeFile(FILETYPE_MP3, c.channels, c.rate, file);
    ASSERT_TRUE(ours.opened);
    EXPECT_EQ(0, ours.last);
    std::vector<int16_t> theirs = ToolPcm("mpg123 -q -s '" + file + "' > \"$OUT\"");
    ASSERT_FALSE(theirs.empty());
    // Both trim the encoder delay and padding the LAME header names (gapless): no shift.
    EXPECT_EQ(theirs, ours.samples);
  }
}

// The decoder library's notes on a tagged LAME file reach the log at debug level, never the
// program's standard output or error.
TEST(PcmDecoderMp3, LibraryNotesGoToTheLog) {
  LogCapture log(0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Decoded ours = DecodeFile(FILETYPE_MP3, 2, 24000, MediaFixture("lame-tags.mp3"));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ours.opened);
  EXPECT_EQ(0, ours.last);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(log.Contains("MP3 decoder: ID3v2.3 tag")) << log.Text();
  EXPECT_TRUE(log.Contains("MP3 decoder: Xing/Lame/Info header, encoder delay 576")) << log.Text();
}

TEST(PcmDecoderMp3, WrongRecordedFormatFailsAtTheFirstDecode) {
  struct Case {
    const char* name;
    uint16_t channels;
    int32_t rate;
    const char* message;
  } cases[] = {
      {"cbr48.mp3", 2, 44100, "Unsupported change of format from  44100 Hz to 48000 Hz and 2 channels to 2"},
      {"mono.mp3", 2, 44100, "Unsupported change of format from  44100 Hz to 44100 Hz and 2 channels to 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Decoded out = DecodeFile(FILETYPE_MP3, c.channels, c.rate, MediaFixture(c.name));
    EXPECT_TRUE(out.opened);
    EXPECT_EQ(-1, out.last);
    EXPECT_TRUE(out.samples.empty());
    EXPECT_EQ(1, log.Count(c.message));
  }
}

TEST(PcmDecoderMp3, SeeksOnlyWithOffsetInSeconds) {
  const std::string file = MediaFixture("cbr.mp3");
  Decoded whole = DecodeFile(FILETYPE_MP3, 2, 44100, file);
  // offsetInBytes alone: from the beginning.
  EXPECT_EQ(whole.samples, DecodeFile(FILETYPE_MP3, 2, 44100, file, 0, 16384).samples);
  // offsetInSeconds 1 at offset 0: after the first frame header, which is the LAME Info
  // frame; without it mpg123 trims no encoder delay and padding, so the output differs.
  Decoded first = DecodeFile(FILETYPE_MP3, 2, 44100, file, 1, 0);
  ASSERT_TRUE(first.opened);
  EXPECT_EQ(0, first.last);
  EXPECT_NE(whole.samples, first.samples);
  EXPECT_NEAR(static_cast<double>(first.samples.size()), whole.samples.size(), 2 * 2 * 2304);
  // Half-way by bytes.
  Decoded half = DecodeFile(FILETYPE_MP3, 2, 44100, file, 1, 16384);
  ASSERT_TRUE(half.opened);
  EXPECT_NEAR(static_cast<double>(half.samples.size()), whole.samples.size() / 2.0, 2 * 2 * 1152);
}

// --- AAC ----------------------------------------------------------------------------------

TEST(PcmDecoderAac, MatchesFaadAfterAligningTheStart) {
  struct Case {
    const char* name;
    uint16_t channels;
  } cases[] = {{"aac.m4a", 2}, {"aac-mono.m4a", 1}, {"aac-faststart.m4a", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = MediaFixture(c.name);
    Decoded ours = DecodeFile(FILETYPE_M4A, c.channels, 44100, file);
    ASSERT_TRUE(ours.opened);
    EXPECT_EQ(0, ours.last);
    std::vector<int16_t> theirs = ToolPcm("faad -q -f 2 -w '" + file + "' > \"$OUT\"");
    ASSERT_FALSE(theirs.empty());
    if (c.channels == 1) {  // faad writes mono as two equal channels
      std::vector<int16_t> left;
      for (std::size_t i = 0; i < theirs.size(); i += 2) left.push_back(theirs[i]);
      theirs = left;
    }
    Alignment at = Align(ours.samples, theirs, 4096 * c.channels, c.channels);
    // The same library both ways: the start needs no shift and no sample differs.
    EXPECT_EQ(0, at.shift);
    EXPECT_EQ(0, at.maxDifference);
    EXPECT_EQ(theirs.size(), ours.samples.size());
    RecordProperty(std::string(c.name) + "_shift", static_cast<int>(at.shift));
    RecordProperty(std::string(c.name) + "_maxdiff", at.maxDifference);
  }
}

TEST(PcmDecoderAac, WrongRecordedFormatFails) {
  for (int32_t rate : {48000, 22050}) {
    LogCapture log;
    Decoded out = DecodeFile(FILETYPE_M4A, 2, rate, MediaFixture("aac.m4a"));
    EXPECT_TRUE(out.opened);
    EXPECT_EQ(-1, out.last);
    EXPECT_EQ(1, log.Count("Unsupported change of format from  " + std::to_string(rate) +
                           " Hz to 44100 Hz"));
  }
  LogCapture log;
  EXPECT_EQ(-1, DecodeFile(FILETYPE_M4A, 1, 44100, MediaFixture("aac.m4a")).last);
  EXPECT_EQ(1, log.Count("and 1 channels to 2"));
}

// The track's AudioSpecificConfig rules the decoder, not the recorded format: the same frames
// under a configuration that says 48,000 Hz (same band tables as 44,100) decode at 48,000 Hz,
// and a file recorded at 44,100 Hz then fails instead of playing at the wrong speed.
TEST(PcmDecoderAac, TrackConfigurationRulesTheFormat) {
  std::string bytes = kivtest::ReadFile(MediaFixture("aac.m4a"));
  const std::string lc44100("\x05\x80\x80\x80\x05\x12\x10", 7);
  const std::size_t at = bytes.find(lc44100, bytes.find("esds"));
  ASSERT_NE(std::string::npos, at);
  bytes[at + 5] = '\x11';  // object type 2, rate index 3 (48,000 Hz), 2 channels
  bytes[at + 6] = '\x90';
  TempDir dir;
  const std::string file = dir.File("aac48000.m4a");
  std::ofstream(file, std::ios::binary) << bytes;
  Decoded fast = DecodeFile(FILETYPE_M4A, 2, 48000, file);
  EXPECT_TRUE(fast.opened);
  EXPECT_EQ(0, fast.last);
  EXPECT_EQ(DecodeFile(FILETYPE_M4A, 2, 44100, MediaFixture("aac.m4a")).samples, fast.samples);
  LogCapture log;
  EXPECT_EQ(-1, DecodeFile(FILETYPE_M4A, 2, 44100, file).last);
  EXPECT_EQ(1, log.Count("Unsupported change of format from  44100 Hz to 48000 Hz"));
}

TEST(PcmDecoderAac, SeeksOnlyWithOffsetInBytes) {
  const std::string file = MediaFixture("aac.m4a");
  Decoded whole = DecodeFile(FILETYPE_M4A, 2, 44100, file);
  const uint64_t total = ProbeSamples(file);
  ASSERT_GT(total, 0u);
  EXPECT_EQ(whole.samples, DecodeFile(FILETYPE_M4A, 2, 44100, file, 1, 0).samples);
  Decoded half = DecodeFile(FILETYPE_M4A, 2, 44100, file, 0, 16384);
  ASSERT_TRUE(half.opened);
  EXPECT_EQ(0, half.last);
  // Whole AAC frames of 1024 samples, the first of them priming the decoder.
  EXPECT_NEAR(static_cast<double>(half.samples.size() / 2), total / 2.0, 2 * 1024);
}

// --- hostile files ------------------------------------------------------------------------

TEST(PcmDecoder, DamagedAndMislabelledFilesFailWithALogLine) {
  TempDir dir;
  auto cut = [&](const std::string& name, std::size_t keep) {
    std::string bytes = kivtest::ReadFile(MediaFixture(name));
    const std::string out = dir.File("cut-" + std::to_string(keep) + "-" + name);
    std::ofstream(out, std::ios::binary) << bytes.substr(0, std::min(keep, bytes.size()));
    return out;
  };
  std::string garbage(20000, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 2654435761u >> 13);
  std::ofstream(dir.File("garbage"), std::ios::binary) << garbage;
  std::ofstream(dir.File("empty"), std::ios::binary) << "";
  struct Case {
    int32_t type;
    std::string file;
  } cases[] = {
      {FILETYPE_MP3, dir.File("missing.mp3")},
      {FILETYPE_MP3, dir.File("empty")},
      {FILETYPE_MP3, dir.File("garbage")},
      {FILETYPE_MP3, MediaFixture("plain.flac")},
      {FILETYPE_MP3, MediaFixture("aac.m4a")},
      {FILETYPE_FLAC, dir.File("missing.flac")},
      {FILETYPE_FLAC, dir.File("empty")},
      {FILETYPE_FLAC, dir.File("garbage")},
      {FILETYPE_FLAC, MediaFixture("cbr.mp3")},
      {FILETYPE_FLAC, MediaFixture("aac.m4a")},
      {FILETYPE_FLAC, cut("plain.flac", 30)},
      {FILETYPE_FLAC, cut("plain.flac", 9000)},
      {FILETYPE_M4A, dir.File("missing.m4a")},
      {FILETYPE_M4A, dir.File("empty")},
      {FILETYPE_M4A, dir.File("garbage")},
      {FILETYPE_M4A, MediaFixture("cbr.mp3")},
      {FILETYPE_M4A, MediaFixture("plain.flac")},
      {FILETYPE_M4A, MediaFixture("alac.m4a")},
      {FILETYPE_M4A, cut("aac.m4a", 2000)},
      {FILETYPE_M4A, cut("aac-faststart.m4a", 9000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " as type " + std::to_string(c.type));
    LogCapture log;
    Decoded out = DecodeFile(c.type, 2, 44100, c.file);
    EXPECT_TRUE(!out.opened || out.last == -1);
    EXPECT_GE(log.Count("ERROR"), 1) << log.Text();
  }
}

}  // namespace
