// PcmDecoderAlac on files made by ffmpeg's ALAC encoder, against ffmpeg's own decoding of them:
// a tone, a silent stretch (zero runs) and white noise (escaped values), in stereo, mono and
// 24 bits, with the movie before and after the media data.
#include "ServerTranscoding/PcmDecoderAlac.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ServerTranscoding/tests/AlacTestSupport.h"
#include "tests/support/KivTestSupport.h"
#include "Xml/XFileType.h"

namespace {

using kivtest::LogCapture;
using kivtest::TempDir;

// Counted in samples per channel, so a stereo frame holds 4096 * 2 = 8192 values of 16 bits.
constexpr std::size_t kFrameLength = 4096;  // ffmpeg's ALAC frame

class PcmDecoderAlacFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    _dir = new TempDir();
    // 0.4 s of tone, 0.3 s of silence, 0.5 s of white noise; the channels differ.
    const std::string source =
        "-f lavfi -i \"aevalsrc='if(lt(t,0.4),0.5*sin(2*PI*440*t),if(lt(t,0.7),0,random(0)*2-1))"
        "|if(lt(t,0.4),0.3*sin(2*PI*660*t),if(lt(t,0.7),0,0.25*(random(1)*2-1)))':s=44100:d=1.2\" ";
    const std::string make = "cd '" + _dir->Path() + "' && ffmpeg -v error -y ";
    // The order matters: the two WAV files come first because the four ALAC encodes read them.
    // Each command changes into the temporary directory itself, so the bare file names resolve
    // there.
    for (const std::string& step :
         {make + source + "-c:a pcm_s16le stereo.wav",
          make + source + "-c:a pcm_s24le stereo24.wav",
          make + "-i stereo.wav -c:a alac stereo.m4a",
          make + "-i stereo.wav -c:a alac -movflags +faststart faststart.m4a",
          make + "-i stereo.wav -ac 1 -c:a alac mono.m4a",
          make + "-i stereo24.wav -c:a alac -sample_fmt s32p deep.m4a"}) {
      // A fatal failure returns from the setup at once, so no later step runs on a missing input.
      ASSERT_EQ(0, kivtest::RunCommand(step)) << step;
    }
  }
  static void TearDownTestSuite() {
    delete _dir;
    _dir = nullptr;
  }

  static std::string File(const std::string& name) { return _dir->File(name); }

  // ffmpeg's 16-bit little-endian decoding of a file.
  static std::vector<int16_t> FfmpegPcm(const std::string& file) {
    // The output goes beside the input, so that directory must be writable; -y lets a second test
    // decode the same file again.
    const std::string raw = file + ".raw";
    EXPECT_EQ(0, kivtest::RunCommand("ffmpeg -v error -y -i '" + file +
                                     "' -f s16le -acodec pcm_s16le '" + raw + "'"));
    const std::string bytes = kivtest::ReadFile(raw);
    // An odd last byte would be dropped by the division. The copy takes the bytes as they are, so
    // it needs a little-endian host.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

  // strtoull gives 0 when ffprobe prints no number, so callers must check the count before they
  // calculate with it.
  static uint64_t FfprobeFrames(const std::string& file) {
    std::string output;
    EXPECT_EQ(0, kivtest::RunCommand("ffprobe -v error -select_streams a -show_entries "
                                     "stream=nb_frames -of csv=p=0 '" + file + "'", &output));
    return std::strtoull(output.c_str(), nullptr, 10);
  }

  // Static because googletest builds a new fixture object for each test, while the encoded files
  // are made once for the suite.
  static TempDir* _dir;
};

TempDir* PcmDecoderAlacFiles::_dir = nullptr;

TEST_F(PcmDecoderAlacFiles, BitIdenticalToFfmpeg) {
  for (const char* name : {"stereo.m4a", "faststart.m4a", "mono.m4a", "deep.m4a"}) {
    SCOPED_TRACE(name);
    const std::vector<int16_t> expected = FfmpegPcm(File(name));
    // Keeps two empty results from passing as equal. Even the mono file should hold about 1.2 *
    // 44100 = 52920 values.
    ASSERT_GT(expected.size(), 44100u);
    alactest::Decoded out = alactest::DecodeAlacFile(File(name));
    ASSERT_TRUE(out.opened) << out.diagnostics;
    EXPECT_EQ(0, out.last) << out.diagnostics;
    EXPECT_EQ(expected.size(), out.samples.size());
    EXPECT_TRUE(expected == out.samples);
  }
}

