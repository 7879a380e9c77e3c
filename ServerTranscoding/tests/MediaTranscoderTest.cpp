// The stream sender, the raw transcoder and the music factory, on the recording connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerTranscoding/MediaTranscoder.h"
#include "ServerTranscoding/MediaTranscoderRaw.h"
#include "ServerTranscoding/MusicTranscoder.h"
#include "ServerTranscoding/MusicTranscoderGeneric.h"
#include "ServerTranscoding/tests/RecordingZepConnection.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Xml/XFileType.h"
#include "Xml/XMusicProfile.h"
#include "tests/media/MediaFixtures.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::RecordingZepConnection;

// The stream id handed to Stream; the close record and the sent bytes are looked up under the same
// value.
constexpr int kStream = 7;
const char* const kKeyHex = "0123456789ABCDEF1122334455667788";

// Byte n of the whole output of a scripted transcoder.
uint8_t PatternByte(uint64_t n) { return static_cast<uint8_t>((n * 131) ^ (n >> 8)); }

// Hands out pieces of the scripted lengths (-1: a failure), then the end for ever.
class ScriptedTranscoder : public MediaTranscoder {
 public:
  // Every entry is one call of NextBuffer: a positive length yields that many pattern bytes, and
  // zero or less yields no data.
  explicit ScriptedTranscoder(std::vector<int32_t> lengths) : _lengths(std::move(lengths)) {}
  bool Initialize() override { return true; }
  // The returned pointer refers to _piece, which the next successful call resizes and refills, so
  // a caller has to use the bytes before asking again.
  const uint8_t* NextBuffer(int32_t* length) override {
    ++calls;
    if (_next >= _lengths.size()) {
      *length = 0;
      return nullptr;
    }
    *length = _lengths[_next++];
    // The scripted value has already been stored in length, so the caller tells a failure (-1)
    // from an end (0) although both return null.
    if (*length <= 0) return nullptr;
    _piece.resize(static_cast<size_t>(*length));
    // _produced runs on across pieces, so byte n of the joined output is PatternByte(n) wherever
    // the pieces were cut. A lost, repeated or reordered piece therefore shows up as a mismatch.
    for (auto& byte : _piece) byte = PatternByte(_produced++);
    return _piece.data();
  }
  int calls = 0;

 private:
  std::vector<int32_t> _lengths;
  size_t _next = 0;
  uint64_t _produced = 0;
  std::vector<uint8_t> _piece;
};

// XOR with the same key undoes itself. The offset 0 means that the bytes must begin at the start
// of the response; a slice from further on would be matched with the wrong key bytes.
std::vector<uint8_t> Unscramble(std::vector<uint8_t> bytes, const KivCrypto::Key& key) {
  XorWithKey(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, key);
  return bytes;
}

// One script and what it should lead to: the size of each send in order, whether the stream gets
// closed, and the value Stream returns (0 for a full run, 10 for a failure in the transcoder).
struct StreamCase {
  const char* name;
  std::vector<int32_t> pieces;
  std::vector<size_t> sends;
  bool closed;
  int32_t result;
};

