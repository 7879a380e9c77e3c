// The music chain end to end: decoders, encoders and the generic and null transcoders,
// with the output read back by independent tools (ffprobe, mpg123, ogginfo, vorbiscomment,
// eyeD3) and by a small frame walker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ServerTranscoding/LameEncoder.h"
#include "ServerTranscoding/MusicEncoder.h"
#include "ServerTranscoding/MusicTranscoder.h"
#include "ServerTranscoding/MusicTranscoderGeneric.h"
#include "ServerTranscoding/MusicTranscoderNull.h"
#include "ServerTranscoding/OggVorbisEncoder.h"
#include "ServerTranscoding/tests/RecordingZepConnection.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Xml/XFileType.h"
#include "Xml/XMusicProfile.h"
#include "tests/media/MediaFixtures.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::MediaFixture;
using kivtest::RecordingZepConnection;
using kivtest::RunCommand;

constexpr int kStream = 3;

KivFilePath PathOf(const std::string& path) { return KivFilePath(KivUtf8String(path.c_str())); }

// With a single supported format the factory has no choice to make, so target decides the encoder.
XMusicProfile Profile(XFileType target, uint32_t kbps, bool vbr = false) {
  XMusicProfile profile;
  profile.fileFormatsSupported = {target};
  profile.requestedBitRate = kbps;
  profile.vbrSupported = vbr;
  return profile;
}

// A file with the type, channel count and sample rate that the caller claims for it; these are
// passed to the factory next to the path.
struct Source {
  std::string path;
  XFileType type;
  uint16_t channels;
  int32_t rate;
};

Source StereoFlac() { return {MediaFixture("plain.flac"), FILETYPE_FLAC, 2, 44100}; }
Source MonoMp3() { return {MediaFixture("mono.mp3"), FILETYPE_MP3, 1, 44100}; }

// The result of one run. result stays at -100 when Initialize fails, so a run that never streamed
// cannot be taken for a success (0) or a stream failure (10).
struct Transcoded {
  bool initialized = false;
  int32_t result = -100;
  std::string bytes;
  std::vector<size_t> sends;
};

// Runs the chain as the server does (a key of no bytes: the data stays clear).
Transcoded Transcode(const Source& source, const XMusicProfile& profile, uint32_t offsetInSeconds = 0,
                     uint32_t offsetInBytes = 0, const std::string& art = "") {
  Transcoded out;
  // Empty art is passed as a null pointer with size 0. The transcoder gets a pointer into the
  // caller's string, which outlives it because both last until this function returns.
  std::unique_ptr<MediaTranscoder> transcoder = MusicTranscoder::Create(
      PathOf(source.path), source.type, profile, offsetInSeconds, offsetInBytes, source.channels,
      source.rate, art.empty() ? nullptr : reinterpret_cast<const uint8_t*>(art.data()),
      static_cast<uint32_t>(art.size()));
  out.initialized = transcoder->Initialize();
  // Returning here leaves bytes and sends empty, and callers check initialized or result before
  // they look at them.
  if (!out.initialized) return out;
  RecordingZepConnection connection;
  out.result = transcoder->Stream(nullptr, &connection, kStream, KivCrypto::Key(0));
  const std::vector<uint8_t> bytes = connection.SentBytes(kStream);
  out.bytes.assign(bytes.begin(), bytes.end());
  out.sends = connection.SendSizes();
  return out;
}

// The output has one key=value line per entry, in ffprobe's order, so tests can compare the whole
// text or cut off the nine characters of "duration=". The path stands in single quotes and must
// not contain one. The exit status is not looked at: a failure shows as text that does not match.
std::string Probe(const std::string& file, const std::string& entries) {
  std::string output;
  RunCommand("ffprobe -v error -select_streams a:0 -show_entries " + entries +
                 " -of default=noprint_wrappers=1 '" + file + "'",
             &output);
  return output;
}

