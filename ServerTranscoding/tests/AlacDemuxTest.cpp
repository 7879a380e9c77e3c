// The demuxer and PcmDecoderAlac on small M4A files built around hand-made frames: the layouts
// it reads, the atoms it refuses with their exact diagnostics, and hostile counts and sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ServerTranscoding/AlacDemux.h"
#include "ServerTranscoding/tests/AlacTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using alactest::BuildM4a;
using alactest::M4aLayout;
using kivtest::LogCapture;
using kivtest::TempDir;

// Three frames of four stereo samples and a last one of two.
std::vector<int16_t> FrameSamples(int frame, int count) {
  // A value tells its frame, position and side: frame 1, sample 2 is 1002 on the left and -1002 on
  // the right. A lost, repeated or swapped sample therefore changes the comparison.
  std::vector<int16_t> samples;
  for (int i = 0; i < count; ++i) {
    samples.push_back(static_cast<int16_t>(1000 * frame + i));
    samples.push_back(static_cast<int16_t>(-1000 * frame - i));
  }
  return samples;
}

// The valid file from which the tests start. The first three frames carry no count and hold the
// maximum of 4 samples; the last must state its 2.
M4aLayout GoodLayout() {
  M4aLayout layout;
  for (int f = 0; f < 3; ++f)
    layout.frames.push_back(alactest::UncompressedFrame(2, FrameSamples(f, 4), std::nullopt));
  layout.frames.push_back(alactest::UncompressedFrame(2, FrameSamples(3, 2), 2));
  return layout;
}

// What GoodLayout decodes to: (3*4+2)*2 = 28 values. The two functions have to be changed
// together.
std::vector<int16_t> GoodSamples() {
  std::vector<int16_t> all;
  for (int f = 0; f < 4; ++f) {
    std::vector<int16_t> frame = FrameSamples(f, f == 3 ? 2 : 4);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  return all;
}

std::string WriteM4a(const TempDir& dir, const std::vector<uint8_t>& bytes, const char* name = "f.m4a") {
  const std::string path = dir.File(name);
  EXPECT_TRUE(kivtest::WriteFile(path, std::string(bytes.begin(), bytes.end())));
  return path;
}

// The result of one AlacDemuxMovie call. The first bytes hold fewer than 8 when the file ends
// earlier.
struct Demuxed {
  bool ok = false;
  AlacMovieDescription movie;
  std::string diagnostics;
  std::vector<uint8_t> firstBytes;  // where the stream stands afterwards
};

// M4A integers are big-endian, hence the flag. The caller keeps the file and closes it after the
// call, because only the caller knows whether it needs pclose or fclose.
Demuxed Demux(FILE* file) {
  Demuxed out;
  auto stream = AlacStreamCreate(file, true);
  testing::internal::CaptureStderr();
  out.ok = AlacDemuxMovie(*stream, &out.movie);
  out.diagnostics = testing::internal::GetCapturedStderr();
  out.firstBytes.resize(8);
  // The read runs before the outer resize, into the 8 bytes just made, and the vector is then cut
  // to the number of bytes obtained.
  out.firstBytes.resize(AlacStreamRead(*stream, 8, out.firstBytes.data()));
  return out;
}

// Integers in either byte order, the end flag only when a read gets nothing, skips that read
// through a pipe.
TEST(AlacStream, ReadsSkipsAndTellsTheEnd) {
  TempDir dir;
  const std::string path = dir.File("bytes");
  ASSERT_TRUE(kivtest::WriteFile(path, std::string("\x81\x02\xF3\x04\x05\x06\x07\x08\x09\x0A", 10)));
  for (bool bigEndian : {true, false}) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(bigEndian ? "big" : "little") + (pipe ? ", pipe" : ", file"));
      // The output of cat is a pipe, so the same bytes come through a file that cannot seek.
      FILE* file = pipe ? popen(("cat '" + path + "'").c_str(), "r") : fopen(path.c_str(), "rb");
      ASSERT_NE(nullptr, file);
      auto stream = AlacStreamCreate(file, bigEndian);
      int8_t s8 = 0;
      int16_t s16 = 0;
      uint32_t u32 = 0;
      uint8_t u8 = 0;
      EXPECT_TRUE(AlacStreamReadInt8(*stream, &s8));
      EXPECT_EQ(-127, s8);
      // Passes over 0x02. A pipe has to read the byte to skip it.
      EXPECT_TRUE(AlacStreamSkip(*stream, 1));
      EXPECT_TRUE(AlacStreamReadInt16(*stream, &s16));
      // The bytes F3 04 are 0xF304 = -3324 in big-endian order and 0x04F3 in little-endian.
      EXPECT_EQ(bigEndian ? -3324 : 0x04F3, s16);
      EXPECT_TRUE(AlacStreamReadUInt32(*stream, &u32));
      EXPECT_EQ(bigEndian ? 0x05060708u : 0x08070605u, u32);
      // 1+1+2+4 bytes have been taken. A pipe has no position to compare.
      if (!pipe) {
        EXPECT_EQ(8, AlacStreamTell(*stream));
      }
      // The failed read uses up the two remaining bytes without setting the end flag. The next
      // read gets nothing, and only that one sets it, so a caller cannot use the flag to detect a
      // short value.
      EXPECT_FALSE(AlacStreamReadUInt32(*stream, &u32));  // two bytes left: a short read
      EXPECT_FALSE(AlacStreamAtEnd(*stream));
      EXPECT_FALSE(AlacStreamReadUInt8(*stream, &u8));
      EXPECT_TRUE(AlacStreamAtEnd(*stream));
      if (!pipe) {
        // Seeking back clears the end flag; offset 9 is the last of the ten bytes.
        EXPECT_TRUE(AlacStreamSetPosition(*stream, 9));
        EXPECT_FALSE(AlacStreamAtEnd(*stream));
        EXPECT_TRUE(AlacStreamReadUInt8(*stream, &u8));
        EXPECT_EQ(0x0A, u8);
      }
      // A stream from popen must be closed with pclose, which also waits for the command.
      pipe ? pclose(file) : fclose(file);
    }
  }
}

