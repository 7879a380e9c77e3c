// The play links over real sockets: the web application server's own route table on a real
// catalogue store and content cache (a generated buddy, songs whole in the cache, a
// recording owner for what must be asked of the buddy), read by curl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/App/HttpPlayRequestHandler.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using contentreadtest::Bytes;

class HttpPlayRequestHandlerTest : public contentreadtest::ContentCacheReadTest {
 protected:
  HttpPlayRequestHandlerTest() = default;
  HttpPlayRequestHandlerTest(const std::string& musicClients, const std::string& photoClients)
      : ContentCacheReadTest(musicClients, photoClients) {}

  void SetUp() override {
    _server = std::make_unique<HttpAppServer>(_store.get(), 0, _dir.Path());
    ASSERT_EQ(_server->Start(), 0);
    _port = std::to_string(_server->GetPort());
    ASSERT_TRUE(_cache->Start());
    // A song the default profile takes as it is, whole in the cache.
    for (const XFile& track : _tracks) {
      if (track.fileType == FILETYPE_MP3 && track.music->bitrate <= 160) {
        _song = track;
        break;
      }
    }
    ASSERT_NE(_song.id, 0u) << "no plain MP3 among the generated tracks";
    SeedSegments("SEGMENTS", _song.id, 0, _song.size, 131072, _song.size);
  }
  void TearDown() override {
    _server.reset();
    _cache->Shutdown();
    EXPECT_TRUE(_cache->WaitShutdownCompletion());
  }

  // curl's status line and body.
  std::pair<std::string, std::string> Curl(const std::string& options, const std::string& path) {
    const std::string head = _dir.File("head"), body = _dir.File("body");
    unlink(head.c_str());
    unlink(body.c_str());
    EXPECT_EQ(kivtest::RunCommand("curl -s --max-time 20 -D " + head + " -o " + body + " " +
                                      options + " 'http://127.0.0.1:" + _port + path + "'",
                                  nullptr),
              0);
    const std::string text = kivtest::ReadFile(head);
    return {text.substr(0, text.find("\r\n")), kivtest::ReadFile(body)};
  }
  std::string Id(uint64_t id) { return std::to_string(id); }
  // Sends a GET on a connection of its own and waits until the buddy is asked; that request.
  XRequestFileWithProfile AskedOfTheBuddy(const std::string& path) {
    const size_t before = _owner.Requests().size();
    const int fd = kivhttptest::Connect(_server->GetPort());
    EXPECT_GE(fd, 0);
    kivhttptest::SendText(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88\r\n\r\n");
    const bool asked = kivtest::WaitUntil([&] { return _owner.Requests().size() > before; });
    close(fd);
    EXPECT_TRUE(asked) << path;
    return asked ? _owner.Requests().back() : XRequestFileWithProfile();
  }

  std::unique_ptr<HttpAppServer> _server;
  std::string _port;
  XFile _song;
};

TEST_F(HttpPlayRequestHandlerTest, Links) {
  kivtest::LogCapture log;
  const std::string whole = Bytes(0, _song.size);
  const std::string bob = Id(static_cast<uint32_t>(_bobId));
  const std::string song = Id(_song.id);
  const std::string notFound = "HTTP/1.0 404 File Not Found";
  const struct {
    std::string options;
    std::string path;
    std::string status;
    bool body;
  } cases[] = {
      {"", "/Play/" + bob + "/" + song + ".mp3", "HTTP/1.1 200 OK", true},
      {"", "/Play/" + bob + "/" + song, "HTTP/1.1 200 OK", true},
      {"", "/Play/" + bob + "/" + song + "?clientProfile=Anything", "HTTP/1.1 200 OK", true},
      {"", "/WMPNSSv4/" + bob + "/" + song, "HTTP/1.1 200 OK", true},
      {"", "/WMPNSSv4/" + bob + "/" + song + "?albumArt=TRUE", "HTTP/1.1 200 OK", true},
      {"-I", "/Play/" + bob + "/" + song, "HTTP/1.1 200 OK", false},
      {"-X POST", "/Play/" + bob + "/" + song, notFound, false},
      {"", "/Play/" + bob, notFound, false},              // fewer than three segments
      {"", "/Play/" + bob + "/", notFound, false},
      {"", "/Playlists", notFound, false},
      {"", "/Playlists/1/2", notFound, false},          // another kind
      {"", "/Play/" + bob + "/abc", notFound, false},    // file 0
      {"", "/Play/" + Id(static_cast<uint32_t>(_bobId) + (1ull << 32)) + "/" + song, notFound,
       false},                                          // wider than 32 bits
      {"", "/Play/" + Id(static_cast<uint32_t>(_bobId) + 1) + "/" + song, notFound, false},
      {"", "/View/" + bob + "/" + song, notFound, false},  // a song is no photo
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + " " + c.path);
    const auto [status, body] = Curl(c.options, c.path);
    EXPECT_EQ(status, c.status);
    if (c.options != "-I") {
      EXPECT_TRUE(body == (c.body ? whole : std::string())) << body.size();
    }
  }
  EXPECT_EQ(log.Count("names no kind of file to play"), 1);  // /Playlists/1/2
  EXPECT_TRUE(log.Contains("holds an id wider than 32 bits"));
  // Everything came from the cache.
  EXPECT_TRUE(_owner.Requests().empty());
}