TEST(MediaTranscoderStream, GathersPiecesIntoSendsAndClosesAfterTheLast) {
  // The sizes pin down when the sender flushes: 4096 gathered bytes still wait for more, while
  // 5000 go out at once. So 3000 + 3000 leaves as 6000, and 4096 + 126976 fills the 131072-byte
  // buffer exactly. With 4000 + 130000 = 134000 the second piece does not fit, so the 4000 go
  // first and the held piece follows. On a failure, gathered bytes not yet sent are dropped: of
  // 3000 * 3 and then -1, only 6000 arrive.
  const StreamCase cases[] = {
      {"end at once", {}, {}, true, 0},
      {"3000-byte pieces in pairs, the last alone", {3000, 3000, 3000, 3000, 3000}, {6000, 6000, 3000}, true, 0},
      {"a whole buffer into an empty one", {131072}, {131072}, true, 0},
      {"one byte beyond the buffer", {131073}, {}, false, 10},
      {"a piece held back for the next send", {4000, 130000}, {4000, 130000}, true, 0},
      {"a held piece that alone exceeds the threshold", {4000, 130000, 100, 100}, {4000, 130000, 200}, true, 0},
      {"a just-fitting piece", {4096, 126976}, {131072}, true, 0},
      {"failure after data", {3000, 3000, 3000, -1}, {6000}, false, 10},
      {"failure at once", {-1}, {}, false, 10},
      {"a piece over the limit after data", {5000, 131073}, {5000}, false, 10},
  };
  const KivCrypto::Key key(kKeyHex);
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingZepConnection connection;
    kivtest::LogCapture log;
    ScriptedTranscoder transcoder(c.pieces);
    EXPECT_EQ(c.result, transcoder.Stream(nullptr, &connection, kStream, key));
    EXPECT_EQ(c.sends, connection.SendSizes());
    const auto closes = connection.Closes();
    // This has to be an ASSERT because closes[0] is read below; a failed run is expected to leave
    // the stream open.
    ASSERT_EQ(c.closed ? 1u : 0u, closes.size());
    if (c.closed) {
      EXPECT_EQ(kStream, closes[0].streamId);
      EXPECT_FALSE(closes[0].abort);
    }
    // One continuous XOR over the response, from key byte 0.
    const std::vector<uint8_t> clear = Unscramble(connection.SentBytes(kStream), key);
    // The loop also covers the failing cases, where the bytes sent before the failure must still
    // be a correct beginning of the output.
    for (size_t n = 0; n < clear.size(); ++n) {
      ASSERT_EQ(PatternByte(n), clear[n]) << "byte " << n;
    }
  }
}

TEST(MediaTranscoderStream, LogsTheOversizedPieceAndTheHeldBackOne) {
  const KivCrypto::Key key(kKeyHex);
  {
    // The inner scope ends the first connection and log capture before the second ones start, so
    // the counts below see just the second run.
    RecordingZepConnection connection;
    kivtest::LogCapture log;
    ScriptedTranscoder transcoder({131073});
    EXPECT_EQ(10, transcoder.Stream(nullptr, &connection, kStream, key));
    EXPECT_TRUE(log.Contains("FATAL TRANSCODING ERROR. Transcoded buffer size=131073 is larger "
                             "than ZEP buffer size=131072"));
  }
  RecordingZepConnection connection;
  kivtest::LogCapture log;
  ScriptedTranscoder transcoder({4000, 130000});
  EXPECT_EQ(0, transcoder.Stream(nullptr, &connection, kStream, key));
  // 4000 + 130000 is 2928 bytes more than the buffer holds. Each message is counted, not just
  // searched for, so that one held piece gives one pair of lines.
  EXPECT_EQ(1, log.Count("CORNER CASE (1/2). Transcoded buffer size=130000 + existing ZEP buffer "
                         "size=4000 is larger than ZEP buffer size=131072"));
  EXPECT_EQ(1, log.Count("CORNER CASE (2/2)"));
}

