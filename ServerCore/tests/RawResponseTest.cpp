// Raw file answers over a real Zep connection pair on loopback, served by a running
// ServerConnectionProcessor: the header read back through openssl and gunzip, the data
// un-XOR-ed by a loop of its own and compared with cmp.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServerCore/ServerConnectionProcessor.h"
#include "ServerCore/tests/ServerTestPair.h"
#include "Xml/XRequestFile.h"
#include "Xml/XRequestFileWithProfile.h"
#include "tests/support/KivTestSupport.h"

namespace {

using servertest::Answer;
using servertest::kDesKey;

constexpr std::size_t kSongSize = 100003;  // several 32 KiB pieces and a remainder

class RawResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _song = servertest::Pattern(kSongSize, 7);
    _library.AddFile(ROOT_TYPE_MUSIC, "Album/song.mp3", _song);
    ASSERT_TRUE(_library.Open());
    ASSERT_TRUE(_served.Start(_library));
    _peer = &_served.Peer();
  }

  servertest::ServedLibrary _library;
  servertest::ServedConnection _served;
  servertest::RequestingPeer* _peer = nullptr;
  std::vector<uint8_t> _song;
};

// One stream carries every request in turn: each answer that ends after its announced
// length (or an error header) leaves the stream open for the next one.
TEST_F(RawResponseTest, AnswersOnOneStream) {
  enum Kind { kFile, kNoProfile, kUnserved };
  struct Step {
    const char* name;
    Kind kind;
    bool knownId;
    uint32_t offset;
    XResponseFileError error;
  };
  const uint32_t size = kSongSize;
  const Step steps[] = {
      {"whole file", kFile, true, 0, XRESPONSE_FILE_ERROR_OK},
      {"from byte 5", kFile, true, 5, XRESPONSE_FILE_ERROR_OK},
      {"type 32 gets no answer", kUnserved, true, 0, XRESPONSE_FILE_ERROR_OK},
      {"at the end", kFile, true, size, XRESPONSE_FILE_ERROR_OK},
      {"past the end", kFile, true, size + 1, XRESPONSE_FILE_ERROR_INVALID_OFFSET},
      {"unknown id", kFile, false, 0, XRESPONSE_FILE_ERROR_INVALID_FILE_ID},
      {"no profile: raw from its offset", kNoProfile, true, 40000, XRESPONSE_FILE_ERROR_OK},
      {"after the errors", kFile, true, 65536, XRESPONSE_FILE_ERROR_OK},
  };
  kivtest::LogCapture log;
  const int stream = _peer->OpenStream();
  const uint32_t id = _library.Id("Album/song.mp3");
  ASSERT_NE(0u, id);
  uint32_t requestId = 100;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint32_t fileId = step.knownId ? id : id + 1000;
    ++requestId;
    if (step.kind == kNoProfile) {
      ASSERT_TRUE(_peer->Send(stream, XRequestFileWithProfile(requestId, fileId, 0, step.offset)));
    } else {
      const XRequestType type = step.kind == kUnserved ? XREQUEST_TYPE_WINAMP : XREQUEST_TYPE_RAW;
      ASSERT_TRUE(_peer->Send(stream, XRequestFile(requestId, fileId, type, 0, step.offset)));
    }
    if (step.kind == kUnserved) continue;  // the next step's answer shows nothing came
    const Answer answer = _peer->Read(stream);
    ASSERT_EQ(0, answer.result) << answer.headerXml;
    const XResponseFile& header = answer.header;
    EXPECT_EQ(step.error, header.error);
    EXPECT_EQ(requestId, header.requestId);
    EXPECT_EQ(fileId, header.fileId);
    EXPECT_FALSE(header.transcoded);
    EXPECT_EQ(0u, header.offsetInSeconds);
    if (step.error != XRESPONSE_FILE_ERROR_OK) {
      EXPECT_EQ(0u, header.fileSize);
      EXPECT_EQ(0u, header.length);
      EXPECT_EQ(0u, header.offsetInBytes);
      EXPECT_FALSE(header.isEof);
      EXPECT_FALSE(answer.hasBlock);
      continue;
    }
    EXPECT_EQ(size, header.fileSize);
    EXPECT_EQ(step.offset, header.offsetInBytes);
    EXPECT_EQ(size - step.offset, header.length);
    EXPECT_TRUE(header.isEof);
    EXPECT_EQ(size - step.offset, answer.blockSize);
    EXPECT_EQ(step.offset, answer.blockOffset);
    ASSERT_EQ(size - step.offset, answer.data.size());
    EXPECT_TRUE(servertest::CmpWithFile(servertest::Unxor(answer.data, _peer->Key(), step.offset),
                                        _library.PathOf(ROOT_TYPE_MUSIC, "Album/song.mp3"), step.offset));
    if (step.offset == 5) {
      // Each byte goes with the key byte of its file position: 5 for the first, 0 for the fourth.
      const uint8_t* key = _peer->Key().GetData();
      EXPECT_EQ(_song[5] ^ key[5], answer.data[0]);
      EXPECT_EQ(_song[8] ^ key[0], answer.data[3]);
    }
  }
  EXPECT_FALSE(_served.Processor().IsConnectionClosed());
  // The buddy's unserved type is its own doing: a warning, not one of our assertions.
  EXPECT_EQ(1, log.Count("request type 32 is not served")) << log.Text();
  EXPECT_EQ(0, log.Count("Assertion failure")) << log.Text();
}

// A second stream opened while the first stays idle is served by the other worker.
TEST_F(RawResponseTest, TwoStreamsAtOnce) {
  const uint32_t id = _library.Id("Album/song.mp3");
  const int idle = _peer->OpenStream();
  ASSERT_TRUE(_peer->Send(idle, XRequestFile(1, id, XREQUEST_TYPE_RAW, 0, kSongSize)));
  ASSERT_EQ(0, _peer->Read(idle).result);
  const int second = _peer->OpenStream();
  ASSERT_TRUE(_peer->Send(second, XRequestFile(2, id, XREQUEST_TYPE_RAW, 0, 0)));
  const Answer answer = _peer->Read(second);
  ASSERT_EQ(0, answer.result);
  EXPECT_EQ(kSongSize, answer.data.size());
}

}  // namespace