// The MPEG-1 Layer III frames of a stream (after an ID3v2 tag): bit rates in kbit/s and
// the channel mode of each; empty when the stream does not parse to its end.
struct Mp3Frames {
  // Size of the tag including its 10-byte header, 0 when the stream starts directly with a frame.
  size_t tagSize = 0;
  std::vector<int> bitRates;
  std::vector<int> modes;
};
// Steps from header to header by the computed frame length and demands that the last frame end
// exactly at the end of the data. Missing or surplus bytes anywhere lead to a bad header or a
// wrong end, and both give an empty result.
Mp3Frames WalkMp3(const std::string& bytes) {
  // Indexed by the four bit-rate bits of the header. The entries for 0 (no stated rate) and 15
  // (not allowed) are 0, which the loop rejects, since no frame length could be computed from
  // them.
  static const int kBitRates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  // Index 3 is reserved; its 0 is rejected before it could become a divisor.
  static const int kRates[] = {44100, 48000, 32000, 0};
  Mp3Frames frames;
  size_t at = 0;
  if (bytes.size() >= 10 && bytes.compare(0, 3, "ID3") == 0) {
    const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(bytes[i])); };
    // The tag size is stored in four bytes of seven bits each and does not count the header, hence
    // the added 10. For example, bytes 0, 3, 84, 96 give 3 * 16384 + 84 * 128 + 96 = 60000, so the
    // first frame is at 60010.
    frames.tagSize = 10 + ((b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9));
    at = frames.tagSize;
  }
  while (at + 4 <= bytes.size()) {
    const uint32_t h = (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
                       static_cast<uint8_t>(bytes[at + 3]);
    // The mask covers the sync, version and layer bits and leaves out the lowest bit of the second
    // byte, which says whether a checksum follows. Both 0xFFFA and 0xFFFB therefore pass.
    if ((h & 0xFFFE0000u) != 0xFFFA0000u) return {};  // MPEG-1 Layer III only
    const int kbps = kBitRates[(h >> 12) & 15];
    const int rate = kRates[(h >> 10) & 3];
    if (kbps == 0 || rate == 0) return {};
    frames.bitRates.push_back(kbps);
    // The two channel mode bits: 0 stereo, 1 joint stereo, 2 dual channel, 3 mono.
    frames.modes.push_back(static_cast<int>((h >> 6) & 3));
    // A frame carries 1152 samples, so it takes 144 * bit rate / sample rate bytes, rounded down,
    // plus one when the padding bit is set. At 128 kbit/s and 44100 Hz that is 417 or 418 bytes.
    at += 144000u * kbps / rate + ((h >> 9) & 1);
  }
  // A cut last frame moves at beyond the end, and one to three stray bytes leave it short of the
  // end; either way the frames collected so far are discarded.
  if (at != bytes.size()) return {};
  return frames;
}

// Returns the path for the command-line tools. The file goes away with dir, so dir must outlive
// every use of it.
std::string WriteTemp(const kivtest::TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.File(name);
  EXPECT_TRUE(kivtest::WriteFile(path, bytes));
  return path;
}

// mpg123's test mode over the whole file: true when it decodes without a complaint.
bool Mpg123Clean(const std::string& file, std::string* output) {
  const int status = RunCommand("mpg123 -t -q '" + file + "' 2>&1", output);
  // The first letters are left out so that both "Error" and "error", or "Warning" and "warning",
  // are caught. The text is searched as well as the status because a complaint need not change the
  // exit code.
  return status == 0 && output->find("rror") == std::string::npos &&
         output->find("arning") == std::string::npos;
}

TEST(MusicTranscoding, Mp3CbrFromFlacReadsBackAsAskedFor) {
  kivtest::TempDir dir;
  const Transcoded mp3 = Transcode(StereoFlac(), Profile(FILETYPE_MP3, 128));
  ASSERT_TRUE(mp3.initialized);
  ASSERT_EQ(0, mp3.result);
  const std::string file = WriteTemp(dir, "out.mp3", mp3.bytes);
  EXPECT_EQ("codec_name=mp3\nsample_rate=44100\nchannels=2\nbit_rate=128000\n",
            Probe(file, "stream=codec_name,sample_rate,channels,bit_rate"));
  // The source holds exactly 3 s; the encoder adds its delay and pads the last frame.
  const double duration = std::atof(Probe(file, "format=duration").substr(9).c_str());
  EXPECT_GE(duration, 3.0);
  // The allowance is 2880 samples, about 0.065 s: a frame, half a frame of delay and another frame
  // of padding.
  EXPECT_LE(duration, 3.0 + (1152.0 + 576.0 + 1152.0) / 44100.0);
  std::string output;
  EXPECT_TRUE(Mpg123Clean(file, &output)) << output;
  const Mp3Frames frames = WalkMp3(mp3.bytes);
  // WalkMp3 reports an unreadable stream as no frames, and the loop below would then pass without
  // checking anything.
  ASSERT_FALSE(frames.bitRates.empty());
  EXPECT_EQ(0u, frames.tagSize);
  for (size_t i = 0; i < frames.bitRates.size(); ++i) {
    ASSERT_EQ(128, frames.bitRates[i]) << "frame " << i;
    ASSERT_EQ(1, frames.modes[i]) << "frame " << i;  // joint stereo
  }
}

