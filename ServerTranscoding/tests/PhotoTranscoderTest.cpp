// The photo transcoder on a real photo cache and the recording connection.
#include "ServerTranscoding/PhotoTranscoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaLibrary/tests/PhotoCacheTestSupport.h"
#include "MediaLibrary/tests/PhotoTestSupport.h"
#include "ServerTranscoding/tests/RecordingZepConnection.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/Zep.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::PathOf;
using kivtest::PhotoProfile;
using kivtest::RecordingZepConnection;

// The double refuses only streams already closed on it, so this id needs no OpenStream call first.
constexpr int kStream = 9;

// Each test gets its own clock, cache fixture and temporary state. A cache that fails to open is a
// fatal failure in SetUp, so gtest then skips the test body.
class PhotoTranscoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_fixture.Open()); }

  // A stored version the profile's box takes as it is.
  std::string StoreVersion(const std::string& photo, size_t size) {
    std::string bytes(size, '\0');
    // The shifted term keeps one 4096-byte piece from looking like the next: i * 29 alone repeats
    // every 256 bytes, but byte 0 is 0 while byte 4096 is 32. Swapped or repeated pieces therefore
    // show up in the comparison.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 29) ^ (i >> 7));
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(_fixture.Store(photo, 400, 300, bytes));
    return bytes;
  }

  // Declared before the fixture, so the test clock is in place before the cache is built and is
  // removed after it is destroyed.
  KivScopedTestClock _clock{1700000000000};
  kivtest::PhotoCacheFixture _fixture;
};

TEST_F(PhotoTranscoderTest, SendsTheCachedImageIn4KiBPiecesWithARunningXor) {
  const KivCrypto::Key key("00112233445566778899AABBCCDDEEF0");
  // 10000 bytes must go out as 4096, 4096 and 1808. 4096 must give one full piece with no empty
  // one after it, and 1 is the smallest image.
  for (size_t size : {10000u, 4096u, 1u}) {
    SCOPED_TRACE(size);
    const std::string photo = "/photos/p" + std::to_string(size) + ".jpg";
    const std::string bytes = StoreVersion(photo, size);
    PhotoTranscoder transcoder(PathOf(photo), FILETYPE_JPEG, PhotoProfile(400, 300), &_fixture.Cache());
    ASSERT_TRUE(transcoder.Initialize());
    ASSERT_EQ(size, transcoder.GetImageSize());
    RecordingZepConnection connection;
    EXPECT_EQ(0, transcoder.Stream(nullptr, &connection, kStream, key));
    std::vector<size_t> expected;
    for (size_t left = size; left > 0; left -= std::min<size_t>(left, 4096)) expected.push_back(std::min<size_t>(left, 4096));
    EXPECT_EQ(expected, connection.SendSizes());
    std::vector<uint8_t> sent = connection.SentBytes(kStream);
    // XOR with the same key undoes itself, so a single pass over the joined pieces gives back the
    // stored bytes only if the sender's passes fit together as one.
    XorWithKey(sent.data(), static_cast<uint32_t>(sent.size()), 0, key);
    EXPECT_TRUE(std::string(sent.begin(), sent.end()) == bytes);
    ASSERT_EQ(1u, connection.Closes().size());
    EXPECT_FALSE(connection.Closes()[0].abort);
  }
}

TEST_F(PhotoTranscoderTest, NoImageClosesAtOnceAndNoCacheFailsInitialize) {
  // Without bytes (never initialised) the stream is closed at once.
  PhotoTranscoder empty(PathOf("/photos/none.jpg"), FILETYPE_JPEG, PhotoProfile(400, 300), &_fixture.Cache());
  RecordingZepConnection connection;
  // Having nothing to send counts as success: the result is 0, with one close and no send.
  EXPECT_EQ(0, empty.Stream(nullptr, &connection, kStream, KivCrypto::Key(8)));
  EXPECT_TRUE(connection.Sends().empty());
  EXPECT_EQ(1u, connection.Closes().size());

  // The capture has to exist before the next object, because the assertion is logged by the
  // constructor and is checked before Initialize runs.
  kivtest::LogCapture log;
  PhotoTranscoder noCache(PathOf("/photos/none.jpg"), FILETYPE_JPEG, PhotoProfile(400, 300), nullptr);
  EXPECT_TRUE(log.Contains("Assertion failure <db != NULL>"));
  EXPECT_FALSE(noCache.Initialize());
  // A photo the cache cannot read.
  PhotoTranscoder missing(PathOf("/photos/missing.jpg"), FILETYPE_JPEG, PhotoProfile(400, 300), &_fixture.Cache());
  EXPECT_FALSE(missing.Initialize());
  // Starts at 0 so that the -1 expected below can only come from NextBuffer.
  int32_t length = 0;
  EXPECT_EQ(nullptr, missing.NextBuffer(&length));
  EXPECT_EQ(-1, length);
}

TEST_F(PhotoTranscoderTest, AFailedSendEndsWithMinusOneAndLeavesTheStreamOpen) {
  StoreVersion("/photos/f.jpg", 9000);
  PhotoTranscoder transcoder(PathOf("/photos/f.jpg"), FILETYPE_JPEG, PhotoProfile(400, 300), &_fixture.Cache());
  ASSERT_TRUE(transcoder.Initialize());
  RecordingZepConnection connection;
  // Index 1 is the second piece. The 9000 bytes would need three (4096, 4096, 808), so one
  // recorded send shows that streaming stopped at the first failure.
  connection.FailSendsFrom(1, Zep::E_REMOTE_RESET);
  kivtest::LogCapture log;
  EXPECT_EQ(-1, transcoder.Stream(nullptr, &connection, kStream, KivCrypto::Key(8)));
  EXPECT_EQ(1u, connection.Sends().size());
  EXPECT_TRUE(connection.Closes().empty());
  EXPECT_TRUE(log.Contains("ZEP::send( buffer ) failed with error 33"));
}

// Nothing is stored in the cache beforehand, so the image must be made from the file. Fitting
// 1600x1200 into 800x800 halves both sides, giving 800x600.
TEST_F(PhotoTranscoderTest, AScaledPhotoFromTheFileItself) {
  kivtest::TempDir dir;
  const std::string photo = dir.File("big.jpg");
  ASSERT_TRUE(kivtest::WriteJpeg(photo, 1600, 1200, kivtest::kGreen));
  PhotoTranscoder transcoder(PathOf(photo), FILETYPE_JPEG, PhotoProfile(800, 800), &_fixture.Cache());
  ASSERT_TRUE(transcoder.Initialize());
  RecordingZepConnection connection;
  // The result is identified without an XOR pass, so the test relies on Key(0) leaving the bytes
  // unchanged.
  EXPECT_EQ(0, transcoder.Stream(nullptr, &connection, kStream, KivCrypto::Key(0)));
  const std::vector<uint8_t> sent = connection.SentBytes(kStream);
  EXPECT_EQ("800 600 JPEG", kivtest::IdentifyBytes(sent.data(), static_cast<uint32_t>(sent.size())));
}

}  // namespace