// Each 5000-byte piece is large enough to be sent by itself, so the number of sends tells how far
// the sender got before it noticed the state or the error.
TEST(MediaTranscoderStream, StopsOnADeadConnectionAndPassesSendFailuresOn) {
  const KivCrypto::Key key(kKeyHex);
  struct Case {
    const char* name;
    int stateBefore;      // -1: stays CONNECTED
    int stateAfterFirst;  // -1: stays CONNECTED
    int32_t sendFailure;  // 0: sends succeed
    int32_t result;
    size_t sends;
  } cases[] = {
      {"dead before the first piece", Zep::DEAD, -1, 0, 10, 0},
      {"closed after the first send", -1, Zep::CLOSED, 0, 10, 1},
      {"dead after the first send", -1, Zep::DEAD, 0, 10, 1},
      {"the transport's code of a failed send", -1, -1, Zep::E_TIMEOUT, Zep::E_TIMEOUT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingZepConnection connection;
    kivtest::LogCapture log;
    // -1 means that the state is left alone, which is why the test is for >= 0 and not for a
    // nonzero value.
    if (c.stateBefore >= 0) connection.SetState(c.stateBefore);
    if (c.stateAfterFirst >= 0) connection.SetStateAfterSends(1, c.stateAfterFirst);
    // Sends fail from the first one on, and a failed send is not recorded, hence the expected
    // count of 0 in that case.
    if (c.sendFailure != 0) connection.FailSendsFrom(0, c.sendFailure);
    ScriptedTranscoder transcoder({5000, 5000, 5000});
    EXPECT_EQ(c.result, transcoder.Stream(nullptr, &connection, kStream, key));
    EXPECT_EQ(c.sends, connection.SendSizes().size());
    EXPECT_TRUE(connection.Closes().empty());  // the caller aborts the stream
    if (c.sendFailure != 0) {
      EXPECT_TRUE(log.Contains("ZEP::send( buffer ) failed with error 21"));
    }
  }
}

// With a zero-length key the bytes must pass through unchanged, so they are compared without
// Unscramble. The transcoding tests rely on this to read their output directly.
TEST(MediaTranscoderStream, AKeyOfNoBytesLeavesTheDataClear) {
  RecordingZepConnection connection;
  ScriptedTranscoder transcoder({5000});
  EXPECT_EQ(0, transcoder.Stream(nullptr, &connection, kStream, KivCrypto::Key(0)));
  const std::vector<uint8_t> sent = connection.SentBytes(kStream);
  ASSERT_EQ(5000u, sent.size());
  for (size_t n = 0; n < sent.size(); ++n) ASSERT_EQ(PatternByte(n), sent[n]);
}

// The file holds the same pattern as the scripted pieces, so a byte's value can be checked against
// its position. A second call with the same directory overwrites the first file. EXPECT is used
// because ASSERT needs a function that returns void.
std::string PatternFile(const kivtest::TempDir& dir, size_t size) {
  std::string bytes(size, '\0');
  for (size_t n = 0; n < size; ++n) bytes[n] = static_cast<char>(PatternByte(n));
  const std::string path = dir.File("song.bin");
  EXPECT_TRUE(kivtest::WriteFile(path, bytes));
  return path;
}

KivFilePath PathOf(const std::string& path) { return KivFilePath(KivUtf8String(path.c_str())); }

TEST(MediaTranscoderRaw, StartsAtTheFractionOnlyWithOffsetInSeconds) {
  kivtest::TempDir dir;
  const std::string path = PatternFile(dir, 1000);
  // The second number is a fraction of 32767, applied when the first is nonzero: 1000 * 16383 /
  // 32767 = 499.98, cut down to 499. 32767 lands on the end of the file, and 40000 is held to that
  // end as well.
  const struct {
    uint32_t offsetInSeconds;
    uint32_t offsetInBytes;
    size_t start;
  } cases[] = {{1, 16383, 499}, {0, 16383, 0}, {1, 0, 0}, {1, 32767, 1000}, {1, 40000, 1000}};
  const KivCrypto::Key key(kKeyHex);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offsetInSeconds << "/" << c.offsetInBytes);
    MediaTranscoderRaw raw(PathOf(path), c.offsetInSeconds, c.offsetInBytes);
    ASSERT_TRUE(raw.Initialize());
    RecordingZepConnection connection;
    EXPECT_EQ(0, raw.Stream(nullptr, &connection, kStream, key));
    const std::vector<uint8_t> clear = Unscramble(connection.SentBytes(kStream), key);
    // For a start of 499 this is 501 bytes; for a start of 1000 it is 0, and the stream must still
    // succeed and be closed once.
    ASSERT_EQ(1000 - c.start, clear.size());
    for (size_t n = 0; n < clear.size(); ++n) ASSERT_EQ(PatternByte(c.start + n), clear[n]);
    EXPECT_EQ(1u, connection.Closes().size());
  }
}

TEST(MediaTranscoderRaw, CopiesInPiecesOf4095Bytes) {
  kivtest::TempDir dir;
  MediaTranscoderRaw raw(PathOf(PatternFile(dir, 10000)), 0, 0);
  ASSERT_TRUE(raw.Initialize());
  EXPECT_FALSE(raw.Initialize());  // already open
  std::vector<int32_t> lengths;
  // 10000 - 2 * 4095 leaves 1810 for the third call. The two calls after it check that the end is
  // repeated and does not turn into an error.
  for (int i = 0; i < 5; ++i) {
    // A value no call should report, so a NextBuffer that left the length untouched would be
    // noticed.
    int32_t length = -2;
    raw.NextBuffer(&length);
    lengths.push_back(length);
  }
  EXPECT_EQ((std::vector<int32_t>{4095, 4095, 1810, 0, 0}), lengths);
}