// Every sample of the source reaches the encoder before the stream ends: the encoder makes
// one frame of 1152 samples more than the source fills (its delay and last padded frame),
// so a transcoder that ended a decoder's block or frame early comes out a frame or more
// short. The sources are 20 s (882,000 samples a channel) of every decoded kind.
TEST(MusicTranscoding, TheWholeSourceIsEncoded) {
  // AAC gives 1024 samples more than the 882000 of the other kinds, and the encoder has to receive
  // those too.
  const struct Case {
    const char* fixture;
    XFileType type;
    uint64_t samples;  // what the decoder gives (AAC: with the encoder's priming)
  } cases[] = {
      {"steps.flac", FILETYPE_FLAC, 882000},      {"steps-noisy.flac", FILETYPE_FLAC, 882000},
      {"steps-alac.m4a", FILETYPE_ALAC, 882000},  {"steps-192.mp3", FILETYPE_MP3, 882000},
      {"steps-aac122.m4a", FILETYPE_M4A, 883024}, {"steps-aac320.m4a", FILETYPE_M4A, 883024},
  };
  for (const Case& c : cases) {
    // Two rates are run for each source, so the frame count must follow from the samples alone and
    // not from the size of a frame.
    for (const uint32_t kbps : {128u, 160u}) {
      SCOPED_TRACE(std::string(c.fixture) + " at " + std::to_string(kbps));
      const Transcoded mp3 = Transcode({MediaFixture(c.fixture), c.type, 2, 44100}, Profile(FILETYPE_MP3, kbps));
      ASSERT_TRUE(mp3.initialized);
      EXPECT_EQ(0, mp3.result);
      const Mp3Frames frames = WalkMp3(mp3.bytes);
      // Rounded up to full frames, plus one. 882000 samples fill 765.6 frames, so 767 are
      // expected; 883024 fill 766.5, which makes 768. An unreadable stream has 0 frames and fails
      // here.
      EXPECT_EQ(frames.bitRates.size(), (c.samples + 1151) / 1152 + 1);
      // Every frame must have the requested rate: the number of frames at kbps has to equal the
      // number of all frames.
      EXPECT_EQ(std::count(frames.bitRates.begin(), frames.bitRates.end(), static_cast<int>(kbps)),
                static_cast<std::ptrdiff_t>(frames.bitRates.size()));
    }
  }
}

// The channel count has to survive the whole chain. It is checked both through ffprobe and in the
// mode bits of each frame, where 3 means mono.
TEST(MusicTranscoding, MonoSourceGivesMonoMp3) {
  kivtest::TempDir dir;
  const Transcoded mp3 = Transcode(MonoMp3(), Profile(FILETYPE_MP3, 64));
  ASSERT_EQ(0, mp3.result);
  const std::string file = WriteTemp(dir, "mono.mp3", mp3.bytes);
  EXPECT_EQ("channels=1\nchannel_layout=mono\nbit_rate=64000\n",
            Probe(file, "stream=channels,channel_layout,bit_rate"));
  const Mp3Frames frames = WalkMp3(mp3.bytes);
  ASSERT_FALSE(frames.modes.empty());
  for (int mode : frames.modes) ASSERT_EQ(3, mode);
  std::string output;
  EXPECT_TRUE(Mpg123Clean(file, &output)) << output;
}

TEST(MusicTranscoding, VbrFromTheStartHoldsTheRateAndMidSongStaysBelowIt) {
  // From the start: every frame at the requested rate. Mid-song: VBR capped at it (a pure
  // tone needs far less, so some frames go lower).
  const Transcoded start = Transcode(StereoFlac(), Profile(FILETYPE_MP3, 160, true));
  ASSERT_EQ(0, start.result);
  const Mp3Frames startFrames = WalkMp3(start.bytes);
  ASSERT_FALSE(startFrames.bitRates.empty());
  for (int kbps : startFrames.bitRates) ASSERT_EQ(160, kbps);

  // 8191 / 32767 is a quarter, so this run skips about 0.75 s of the 3 s source. The nonzero
  // offset in seconds is what makes the fraction count.
  const Transcoded middle = Transcode(StereoFlac(), Profile(FILETYPE_MP3, 160, true), 1, 8191);
  ASSERT_EQ(0, middle.result);
  const Mp3Frames middleFrames = WalkMp3(middle.bytes);
  ASSERT_FALSE(middleFrames.bitRates.empty());
  int below = 0;
  for (int kbps : middleFrames.bitRates) {
    ASSERT_LE(kbps, 160);
    // The comparison adds 1 for each frame under the cap. At least one is needed to show that the
    // rate really varies and is not merely constant at 160.
    below += kbps < 160;
  }
  EXPECT_GT(below, 0);
  // A quarter in: about three quarters of the frames.
  EXPECT_LT(middleFrames.bitRates.size(), startFrames.bitRates.size() * 4 / 5);
}

std::string CoverArt() { return kivtest::ReadFile(MediaFixture("cover.jpg")); }

