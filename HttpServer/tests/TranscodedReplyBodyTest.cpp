// The body of a transcoded reply against streams shorter and longer than announced, with a
// leading tag, starting inside a frame, not MP3 at all, or empty; each fed in one piece
// and byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "HttpServer/TranscodedReplyBody.h"
#include "MediaLibrary/Mp3FrameHeader.h"

namespace {

// 128 kbit/s, 44.1 kHz, MPEG-1 Layer III: 417 bytes a frame. The data never holds 0xFF,
// so no sync pattern appears inside it.
std::string Frame(int n) {
  std::string frame("\xFF\xFB\x90\x64", 4);
  for (int i = 4; i < 417; ++i) frame += static_cast<char>(1 + (n * 31 + i) % 200);
  return frame;
}
std::string Frames(int first, int count) {
  std::string frames;
  for (int i = first; i < first + count; ++i) frames += Frame(i);
  return frames;
}
// What follows the stream's bytes: zeros, then silent frames of the stream's form (MPEG-1
// Layer III, 44.1 kHz, no check word, mode byte 0x64) ending exactly at the body's end.
struct Filler {
  size_t zeros = 0;
  size_t frames = 0;
  size_t ownRate = 0;  // frames at the stream's 128 kbit/s
  bool whole = true;   // every byte after the zeros belongs to such a frame
};
Filler ReadFiller(const std::string& bytes) {
  Filler filler;
  while (filler.zeros < bytes.size() && bytes[filler.zeros] == '\0') ++filler.zeros;
  for (size_t at = filler.zeros; at < bytes.size();) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    Mp3FrameHeader frame;
    if (bytes.size() - at < 4 || p[0] != 0xFF || p[1] != 0xFB || (p[2] & 0x0C) != 0 || p[3] != 0x64 ||
        !ReadMp3FrameHeader(p, &frame) || frame.frameBytes > bytes.size() - at ||
        bytes.find_first_not_of('\0', at + 4) < at + frame.frameBytes) {
      filler.whole = false;
      return filler;
    }
    ++filler.frames;
    if (frame.bitRate == 128) ++filler.ownRate;
    at += frame.frameBytes;
  }
  return filler;
}
std::string Id3Tag(uint32_t body) {
  std::string tag("ID3\x03\x00\x00", 6);
  tag += static_cast<char>((body >> 21) & 0x7F);
  tag += static_cast<char>((body >> 14) & 0x7F);
  tag += static_cast<char>((body >> 7) & 0x7F);
  tag += static_cast<char>(body & 0x7F);
  return tag + std::string(body, 'x');
}

// The bytes of a string in pieces of `piece`, then the end (or a failure).
class PieceSource : public KivInputStream {
 public:
  PieceSource(std::string bytes, size_t piece, bool fail) : _bytes(std::move(bytes)), _piece(piece), _fail(fail) {}
  int Read(void* buffer, size_t size, size_t& bytesRead) override {
    bytesRead = std::min({size, _piece, _bytes.size() - _at});
    if (bytesRead == 0) return _fail ? kKivStreamFailure : kKivStreamEndOfStream;
    std::copy_n(_bytes.data() + _at, bytesRead, static_cast<char*>(buffer));
    _at += bytesRead;
    return kKivStreamSuccess;
  }

 private:
  const std::string _bytes;
  const size_t _piece;
  const bool _fail;
  size_t _at = 0;
};

// The whole body, or "failed" when it fails.
std::string ReadAll(TranscodedReplyBody& body) {
  std::string out;
  char buffer[700];
  for (;;) {
    size_t got = 0;
    const int result = body.Read(buffer, sizeof buffer, got);
    if (result == kKivStreamEndOfStream) return out;
    if (result != kKivStreamSuccess) return "failed";
    out.append(buffer, got);
  }
}

