// A buddy's songs through its device's media paths: a real catalogue store and content
// cache behind the started device, read by curl.
#include <gtest/gtest.h>

#include <string>

#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "tests/support/KivTestSupport.h"

namespace {

using contentreadtest::Bytes;

class HttpUPnPMediaTest : public contentreadtest::ContentCacheReadTest {
 protected:
  void SetUp() override {
    _device = std::make_unique<HttpUPnPServer>(_store.get(), _bobId, "home: bob:home", false,
                                               "b0b00000-0000-4000-8000-00000000b0b0", 0, false);
    ASSERT_EQ(_device->Start(), 0);
    ASSERT_TRUE(_cache->Start());
  }
  void TearDown() override {
    _device->Stop();
    _device.reset();
    _cache->Shutdown();
    EXPECT_TRUE(_cache->WaitShutdownCompletion());
  }
  std::string Curl(const std::string& options, const std::string& path, std::string* head = nullptr) {
    const std::string headFile = _dir.File("head"), bodyFile = _dir.File("body");
    std::remove(headFile.c_str());
    std::remove(bodyFile.c_str());
    kivtest::RunCommand("curl -s --max-time 20 -D " + headFile + " -o " + bodyFile + " " + options +
                            " 'http://127.0.0.1:" + std::to_string(_device->GetPort()) + path + "'",
                        nullptr);
    if (head != nullptr) *head = kivtest::ReadFile(headFile);
    return kivtest::ReadFile(bodyFile);
  }
  // A song of the catalogue the default profile sends as it is, whole in the cache.
  const XFile* CachedMp3() {
    for (const XFile& track : _tracks) {
      if (track.fileType != FILETYPE_MP3) continue;
      // Sent as it is: 128 kbit/s, no transcoding asked.
      EXPECT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                                 "update XFILESMUSIC set TranscodingType = 0, MusicBitRate = 128 where Id in (select Id from XFILES "
                                     "where RemoteId = " + std::to_string(track.id) + ");"),
                "");
      SeedSegments("SEGMENTS", track.id, 0, track.size, 131072, track.size);
      return &track;
    }
    return nullptr;
  }

  std::unique_ptr<HttpUPnPServer> _device;
};

TEST_F(HttpUPnPMediaTest, SongsStreamWhateverTheMiddleNumber) {
  const XFile* song = CachedMp3();
  ASSERT_NE(song, nullptr);
  const std::string whole = Bytes(0, song->size);
  const std::string id = std::to_string(song->id);
  std::string head;
  const std::string body = Curl("", "/Play/7/" + id + ".mp3", &head);
  ASSERT_EQ(body.size(), whole.size()) << head;
  EXPECT_TRUE(body == whole) << head;
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head;
  EXPECT_NE(head.find("Accept-Ranges: bytes"), std::string::npos) << head;
  EXPECT_TRUE(Curl("-r 1000-", "/Play/123456/" + id + ".mp3", &head) == whole.substr(1000)) << head;
  EXPECT_EQ(head.rfind("HTTP/1.1 206 Partial Content", 0), 0u) << head;
  // Percent-decoded before the id is read: "12%334" is 1234 for song 1234.
  if (id.size() >= 3) {
    const std::string encoded = id.substr(0, 2) + "%3" + id.substr(2);
    EXPECT_TRUE(Curl("", "/Play/7/" + encoded + ".mp3", &head) == whole) << head;
  }
  // Album art only by the id with bit 30; the song itself is no album art.
  Curl("", "/AlbumArt/7/" + id + ".jpg", &head);
  EXPECT_EQ(head.rfind("HTTP/1.0 404 File Not Found", 0), 0u) << head;
  Curl("", "/AlbumArt/7/" + std::to_string(song->id | HttpUPnPServer::kAlbumArtBit) + ".jpg", &head);
  EXPECT_EQ(head.find("HTTP/1.0 404 File Not Found\r\n\r\n"), std::string::npos) << head;
}

}  // namespace
