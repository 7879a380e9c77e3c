/*
 * Tests an MP4 reader in two ways: against real files, with ffprobe and mediainfo as the
 * reference, and against small files built in memory. For the latter, Box and Full wrap payloads
 * in headers, and Movie joins them into a complete file whose single tables a test can replace
 * before calling Build. Open or OpenMemory has to succeed before tracks and samples are queried,
 * so those calls are asserted where queries follow. Refused input is checked by its error text or,
 * for the truncated files, by the failed Open alone.
 */
#include "MediaLibrary/Mp4Reader.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "MediaLibrary/Mp4Helpers.h"
#include "MediaLibrary/tests/MusicTestSupport.h"
#include "tests/media/MediaFixtures.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::JsonValues;
using kivtest::MediaFixture;
using kivtest::ToolOutput;

KivFilePath Mp4Fixture(const std::string& name) { return KivFilePath(KivUtf8String(MediaFixture(name))); }

// Both sample tests run over this list, so a file added here needs audio tracks in which ffprobe
// finds more than 30 packets each.
const char* const kPlayable[] = {"aac.m4a",   "aac-faststart.m4a", "aac-mono.m4a", "aac-mp42.m4a",
                                 "alac.m4a",  "co64.m4a",          "large-size.m4a", "book.m4b",
                                 "tags.m4a",  "two-tracks.m4p"};

TEST(Mp4Reader, StreamValuesEqualFfprobeAndMediainfo) {
  for (const char* name : kPlayable) {
    SCOPED_TRACE(name);
    Mp4Reader reader;
    ASSERT_TRUE(reader.Open(Mp4Fixture(name))) << reader.Error();
    std::string probe = ToolOutput("ffprobe -v error -select_streams a -show_streams -of json '" +
                                   MediaFixture(name) + "'");
    std::vector<std::string> rates = JsonValues(probe, "sample_rate");
    std::vector<std::string> channels = JsonValues(probe, "channels");
    std::vector<std::string> durations = JsonValues(probe, "duration");
    std::vector<std::string> bitRates = JsonValues(probe, "bit_rate");
    std::string info = ToolOutput("mediainfo --Output=JSON '" + MediaFixture(name) + "'");
    // The two tools are compared with each other first, so a disagreement between them is not
    // mistaken for an error of the reader.
    EXPECT_EQ(rates, JsonValues(info, "SamplingRate"));
    EXPECT_EQ(channels, JsonValues(info, "Channels"));
    // Asserted because the loop below uses the track number as an index into the tools' lists.
    ASSERT_EQ(reader.TrackCount(), rates.size());
    for (uint32_t i = 0; i < reader.TrackCount(); ++i) {
      const Mp4Track& track = *reader.TrackAt(i);
      EXPECT_EQ(rates[i], std::to_string(track.timeScale));
      EXPECT_EQ(rates[i], std::to_string(track.sampleRate));
      EXPECT_EQ(channels[i], std::to_string(Mp4Reader::AudioChannels(track)));
      EXPECT_EQ(bitRates[i], std::to_string(reader.AverageBitRate(track)));
      // ffprobe plays the edit list, which drops the encoder's priming samples (1024 for AAC).
      EXPECT_NEAR(std::stod(durations[i]) * 1000, Mp4Reader::DurationMs(track), 2048 * 1000 / 44100);
      // Compares addresses: looking a track up by id must give the same object as looking it up by
      // position.
      EXPECT_EQ(&track, reader.TrackById(track.trackId));
    }
  }
}

// Every sample's size and bytes equal the packets ffprobe reads at their positions.
TEST(Mp4Reader, SamplesEqualFfprobePackets) {
  for (const char* name : kPlayable) {
    SCOPED_TRACE(name);
    Mp4Reader reader;
    ASSERT_TRUE(reader.Open(Mp4Fixture(name))) << reader.Error();
    std::string file = kivtest::ReadFile(MediaFixture(name));
    for (uint32_t i = 0; i < reader.TrackCount(); ++i) {
      const Mp4Track& track = *reader.TrackAt(i);
      std::istringstream packets(ToolOutput("ffprobe -v error -show_packets -select_streams a:" +
                                            std::to_string(i) +
                                            " -show_entries packet=size,pos -of compact=p=0:nk=1 '" +
                                            MediaFixture(name) + "'"));
      std::string line;
      uint32_t id = 0, largest = 0;
      std::vector<uint8_t> sample;
      while (std::getline(packets, line)) {
        std::smatch match;
        // A line holds size, then position; text behind them is allowed. Lines without two numbers
        // are skipped and do not raise the sample id.
        if (!std::regex_match(line, match, std::regex(R"((\d+)\|(\d+).*)"))) continue;
        ++id;
        std::size_t size = std::stoul(match[1]), pos = std::stoul(match[2]);
        ASSERT_TRUE(reader.ReadSample(track, id, &sample)) << id;
        ASSERT_EQ(size, sample.size()) << id;
        EXPECT_TRUE(file.compare(pos, size, reinterpret_cast<const char*>(sample.data()), size) == 0) << id;
        largest = std::max<uint32_t>(largest, static_cast<uint32_t>(size));
      }
      EXPECT_EQ(track.sampleCount, id);
      // If ffprobe printed nothing, the loop would compare nothing; this bound makes such a run
      // fail.
      EXPECT_GT(id, 30u);
      EXPECT_EQ(largest, reader.MaxSampleSize(track));
      // Sample ids start at 1, so 0 and the id after the last packet are the nearest values
      // outside the range.
      EXPECT_FALSE(reader.ReadSample(track, 0, &sample));
      EXPECT_FALSE(reader.ReadSample(track, id + 1, &sample));
    }
  }
}

