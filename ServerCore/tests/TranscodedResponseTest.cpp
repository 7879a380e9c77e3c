// Answers through a profile over a real Zep pair on loopback, served by a running
// ServerConnectionProcessor: the data runs to the end of the stream, XOR-ed from key
// byte 0, and is read back by ffprobe and ImageMagick.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServerCore/ServerConnectionProcessor.h"
#include "ServerCore/tests/ServerTestPair.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/XFileUsage.h"
#include "Xml/XRequestFileWithProfile.h"
#include "tests/media/MediaFixtures.h"
#include "tests/support/KivTestSupport.h"

namespace {

using servertest::Answer;
using servertest::kDesKey;

std::vector<uint8_t> FixtureBytes(const std::string& name) {
  const std::string text = kivtest::ReadFile(kivtest::MediaFixture(name));
  return std::vector<uint8_t>(text.begin(), text.end());
}

// What a command-line tool says of the bytes, written to a file of that name.
std::string Probe(const std::vector<uint8_t>& bytes, const std::string& name, const std::string& command) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File(name), std::string(bytes.begin(), bytes.end()));
  std::string output;
  kivtest::RunCommand(command + " '" + dir.File(name) + "' 2>/dev/null", &output);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

class TranscodedResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _library.AddFile(ROOT_TYPE_MUSIC, "plain.mp3", FixtureBytes("plain.mp3"));
    _library.AddFile(ROOT_TYPE_MUSIC, "tagged.mp3", FixtureBytes("lame-tags.mp3"));
    _library.SetColumns("plain.mp3", "MusicChannels = 2, MusicSampleRate = 24000");
    _library.SetColumns("tagged.mp3", "MusicChannels = 2, MusicSampleRate = 24000, Usage = " +
                                          std::to_string(XFILE_USAGE_ID3_ALBUM_ART));
    _library.AddFile(ROOT_TYPE_PHOTO, "broken.jpg", servertest::Pattern(3000, 5));
    _library.AddFile(ROOT_TYPE_PHOTO, "large.jpg", FixtureBytes("large.jpg"));
    ASSERT_TRUE(_library.Open());
    ASSERT_TRUE(_served.Start(_library));
    _peer = &_served.Peer();
  }
  // The request on a stream of its own; the answer read to the end of the stream.
  Answer Ask(const XRequestFileWithProfile& request) {
    const int stream = _peer->OpenStream();
    EXPECT_TRUE(_peer->Send(stream, request));
    Answer answer = _peer->Read(stream);
    EXPECT_EQ(0, answer.result) << answer.headerXml;
    EXPECT_EQ(XRESPONSE_FILE_ERROR_OK, answer.header.error);
    EXPECT_TRUE(answer.header.transcoded);
    EXPECT_EQ(0u, answer.header.fileSize);
    EXPECT_EQ(0u, answer.header.length);
    EXPECT_FALSE(answer.header.isEof);
    EXPECT_EQ(request.offsetInBytes, answer.header.offsetInBytes);
    EXPECT_EQ(ZepUtils::kTranscodedBlockLength, answer.blockSize);
    EXPECT_EQ(0u, answer.blockOffset);
    EXPECT_EQ(Zep::E_END_OF_STREAM, answer.endResult);  // closed normally, never aborted
    return answer;
  }
  XRequestFileWithProfile MusicRequest(const std::string& handle, uint32_t offsetInSeconds = 0) {
    XRequestFileWithProfile request(77, _library.Id(handle), offsetInSeconds, 0);
    request.SetMediaType(1);
    request.MusicProfile()->fileFormatsSupported = {FILETYPE_MP3};
    request.MusicProfile()->requestedBitRate = 64;
    return request;
  }

  servertest::ServedLibrary _library;
  servertest::ServedConnection _served;
  servertest::RequestingPeer* _peer = nullptr;
};