TEST(TranscodedReplyBodyTest, BodyIsExactlyTheAnnouncedLength) {
  const std::string tag = Id3Tag(200);
  const std::string junk = Frame(99).substr(117);  // the last 300 bytes of a frame
  const std::string text(5000, 'a');
  const struct Case {
    const char* name;
    std::string stream;
    uint64_t length;
    std::string carried;  // what of the stream the reply starts with; the rest is filler
    size_t zeros;         // before the silent frames
    size_t frames;        // silent frames; the rest of the filler
  } cases[] = {
      // 1830 bytes: as long as 4.4 frames of the stream's rate.
      {"shorter", Frames(0, 10), 6000, Frames(0, 10), 0, 4},
      {"longer: cut after a whole frame", Frames(0, 10), 3000, Frames(0, 7), 81, 0},
      {"a frame's room short of a frame", Frames(0, 10), 417 * 7 + 103, Frames(0, 7), 103, 0},
      {"exact", Frames(0, 10), 417 * 10, Frames(0, 10), 0, 0},
      {"exact but for the smallest frame", Frames(0, 10), 417 * 10 + 104, Frames(0, 10), 0, 1},
      {"exact but for two frames of its own", Frames(0, 10), 417 * 12 + 1, Frames(0, 10), 0, 2},
      {"a rest no sizes add up to", Frames(0, 10), 417 * 10 + 300, Frames(0, 10), 38, 1},
      {"tag first", tag + Frames(0, 5), 4000, tag + Frames(0, 5), 4, 5},
      {"tag longer than the reply", tag + Frames(0, 5), 150, "", 150, 0},
      {"starts inside a frame", junk + Frames(0, 5), 2500, Frames(0, 5), 49, 1},
      // A fudge factor's share: at the stream's own rate.
      {"far shorter", Frames(0, 3), 500000, Frames(0, 3), 0, 1193},
      {"not MP3: cut", text, 3000, text.substr(0, 3000), 0, 0},
      {"not MP3: short, zeros", text, 6000, text, 1000, 0},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{333}, size_t{100000}}) {
      if (piece == 1 && c.length > 100000) continue;
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      TranscodedReplyBody body(std::make_shared<PieceSource>(c.stream, piece, false), c.length);
      const std::string out = ReadAll(body);
      ASSERT_EQ(out.size(), c.length);
      EXPECT_TRUE(out.substr(0, c.carried.size()) == c.carried);
      const Filler filler = ReadFiller(out.substr(c.carried.size()));
      EXPECT_TRUE(filler.whole);
      EXPECT_EQ(filler.zeros, c.zeros);
      EXPECT_EQ(filler.frames, c.frames);
      // Beyond a few thousand bytes, silence at the stream's rate.
      if (c.frames > 20) EXPECT_GE(filler.ownRate, c.frames - 12);
    }
  }
}

// Of every rest, the filler is frames but for fewer zeros than the smallest frame, and lasts
// what the rest stands for at the stream's rate, within a frame.
TEST(TranscodedReplyBodyTest, FillerOfEveryShortRest) {
  const std::string stream = Frames(0, 2);
  size_t exact = 0;
  for (uint64_t rest = 0; rest < 3000; ++rest) {
    SCOPED_TRACE(rest);
    TranscodedReplyBody body(std::make_shared<PieceSource>(stream, 100000, false), stream.size() + rest);
    const std::string out = ReadAll(body);
    ASSERT_EQ(out.size(), stream.size() + rest);
    const Filler filler = ReadFiller(out.substr(stream.size()));
    ASSERT_TRUE(filler.whole);
    ASSERT_LT(filler.zeros, 104u);
    ASSERT_LE(std::abs(static_cast<double>(filler.frames) - rest / 417.96), 1.0);
    if (filler.zeros == 0) ++exact;
  }
  std::printf("rests of 0 to 2999 bytes filled by frames alone: %zu\n", exact);
  // Long rests (a large fudge factor's share, a catalogue's wrong duration): frames at the
  // stream's rate all the way, made as they are sent.
  for (const uint64_t rest : {uint64_t{1000007}, uint64_t{20000003}}) {
    SCOPED_TRACE(rest);
    TranscodedReplyBody body(std::make_shared<PieceSource>(stream, 100000, false), stream.size() + rest);
    const std::string out = ReadAll(body);
    ASSERT_EQ(out.size(), stream.size() + rest);
    const Filler filler = ReadFiller(out.substr(stream.size()));
    EXPECT_TRUE(filler.whole) << filler.zeros << " zeros, then " << filler.frames << " frames";
    EXPECT_LT(filler.zeros, 104u);
    EXPECT_LE(std::abs(static_cast<double>(filler.frames) - rest / 417.96), 1.0);
    EXPECT_GE(filler.ownRate, filler.frames - 12);  // the last 4500 bytes: any sizes
  }
}

// A stream that ends before its first byte, or fails, fails the body: the connection
// closes and the player asks again.
TEST(TranscodedReplyBodyTest, EmptyOrFailedStreamFailsTheBody) {
  const struct Case {
    const char* name;
    std::string stream;
    bool fail;
  } cases[] = {{"empty", "", false}, {"failed at once", "", true}, {"failed after frames", Frames(0, 3), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscodedReplyBody body(std::make_shared<PieceSource>(c.stream, 1000, c.fail), 5000);
    EXPECT_EQ(ReadAll(body), "failed");
  }
}

}  // namespace