TEST(Mp4Reader, EsConfigurationAndObjectTypes) {
  Mp4Reader aac, alac, sbr;
  ASSERT_TRUE(aac.Open(Mp4Fixture("aac.m4a")));
  ASSERT_TRUE(alac.Open(Mp4Fixture("alac.m4a")));
  ASSERT_TRUE(sbr.Open(Mp4Fixture("sbr-mp42.m4a")));
  // AAC-LC, 44100 Hz, stereo, then the sync extension.
  EXPECT_EQ((std::vector<uint8_t>{0x12, 0x10, 0x56, 0xE5, 0x00}), aac.FirstTrack()->esConfiguration);
  EXPECT_EQ(0x40, aac.FirstTrack()->objectTypeIndication);
  EXPECT_EQ(2, Mp4Reader::AudioObjectType(*aac.FirstTrack()));
  // The last byte of the sync extension starts with the flag for spectral band replication: 0x00
  // above leaves it off, 0x80 sets it.
  EXPECT_EQ(0x80, sbr.FirstTrack()->esConfiguration[4]);
  EXPECT_TRUE(alac.FirstTrack()->esConfiguration.empty());
  EXPECT_EQ(0, Mp4Reader::AudioObjectType(*alac.FirstTrack()));
  Mp4Track escape;
  escape.objectTypeIndication = 0x40;
  // The first five bits are 11111, which announces a longer type; the next six are 000001, and 32
  // + 1 gives 33.
  escape.esConfiguration = {0xF8, 0x20};  // 31, then 6 bits of 1: type 33
  EXPECT_EQ(33, Mp4Reader::AudioObjectType(escape));
  // The same bytes now give 0, so the object type indication decides whether the configuration is
  // read at all.
  escape.objectTypeIndication = 0x67;
  EXPECT_EQ(0, Mp4Reader::AudioObjectType(escape));
}

