// One request at a time through ReadWriteRequest on the server's side of a real Zep pair on
// loopback: who may have what, refused paths, hostile sizes and contents, and files that
// change while they are sent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "ServerCore/StreamProcessing.h"
#include "ServerCore/tests/ServerTestPair.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/BuddyList.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XRequestDatabase.h"
#include "Xml/XRequestFile.h"

namespace {

using kivtest::LogCapture;
using servertest::Answer;
using servertest::kDesKey;
namespace fs = std::filesystem;

BuddyList Buddies() {
  BuddyList list;
  list.buddies = {Buddy("music", {"Music"}),        Buddy("photo", {"Photo"}),
                  Buddy("both", {"Photo", "Music"}), Buddy("video", {"Video"}),
                  Buddy("blank", {"", "Photo"}),     Buddy("plain"),
                  Buddy("music", {"Photo"})};  // a second entry of a name never decides
  return list;
}

TEST(AccessRulesTest, AllowedKinds) {
  struct Case {
    const char* requester;
    bool own;
    uint32_t requested;
    uint32_t allowed;
  };
  const Case cases[] = {
      {"", false, 3, 1},        {"", false, 2, 1},       {"me", true, 7, 7},      {"me", true, 0, 0},
      {"music", false, 3, 1},   {"music", false, 2, 0},  {"photo", false, 3, 2},  {"both", false, 3, 3},
      {"both", false, 1, 1},    {"video", false, 7, 0},  {"blank", false, 3, 1},  {"plain", false, 3, 1},
      {"stranger", false, 3, 0}, {"Music", false, 3, 0}, {"both", false, 0, 0},
  };
  const BuddyList buddies = Buddies();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.requester) + " asks " + std::to_string(c.requested));
    const uint32_t allowed = StreamProcessing::GetAllowedMediaTypes(c.requester, c.requested, buddies, c.own);
    EXPECT_EQ(c.allowed, allowed);
  }
  EXPECT_EQ(0u, StreamProcessing::GetAllowedMediaTypes("music", 3, BuddyList(), false));
}

class RequestDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _library.AddFile(ROOT_TYPE_MUSIC, "song.mp3", servertest::Pattern(1000, 1));
    _library.AddFile(ROOT_TYPE_PHOTO, "photo.jpg", servertest::Pattern(2000, 2));
  }
  bool Open() {
    if (!_library.Open() || !_zep.met) return false;
    _peer = std::make_unique<servertest::RequestingPeer>(_zep.pair->b.get(), kDesKey);
    ThePeerConfig->SetBuddyList(Buddies());
    return true;
  }
  ZepConnection* Server() { return _zep.pair->a.get(); }
  // The server's id of the stream the peer opened and sent on.
  int Accept() {
    int streamId = Zep::INVALID_STREAM_ID;
    EXPECT_EQ(Zep::E_OK, Server()->WaitForNewStream(&streamId, 5000));
    return streamId;
  }
  bool Serve(int streamId, const std::string& requester, int32_t* result) {
    return StreamProcessing::ReadWriteRequest(_library.Server(), Server(), streamId, _key, requester, result);
  }
  // One file request of the requester on a stream of its own: the header's error.
  int FileError(const std::string& requester, uint32_t fileId) {
    const int stream = _peer->OpenStream();
    EXPECT_TRUE(_peer->Send(stream, XRequestFile(9, fileId, XREQUEST_TYPE_RAW)));
    const int serverStream = Accept();
    int32_t result = -1;
    EXPECT_TRUE(Serve(serverStream, requester, &result));
    EXPECT_EQ(0, result);
    const Answer answer = _peer->Read(stream);
    EXPECT_EQ(0, answer.result);
    Server()->CloseStream(serverStream, true);
    return answer.header.error;
  }

  servertest::ServedLibrary _library;
  servertest::ZepPair _zep;
  std::unique_ptr<servertest::RequestingPeer> _peer;
  KivCrypto::Key _key{kDesKey};
};