// Art of exactly size bytes that still starts like the cover JPEG.
std::string ArtOfSize(size_t size) {
  std::string art = CoverArt();
  // Cuts the cover when size is smaller and fills it up with a constant byte when it is larger.
  // The picture need not be viewable; these tests look at its size and its type.
  art.resize(size, '\x55');
  return art;
}

TEST(MusicTranscoding, Mp3CarriesTheArtAsAnId3Picture) {
  kivtest::TempDir dir;
  const std::string art = ArtOfSize(60000);
  const Transcoded mp3 = Transcode(StereoFlac(), Profile(FILETYPE_MP3, 128), 0, 0, art);
  ASSERT_EQ(0, mp3.result);
  const std::string file = WriteTemp(dir, "art.mp3", mp3.bytes);
  std::string output;
  RunCommand("eyeD3 --no-color '" + file + "' 2>&1", &output);
  // The exact size shows that the picture was neither cut nor padded, and the type that it was
  // labelled as a JPEG.
  EXPECT_NE(std::string::npos, output.find("Image: [Size: 60000 bytes] [Type: image/jpeg]")) << output;
  EXPECT_TRUE(Mpg123Clean(file, &output)) << output;
  // Not mid-song: a stream that starts part-way carries no art.
  const Transcoded middle = Transcode(StereoFlac(), Profile(FILETYPE_MP3, 128), 1, 16383, art);
  ASSERT_EQ(0, middle.result);
  EXPECT_EQ(0u, WalkMp3(middle.bytes).tagSize);
  // A tag size of 0 is also what WalkMp3 returns for a stream it cannot read, so the frames must
  // be shown to exist before the missing tag means anything.
  EXPECT_FALSE(WalkMp3(middle.bytes).bitRates.empty());
}

TEST(MusicTranscoding, OggReadsBackWithTheEncoderAndTheCoverComments) {
  kivtest::TempDir dir;
  // Limited to 50000 bytes to stay under the 64 KiB above which art is left out.
  const std::string art = CoverArt().substr(0, 50000);
  const Transcoded ogg = Transcode(StereoFlac(), Profile(FILETYPE_OGGVORBIS, 128), 0, 0, art);
  ASSERT_TRUE(ogg.initialized);
  ASSERT_EQ(0, ogg.result);
  const std::string file = WriteTemp(dir, "out.ogg", ogg.bytes);
  EXPECT_EQ("codec_name=vorbis\nsample_rate=44100\nchannels=2\n",
            Probe(file, "stream=codec_name,sample_rate,channels"));
  std::string output;
  EXPECT_EQ(0, RunCommand("ogginfo '" + file + "' 2>&1", &output)) << output;
  // ogginfo may print a warning about the stream's structure, so its text is checked in addition
  // to its exit status.
  EXPECT_EQ(std::string::npos, output.find("WARNING")) << output;
  EXPECT_EQ(0, RunCommand("vorbiscomment -l '" + file + "'", &output));
  EXPECT_NE(std::string::npos, output.find("ENCODER=Lumivast Media\n")) << output;
  const size_t cover = output.find("COVERART=");
  ASSERT_NE(std::string::npos, cover);
  const size_t end = output.find('\n', cover);
  // Takes the text between the nine characters of "COVERART=" and the end of its line, which is
  // the base64 form of the picture.
  WriteTemp(dir, "cover.b64", output.substr(cover + 9, end - cover - 9));
  EXPECT_EQ(0, RunCommand("base64 -d '" + dir.File("cover.b64") + "' > '" + dir.File("cover.bin") + "'"));
  // Decoding with an outside tool and comparing all bytes shows that the comment holds the
  // complete art, not just something of the right length.
  EXPECT_EQ(art, kivtest::ReadFile(dir.File("cover.bin")));
}

TEST(MusicTranscoding, OggQualityComesFromTheBitRateTable) {
  // Rates missing from the table get the quality of 128 and not that of a neighbour: 100 lies
  // between 96 (0.2) and 112 (0.3) but gives 0.4, as does 0. 45 is the one rate here with a
  // negative quality.
  const struct {
    uint32_t kbps;
    float quality;
  } cases[] = {{128, 0.4f}, {100, 0.4f}, {45, -0.1f}, {64, 0.0f},  {80, 0.1f},  {96, 0.2f},
               {112, 0.3f}, {160, 0.5f}, {192, 0.6f}, {224, 0.7f}, {256, 0.8f}, {320, 0.9f}, {0, 0.4f}};
  for (const auto& c : cases) EXPECT_EQ(c.quality, OggVorbisEncoder::QualityForBitrate(c.kbps)) << c.kbps;
}