TEST(Mp4Reader, ContainerChecks) {
  struct {
    const char* file;
    bool m4a, mp42, alac;
  } cases[] = {
      {"aac.m4a", true, false, false},       {"alac.m4a", true, false, true},
      {"aac-mp42.m4a", false, true, false},  {"aac-isom.m4a", false, false, false},
      {"alac-tags.m4a", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Mp4Reader reader;
    ASSERT_TRUE(reader.Open(Mp4Fixture(c.file)));
    EXPECT_EQ(c.m4a, IsMp4BrandM4A(&reader));
    EXPECT_EQ(c.mp42, IsMp4BrandMp42(&reader));
    EXPECT_EQ(c.alac, IsMp4Alac(&reader));
    EXPECT_FALSE(HasMp4AppleId(&reader));
    EXPECT_TRUE(reader.HasAtom("moov.trak.mdia.minf.stbl.stsd"));
  }
  // The capture starts after the loop, so the message it finds must come from the null handles
  // below.
  kivtest::LogCapture log;
  EXPECT_FALSE(IsMp4BrandM4A(nullptr));
  EXPECT_FALSE(IsMp4BrandMp42(nullptr));
  EXPECT_FALSE(IsMp4Alac(nullptr));
  EXPECT_FALSE(HasMp4AppleId(nullptr));
  EXPECT_TRUE(log.Contains("Assertion failure <handle>"));
}

// --- boxes built in memory ------------------------------------------------------------------

std::string U32(uint32_t v) {
  // Big-endian, as MP4 stores its numbers. The braces build the string from four characters, so
  // zero bytes are kept and do not end it.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)) + U32(static_cast<uint32_t>(v)); }
// The size counts the 8 header bytes as well as the payload. The type must have exactly four
// characters, or what follows is shifted.
std::string Box(const std::string& type, const std::string& payload) {
  return U32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
// The four zero bytes are the version and flags that such boxes carry in front of their fields.
std::string Full(const std::string& type, const std::string& payload) {
  return Box(type, std::string(4, '\0') + payload);
}
std::string Entries(const std::vector<uint32_t>& values) {
  std::string out;
  for (uint32_t v : values) out += U32(v);
  return out;
}

// One track of samples of the given sizes in chunks of two, with the given tables.
struct Movie {
  std::vector<uint32_t> sizes = {3, 4, 5, 6, 7};
  std::string stts = Full("stts", Entries({1, 5, 10}));  // one entry: 5 samples of 10
  std::string stss;
  // One entry: from chunk 1 on, two samples per chunk with description 1. With five samples the
  // third chunk holds just the last one.
  std::string stsc = Full("stsc", Entries({1, 1, 2, 1}));
  std::string extraStbl;
  std::string declaredSizes;  // an stsz box in place of the one sizes give

  std::string Build() const {
    std::string media;
    for (std::size_t i = 0; i < sizes.size(); ++i) media += std::string(sizes[i], static_cast<char>('a' + i));
    std::string ftyp = Box("ftyp", "M4A " + U32(0));
    // The media comes before the movie box, so chunk offsets do not depend on the size of the
    // tables. ftyp takes 16 bytes and the mdat header 8, which puts the first sample at 24.
    const uint32_t mdatAt = static_cast<uint32_t>(ftyp.size()) + 8;
    // The offsets fit the default sizes: 3 + 4 = 7 bytes in the first chunk and 5 + 6 = 11 in the
    // second, so the third starts at 18. Other sizes need other offsets.
    std::string stco = Full("stco", Entries({3, mdatAt, mdatAt + 7, mdatAt + 18}));
    std::string stsz = declaredSizes.empty()
                           ? Full("stsz", U32(0) + U32(static_cast<uint32_t>(sizes.size())) + Entries(sizes))
                           : declaredSizes;
    std::string stbl = Box("stbl", stts + stss + stsc + stsz + stco + extraStbl);
    // Time scale 1000 and duration 50 match the five samples of 10 units in stts, so one unit is
    // one millisecond.
    std::string mdhd = Full("mdhd", U32(0) + U32(0) + U32(1000) + U32(50) + U32(0));
    std::string tkhd = Full("tkhd", U32(0) + U32(0) + U32(7) + std::string(8, '\0'));
    std::string trak = Box("trak", tkhd + Box("mdia", mdhd + Box("minf", stbl)));
    return ftyp + Box("mdat", media) + Box("moov", trak);
  }
};

TEST(Mp4Reader, SampleTablesInMemory) {
  Movie movie;
  // Two sync samples, 1 and 4; the second set of time lookups below depends on them.
  movie.stss = Full("stss", Entries({2, 1, 4}));
  std::string file = movie.Build();
  Mp4Reader reader;
  ASSERT_TRUE(reader.OpenMemory(reinterpret_cast<const uint8_t*>(file.data()), file.size())) << reader.Error();
  const Mp4Track& track = *reader.TrackById(7);
  EXPECT_EQ(50u, Mp4Reader::DurationMs(track));
  std::vector<uint8_t> sample;
  for (uint32_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(reader.ReadSample(track, id, &sample));
    EXPECT_EQ(std::string(movie.sizes[id - 1], static_cast<char>('a' + id - 1)),
              std::string(sample.begin(), sample.end()));
  }
  EXPECT_EQ(7u, reader.MaxSampleSize(track));
  // Bytes 25 over 50 ms.
  EXPECT_EQ(25u * 8000 / 50, reader.AverageBitRate(track));
  // A sample covers its start time but not its end: 9 still belongs to sample 1, and 10 to sample
  // 2. From 50, the end of the track, the answer is 0 for none.
  const std::pair<uint64_t, uint32_t> times[] = {{0, 1}, {9, 1}, {10, 2}, {35, 4}, {49, 5}, {50, 0}, {~0ull, 0}};
  for (const auto& [time, id] : times) EXPECT_EQ(id, reader.SampleIdFromTime(track, time, false)) << time;
  // Back to the previous sync sample.
  const std::pair<uint64_t, uint32_t> syncTimes[] = {{0, 1}, {25, 1}, {35, 4}, {45, 4}, {50, 0}};
  for (const auto& [time, id] : syncTimes) EXPECT_EQ(id, reader.SampleIdFromTime(track, time, true)) << time;
}

TEST(Mp4Reader, HostileBoxesAreRefused) {
  const std::string header = Box("ftyp", "M4A " + U32(0));
  // A 32-bit size of 1 means that a 64-bit size follows, making the header 16 bytes, so 12 is too
  // small there just as 4 is in the short form. The largest 64-bit size would wrap if added to the
  // box's position and must still be found to exceed the file.
  struct {
    const char* what;
    std::string file;
    const char* error;
  } cases[] = {
      {"empty", "", "no movie box"},
      {"short header", header + std::string(3, '\0'), "box header runs past the end of the file"},
      {"size below header", header + U32(4) + "moov", "box smaller than its header"},
      {"64-bit size past file", header + U32(1) + "moov" + U64(~0ull), "box runs past the end of the file"},
      {"64-bit size below header", header + U32(1) + "moov" + U64(12), "box smaller than its header"},
      {"child past parent", header + Box("moov", U32(64) + "trak"), "box runs past its parent"},
      {"no movie", header + Box("free", ""), "no movie box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mp4Reader reader;
    EXPECT_FALSE(reader.OpenMemory(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size()));
    EXPECT_EQ(c.error, reader.Error());
  }
  // Each row changes one table of a movie that otherwise opens. 0x20000000 stts entries of 8 bytes
  // make 2^32 bytes, which is 0 in 32 bits, so the count must be checked without that wrap. With
  // one sample per chunk, three chunks place three of the five samples.
  struct {
    const char* what;
    Movie movie;
    const char* error;
  } tables[] = {
      {"stts count", [] { Movie m; m.stts = Full("stts", Entries({0x20000000, 5, 10})); return m; }(),
       "sample table larger than its box"},
      {"stsc order", [] { Movie m; m.stsc = Full("stsc", Entries({2, 2, 2, 1, 1, 2, 1})); return m; }(),
       "sample tables do not agree"},
      {"stsc past chunks", [] { Movie m; m.stsc = Full("stsc", Entries({1, 9, 1, 1})); return m; }(),
       "sample tables do not agree"},
      {"samples beyond file", [] {
         Movie m;
         // The count stays 5 and the tables still agree; the last size alone reaches beyond the
         // file.
         m.declaredSizes = Full("stsz", U32(0) + U32(5) + Entries({3, 4, 5, 6, 0x7FFFFFFF}));
         return m;
       }(),
       "sample data runs past the end of the file"},
      {"sample without chunk", [] { Movie m; m.stsc = Full("stsc", Entries({1, 1, 1, 1})); return m; }(),
       "sample tables do not agree"},
  };
  for (const auto& c : tables) {
    SCOPED_TRACE(c.what);
    std::string file = c.movie.Build();
    Mp4Reader reader;
    EXPECT_FALSE(reader.OpenMemory(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
    EXPECT_EQ(c.error, reader.Error());
  }
}

TEST(Mp4Reader, DeepPathsAndBigMoviesAreBounded) {
  Mp4Reader reader;
  std::string file = Movie().Build();
  ASSERT_TRUE(reader.OpenMemory(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  std::string deep = "moov";
  // Gives one name more than kMaxDepth, counting the leading moov.
  for (int i = 0; i < Mp4Reader::kMaxDepth; ++i) deep += ".trak";
  EXPECT_FALSE(reader.HasAtom(deep.c_str()));
  EXPECT_TRUE(reader.HasAtom("moov.trak.mdia.minf.stbl.stsz"));
  // Movie writes no stsd box, so a path that differs from the one above in its last name is not
  // found.
  EXPECT_FALSE(reader.HasAtom("moov.trak.mdia.minf.stbl.stsd"));
  // A name has to match in full; the beginning of trak is not enough.
  EXPECT_FALSE(reader.HasAtom("moov.tra"));
  // A movie box beyond the cap is refused before anything is allocated for it.
  std::string big = Box("ftyp", "M4A " + U32(0)) + U32(1) + "moov" + U64(Mp4Reader::kMaxMovieBytes + 17);
  // The file really has the declared length, so the size limit is what refuses it and not the end
  // of the file. Less the 16-byte header, the payload is one byte over kMaxMovieBytes.
  big.resize(static_cast<std::size_t>(16 + Mp4Reader::kMaxMovieBytes + 17), '\0');
  Mp4Reader large;
  EXPECT_FALSE(large.OpenMemory(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  EXPECT_EQ("movie box larger than the reader keeps", large.Error());
}

// Each cut at a box boundary of a real file is refused.
TEST(Mp4Reader, EveryTruncationIsRefused) {
  std::string dir = MediaFixture("cuts");
  DIR* folder = opendir(dir.c_str());
  ASSERT_NE(nullptr, folder);
  int count = 0;
  while (dirent* entry = readdir(folder)) {
    // Leaves out the entries for the folder and its parent, along with hidden files.
    if (entry->d_name[0] == '.') continue;
    ++count;
    Mp4Reader reader;
    // A failed expectation does not leave the loop, so the folder is still closed afterwards.
    EXPECT_FALSE(reader.Open(KivFilePath(KivUtf8String(dir + "/" + entry->d_name)))) << entry->d_name;
  }
  closedir(folder);
  // An empty or incomplete folder would otherwise pass without testing much.
  EXPECT_GT(count, 60);
}

}  // namespace