TEST(MediaTranscoderRaw, AMissingFileFailsInitialize) {
  kivtest::TempDir dir;
  kivtest::LogCapture log;
  MediaTranscoderRaw raw(PathOf(dir.File("gone.mp3")), 0, 0);
  EXPECT_FALSE(raw.Initialize());
  EXPECT_TRUE(log.Contains("Error 2 opening file <" + dir.File("gone.mp3") + ">"));
  int32_t length = 0;
  EXPECT_EQ(nullptr, raw.NextBuffer(&length));
  EXPECT_EQ(-1, length);  // never an end that would pass for a whole (empty) file
}

// The order of formats is kept, as the factory's choice depends on it.
XMusicProfile ProfileWith(std::vector<XFileType> formats, uint32_t kbps = 128, bool vbr = false) {
  XMusicProfile profile;
  profile.fileFormatsSupported = std::move(formats);
  profile.requestedBitRate = kbps;
  profile.vbrSupported = vbr;
  return profile;
}

// The first bytes the transcoder produces for the stereo FLAC fixture.
std::string FirstBytes(MediaTranscoder& transcoder) {
  // An empty result stands for a failed Initialize, a null piece or a piece shorter than four
  // bytes. The piece is read straight from NextBuffer, before any key is applied.
  if (!transcoder.Initialize()) return "";
  int32_t length = 0;
  const uint8_t* piece = transcoder.NextBuffer(&length);
  if (piece == nullptr || length < 4) return "";
  return std::string(reinterpret_cast<const char*>(piece), 4);
}

TEST(MusicTranscoderFactory, TheFirstMp3OrOggEntryDecides) {
  const KivFilePath flac = PathOf(kivtest::MediaFixture("plain.flac"));
  // The source stays the same FLAC file, so the kind of output depends on the list alone. An entry
  // the server cannot encode is skipped with a log line (10, then 9 gives Ogg), and a list without
  // a usable entry falls back to the raw file.
  const struct {
    const char* name;
    std::vector<XFileType> formats;
    const char* output;  // "raw", "OggS" or "mp3"
    const char* logged;
  } cases[] = {
      {"10 then 9", {FILETYPE_AACPLUS, FILETYPE_OGGVORBIS}, "OggS", "Target encoding 10 unsupported by the server"},
      {"9 then 5", {FILETYPE_OGGVORBIS, FILETYPE_MP3}, "OggS", nullptr},
      {"5 then 9", {FILETYPE_MP3, FILETYPE_OGGVORBIS}, "mp3", nullptr},
      {"none", {FILETYPE_FLAC, FILETYPE_M4A}, "raw",
       "No transcoding capabilities on this platform for source filetype 8, serving file raw"},
      {"empty", {}, "raw", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    std::unique_ptr<MediaTranscoder> transcoder = MusicTranscoder::Create(
        flac, FILETYPE_FLAC, ProfileWith(c.formats), 0, 0, 2, 44100, nullptr, 0);
    ASSERT_NE(nullptr, transcoder);
    const bool raw = dynamic_cast<MediaTranscoderRaw*>(transcoder.get()) != nullptr;
    // The type of the object and the bytes it hands out are checked separately: a raw transcoder
    // must also return the source's own fLaC marker.
    EXPECT_EQ(std::string(c.output) == "raw", raw);
    const std::string first = FirstBytes(*transcoder);
    if (std::string(c.output) == "raw") {
      EXPECT_EQ("fLaC", first);
    } else if (std::string(c.output) == "OggS") {
      EXPECT_EQ("OggS", first);
    } else {
      ASSERT_EQ(4u, first.size());
      EXPECT_EQ(0xFF, static_cast<uint8_t>(first[0]));  // an MPEG frame: no tag without art
      // An MPEG audio frame starts with eleven set bits: the whole first byte and the top three
      // bits of the second. The mask leaves out the version and layer bits below them.
      EXPECT_EQ(0xE0, static_cast<uint8_t>(first[1]) & 0xE0);
    }
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
  }
}

}  // namespace