// The packets of an Ogg stream, in order, with the number of pages read.
std::vector<std::string> OggPackets(const std::string& bytes, int* pages) {
  std::vector<std::string> packets;
  std::string packet;
  size_t at = 0;
  *pages = 0;
  // A page starts with 27 fixed bytes, the last of which is the number of segments. One length
  // byte per segment follows, and then the data.
  while (at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0) {
    const size_t segments = static_cast<uint8_t>(bytes[at + 26]);
    size_t body = at + 27 + segments;
    for (size_t s = 0; s < segments; ++s) {
      const size_t lacing = static_cast<uint8_t>(bytes[at + 27 + s]);
      packet.append(bytes, body, lacing);
      body += lacing;
      // A segment of 255 bytes means that the packet goes on, so 600 bytes are stored as 255, 255,
      // 90, and 255 bytes as 255, 0. packet is kept between pages because a packet may continue on
      // the next one. It is cleared after the move since a moved-from string has no specified
      // content.
      if (lacing < 255) packets.push_back(std::move(packet)), packet.clear();
    }
    at = body;
    ++*pages;
  }
  // Data that is not made of whole pages up to its last byte gives no packets at all, so a
  // caller's check of the packet count also covers damage at the end.
  return at == bytes.size() ? packets : std::vector<std::string>{};
}

// Flush is called without any sample having been encoded. The headers must come out even then, or
// the result would not be a readable Ogg Vorbis stream.
TEST(MusicTranscoding, AnOggStreamWithoutAudioStillHasItsThreeHeaders) {
  OggVorbisEncoder encoder(2, 44100, false, 128);
  ASSERT_TRUE(encoder.Init(0, nullptr, 0));
  std::vector<uint8_t> out;
  const int32_t length = encoder.Flush(&out);
  ASSERT_GT(length, 0);
  int pages = 0;
  const std::vector<std::string> packets = OggPackets(std::string(out.begin(), out.end()), &pages);
  ASSERT_GE(packets.size(), 3u);
  // Each Vorbis header packet starts with its type, 1, 3 or 5, followed by "vorbis"; a player
  // needs them in this order.
  EXPECT_EQ(std::string("\x01vorbis"), packets[0].substr(0, 7));
  EXPECT_EQ(std::string("\x03vorbis"), packets[1].substr(0, 7));
  EXPECT_EQ(std::string("\x05vorbis"), packets[2].substr(0, 7));
  // The identification header on a page of its own, before any audio page.
  EXPECT_EQ(1, out[26]);   // one segment:
  EXPECT_EQ(30, out[27]);  // the 30-byte identification header
  // The first page takes 27 fixed bytes, 1 segment length and 30 bytes of data, so the second page
  // must begin at byte 58.
  EXPECT_EQ(0, std::memcmp(out.data() + 58, "OggS", 4));
  EXPECT_EQ(0, encoder.Flush(&out));  // ended: nothing more
}

TEST(MusicTranscoding, OggSerialsComeFromTheEncodersOwnGenerator) {
  // Seeds the C library's generator, notes its next two values and seeds it again in the same way.
  // Had an encoder drawn its serial from random(), the values read after the set-up would no
  // longer match.
  srandom(12345);
  const long expected[] = {random(), random()};
  srandom(12345);
  OggVorbisEncoder first(2, 44100, false, 128);
  OggVorbisEncoder second(2, 44100, false, 128);
  ASSERT_TRUE(first.Init(0, nullptr, 0));
  ASSERT_TRUE(second.Init(0, nullptr, 0));
  EXPECT_EQ(expected[0], random());
  EXPECT_EQ(expected[1], random());
  // Two encoders made one after the other must still differ, which a generator seeded with the
  // time in seconds might not achieve.
  EXPECT_NE(first.GetSerialNumber(), second.GetSerialNumber());
  // The serial is the one on the pages.
  std::vector<uint8_t> out;
  // The serial is in bytes 14 to 17 of the first page, so more than 18 bytes are asked for before
  // they are read.
  ASSERT_GT(first.Flush(&out), 18);
  // The serial is stored lowest byte first. The top byte is made unsigned before the shift because
  // it could otherwise reach the sign bit of an int.
  const uint32_t onPage = out[14] | (out[15] << 8) | (out[16] << 16) | (static_cast<uint32_t>(out[17]) << 24);
  EXPECT_EQ(first.GetSerialNumber(), onPage);
}