// From a file and from a pipe, which cannot seek back to media data before the movie.
TEST(AlacDemuxMovie, ReadsTheDescriptionAndStopsAtTheMediaData) {
  // Of the four combinations only a pipe with the media data first fails: the movie is found after
  // the samples, and the way back to them needs a seek.
  for (bool mdatFirst : {false, true}) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(mdatFirst ? "media data first" : "movie first") +
                   (pipe ? ", pipe" : ", file"));
      M4aLayout layout = GoodLayout();
      layout.mdatFirst = mdatFirst;
      TempDir dir;
      const std::string path = WriteM4a(dir, BuildM4a(layout));
      FILE* file = pipe ? popen(("cat '" + path + "'").c_str(), "r") : fopen(path.c_str(), "rb");
      ASSERT_NE(nullptr, file);
      Demuxed out = Demux(file);
      pipe ? pclose(file) : fclose(file);
      if (pipe && mdatFirst) {
        EXPECT_FALSE(out.ok);
        EXPECT_EQ("stream contains mdat before moov but is not seekable\n", out.diagnostics);
        continue;
      }
      ASSERT_TRUE(out.ok) << out.diagnostics;
      EXPECT_EQ("", out.diagnostics);
      EXPECT_EQ(AlacFourCc("alac"), out.movie.format);
      EXPECT_EQ(2, out.movie.channels);
      EXPECT_EQ(16, out.movie.sampleSize);
      EXPECT_EQ(44100u, out.movie.sampleRate);
      EXPECT_EQ(alactest::CodecData(layout.codec), out.movie.codecData);
      ASSERT_EQ(4u, out.movie.sampleSizes.size());
      uint32_t total = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(layout.frames[i].size(), out.movie.sampleSizes[i]);
        total += out.movie.sampleSizes[i];
      }
      // The length covers the frames only, without the atom's header.
      EXPECT_EQ(total, out.movie.mediaDataLength);
      ASSERT_EQ(1u, out.movie.timeToSample.size());
      // One entry covers the four frames, including the shorter last one: the count is of frames,
      // not of audio samples.
      EXPECT_EQ(4u, out.movie.timeToSample[0].sampleCount);
      // The demuxer must leave the stream on the first byte of the first frame, since decoding
      // goes on reading from there. With the media data first, this shows that it went back after
      // reading the movie.
      EXPECT_EQ(std::vector<uint8_t>(layout.frames[0].begin(), layout.frames[0].begin() + 8),
                out.firstBytes);
    }
  }
}