// A song deleted as of the buddy's current revision is gone, even with its bytes still cached.
TEST_F(HttpPlayRequestHandlerTest, DeletedSongIsNotFound) {
  const std::string path = "/Play/" + Id(static_cast<uint32_t>(_bobId)) + "/" + Id(_song.id);
  EXPECT_EQ(Curl("", path).first, "HTTP/1.1 200 OK");
  auto delta = std::make_unique<XFileSetDelta>();
  delta->server = _bob;
  delta->databaseSignature = contentreadtest::kSignature;
  delta->fromRevision = static_cast<uint32_t>(_store->GetRevisionByPeerId(_bobId));
  delta->toRevision = delta->currentRevision = delta->fromRevision + 1;
  delta->deletedFileIds = std::vector<uint32_t>{_song.id};
  _store->ReceiveXFileSetDelta(_bob, std::move(delta));
  ASSERT_EQ(_store->GetRevisionByPeerId(_bobId), static_cast<int32_t>(_bobRevision) + 1);
  const auto [status, body] = Curl("", path);
  EXPECT_EQ(status, "HTTP/1.0 404 File Not Found");
  EXPECT_EQ(body, "");
}

// What is not cached is asked of the buddy: a photo by its id.
TEST_F(HttpPlayRequestHandlerTest, UncachedPhotoAskedOfTheBuddy) {
  const XFile& photo = _photos.at(0);
  const int fd = kivhttptest::Connect(_server->GetPort());
  ASSERT_GE(fd, 0);
  kivhttptest::SendText(fd, "GET /View/" + Id(static_cast<uint32_t>(_bobId)) + "/" + Id(photo.id) +
                                ".jpg?imageSize=smallImage HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(kivtest::WaitUntil([&] { return !_owner.Requests().empty(); }));
  EXPECT_EQ(_owner.Requests().back().fileId, photo.id);
  close(fd);
}

// A photo held whole in the cache, small enough for the profile, goes out as stored:
// identify reads the JPEG the server sends.
TEST_F(HttpPlayRequestHandlerTest, ViewSendsThePhoto) {
  const std::string jpeg = _dir.File("photo.jpg");
  ASSERT_EQ(kivtest::RunCommand("convert -size 64x48 gradient:red-blue " + jpeg), 0);
  const std::string bytes = kivtest::ReadFile(jpeg);
  const XFile& photo = _photos.at(0);
  const std::string row = "(select Id from XFILES where PeerId = " + std::to_string(_bobId) +
                          " and RemoteId = " + Id(photo.id) + ")";
  ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                             "update XFILES set Size = " + std::to_string(bytes.size()) +
                                 ", FileType = " + std::to_string(FILETYPE_JPEG) + " where Id = " +
                                 row + "; update XFILESPHOTO set PhotoWidth = 64, PhotoHeight = 48 "
                                 "where Id = " + row + ";"),
            "");
  // The cache holds it as stored: it fits the large size, so it is sent as it is.
  ASSERT_EQ(Content("insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, "
                    "Offset, Size, Data) values (" + std::to_string(_bobId) + ", " +
                    Id(photo.id) + ", " + std::to_string(contentreadtest::kNow) + ", " +
                    std::to_string(contentreadtest::kNow) + ", " + std::to_string(bytes.size()) +
                    ", 0, " + std::to_string(bytes.size()) + ", readfile('" + jpeg + "'));"),
            "");
  kivtest::LogCapture log;
  const auto [status, body] = Curl("", "/View/" + Id(static_cast<uint32_t>(_bobId)) + "/" +
                                           Id(photo.id) + ".jpg?imageSize=largeImage");
  EXPECT_EQ(status, "HTTP/1.1 200 OK") << log.Text();
  std::string identified;
  EXPECT_EQ(kivtest::RunCommand("identify -format '%m %wx%h' " + _dir.File("body"), &identified), 0);
  EXPECT_EQ(identified, "JPEG 64x48") << log.Text();
  EXPECT_TRUE(_owner.Requests().empty());
}