// The encoder embeds the art; art above what it embeds reaches it shrunk, whatever the
// profile allows.
TEST_F(TranscodedResponseTest, Mp3ReadsBackFromKeyByteZero) {
  struct Case {
    const char* handle;
    uint32_t maxKiB;
    const char* streams;
  };
  const Case cases[] = {{"plain.mp3", 0, "mp3"}, {"tagged.mp3", 1000, "mp3\nmjpeg,240,240"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    XRequestFileWithProfile request = MusicRequest(c.handle);
    request.MusicProfile()->maxAlbumArtSize = c.maxKiB;
    const Answer answer = Ask(request);
    ASSERT_GT(answer.data.size(), 1000u);
    const std::vector<uint8_t> mp3 = servertest::Unxor(answer.data, _peer->Key(), 0);
    EXPECT_EQ(c.streams, Probe(mp3, "out.mp3", "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0"));
  }
}

// Art larger than an encoder embeds is shrunk even when the profile allows more; a start
// in time, a byte offset beyond the art or a profile without art carries none.
TEST_F(TranscodedResponseTest, AlbumArtOnly) {
  struct Case {
    const char* name;
    uint32_t maxKiB;
    uint32_t offsetInSeconds;
    uint32_t offsetInBytes;
    bool art;
  };
  const Case cases[] = {{"from the start", 1000, 0, 0, true},
                        {"from second 5", 1000, 5, 0, false},
                        {"offset past the art", 1000, 0, 1u << 30, false},
                        {"profile without art", 0, 0, 0, false},
                        {"shrunk art above the profile's 1 KiB", 1, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XRequestFileWithProfile request = MusicRequest("tagged.mp3", c.offsetInSeconds);
    request.offsetInBytes = c.offsetInBytes;
    request.MusicProfile()->maxAlbumArtSize = c.maxKiB;  // 1000 KiB: more than the cover's 115
    request.MusicProfile()->albumArtOnly = true;
    kivtest::LogCapture log;
    const Answer answer = Ask(request);
    EXPECT_EQ(0, log.Count("Assertion failure")) << log.Text();
    EXPECT_EQ(0, log.Count("no transcoding details")) << log.Text();
    if (!c.art) {
      EXPECT_TRUE(answer.data.empty());
      if (c.maxKiB == 1) {
        EXPECT_EQ(1, log.Count("above the requester's limit of 1024 bytes; dropped")) << log.Text();
      }
      continue;
    }
    const std::vector<uint8_t> art = servertest::Unxor(answer.data, _peer->Key(), 0);
    EXPECT_LE(art.size(), 65536u);
    EXPECT_EQ("JPEG 240 240", Probe(art, "art.jpg", "identify -format '%m %w %h'"));
  }
}

// The cache scales a photo into the player's box; one it cannot decode gets no data.
TEST_F(TranscodedResponseTest, PhotoThroughTheCache) {
  ASSERT_TRUE(_library.OpenPhotoCache());
  struct Case {
    const char* handle;
    const char* image;
  };
  for (const Case& c : {Case{"large.jpg", "JPEG 320 240"}, Case{"broken.jpg", ""}}) {
    SCOPED_TRACE(c.handle);
    XRequestFileWithProfile request(8, _library.Id(c.handle));
    request.SetMediaType(2);
    request.PhotoProfile()->maxWidth = 320;
    request.PhotoProfile()->maxHeight = 240;
    const Answer answer = Ask(request);
    if (*c.image == 0) {
      EXPECT_TRUE(answer.data.empty());
      continue;
    }
    const std::vector<uint8_t> image = servertest::Unxor(answer.data, _peer->Key(), 0);
    EXPECT_EQ(c.image, Probe(image, "photo.jpg", "identify -format '%m %w %h'"));
  }
}

// No data can come: the receiver meets the end of the stream right after the block header.
TEST_F(TranscodedResponseTest, NothingToSendEndsTheStream) {
  XRequestFileWithProfile photo(5, _library.Id("broken.jpg"));
  photo.SetMediaType(2);
  EXPECT_TRUE(Ask(photo).data.empty());
  XRequestFileWithProfile video(6, _library.Id("plain.mp3"));
  video.SetMediaType(3);
  kivtest::LogCapture log;
  EXPECT_TRUE(Ask(video).data.empty());
  EXPECT_EQ(1, log.Count("media type 3 without its profile is not served")) << log.Text();
  EXPECT_EQ(0, log.Count("Assertion failure")) << log.Text();
  // The worker still serves the next stream.
  EXPECT_GT(Ask(MusicRequest("plain.mp3")).data.size(), 1000u);
}

}  // namespace