TEST(MusicTranscoding, EncoderSetUpFailures) {
  kivtest::LogCapture log;
  // MPEG Layer III has no 96000 Hz, so the encoder library refuses the parameters and Init must
  // pass that on.
  EXPECT_FALSE(LameEncoder(2, 96000, false, 128).Init(0, nullptr, 0));
  EXPECT_TRUE(log.Contains("Parameters Initialization Error"));
  // The log is emptied between the cases so that a message from one cannot satisfy the check of
  // the next.
  log.Clear();
  EXPECT_FALSE(OggVorbisEncoder(6, 44100, false, 128).Init(0, nullptr, 0));
  EXPECT_TRUE(log.Contains("Ogg Vorbis output of 6 channels is not supported"));
  log.Clear();
  EXPECT_FALSE(OggVorbisEncoder(2, 0, false, 128).Init(0, nullptr, 0));
  EXPECT_TRUE(log.Contains("Ogg Vorbis (2, 0, 128) Initialization Error="));
  log.Clear();
  // A target without an encoder gives a null pointer, while a missing channel count or rate, as in
  // the next call, is replaced and logged.
  EXPECT_EQ(nullptr, MusicEncoder::Create(2, 44100, FILETYPE_AACPLUS, false, 128));
  std::unique_ptr<MusicEncoder> defaulted = MusicEncoder::Create(0, 0, FILETYPE_OGGVORBIS, false, 128);
  ASSERT_NE(nullptr, defaulted);
  EXPECT_TRUE(log.Contains("Music encoder without a channel count or sample rate (0 channels, 0 Hz): defaults used"));
  EXPECT_TRUE(defaulted->Init(0, nullptr, 0));  // 2 channels at 44100
}

TEST(MusicTranscoding, ArtAbove64KiBIsLeftOutWithALogLine) {
  // The limit is inclusive: 65536 bytes are still embedded and one byte more is not. The music
  // itself must be produced in both cases.
  const struct {
    XFileType target;
    size_t artSize;
    bool embedded;
  } cases[] = {{FILETYPE_MP3, 65536, true}, {FILETYPE_MP3, 65537, false},
               {FILETYPE_OGGVORBIS, 65536, true}, {FILETYPE_OGGVORBIS, 65537, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << c.artSize);
    kivtest::LogCapture log;
    const std::string art = ArtOfSize(c.artSize);
    const Transcoded out = Transcode(StereoFlac(), Profile(c.target, 128), 0, 0, art);
    ASSERT_EQ(0, out.result);
    EXPECT_EQ(!c.embedded, log.Contains("Album art of 65537 bytes left out"));
    if (c.target == FILETYPE_MP3) {
      // A tag that holds the picture is larger than the picture by its own headers. Without art
      // the tag size is 0, so the comparison is false as expected.
      EXPECT_EQ(c.embedded, WalkMp3(out.bytes).tagSize > c.artSize);
    } else {
      EXPECT_EQ(c.embedded, out.bytes.find("COVERART=") != std::string::npos);
    }
  }
}

TEST(MusicTranscoding, LargestFlacBlocksWithA64KiBCoverStayWithinOnePiece) {
  kivtest::TempDir dir;
  const std::string wav = dir.File("tone.wav");
  const std::string big = dir.File("big-blocks.flac");
  // Decodes the fixture and encodes it again with 65535 samples per block, nearly 1.5 s of sound
  // in each. --lax is needed because such blocks lie outside the subset flac keeps to by default.
  ASSERT_EQ(0, RunCommand("flac -s -d '" + MediaFixture("plain.flac") + "' -o '" + wav +
                          "' && flac -s --lax -b 65535 '" + wav + "' -o '" + big + "'"));
  const std::string art = ArtOfSize(65536);
  for (XFileType target : {FILETYPE_MP3, FILETYPE_OGGVORBIS}) {
    SCOPED_TRACE(target);
    // This brings the largest inputs together: the highest bit rate, the longest blocks and the
    // largest permitted art, which in Ogg grows from 65536 bytes to 87384 characters of base64.
    const Transcoded out = Transcode({big, FILETYPE_FLAC, 2, 44100}, Profile(target, 320), 0, 0, art);
    ASSERT_EQ(0, out.result);
    ASSERT_FALSE(out.sends.empty());
    // 131072 is the size of the sender's buffer. A single piece above it would end the stream with
    // result 10, so a zero result also shows that the encoded blocks were divided in time.
    for (size_t size : out.sends) EXPECT_LE(size, 131072u);
  }
  // Slicing the large blocks changes nothing in the output.
  const Transcoded sliced = Transcode({big, FILETYPE_FLAC, 2, 44100}, Profile(FILETYPE_MP3, 128));
  const Transcoded plain = Transcode(StereoFlac(), Profile(FILETYPE_MP3, 128));
  ASSERT_EQ(0, sliced.result);
  // The samples are the same and just their grouping differs, so the bytes must match. The
  // comparison sits inside EXPECT_TRUE to keep a failure from printing both binary strings.
  EXPECT_TRUE(sliced.bytes == plain.bytes);
}

