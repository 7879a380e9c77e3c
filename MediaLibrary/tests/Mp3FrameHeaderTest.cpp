/*
 * Tests the reading of MPEG audio frame headers, the bit-rate classification of streams, and the
 * size checks and version 3 rewrite of ID3v2 tags. Input is built byte by byte: Frames makes audio
 * streams, while Frame3, Frame4 and Compressed make tag frames that Tag puts behind a tag header.
 * Check first asks for the tag's size and then walks its frames, turning the outcome into one
 * string to compare. The rewrite test splits its output with Frames3 and then passes it through
 * Check as well.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "MediaLibrary/Id3v2TagCheck.h"
#include "MediaLibrary/Mp3FrameHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The second byte holds three sync bits, two version bits, two layer bits and a protection bit:
// 0xFB is 111 11 01 1, while 0xEB gives the reserved version 01. The third byte starts with the
// bit-rate index, so 0xF0 is index 15, and 0x9C has sample-rate bits 11. In the Layer II rows the
// top two bits of the last byte decide, where 0xC4 means mono.
TEST(Mp3FrameHeader, ValidityRule) {
  struct {
    Bytes header;
    bool valid;
    const char* why;
  } cases[] = {
      {{0xFF, 0xFB, 0x90, 0x64}, true, "MPEG-1 Layer III 128 kbit/s 44.1 kHz"},
      {{0xFF, 0xF3, 0x80, 0xC4}, true, "MPEG-2 Layer III mono"},
      {{0xFF, 0xE3, 0x80, 0xC4}, true, "MPEG-2.5 Layer III"},
      {{0xFE, 0xFB, 0x90, 0x64}, false, "no sync"},
      {{0xFF, 0xDB, 0x90, 0x64}, false, "sync bits of the second byte"},
      {{0xFF, 0xEB, 0x90, 0x64}, false, "reserved version"},
      {{0xFF, 0xF9, 0x90, 0x64}, false, "reserved layer"},
      {{0xFF, 0xFB, 0xF0, 0x64}, false, "bit-rate index 15"},
      {{0xFF, 0xFB, 0x9C, 0x64}, false, "sample-rate index 3"},
      {{0xFF, 0xFB, 0x90, 0x66}, false, "reserved emphasis"},
      {{0xFF, 0xFD, 0x10, 0xC4}, true, "MPEG-1 Layer II 32 kbit/s mono"},
      {{0xFF, 0xFD, 0x10, 0x04}, false, "MPEG-1 Layer II 32 kbit/s stereo"},
      {{0xFF, 0xFD, 0xB0, 0x04}, true, "MPEG-1 Layer II 256 kbit/s stereo"},
      {{0xFF, 0xFD, 0xB0, 0xC4}, false, "MPEG-1 Layer II 256 kbit/s mono"},
      {{0xFF, 0xF5, 0x10, 0x04}, true, "MPEG-2 Layer II has no such rule"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, IsValidMp3FrameHeader(c.header.data())) << c.why;
}

// Frame lengths are rounded down: 144 * 128000 / 44100 is 417.96, so 417 bytes, and the padding
// bit in 0x92 adds one. MPEG-2 Layer III uses the factor 72, so 72 * 64000 / 22050 gives 208. The
// reads are asserted because the same frame object is reused, and a failed read could leave older
// values in it.
TEST(Mp3FrameHeader, Values) {
  Mp3FrameHeader frame;
  ASSERT_TRUE(ReadMp3FrameHeader(Bytes{0xFF, 0xFB, 0x90, 0x64}.data(), &frame));
  EXPECT_EQ(1, frame.version);
  EXPECT_EQ(3, frame.layer);
  EXPECT_EQ(128, frame.bitRate);
  EXPECT_EQ(44100, frame.sampleRate);
  EXPECT_EQ(1, frame.channelMode);
  EXPECT_EQ(417u, frame.frameBytes);
  ASSERT_TRUE(ReadMp3FrameHeader(Bytes{0xFF, 0xFB, 0x92, 0xC4}.data(), &frame));
  EXPECT_EQ(418u, frame.frameBytes);  // padded
  EXPECT_EQ(3, frame.channelMode);
  ASSERT_TRUE(ReadMp3FrameHeader(Bytes{0xFF, 0xF3, 0x80, 0xC4}.data(), &frame));
  EXPECT_EQ(2, frame.version);
  EXPECT_EQ(64, frame.bitRate);
  EXPECT_EQ(22050, frame.sampleRate);
  EXPECT_EQ(208u, frame.frameBytes);
  ASSERT_TRUE(ReadMp3FrameHeader(Bytes{0xFF, 0xFF, 0x90, 0x00}.data(), &frame));
  EXPECT_EQ(1, frame.layer);
  // The division is rounded down to 78 before the multiplication by 4; rounding afterwards would
  // give 313.
  EXPECT_EQ(312u, frame.frameBytes);  // 288 kbit/s Layer I: (12 * 288000 / 44100) * 4
}

// A stream of MPEG-1 Layer III stereo frames at 44.1 kHz with the given bit-rate indices.
Bytes Frames(const std::vector<int>& indices, const char* firstFrameTag = nullptr) {
  // These two bytes shift everything behind them, which is why the tests write offset 36 of the
  // first frame as 2 + 36.
  Bytes out = {0x00, 0x11};  // junk before the first frame
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // Index 9 becomes 0x90, which is 128 kbit/s; 11 gives 192 and 5 gives 64. An index must fit in
    // four bits, since the cast drops what lies above.
    uint8_t header[4] = {0xFF, 0xFB, static_cast<uint8_t>(indices[i] << 4), 0x04};
    Mp3FrameHeader frame;
    EXPECT_TRUE(ReadMp3FrameHeader(header, &frame));
    // The length comes from the header itself, so the next frame starts exactly where this one
    // says it ends. The zero body holds no sync pattern of its own.
    Bytes body(frame.frameBytes, 0);
    std::memcpy(body.data(), header, 4);
    if (i == 0 && firstFrameTag) {
      // 36 is the 4-byte header plus the 32 bytes of side information in an MPEG-1 stereo frame;
      // another channel mode or version can move the tag.
      std::memcpy(body.data() + 36, firstFrameTag, 4);
      const uint8_t frameCount[8] = {0, 0, 0, 1, 0, 0, 0, 100};  // flags, frames
      std::memcpy(body.data() + 40, frameCount, sizeof frameCount);
    }
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

TEST(Mp3FrameHeader, BitRateOfTheFirstFrames) {
  EXPECT_EQ(MP3_CONSTANT, ClassifyMp3BitRate(Frames({9, 9, 9, 9}).data(), Frames({9, 9, 9, 9}).size()));
  Bytes variable = Frames({9, 11, 5, 9});
  EXPECT_EQ(MP3_VARIABLE_NO_XING, ClassifyMp3BitRate(variable.data(), variable.size()));
  Bytes xing = Frames({9, 11, 5, 9}, "Xing");
  Mp3XingSummary summary;
  EXPECT_EQ(MP3_VARIABLE_XING, ClassifyMp3BitRate(xing.data(), xing.size(), 32, &summary));
  EXPECT_EQ(100u, summary.frames);
  // 100 * 1152 * 1000 / 44100 is 2612.2, rounded down.
  EXPECT_EQ(2612u, summary.durationMs);  // 100 frames of 1152 samples at 44.1 kHz
  // A VBRI header at offset 36: byte count, then frame count.
  Bytes vbri = Frames({9, 11, 5, 9});
  // The byte count 0, 1, 0, 0 is big-endian 65536 at offset 10 of these 18 bytes; the frame count
  // 200 follows at offset 14.
  const uint8_t vbriFields[] = {'V', 'B', 'R', 'I', 0, 1, 0, 0, 0, 75, 0, 1, 0, 0, 0, 0, 0, 200};
  std::memcpy(vbri.data() + 2 + 36, vbriFields, sizeof vbriFields);
  summary = {};
  EXPECT_EQ(MP3_VARIABLE_XING, ClassifyMp3BitRate(vbri.data(), vbri.size(), 32, &summary));
  EXPECT_EQ(200u, summary.frames);
  EXPECT_EQ(65536u, summary.bytes);
  EXPECT_EQ(5224u, summary.durationMs);
  // A header cut by the end of the bytes given is read no further.
  summary = {};
  // One byte of the 18 is missing, so the frame count is incomplete. The VBRI header is then
  // ignored as a whole, and the single frame in reach counts as constant.
  EXPECT_EQ(MP3_CONSTANT, ClassifyMp3BitRate(vbri.data(), 2 + 36 + 17, 32, &summary));
  EXPECT_EQ(0u, summary.frames);
  Bytes cut = Frames({9, 11}, "Xing");
  summary = {};
  // Ten bytes cover the tag name, the flags and half of the frame count. The name is enough to set
  // the class, but the count stays zero instead of being read in part.
  EXPECT_EQ(MP3_VARIABLE_XING, ClassifyMp3BitRate(cut.data(), 2 + 36 + 10, 32, &summary));
  EXPECT_EQ(0u, summary.frames);
  Bytes info = Frames({9, 9}, "Info");
  // The tag outweighs the bit rates: both frames use index 9, yet Info gives the same class as
  // Xing.
  EXPECT_EQ(MP3_VARIABLE_XING, ClassifyMp3BitRate(info.data(), info.size()));
  // Only the first frames count.
  Bytes late = Frames({9, 9, 9, 11});
  // The limit of 3 stops before the fourth frame, whose index 11 would make the stream variable.
  EXPECT_EQ(MP3_CONSTANT, ClassifyMp3BitRate(late.data(), late.size(), 3));
  Bytes none(4096, 0);
  EXPECT_EQ(MP3_NO_FRAMES, ClassifyMp3BitRate(none.data(), none.size()));
  // A sync pattern that no second frame follows is not taken for the start.
  Bytes stray = {0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0};
  // The stray header claims 417 bytes, so its successor would be due at offset 417. That lies in
  // the zero body of the first real frame, which covers 10 to 426.
  Bytes after = Frames({9, 9});
  stray.insert(stray.end(), after.begin(), after.end());
  stray.resize(stray.size() + 8, 0x55);
  EXPECT_EQ(MP3_CONSTANT, ClassifyMp3BitRate(stray.data(), stray.size()));
}

// Spreads 28 bits over four bytes of seven bits each, most significant first, so no byte has its
// top bit set: 200 becomes 0, 0, 1, 72. Bits above the 28th are lost.
Bytes SyncSafe(uint32_t value) {
  return {static_cast<uint8_t>(value >> 21 & 0x7F), static_cast<uint8_t>(value >> 14 & 0x7F),
          static_cast<uint8_t>(value >> 7 & 0x7F), static_cast<uint8_t>(value & 0x7F)};
}

// The size written counts the body without the ten header bytes. Flag 0x80 marks an unsynchronised
// tag and 0x40 an extended header, which the caller must place at the start of the body.
Bytes Tag(int version, uint8_t flags, const Bytes& body) {
  Bytes out = {'I', 'D', '3', static_cast<uint8_t>(version), 0, flags};
  for (uint8_t byte : SyncSafe(static_cast<uint32_t>(body.size()))) out.push_back(byte);
  for (uint8_t byte : body) out.push_back(byte);
  return out;
}

// Version 3 stores the frame size as a plain big-endian number, unlike the sync-safe size of the
// tag. The id must have four characters.
Bytes Frame3(const char* id, const Bytes& data, uint8_t flags = 0) {
  uint32_t n = static_cast<uint32_t>(data.size());
  Bytes out = {static_cast<uint8_t>(id[0]), static_cast<uint8_t>(id[1]),
               static_cast<uint8_t>(id[2]), static_cast<uint8_t>(id[3]),
               static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, flags};
  for (uint8_t byte : data) out.push_back(byte);
  return out;
}

// A compressed version 3 frame whose inflated size is declared as declared.
Bytes Compressed(const std::string& text, uint32_t declared, uint8_t moreFlags = 0) {
  // compress needs room for the worst case; it then reports the real length, to which the buffer
  // is cut. The declared size is kept apart from the text's length so that a test can make them
  // disagree.
  Bytes packed(compressBound(text.size()));
  uLongf packedBytes = packed.size();
  EXPECT_EQ(Z_OK, compress(packed.data(), &packedBytes, reinterpret_cast<const Bytes::value_type*>(text.data()),
                           text.size()));
  packed.resize(packedBytes);
  Bytes data = {static_cast<uint8_t>(declared >> 24), static_cast<uint8_t>(declared >> 16),
                static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)};
  if (moreFlags & 0x40) data.push_back(1);  // encryption method
  for (uint8_t byte : packed) data.push_back(byte);
  return Frame3("TIT2", data, static_cast<uint8_t>(0x80 | moreFlags));
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// "" when the tag passes, else the reason given.
std::string Check(const Bytes& tag, bool* compilation = nullptr) {
  const char* why = "";
  // The call gets no length, so the tag must hold at least the ten header bytes. A negative result
  // carries a reason, and zero means that no tag starts here.
  int64_t bytes = Id3v2TagBytes(tag.data(), &why);
  if (bytes <= 0) return bytes == 0 ? "no tag" : why;
  // This must come before the frame walk, which is told that it may read this many bytes.
  if (static_cast<uint64_t>(bytes) > tag.size()) return "tag past the bytes";
  Id3v2TagSummary summary;
  std::string reason;
  if (!CheckId3v2Frames(tag.data(), static_cast<std::size_t>(bytes), &summary, &reason)) return reason;
  if (compilation) *compilation = summary.hasCompilationFrame;
  return "";
}

TEST(Id3v2TagCheck, SizesStayInsideTheTag) {
  const Bytes title = Frame3("TIT2", {0, 'T', 'i', 't', 'l', 'e'});
  Bytes overrun = Frame3("TIT2", {0, 'T'});
  // Index 7 is the lowest byte of the size, behind four id bytes and three higher size bytes.
  overrun[7] = 200;  // declares 200 bytes, holds 2
  Bytes compressed = Frame3("TIT2", {0x7F, 0xFF, 0xFF, 0xF0, 0x78, 0x9C}, 0x80);
  Bytes notInflating = Frame3("TIT2", {0, 0, 0x10, 0, 0x78, 0x9C}, 0x80);
  struct {
    Bytes tag;
    const char* result;
  } cases[] = {
      {Tag(3, 0, Join({title, Bytes(20, 0)})), ""},
      {Tag(3, 0, Join({title, overrun})), "ID3v2 frame size runs past the tag"},
      {Tag(3, 0, Join({title, Frame3("T\x01T2", {0})})), "malformed ID3v2 frame id"},
      {Tag(3, 0, compressed), "ID3v2 frame declares an inflated size out of bounds"},
      {Tag(3, 0, notInflating), "ID3v2 compressed frame does not inflate to its declared size"},
      {Tag(3, 0, Compressed("Title", 5)), ""},
      {Tag(3, 0, Compressed("Title", 6)), "ID3v2 compressed frame does not inflate to its declared size"},
      {Tag(3, 0, Compressed("Title", 5, 0x40)), "ID3v2 frame is compressed and encrypted"},
      {Tag(3, 0, Frame3("TIT2", {0, 0}, 0x80)), "ID3v2 frame too short for its flags"},
      {Tag(3, 0x40, Join({{0, 0, 0, 6, 0, 0, 0, 0, 0, 0}, title})), ""},
      {Tag(3, 0x40, Join({{0, 0, 1, 0}, title})), "ID3v2 extended header size runs past the tag"},
      {Tag(5, 0, title), "unknown ID3v2 version"},
      {Tag(2, 0, Bytes{'T', 'T', '2', 0, 0, 2, 0, 'T'}), ""},
      {Tag(2, 0, Bytes{'T', 'T', '2', 0, 1, 2, 0, 'T'}), "ID3v2 frame size runs past the tag"},
      {Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 0x80, 0}, "ID3v2 tag size is not sync-safe"},
      {Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0}, "no tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // The literal is compared with a std::string, so the text counts and not the pointer.
    EXPECT_EQ(c.result, Check(c.tag));
  }
}

TEST(Id3v2TagCheck, VersionFourSizesAreSyncSafe) {
  Bytes frame = {'T', 'I', 'T', '2', 0, 0, 0, 2, 0, 0, 0, 'T'};
  EXPECT_EQ("", Check(Tag(4, 0, frame)));
  // Masking the top bit away would turn 0x82 into 2, which fits the frame; the expected error
  // shows that this does not happen.
  frame[7] = 0x82;
  EXPECT_EQ("ID3v2 frame size runs past the tag", Check(Tag(4, 0, frame)));
  // A data length indicator behind a group byte.
  Bytes grouped = {'T', 'I', 'T', '2', 0, 0, 0, 6, 0, 0x41, 7, 0, 0, 0x10, 0, 0};
  EXPECT_EQ("", Check(Tag(4, 0, grouped)));
}

TEST(Id3v2TagCheck, UnsynchronisedTagIsWalkedRestored) {
  // FF 00 in the stored bytes stands for one FF: the frame holds 3 restored bytes.
  Bytes body = {'T', 'I', 'T', '2', 0, 0, 0, 3, 0, 0, 0, 0xFF, 0x00, 'x', 0, 0};
  EXPECT_EQ("", Check(Tag(3, 0x80, body)));
  // Ten frame header bytes leave 6 stored bytes but 5 restored ones, so a size of 6 tells the two
  // views apart.
  body[7] = 6;  // fits the stored bytes, not the restored ones
  EXPECT_EQ("ID3v2 frame size runs past the tag", Check(Tag(3, 0x80, body)));
}

TEST(Id3v2TagCheck, CompilationFrameIsNoted) {
  bool compilation = false;
  EXPECT_EQ("", Check(Tag(3, 0, Frame3("TCMP", {0, '1'})), &compilation));
  EXPECT_TRUE(compilation);
  // The flag is still true from the call above, so the false below proves that it was written
  // again.
  EXPECT_EQ("", Check(Tag(3, 0, Frame3("TIT2", {0, '1'})), &compilation));
  EXPECT_FALSE(compilation);
}

}  // namespace

namespace {

Bytes Frame4(const char* id, const Bytes& data, uint8_t flags = 0) {
  Bytes out = {static_cast<uint8_t>(id[0]), static_cast<uint8_t>(id[1]), static_cast<uint8_t>(id[2]),
               static_cast<uint8_t>(id[3])};
  for (uint8_t byte : SyncSafe(static_cast<uint32_t>(data.size()))) out.push_back(byte);
  out.push_back(0);
  out.push_back(flags);
  for (uint8_t byte : data) out.push_back(byte);
  return out;
}

// The frames of a version 3 tag: id and body.
std::vector<std::pair<std::string, Bytes>> Frames3(const Bytes& tag) {
  std::vector<std::pair<std::string, Bytes>> out;
  EXPECT_EQ(3, tag.at(3));
  // Walks frame by frame until fewer than ten bytes remain. Padding would be taken for frames, so
  // the tag must end with its last frame, and each size must stay inside it.
  for (std::size_t at = 10; at + 10 <= tag.size();) {
    std::size_t size = static_cast<std::size_t>(tag[at + 4]) << 24 | tag[at + 5] << 16 | tag[at + 6] << 8 | tag[at + 7];
    out.emplace_back(std::string(tag.begin() + at, tag.begin() + at + 4),
                     Bytes(tag.begin() + at + 10, tag.begin() + at + 10 + size));
    at += 10 + size;
  }
  return out;
}

TEST(Id3v2TagCheck, VersionFourIsRewrittenAsVersionThree) {
  Bytes tag = Tag(4, 0, Join({
      Frame4("TIT2", {3, 'C', 'a', 'f', 0xC3, 0xA9}),                // UTF-8
      Frame4("TPE1", {2, 0, 'A', 0, 'b'}),                            // UTF-16BE
      Frame4("TDRC", {0, '2', '0', '0', '9', '-', '0', '5'}),
      Frame4("TALB", {7, 0, 0, 0, 2, 0, 'A', 'l'}, 0x41),            // group byte, length
      Frame4("TCOM", {0, 0xFF, 0x00, 'x'}, 0x02),                     // unsynchronised
      Frame4("TXXX", {0x78, 0x9C, 0, 0}, 0x08),                       // compressed: left out
      Frame4("APIC", {3, 'i', '/', 'j', 0, 3, 'd', 0, 0xFF, 0xD8}),  // UTF-8 description
  }));
  // Seven frames go in and six come out, since the compressed one is dropped. The indices below
  // follow the input order without it.
  Bytes out = Id3v24ToVersion3(tag.data(), tag.size());
  auto frames = Frames3(out);
  ASSERT_EQ(6u, frames.size());
  const uint8_t le[2] = {0xFF, 0xFE};  // the machine's order: the tests run little-endian
  EXPECT_EQ("TIT2", frames[0].first);
  EXPECT_EQ((Bytes{1, le[0], le[1], 'C', 0, 'a', 0, 'f', 0, 0xE9, 0, 0, 0}), frames[0].second);
  EXPECT_EQ("TPE1", frames[1].first);
  // Big-endian text keeps its byte order: encoding 2 becomes 1, with the mark FE FF in front and a
  // two-byte terminator behind.
  EXPECT_EQ((Bytes{1, 0xFE, 0xFF, 0, 'A', 0, 'b', 0, 0}), frames[1].second);
  EXPECT_EQ("TYER", frames[2].first);
  EXPECT_EQ((Bytes{0, 'A', 'l'}), frames[3].second);
  EXPECT_EQ((Bytes{0, 0xFF, 'x'}), frames[4].second);
  EXPECT_EQ("APIC", frames[5].first);
  // The description is emptied and the encoding byte set to 0, while the picture type 3 and the
  // picture bytes stay as they were.
  EXPECT_EQ((Bytes{0, 'i', '/', 'j', 0, 3, 0, 0xFF, 0xD8}), frames[5].second);
  // The rewrite passes the check it came from.
  EXPECT_EQ("", Check(out));
}

}  // namespace