// The catalogue rules hold for files too: a file of a kind the requester may not have is
// answered as an unknown id, with a log line naming requester and id.
TEST_F(RequestDispatchTest, FileRightsFollowTheCatalogueRules) {
  ASSERT_TRUE(Open());
  struct Case {
    const char* requester;
    bool music;
    bool photo;
  };
  const Case cases[] = {{"", true, false},        {servertest::kOwnName, true, true}, {"music", true, false},
                        {"photo", false, true},   {"both", true, true},              {"video", false, false},
                        {"blank", true, false},   {"plain", true, false},            {"stranger", false, false}};
  const uint32_t song = _library.Id("song.mp3");
  const uint32_t photo = _library.Id("photo.jpg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requester);
    LogCapture log;
    EXPECT_EQ(c.music ? 0 : 10, FileError(c.requester, song));
    EXPECT_EQ(c.photo ? 0 : 10, FileError(c.requester, photo));
    const int refusals = (c.music ? 0 : 1) + (c.photo ? 0 : 1);
    EXPECT_EQ(refusals, log.Count("may not receive file id"));
  }
}

TEST_F(RequestDispatchTest, CatalogueDeltaCarriesTheAllowedKinds) {
  ASSERT_TRUE(Open());
  struct Case {
    const char* requester;
    uint32_t mediaTypes;
    std::size_t music;
    std::size_t photos;
    bool toCurrent;  // else the answer leaves the copy at its revision
  };
  // A stranger is mostly a buddy whose roster change has not come yet: told it is current,
  // it would keep an empty copy once allowed. A listed buddy allowed nothing is current.
  const Case cases[] = {{"music", 3, 1, 0, true},          {"both", 3, 1, 1, true},       {"both", 2, 0, 1, true},
                        {servertest::kOwnName, 0, 0, 0, true}, {"video", 3, 0, 0, true},  {"stranger", 3, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.requester) + " " + std::to_string(c.mediaTypes));
    const int stream = _peer->OpenStream();
    ASSERT_TRUE(_peer->Send(stream, XRequestDatabase(0, 0, c.mediaTypes)));
    const int serverStream = Accept();
    int32_t result = -1;
    EXPECT_TRUE(Serve(serverStream, c.requester, &result));
    EXPECT_EQ(0, result);
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(0, ZepUtils::AllocAndReadSizedBuffer(_zep.pair->b.get(), stream, &bytes, &size, 5000));
    std::unique_ptr<uint8_t[]> owned(bytes);
    std::vector<unsigned char> plain;
    ASSERT_TRUE(_key.Decrypt(std::span<const unsigned char>(bytes, size), plain));
    std::unique_ptr<XFileSetDelta> delta;
    ASSERT_TRUE(ParseXmlMessage(std::span<const unsigned char>(plain), &delta));
    std::size_t music = 0;
    std::size_t photos = 0;
    for (const XFile& file : delta->addedFiles.value_or(std::vector<XFile>())) {
      music += file.GetMediaType() == 1 ? 1 : 0;
      photos += file.GetMediaType() == 2 ? 1 : 0;
    }
    EXPECT_EQ(c.music, music);
    EXPECT_EQ(c.photos, photos);
    EXPECT_GE(delta->currentRevision, 2u);
    EXPECT_EQ(delta->toRevision, c.toCurrent ? delta->currentRevision : 0u);
    EXPECT_FALSE(delta->hasMoreDelta);
    Server()->CloseStream(serverStream, true);
  }
}