TEST(MusicTranscoding, InitializeFailuresNameTheirCause) {
  const Source flac = StereoFlac();
  // The path mostly points to a valid FLAC file whatever type is claimed, so the refusal must come
  // from the claimed type and not from the content.
  const struct {
    const char* name;
    Source source;
    int32_t target;
    std::vector<const char*> logged;
  } cases[] = {
      {"Ogg source", {flac.path, FILETYPE_OGGVORBIS, 2, 44100}, FILETYPE_OGGVORBIS,
       {"FileType 9 not supported by this transcoder"}},
      {"video source", {flac.path, FILETYPE_M4V, 2, 44100}, FILETYPE_MP3,
       {"FileType 204 not supported by this transcoder"}},
      {"WMA source", {flac.path, FILETYPE_WMA, 2, 44100}, FILETYPE_MP3,
       {"Unsupported PCM decoding requested for file type 6", "Could not initialize the PCM Stream for file "}},
      {"missing file", {"/nonexistent/x.flac", FILETYPE_FLAC, 2, 44100}, FILETYPE_MP3,
       {"Could not initialize the PCM Stream for file /nonexistent/x.flac"}},
      {"no encoder for the target", flac, FILETYPE_AACPLUS,
       {"Assertion failure <targetFileType == FILETYPE_MP3 || targetFileType == FILETYPE_OGGVORBIS>",
        "Could not initialize Stream Encoder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    // Built directly and not through the factory, which would pick a target from the profile and
    // so could not pass on an unsupported one.
    MusicTranscoderGeneric transcoder(PathOf(c.source.path), c.source.type, c.target,
                                      Profile(FILETYPE_MP3, 128), 0, 0, c.source.channels, c.source.rate,
                                      nullptr, 0);
    EXPECT_FALSE(transcoder.Initialize());
    for (const char* text : c.logged) EXPECT_TRUE(log.Contains(text)) << text << "\n" << log.Text();
  }
}

TEST(MusicTranscoding, ADecoderFailureFailsTheStream) {
  kivtest::TempDir dir;
  const std::string bytes = kivtest::ReadFile(MediaFixture("plain.flac"));
  // Two thirds of the file keep the headers intact, so Initialize succeeds and the failure comes
  // up while the music is being decoded.
  const std::string cut = WriteTemp(dir, "cut.flac", bytes.substr(0, bytes.size() * 2 / 3));
  for (XFileType target : {FILETYPE_MP3, FILETYPE_OGGVORBIS}) {
    SCOPED_TRACE(target);
    kivtest::LogCapture log;
    RecordingZepConnection connection;
    std::unique_ptr<MediaTranscoder> transcoder = MusicTranscoder::Create(
        PathOf(cut), FILETYPE_FLAC, Profile(target, 128), 0, 0, 2, 44100, nullptr, 0);
    ASSERT_TRUE(transcoder->Initialize());
    // The failure must reach the caller as 10 with the stream left open; a normal close would make
    // the shortened song look complete.
    EXPECT_EQ(10, transcoder->Stream(nullptr, &connection, kStream, KivCrypto::Key(0)));
    EXPECT_TRUE(connection.Closes().empty());
    EXPECT_TRUE(log.Contains("Stream conversion failed for file " + cut));
    int32_t length = 0;
    EXPECT_EQ(nullptr, transcoder->NextBuffer(&length));
    // After a failure the transcoder reports an end, not a second error, so a further call does no
    // more work.
    EXPECT_EQ(0, length);  // ended
  }
}

TEST(MusicTranscoding, NullTranscoderHandsOutPiecesOf128KiB) {
  const struct {
    // 300000 is two full pieces and 37856 bytes. For 262144 the second piece ends exactly at the
    // last byte, and the transcoder finds out on the third call, which gives a length of 0.
    uint32_t size;
    std::vector<int32_t> pieces;  // lengths of the calls until the first null piece
  } cases[] = {{300000, {131072, 131072, 37856, 0}},
               {131073, {131072, 1, 0}},
               {262144, {131072, 131072, 0, 0}},
               {0, {0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    // The data comes in through the art arguments, and the path may be empty since nothing is read
    // from a file.
    MusicTranscoderNull transcoder(KivFilePath(), FILETYPE_MP3, Profile(FILETYPE_MP3, 128), 0, 0, 2,
                                   44100, reinterpret_cast<const uint8_t*>(data.data()), c.size);
    ASSERT_TRUE(transcoder.Initialize());
    std::vector<int32_t> lengths;
    std::vector<bool> nonNull;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      int32_t length = -5;
      nonNull.push_back(transcoder.NextBuffer(&length) != nullptr);
      lengths.push_back(length);
    }
    EXPECT_EQ(c.pieces, lengths);
    // The empty piece after an exact multiple (and of an empty buffer) is still a piece.
    const size_t firstEmpty = static_cast<size_t>(std::find(lengths.begin(), lengths.end(), 0) - lengths.begin());
    ASSERT_LT(firstEmpty, lengths.size());
    // The pointer tells the two kinds of zero length apart: sizes 0 and 262144 give a non-null
    // empty piece first and null on the following call, while 300000 and 131073 go straight to
    // null.
    EXPECT_EQ(c.size % 131072 == 0, nonNull[firstEmpty]);
    EXPECT_FALSE(nonNull.back());
    // Through the sender: every byte once, then a normal close.
    MusicTranscoderNull streamed(KivFilePath(), FILETYPE_MP3, Profile(FILETYPE_MP3, 128), 0, 0, 2, 44100,
                                 reinterpret_cast<const uint8_t*>(data.data()), c.size);
    ASSERT_TRUE(streamed.Initialize());
    // Growing the string may move it to new memory, in which case a pointer kept from the
    // constructor would no longer be valid. Removing the character again restores the content for
    // the comparison below.
    data.push_back('x');  // the copy was taken at Initialize
    data.pop_back();
    RecordingZepConnection connection;
    EXPECT_EQ(0, streamed.Stream(nullptr, &connection, kStream, KivCrypto::Key(0)));
    const std::vector<uint8_t> sent = connection.SentBytes(kStream);
    EXPECT_TRUE(std::string(sent.begin(), sent.end()) == data);
    // One close is expected for the empty buffer as well, where nothing is sent before it.
    EXPECT_EQ(1u, connection.Closes().size());
  }
}

TEST(MusicTranscoding, Mp3SourceIsReencodedAndOggIsCleanFromAnMp3) {
  kivtest::TempDir dir;
  const Transcoded mp3 = Transcode({MediaFixture("cbr.mp3"), FILETYPE_MP3, 2, 44100}, Profile(FILETYPE_MP3, 96));
  ASSERT_EQ(0, mp3.result);
  // An MP3 source for an MP3 target must go through decoder and encoder; equal bytes would mean
  // that the file was passed on as it is.
  EXPECT_NE(kivtest::ReadFile(MediaFixture("cbr.mp3")), mp3.bytes);
  const Mp3Frames frames = WalkMp3(mp3.bytes);
  ASSERT_FALSE(frames.bitRates.empty());
  for (int kbps : frames.bitRates) ASSERT_EQ(96, kbps);
  const struct {
    Source source;
    const char* probed;
  } oggCases[] = {{{MediaFixture("aac.m4a"), FILETYPE_M4A, 2, 44100}, "channels=2\n"},
                  {MonoMp3(), "channels=1\n"}};
  for (const auto& c : oggCases) {
    SCOPED_TRACE(c.source.path);
    // 45 is the lowest rate in the quality table, so this also runs the encoder at its negative
    // quality.
    const Transcoded ogg = Transcode(c.source, Profile(FILETYPE_OGGVORBIS, 45));
    ASSERT_EQ(0, ogg.result);
    const std::string file = WriteTemp(dir, "out.ogg", ogg.bytes);
    std::string output;
    EXPECT_EQ(0, RunCommand("ogginfo '" + file + "' 2>&1", &output)) << output;
    EXPECT_EQ(c.probed, Probe(file, "stream=channels"));
  }
}

TEST(MusicTranscoding, MediaToolRunsTheChainIntoAFile) {
  kivtest::TempDir dir;
  // The build directory comes from the environment; without it "build" is used, relative to the
  // directory the test is started in.
  const char* build = std::getenv("LUMIVAST_BINARY_DIR");
  const std::string tool = std::string(build ? build : "build") + "/MediaLibrary/kiv-media-tool";
  const std::string out = dir.File("tool.mp3");
  std::string output;
  // Output and error stream are captured together, so a failure shows the tool's own message. The
  // nonzero seconds are needed for the fraction to take effect.
  ASSERT_EQ(0, RunCommand("'" + tool + "' transcode '" + MediaFixture("stereo.flac") +
                              "' --to mp3 --kbps 96 --seconds 1 --fraction 0.5 -o '" + out + "' 2>&1",
                          &output))
      << output;
  // Half of the 3 s, give or take the encoder's delay.
  const double duration = std::atof(Probe(out, "format=duration").substr(9).c_str());
  // The tolerance of 0.1 s leaves room for the encoder's delay and padding, yet would not accept a
  // run that ignored the fraction and gave 3 s.
  EXPECT_NEAR(1.5, duration, 0.1);
  EXPECT_EQ("bit_rate=96000\n", Probe(out, "stream=bit_rate"));
  // A target the tool does not know has to end in a nonzero status, so that a script can notice
  // it.
  EXPECT_NE(0, RunCommand("'" + tool + "' transcode '" + MediaFixture("stereo.flac") + "' --to wav -o '" +
                          out + "' 2>/dev/null"));
}

}  // namespace