TEST_F(PcmDecoderAlacFiles, OffsetInSecondsSwitchesSeekingOn) {
  const std::string file = File("stereo.m4a");
  const std::vector<int16_t> whole = FfmpegPcm(file);
  const uint64_t frames = FfprobeFrames(file);
  ASSERT_GT(frames, 4u);
  struct Case {
    uint32_t offsetInSeconds;
    uint32_t offsetInBytes;
    uint64_t startFrame;
  };
  // The byte offset is a fraction of 32767, rounded down to a whole frame: with 13 frames, 16384
  // gives 13 * 16384 / 32767 = 6. It counts only when the seconds are not 0, and 32767 starts
  // behind the last frame.
  for (const Case& c : {Case{1, 16384, frames * 16384 / 32767}, Case{0, 16384, 0}, Case{1, 0, 0},
                        Case{1, 32767, frames}}) {
    SCOPED_TRACE(std::to_string(c.offsetInSeconds) + " " + std::to_string(c.offsetInBytes));
    alactest::Decoded out = alactest::DecodeAlacFile(file, c.offsetInSeconds, c.offsetInBytes);
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(0, out.last);
    // The last frame may be shorter than 4096 samples, so the product can exceed the real length;
    // the cap then makes the expected output empty.
    const std::size_t skipped = std::min<std::size_t>(c.startFrame * kFrameLength * 2, whole.size());
    // Must be fatal: std::equal below reads as many values from whole as out.samples holds.
    ASSERT_EQ(whole.size() - skipped, out.samples.size());
    EXPECT_TRUE(std::equal(out.samples.begin(), out.samples.end(), whole.begin() + skipped));
  }
}

TEST_F(PcmDecoderAlacFiles, FailuresAreLoggedWithThePath) {
  struct Case {
    const char* name;
    std::string content;  // written to the file; empty: the file does not exist
    const char* log;
  };
  const std::string stereo = kivtest::ReadFile(File("stereo.m4a"));
  const std::string faststart = kivtest::ReadFile(File("faststart.m4a"));
  // The same kind of cut hits different parts. The faststart file has its movie headers in front,
  // so losing the tail leaves them readable but the media data short; the plain file ends with
  // them, so there the headers are damaged.
  const Case cases[] = {
      {"missing.m4a", "", "Cannot open "},
      {"aac.m4a", "", "Cannot read Quicktime Movie headers from "},  // made below
      {"cut.m4a", faststart.substr(0, faststart.size() - 100),
       "lies past the end of the file"},
      {"moov-cut.m4a", stereo.substr(0, stereo.size() - 200),
       "Cannot read Quicktime Movie headers from "},
  };
  TempDir dir;
  ASSERT_EQ(0, kivtest::RunCommand("ffmpeg -v error -i '" + File("stereo.wav") +
                                   "' -t 0.2 -c:a aac '" + dir.File("aac.m4a") + "'"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    // Nothing is written for empty content, so missing.m4a stays absent and aac.m4a keeps what
    // ffmpeg wrote.
    if (!c.content.empty()) {
      ASSERT_TRUE(kivtest::WriteFile(path, c.content));
    }
    // A new capture for each case keeps the count of exactly one message from including earlier
    // cases.
    LogCapture log;
    alactest::Decoded out = alactest::DecodeAlacFile(path);
    // The failure may show at opening or only while decoding; either is accepted, but a normal end
    // (0) is not.
    EXPECT_TRUE(!out.opened || out.last == -1);
    EXPECT_EQ(1, log.Count(c.log)) << log.Text();
    EXPECT_NE(std::string::npos, log.Text().find(path)) << log.Text();
  }
}

}  // namespace