// Whatever was put in place of a served file after the scan, only a regular file reached
// without a symbolic link under its shared root is sent.
TEST_F(RequestDispatchTest, RefusedPaths) {
  const std::string secret = _library.Fixture().Folder("secret.txt");
  kivtest::WriteFile(secret, "not shared");
  _library.AddFile(ROOT_TYPE_MUSIC, "swapped.mp3", servertest::Pattern(100, 3));
  _library.AddFile(ROOT_TYPE_MUSIC, "Linked/inside.mp3", servertest::Pattern(100, 4));
  _library.AddFile(ROOT_TYPE_MUSIC, "fifo.mp3", servertest::Pattern(100, 5));
  _library.AddFile(ROOT_TYPE_MUSIC, "grown.mp3", servertest::Pattern(100, 6));
  _library.AddAbsoluteRow(secret);
  ASSERT_TRUE(Open());
  const std::string music = _library.RootPath(ROOT_TYPE_MUSIC);
  fs::remove(music + "/swapped.mp3");
  fs::create_symlink(secret, music + "/swapped.mp3");
  fs::rename(music + "/Linked", music + "/Real");
  fs::create_directory_symlink(music + "/Real", music + "/Linked");
  fs::remove(music + "/fifo.mp3");
  ASSERT_EQ(0, mkfifo((music + "/fifo.mp3").c_str(), 0600));
  fs::resize_file(music + "/grown.mp3", 4ull << 30);  // sparse

  struct Case {
    const char* handle;
    int error;
  };
  const Case cases[] = {{"song.mp3", 0},          {"swapped.mp3", 30}, {"Linked/inside.mp3", 30},
                        {"fifo.mp3", 30},         {"grown.mp3", 30},   {secret.c_str(), 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    const uint32_t id = _library.Id(c.handle);
    ASSERT_NE(0u, id);
    EXPECT_EQ(c.error, FileError(servertest::kOwnName, id));
  }
}

TEST_F(RequestDispatchTest, HostileRequests) {
  ASSERT_TRUE(Open());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
  };
  std::vector<unsigned char> wrongKey;
  ASSERT_TRUE(SerializeAndEncryptXmlMessage(XRequestFile(1, 1, XREQUEST_TYPE_RAW), KivCrypto::Key("1122334455667788"),
                                            true, wrongKey));
  std::vector<unsigned char> notARequest;
  ASSERT_TRUE(SerializeAndEncryptXmlMessage(XResponseFile(), _key, true, notARequest));
  const Case cases[] = {
      {"largest size is read", servertest::Pattern(StreamProcessing::kMaxRequestSize, 8),
       StreamProcessing::kUnexpectedMessage},
      {"one byte more is refused", servertest::Pattern(StreamProcessing::kMaxRequestSize + 1, 9), Zep::E_ERROR},
      {"another key", wrongKey, StreamProcessing::kUnexpectedMessage},
      {"another message", notARequest, StreamProcessing::kUnexpectedMessage},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int stream = _peer->OpenStream();
    ASSERT_TRUE(_peer->SendBytes(stream, c.bytes));
    const int serverStream = Accept();
    int32_t result = -1;
    EXPECT_FALSE(Serve(serverStream, "me", &result));
    EXPECT_EQ(c.result, result);
    Server()->CloseStream(serverStream, true);
  }
}

// Bytes announced are bytes sent: a file cut short while it is read ends the answer with
// 10 after the bytes already sent.
TEST_F(RequestDispatchTest, FileShrinkingWhileSent) {
  constexpr uint32_t kBig = 8u << 20;
  _library.AddFile(ROOT_TYPE_MUSIC, "big.mp3", servertest::Pattern(kBig, 10));
  ASSERT_TRUE(Open());
  LogCapture log;
  const int stream = _peer->OpenStream();
  ASSERT_TRUE(_peer->Send(stream, XRequestFile(3, _library.Id("big.mp3"), XREQUEST_TYPE_RAW)));
  const int serverStream = Accept();
  auto served = std::async(std::launch::async, [&] {
    int32_t result = -1;
    const bool more = Serve(serverStream, "me", &result);
    Server()->CloseStream(serverStream, true);  // as the connection loop does
    return more ? -1 : result;
  });
  ZepConnection* client = _zep.pair->b.get();
  uint32_t size = 0;
  ASSERT_EQ(0, ZepUtils::ReadSize(client, stream, &size, 5000));
  std::vector<uint8_t> header(size);
  ASSERT_EQ(0, ZepUtils::ReadExactly(client, stream, header.data(), size, 5000));
  uint32_t length = 0;
  uint32_t offset = 0;
  ASSERT_EQ(0, ZepUtils::ReadSizeAndOffset(client, stream, &length, &offset, 5000));
  EXPECT_EQ(kBig, length);
  std::vector<uint8_t> first(65536);
  ASSERT_EQ(0, ZepUtils::ReadExactly(client, stream, first.data(), first.size(), 5000));
  fs::resize_file(_library.PathOf(ROOT_TYPE_MUSIC, "big.mp3"), 1u << 20);
  uint64_t received = first.size();
  for (;;) {
    uint8_t piece[65536];
    int32_t got = 0;
    const int32_t result = client->Recv(stream, piece, sizeof piece, &got, 5000);
    if (got > 0) received += static_cast<uint32_t>(got);
    if (result != Zep::E_OK) break;
  }
  EXPECT_EQ(Zep::E_ERROR, served.get());
  EXPECT_LE(received, 1u << 20);
  EXPECT_EQ(1, log.Count("file size changed unexpectedly"));
}

}  // namespace