TEST(PcmDecoderAlac, CraftedFiles) {
  // kDecodes gives the full audio, even if a diagnostic is printed; kNoOpen is refused by Open;
  // kFails opens and then ends with -1, possibly after some good frames.
  enum Outcome { kDecodes, kNoOpen, kFails };
  struct Case {
    const char* name;
    // Changes a fresh GoodLayout. A suffix adds bytes at the end of the named atom, and a rename
    // replaces an atom's identifier while leaving its place in the file.
    std::function<void(M4aLayout&)> change;
    Outcome outcome;
    const char* diagnostic;  // on the standard error stream
    const char* log;
  };
  // The huge counts are chosen so that a 32-bit size calculation wraps to 0: 0x40000000 sizes of 4
  // bytes and 0x20000000 time entries of 8 bytes are both 2^32. The count must therefore be
  // compared with the room in the chunk, 16 bytes for four sizes and 8 for one time entry, before
  // anything is allocated.
  const Case cases[] = {
      {"movie first", [](M4aLayout&) {}, kDecodes, "", ""},
      {"media data first", [](M4aLayout& s) { s.mdatFirst = true; }, kDecodes, "", ""},
      {"brand mp42", [](M4aLayout& s) { s.brand = "mp42"; }, kDecodes, "not M4A file\n", ""},
      {"top-level uuid", [](M4aLayout& s) { s.extraTopLevel = "uuid"; }, kNoOpen,
       "(top) unknown chunk id: uuid\n", "Cannot read Quicktime Movie headers from"},
      {"top-level wide", [](M4aLayout& s) { s.extraTopLevel = "wide"; }, kNoOpen,
       "(top) unknown chunk id: wide\n", "Cannot read Quicktime Movie headers from"},
      {"unknown moov child", [](M4aLayout& s) { s.suffix["moov"] = alactest::Box("abcd", {}); }, kNoOpen,
       "(moov) unknown chunk id: abcd\n", "Cannot read Quicktime Movie headers from"},
      {"unknown trak child", [](M4aLayout& s) { s.suffix["trak"] = alactest::Box("abcd", {}); }, kNoOpen,
       "(trak) unknown chunk id: abcd\n", "(trak) unknown chunk id: abcd"},
      {"unknown mdia child", [](M4aLayout& s) { s.suffix["mdia"] = alactest::Box("abcd", {}); }, kNoOpen,
       "(mdia) unknown chunk id: abcd\n", "Cannot read Quicktime Movie headers from"},
      {"unknown stbl child", [](M4aLayout& s) { s.suffix["stbl"] = alactest::Box("abcd", {}); }, kNoOpen,
       "(stbl) unknown chunk id: abcd\n", "Cannot read Quicktime Movie headers from"},
      {"moov child smaller than its header",
       [](M4aLayout& s) { s.suffix["moov"] = {0, 0, 0, 4, 'm', 'v', 'h', 'd'}; }, kNoOpen,
       "strange size for chunk inside moov\n", "strange size"},
      {"trak child larger than the rest of trak",
       [](M4aLayout& s) { s.suffix["trak"] = {0, 0, 0, 9, 'e', 'd', 't', 's'}; }, kNoOpen,
       "strange size for chunk inside trak\n", "strange size"},
      {"stbl child larger than the rest of stbl",
       [](M4aLayout& s) { s.suffix["stbl"] = {0, 0, 1, 0, 's', 't', 'c', 'o'}; }, kNoOpen,
       "strange size for chunk inside stbl (256) (remaining: 8)\n", "strange size"},
      {"video header", [](M4aLayout& s) { s.rename["smhd"] = "vmhd"; }, kNoOpen,
       "not a sound header! can't handle this.\n", "not a sound header"},
      {"sound header of 20 bytes", [](M4aLayout& s) { s.suffix["smhd"] = {0, 0, 0, 0}; }, kNoOpen,
       "unexpected size in media info\n", "unexpected size in media info"},
      {"no dinf", [](M4aLayout& s) { s.rename["dinf"] = "dinx"; }, kNoOpen,
       "expected dinf, didn't get it.\n", "expected dinf"},
      {"no stbl", [](M4aLayout& s) { s.rename["stbl"] = "stbx"; }, kNoOpen,
       "expected stbl, didn't get it.\n", "expected stbl"},
      {"an atom after stbl", [](M4aLayout& s) { s.suffix["minf"] = alactest::Box("free", {1, 2}); },
       kDecodes, "oops\n", ""},
      {"bytes left in stsz", [](M4aLayout& s) { s.suffix["stsz"] = {0, 0, 0}; }, kDecodes,
       "ehm, size remianing?\n", ""},
      {"bytes left in stts", [](M4aLayout& s) { s.suffix["stts"] = {9}; }, kDecodes,
       "ehm, size remianing?\n", ""},
      {"bytes left in stsd", [](M4aLayout& s) { s.suffix["stsd"] = {1, 2, 3, 4}; }, kDecodes, "", ""},
      {"entry version 0", [](M4aLayout& s) { s.dataReference = 0; }, kDecodes, "unknown version??\n", ""},
      {"AAC", [](M4aLayout& s) { s.format = "mp4a"; }, kNoOpen, "not an ALAC stream (mp4a)\n",
       "Cannot read Quicktime Movie headers from"},
      {"64-bit media data size", [](M4aLayout& s) { s.largeMdat = true; }, kNoOpen,
       "need 64bit support\n", "need 64bit support"},
      {"a sample outside the media data",
       [](M4aLayout& s) {
         // The size table lists a fifth sample of 16 bytes that has no frame. With the media data
         // first, the movie atom follows it, so those bytes exist in the file and only a check
         // against the media data's length stops them from being decoded as audio.
         s.mdatFirst = true;
         s.extraSampleSizes = {16};
       },
       kFails, "", "lies outside the media data"},
      {"uniform sample size", [](M4aLayout& s) { s.uniformSize = 20; }, kFails,
       "i was expecting variable samples sizes\n", "No ALAC samples in"},
      {"huge stsz count", [](M4aLayout& s) { s.stszCount = 0x40000000; }, kNoOpen,
       "stsz count 1073741824 exceeds its chunk (16 bytes)\n", "stsz count"},
      {"huge stts count", [](M4aLayout& s) { s.sttsCount = 0x20000000; }, kNoOpen,
       "stts count 536870912 exceeds its chunk (8 bytes)\n", "stts count"},
      {"sample description entry of 20 bytes", [](M4aLayout& s) { s.entrySize = 20; }, kNoOpen,
       "strange size for sample description entry (20)\n", "sample description entry"},
      {"entry larger than its atom", [](M4aLayout& s) { s.entrySize = 0x7FFFFFFF; }, kNoOpen,
       "strange size for sample description entry (2147483647)\n", "sample description entry"},
      {"two sample descriptions", [](M4aLayout& s) { s.entryCount = 2; }, kNoOpen,
       "only expecting one entry in sample description atom!\n", "only expecting one entry"},
      {"2^31 samples per frame", [](M4aLayout& s) { s.codec.maxSamplesPerFrame = 0x80000000; }, kNoOpen,
       "unsupported maximum of 2147483648 samples per frame\n", "Cannot decode the ALAC stream of"},
      {"20-bit samples", [](M4aLayout& s) { s.codec.sampleSize = 20; }, kNoOpen,
       "FIXME: unimplemented sample size 20\n", "unimplemented sample size 20"},
      {"three channels", [](M4aLayout& s) { s.trackChannels = 3; }, kNoOpen,
       "unsupported channel count 3\n", "unsupported channel count 3"},
      {"a frame count above the maximum",
       [](M4aLayout& s) { s.frames[1] = alactest::UncompressedFrame(2, FrameSamples(1, 5), 5); }, kFails,
       "frame of 5 samples above the maximum of 4\n", "ALAC sample 1 of"},
      {"a zero run past the frame",
       [](M4aLayout& s) {
         // With no initial history a run code follows the first residual. That residual is 17 bits
         // wide in stereo, and the run of 10 after 1 sample exceeds the 4 of the frame. Frames 0
         // and 1 are delivered first, and the log names sample 2, counted from 0.
         s.codec.initialHistory = 0;
         alactest::BitWriter w;
         w.Header(1, std::nullopt, 0, false).Put(0, 16).Channel(0, 0, 0, {}).Channel(0, 0, 0, {});
         w.Coded(1, 17).Put(0, 1).Put(11, 8);
         s.frames[2] = w.Bytes();
       },
       kFails, "zero run of 10 past the frame's 4 samples\n", "ALAC sample 2 of"},
      {"a sample larger than 64 KiB",
       [](M4aLayout& s) { s.frames[1] = std::vector<uint8_t>(65537, 0); }, kFails, "",
       "is 65537 bytes, more than 65536"},
  };
  const std::vector<int16_t> good = GoodSamples();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no change carries over to the next one.
    M4aLayout layout = GoodLayout();
    c.change(layout);
    TempDir dir;
    const std::string path = WriteM4a(dir, BuildM4a(layout));
    LogCapture log;
    alactest::Decoded out = alactest::DecodeAlacFile(path);
    EXPECT_EQ(c.outcome != kNoOpen, out.opened);
    // A file that did not open has no last result, so -1 stands in for it and the comparison holds
    // for kNoOpen as well.
    EXPECT_EQ(c.outcome == kDecodes ? 0 : -1, out.opened ? out.last : -1);
    if (c.outcome == kDecodes) {
      EXPECT_EQ(good, out.samples);
    } else {
      // What came before the failure was delivered as it is, nothing else.
      ASSERT_LE(out.samples.size(), good.size());
      // This form of std::equal takes its length from the first range alone, so the size has to be
      // asserted beforehand or it could read past the expected samples.
      EXPECT_TRUE(std::equal(out.samples.begin(), out.samples.end(), good.begin()));
      // A failure must name the file in the log, whether it came from Open or from decoding.
      EXPECT_TRUE(log.Contains(path)) << log.Text();
    }
    EXPECT_NE(std::string::npos, out.diagnostics.find(c.diagnostic)) << out.diagnostics;
    // Searching for an empty text succeeds in any string, so a case that expects silence needs
    // this check of its own.
    if (*c.diagnostic == '\0') {
      EXPECT_EQ("", out.diagnostics);
    }
    if (*c.log != '\0') {
      // Exactly once: a failure that is reported again at another level would be counted here.
      EXPECT_EQ(1, log.Count(c.log)) << log.Text();
    }
  }
}