// Album art is looked up as the song (bit 30 cleared) and sent for the id with the bit; a
// player whose profile takes no album art gets 404 without a send.
TEST_F(HttpPlayRequestHandlerTest, AlbumArtOfTheSong) {
  const XFile& song = _tracks.at(1);
  ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                             "update XFILESMUSIC set MusicAlbumArtSize = 5000 where Id = (select Id "
                             "from XFILES where PeerId = " + std::to_string(_bobId) +
                                 " and RemoteId = " + Id(song.id) + ");"),
            "");
  kivtest::LogCapture log;
  const auto [status, body] =
      Curl("", "/WMPNSSv4/" + Id(static_cast<uint32_t>(_bobId)) + "/" +
                   Id(song.id | HttpPlayRequestHandler::kAlbumArtBit) + "?albumArt=true");
  EXPECT_EQ(status, "HTTP/1.0 404 File Not Found");
  EXPECT_TRUE(log.Contains("Album Art not found : Client Size(0), Album Art Size(5000)"));
  EXPECT_TRUE(_owner.Requests().empty());
}

// The players' profile lists as the build installs them: a link's clientProfile names the
// player whose profile the senders use, whatever its User-Agent says.
class HttpPlayDeviceProfilesTest : public HttpPlayRequestHandlerTest {
 protected:
  HttpPlayDeviceProfilesTest()
      : HttpPlayRequestHandlerTest(kivtest::ReadFile(Resource("MusicClients.xml")),
                                   kivtest::ReadFile(Resource("PhotoClients.xml"))) {}
  static std::string Resource(const char* name) {
    const char* source = std::getenv("LUMIVAST_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/Core/Client/resources/" + name;
  }
};

TEST_F(HttpPlayDeviceProfilesTest, ClientProfileChoosesThePlayer) {
  // A 256 kbit/s MP3: the PlayStation 3 plays it as it is (from the cache), the default
  // profile (160 kbit/s) has it transcoded by the buddy.
  ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                             "update XFILESMUSIC set MusicBitRate = 256 where Id = (select Id from XFILES where "
                             "PeerId = " + std::to_string(_bobId) + " and RemoteId = " + Id(_song.id) + ");"),
            "");
  const std::string song = "/Play/" + Id(static_cast<uint32_t>(_bobId)) + "/" + Id(_song.id) + ".mp3";
  const auto [status, body] = Curl("", song + "?clientProfile=PLAYSTATION%203");
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(body == Bytes(0, _song.size)) << body.size();
  EXPECT_TRUE(_owner.Requests().empty());
  const XRequestFileWithProfile transcoded = AskedOfTheBuddy(song);
  EXPECT_EQ(transcoded.GetMediaType(), 1);
  ASSERT_NE(transcoded.MusicProfile(), nullptr);
  EXPECT_EQ(transcoded.MusicProfile()->requestedBitRate, 160u);

  // An 800x600 photo at the medium size: the Xbox's own box (by name or by User-Agent), the
  // default 600 pixels otherwise.
  const XFile& photo = _photos.at(0);
  ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                             "update XFILES set FileType = " + std::to_string(FILETYPE_JPEG) +
                                 " where PeerId = " + std::to_string(_bobId) + " and RemoteId = " + Id(photo.id) +
                                 "; update XFILESPHOTO set PhotoWidth = 800, PhotoHeight = 600 where Id = (select Id "
                                 "from XFILES where PeerId = " + std::to_string(_bobId) + " and RemoteId = " +
                                 Id(photo.id) + ");"),
            "");
  const std::string view = "/View/" + Id(static_cast<uint32_t>(_bobId)) + "/" + Id(photo.id) + ".jpg?";
  const struct {
    std::string query;
    uint32_t width, height;
  } cases[] = {
      {"clientProfile=Xbox&imageSize=mediumImage", 640, 480},
      {"imageSize=mediumImage", 600, 600},
      {"clientProfile=PLAYSTATION%203&imageSize=smallImage", 160, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const XRequestFileWithProfile asked = AskedOfTheBuddy(view + c.query);
    ASSERT_NE(asked.PhotoProfile(), nullptr);
    EXPECT_EQ(asked.PhotoProfile()->maxWidth, c.width);
    EXPECT_EQ(asked.PhotoProfile()->maxHeight, c.height);
  }
}

}  // namespace
