// The body of a transcoded reply against streams shorter and longer than announced, with a
// leading tag, starting inside a frame, not MP3 at all, or empty; each fed in one piece
// and byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "HttpServer/TranscodedReplyBody.h"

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
// The closing frame of that stream: 32 kbit/s, 104 bytes, silent.
std::string Closing() {
  std::string frame("\xFF\xFB\x10\x64", 4);
  return frame + std::string(100, '\0');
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
    bool closing;         // the filler ends with the closing frame
  } cases[] = {
      {"shorter", Frames(0, 10), 6000, Frames(0, 10), true},
      {"longer: cut after a whole frame", Frames(0, 10), 3000, Frames(0, 6), true},
      {"a frame's room short of its close", Frames(0, 10), 417 * 7 + 103, Frames(0, 6), true},
      {"exact but for the close", Frames(0, 10), 417 * 10 + 104, Frames(0, 10), true},
      {"tag first", tag + Frames(0, 5), 4000, tag + Frames(0, 5), true},
      {"tag longer than the reply", tag + Frames(0, 5), 150, "", false},
      {"starts inside a frame", junk + Frames(0, 5), 2500, Frames(0, 5), true},
      {"not MP3: cut", text, 3000, text.substr(0, 3000), false},
      {"not MP3: short, zeros", text, 6000, text, false},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{333}, size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      TranscodedReplyBody body(std::make_shared<PieceSource>(c.stream, piece, false), c.length);
      const std::string out = ReadAll(body);
      ASSERT_EQ(out.size(), c.length);
      EXPECT_TRUE(out.substr(0, c.carried.size()) == c.carried);
      std::string filler = out.substr(c.carried.size());
      if (c.closing) {
        ASSERT_GE(filler.size(), Closing().size());
        EXPECT_TRUE(filler.substr(filler.size() - Closing().size()) == Closing());
        filler.resize(filler.size() - Closing().size());
      }
      EXPECT_EQ(filler.find_first_not_of('\0'), std::string::npos) << filler.size();
    }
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