// The default layout puts the movie first, so bytes cut from the end are missing from the last
// frames while the description stays whole. The file therefore opens, and the loss shows only when
// decoding reaches the damaged frame.
TEST(PcmDecoderAlac, ACutFileFailsAfterTheSamplesItHolds) {
  const std::vector<uint8_t> whole = BuildM4a(GoodLayout());
  const std::size_t lastFrame = GoodLayout().frames.back().size();
  struct Case {
    std::size_t cut;
    std::size_t samples;  // 16-bit values delivered before the failure
  };
  // A frame of 4 stereo samples gives 8 values. Losing one byte or all of the last frame leaves
  // three whole frames, 24 values. One byte more damages the third frame too and leaves 16. A
  // partly present frame delivers nothing.
  for (const Case& c : {Case{1, 24}, Case{lastFrame, 24}, Case{lastFrame + 1, 16}}) {
    SCOPED_TRACE(c.cut);
    TempDir dir;
    const std::string path = WriteM4a(dir, std::vector<uint8_t>(whole.begin(), whole.end() - c.cut));
    LogCapture log;
    alactest::Decoded out = alactest::DecodeAlacFile(path);
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(-1, out.last);
    EXPECT_EQ(c.samples, out.samples.size());
    // The decoder must stop at the first frame it cannot read in full. In the last case two frames
    // are affected, yet only one message is expected.
    EXPECT_EQ(1, log.Count("lies past the end of the file")) << log.Text();
  }
}

}  // namespace
