// File answers on the recording connection: the exact bytes of each piece, and what every
// failing send does to the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerCore/StreamProcessing.h"
#include "ServerCore/tests/ServerTestSupport.h"
#include "ServerTranscoding/tests/RecordingZepConnection.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Xml/XRequestFile.h"
#include "Xml/XRequestFileWithProfile.h"

namespace {

using kivtest::LogCapture;
using kivtest::RecordingZepConnection;
using servertest::kDesKey;

constexpr int kStream = 1;
constexpr uint32_t kSize = 70000;  // three pieces of at most 32 KiB

uint32_t BigEndian(const std::vector<uint8_t>& bytes, std::size_t at) {
  return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
         static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

class RecordingConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _library.AddFile(ROOT_TYPE_MUSIC, "song.mp3", servertest::Pattern(kSize, 3));
    _library.AddFile(ROOT_TYPE_PHOTO, "broken.jpg", servertest::Pattern(500, 4));
    ASSERT_TRUE(_library.Open());
  }
  // The request fed as the requester sends it, then served once.
  template <class T>
  bool Serve(RecordingZepConnection& connection, const T& request, int32_t* result) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(SerializeAndEncryptXmlMessage(request, _key, true, bytes));
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    std::string framed = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                          static_cast<char>(size)};
    framed.append(bytes.begin(), bytes.end());
    connection.Feed(kStream, framed);
    return StreamProcessing::ReadWriteRequest(_library.Server(), &connection, kStream, _key, servertest::kOwnName,
                                              result);
  }

  servertest::ServedLibrary _library;
  KivCrypto::Key _key{kDesKey};
};

// Sized header, then the 8-byte block header (length, file offset), then the data with the
// key bytes of their file positions; the stream stays open.
TEST_F(RecordingConnectionTest, RawAnswerBytes) {
  RecordingZepConnection connection;
  int32_t result = -1;
  ASSERT_TRUE(Serve(connection, XRequestFile(4, _library.Id("song.mp3"), XREQUEST_TYPE_RAW, 0, 100), &result));
  EXPECT_EQ(0, result);
  const std::vector<uint8_t> sent = connection.SentBytes(kStream);
  const uint32_t headerSize = BigEndian(sent, 0);
  ASSERT_GE(sent.size(), 4u + headerSize + 8u);
  const std::vector<uint8_t> header(sent.begin() + 4, sent.begin() + 4 + headerSize);
  XResponseFile response;
  ASSERT_TRUE(KivXmlFromString(servertest::DecipherWithOpenssl(header, _key), response));
  EXPECT_EQ(kSize - 100, response.length);
  const std::size_t block = 4 + headerSize;
  EXPECT_EQ(kSize - 100, BigEndian(sent, block));
  EXPECT_EQ(100u, BigEndian(sent, block + 4));
  const std::vector<uint8_t> data(sent.begin() + static_cast<long>(block) + 8, sent.end());
  ASSERT_EQ(kSize - 100, data.size());
  EXPECT_TRUE(servertest::CmpWithFile(servertest::Unxor(data, _key, 100),
                                      _library.PathOf(ROOT_TYPE_MUSIC, "song.mp3"), 100));
  for (const std::size_t size : connection.SendSizes()) EXPECT_LE(size, 32768u + 8u);
  EXPECT_TRUE(connection.Closes().empty());
}

// Whichever send fails, the answer stops there with that send's code and the stream is
// given up (nothing is closed here: the connection loop aborts it).
TEST_F(RecordingConnectionTest, EverySendFailingInTurn) {
  RecordingZepConnection whole;
  int32_t result = -1;
  const XRequestFile request(5, _library.Id("song.mp3"), XREQUEST_TYPE_RAW);
  ASSERT_TRUE(Serve(whole, request, &result));
  const std::size_t sends = whole.SendCallCount();
  ASSERT_GE(sends, 4u);  // header, block header, pieces
  for (std::size_t failing = 0; failing < sends; ++failing) {
    SCOPED_TRACE(failing);
    RecordingZepConnection connection;
    connection.FailSendsFrom(failing, Zep::E_REMOTE_RESET);
    EXPECT_FALSE(Serve(connection, request, &result));
    EXPECT_EQ(Zep::E_REMOTE_RESET, result);
    EXPECT_EQ(failing + 1, connection.SendCallCount());
    EXPECT_TRUE(connection.Closes().empty());
  }
}

// With nothing to stream, a profile answer ends with a normal close after the block header.
TEST_F(RecordingConnectionTest, ProfileAnswerWithoutDataClosesNormally) {
  struct Case {
    const char* name;
    const char* handle;
    int mediaType;
    int32_t result;
  };
  const Case cases[] = {{"photo that cannot be scaled", "broken.jpg", 2, XRESPONSE_FILE_ERROR_CANNOT_OPEN},
                        {"video", "song.mp3", 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingZepConnection connection;
    XRequestFileWithProfile request(6, _library.Id(c.handle));
    request.SetMediaType(c.mediaType);
    int32_t result = -1;
    Serve(connection, request, &result);
    EXPECT_EQ(c.result, result);
    const std::vector<uint8_t> sent = connection.SentBytes(kStream);
    const std::size_t block = 4 + BigEndian(sent, 0);
    ASSERT_EQ(block + 8, sent.size());
    EXPECT_EQ(104857600u, BigEndian(sent, block));
    EXPECT_EQ(0u, BigEndian(sent, block + 4));
    ASSERT_EQ(1u, connection.Closes().size());
    EXPECT_FALSE(connection.Closes()[0].abort);
  }
}

}  // namespace
