// The media senders over real sockets: a real catalogue store and content cache (its
// thread running) behind an HttpServerBase whose test route does what the play handler
// does (ring, sender, body), read by curl. Songs cached raw or transcoded, a song the
// buddy still has to send, photos, album art, probes and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "Core/PeerInterface.h"
#include "HttpKit/KivRingBufferStream.h"
#include "HttpServer/Daap/HttpDaapServer.h"
#include "HttpServer/HttpServerBase.h"
#include "HttpServer/MediaReplyPlan.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/UPnPMusicItems.h"
#include "ServerTranscoding/MusicTranscoderGeneric.h"
#include "Shared/KivBase/InputStreamInterface.h"
#include "Shared/KivBase/KivReadResult.h"
#include "Xml/XMusicProfile.h"
#include "Xml/XResponseFile.h"
#include "tests/support/KivChromium.h"
#include "tests/support/KivScopedGlobal.h"
#include "tests/support/KivTestSupport.h"
#include "tests/media/MediaFixtures.h"
#include "tests/support/KivWait.h"

namespace {

using contentreadtest::Bytes;

// The test's files by id: set by the test, read by connection threads (the request that
// orders the two goes through curl, which the thread checkers cannot see).
class FileTable {
 public:
  void Put(const XFile& file) {
    std::lock_guard<std::mutex> lock(_mutex);
    _files[file.id] = file;
  }
  bool Find(uint32_t id, XFile& file) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _files.find(id);
    if (found == _files.end()) return false;
    file = found->second;
    return true;
  }

 private:
  std::mutex _mutex;
  std::map<uint32_t, XFile> _files;
};

// "/Play/<file id>": the play handler's ring, sender and body, over the test's files.
class TestPlayRoute : public KivHttpRequestHandler {
 public:
  TestPlayRoute(HttpServerBase*& server, FileTable& files, int32_t peerId, Peer peer,
                bool albumArt)
      : _server(server), _files(files), _peerId(peerId), _peer(std::move(peer)), _albumArt(albumArt) {}

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override {
    const std::string& path = request.GetUrl().GetPath();
    XFile file;
    if (!_files.Find(static_cast<uint32_t>(std::stoul(path.substr(path.rfind('/') + 1))), file)) {
      response.SetStatus(404, "File Not Found");
      return 0;
    }
    std::shared_ptr<KivInputStream> readSide;
    std::shared_ptr<KivOutputStream> writeSide;
    KivRingBufferStream::Create(readSide, writeSide);
    const int result =
        _albumArt ? _server->SendAlbumArt(request, response, context, writeSide, _peerId, _peer, file)
                  : _server->SendRemoteMedia(request, response, context, writeSide, _peerId, _peer, file);
    if (result != 0) {
      response.SetStatus(404, "File Not Found");
      response.SetProtocol("HTTP/1.0");
      return 0;
    }
    HttpServerBase::AttachReplyBody(response, readSide);
    return 0;
  }

 private:
  HttpServerBase*& _server;
  FileTable& _files;
  const int32_t _peerId;
  const Peer _peer;
  const bool _albumArt;
};

// Counts the play notifications.
class PlaySlot : public PeerClientMusicEventSlot {
 public:
  void Receive(const PeerClientMusicEvent& event) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _names.push_back(event.music.name);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _names.size();
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _names;
};

// A buddy's answer: the given bytes, then the end of the stream.
class BuddyStream : public InputStreamInterface {
 public:
  explicit BuddyStream(std::string bytes) : _file(std::make_shared<const std::string>(std::move(bytes))) {}
  // The file's bytes from `from` on, shared rather than copied (the long songs are tens of
  // megabytes); a slow buddy: after `at` bytes the rest trickles until *resume is set.
  BuddyStream(std::shared_ptr<const std::string> file, size_t from, size_t at, const std::atomic<bool>* resume)
      : _file(std::move(file)), _from(std::min(from, _file->size())), _holdAt(at), _resume(resume) {}
  int32_t ReadRaw(uint8_t* buffer, uint32_t size, int32_t* count) override {
    const size_t total = _file->size() - _from;
    if (_resume != nullptr && !_resume->load() && _at >= _holdAt && _at < total) {
      // A slow link: 16 KiB each 20 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      size = std::min<uint32_t>(size, 16384);
    } else if (_resume != nullptr && _at < _holdAt) {
      size = static_cast<uint32_t>(std::min<size_t>(size, _holdAt - _at));
    }
    if (_at == total) {
      *count = 0;
      return KivReadResult::kEndOfStream;
    }
    const size_t n = std::min<size_t>(size, total - _at);
    memcpy(buffer, _file->data() + _from + _at, n);
    _at += n;
    *count = static_cast<int32_t>(n);
    return 0;
  }

 private:
  const std::shared_ptr<const std::string> _file;
  const size_t _from = 0;
  size_t _at = 0;
  size_t _holdAt = 0;
  const std::atomic<bool>* _resume = nullptr;
};

struct Reply {
  int curlExit = -1;
  std::string head;
  std::string body;
  bool Has(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
  bool HasName(const std::string& name) const { return head.find("\r\n" + name + ":") != std::string::npos; }
  std::string StatusLine() const { return head.substr(0, head.find("\r\n")); }
};

class MediaSendersTest : public contentreadtest::ContentCacheReadTest {
 protected:
  MediaSendersTest() = default;
  explicit MediaSendersTest(const std::string& musicClients) : ContentCacheReadTest(musicClients) {}

  void SetUp() override {
    ThePeerClientMusicEventSignal().Connect(&_plays);
    HttpServerBaseSettings settings;
    settings.clientCache = _store.get();
    settings.stayAlive = true;
    settings.reuseAddress = true;
    _server = std::make_unique<HttpServerBase>(settings);
    _serverPointer = _server.get();
    _server->AddRequestHandler(std::make_unique<TestPlayRoute>(_serverPointer, _files, _bobId, _bob, false), "/Play",
                               true);
    _server->AddRequestHandler(std::make_unique<TestPlayRoute>(_serverPointer, _files, _bobId, _bob, true),
                               "/AlbumArt", true);
    AddRoutes(*_server);
    ASSERT_TRUE(_server->Initialize());
    _port = _server->GetPort();
    ASSERT_TRUE(_cache->Start());
  }
  // A case's own routes, added before the server starts (its routes are not changed after).
  virtual void AddRoutes(HttpServerBase&) {}
  void TearDown() override {
    _server.reset();
    _cache->Shutdown();
    EXPECT_TRUE(_cache->WaitShutdownCompletion());
    PeerClientMusicEventSignal::Disconnect(&_plays);
  }

  // A track of the catalogue made into the song a case needs.
  XFile Song(size_t index, XFileType type, uint32_t size, uint16_t bitrate, uint32_t stoptimeMs) {
    XFile file = Track(index, size, stoptimeMs);
    file.fileType = type;
    file.GetMusic()->bitrate = bitrate;
    file.GetMusic()->transcodingtype = XFILE_NO_TRANSCODING;
    _files.Put(file);
    return file;
  }

  // curl with the given options; the head of the (last) reply and its body.
  Reply Curl(const std::string& options, const std::string& path) {
    return CurlAt(options, "http://127.0.0.1:" + std::to_string(_port) + path);
  }
  Reply CurlAt(const std::string& options, const std::string& url) {
    Reply reply;
    const std::string headFile = _dir.File("head"), bodyFile = _dir.File("body");
    std::remove(headFile.c_str());
    std::remove(bodyFile.c_str());
    reply.curlExit = kivtest::RunCommand(
        "curl -s --max-time 20 -D " + headFile + " -o " + bodyFile + " " + options + " '" + url + "'", nullptr);
    reply.head = kivtest::ReadFile(headFile);
    reply.body = kivtest::ReadFile(bodyFile);
    return reply;
  }
  static std::string Path(const XFile& file) { return "/Play/" + std::to_string(file.id); }
  std::string Url(const XFile& file, const std::string& query = "") {
    return "http://127.0.0.1:" + std::to_string(_port) + Path(file) + query;
  }

  // Rows of a file holding exactly `data` (SeedSegments holds the fixed pattern instead).
  void SeedBlob(const char* table, uint32_t remoteId, const std::string& data, uint32_t segmentSize,
                int32_t width = 0, int32_t height = 0) {
    const bool photo = std::string(table) == "PHOTOCACHE";
    std::string sql = "begin;";
    for (size_t offset = 0; offset < data.size(); offset += segmentSize) {
      const size_t size = std::min<size_t>(segmentSize, data.size() - offset);
      std::string hex;
      static const char kDigits[] = "0123456789abcdef";
      for (size_t i = offset; i < offset + size; ++i) {
        hex += kDigits[static_cast<uint8_t>(data[i]) >> 4];
        hex += kDigits[static_cast<uint8_t>(data[i]) & 15];
      }
      sql += std::string("insert into ") + table + " (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data" +
             (photo ? ", Width, Height" : "") + ") values (" + std::to_string(_bobId) + "," +
             std::to_string(static_cast<int32_t>(remoteId)) + "," + std::to_string(contentreadtest::kNow - 86400) + "," +
             std::to_string(contentreadtest::kNow - 86400) + "," + std::to_string(data.size()) + "," +
             std::to_string(offset) + "," + std::to_string(size) + ",x'" + hex + "'" +
             (photo ? "," + std::to_string(width) + "," + std::to_string(height) : "") + ");";
    }
    ASSERT_EQ(Content(sql + "commit;"), "");
  }

  FileTable _files;
  PlaySlot _plays;
  std::unique_ptr<HttpServerBase> _server;
  HttpServerBase* _serverPointer = nullptr;
  int _port = 0;
};

// A raw MP3 whole in the cache, asked for by curl in every way a player does.
TEST_F(MediaSendersTest, CachedRawSong) {
  const XFile song = Song(0, FILETYPE_MP3, 300000, 128, 18750);
  SeedSegments("SEGMENTS", song.id, 0, 300000, 131072, 300000);
  const std::string whole = Bytes(0, 300000);
  struct Case {
    const char* name;
    std::string options;
    const char* status;
    std::vector<std::string> lines;    // head lines that must be there
    std::vector<std::string> absent;   // header names that must not
    std::string body;
    size_t plays;
  } cases[] = {
      {"whole", "", "HTTP/1.1 200 OK", {"Content-Length: 300000", "Content-Type: audio/mpeg", "Accept-Ranges: bytes",
       "Server: Lumivast Media, Inc.", "transferMode.dlna.org: Streaming", "scmsFlag.dlna.org: 11"},
       {"Content-Range", "icy-name"}, whole, 1},
      {"from 1000", "-r 1000-", "HTTP/1.1 206 Partial Content",
       {"Content-Length: 299000", "Content-Range: bytes 1000-299999/300000"}, {}, whole.substr(1000), 0},
      {"from 0", "-r 0-", "HTTP/1.1 200 OK", {"Content-Length: 300000"}, {"Content-Range"}, whole, 1},
      {"one byte from 0", "-r 0-0", "HTTP/1.1 200 OK", {"Content-Length: 300000"}, {"Content-Range"}, whole, 1},
      {"one byte", "-r 5000-5000", "HTTP/1.1 206 Partial Content",
       {"Content-Length: 1", "Content-Range: bytes 5000-5000/300000"}, {}, whole.substr(5000, 1), 0},
      {"the last byte, end past the size", "-r 299999-300100", "HTTP/1.1 206 Partial Content",
       {"Content-Length: 1", "Content-Range: bytes 299999-299999/300000"}, {}, whole.substr(299999), 0},
      {"end past the size", "-r 1000-999999", "HTTP/1.1 206 Partial Content",
       {"Content-Length: 299000", "Content-Range: bytes 1000-299999/300000"}, {}, whole.substr(1000), 0},
      {"end before the start", "-r 9-5", "HTTP/1.1 400 Bad Request", {}, {"Content-Range"}, "", 0},
      {"past the end", "-r 300001-", "HTTP/1.1 416 Requested range not satisfiable", {}, {}, "", 0},
      {"at the end", "-r 300000-", "HTTP/1.1 416 Requested range not satisfiable", {}, {}, "", 0},
      {"at the end with an end", "-r 300000-300005", "HTTP/1.1 416 Requested range not satisfiable", {}, {}, "", 0},
      {"suffix", "-r -500", "HTTP/1.1 206 Partial Content",
       {"Content-Length: 500", "Content-Range: bytes 299500-299999/300000"}, {}, whole.substr(299500), 0},
      {"suffix longer than the song", "-r -400000", "HTTP/1.1 206 Partial Content",
       {"Content-Length: 300000", "Content-Range: bytes 0-299999/300000"}, {}, whole, 0},
      {"empty suffix", "-H 'Range: bytes=-0'", "HTTP/1.1 416 Requested range not satisfiable", {}, {}, "", 0},
      {"long start", "-H 'Range: bytes=000000000000000000000000000000001-'", "HTTP/1.1 400 Bad Request", {}, {}, "", 0},
      {"huge start", "-H 'Range: bytes=99999999999999999999999-'", "HTTP/1.1 416 Requested range not satisfiable", {},
       {}, "", 0},
      {"icy", "-H 'Icy-MetaData: 1'", "HTTP/1.1 200 OK",
       {"icy-name: " + song.music->artist + " - " + song.music->name, "icy-br: 128"}, {}, whole, 1},
      {"content features", "-H 'getcontentFeatures.dlna.org: 1'", "HTTP/1.1 200 OK",
       {"contentFeatures.dlna.org: DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0"}, {}, whole, 1},
      {"content features 2", "-H 'getcontentFeatures.dlna.org: 2'", "HTTP/1.1 400 Bad Request", {}, {}, "", 0},
      {"transfer mode", "-H 'transferMode.dlna.org: Streaming'", "HTTP/1.1 200 OK", {}, {}, whole, 1},
      {"interactive", "-H 'transferMode.dlna.org: Interactive'", "HTTP/1.1 406 Not Acceptable", {}, {}, "", 0},
      {"streaming in other case", "-H 'transferMode.dlna.org: streaming'", "HTTP/1.1 406 Not Acceptable", {}, {}, "",
       0},
      {"time seek", "-H 'TimeSeekRange.dlna.org: npt=10-'", "HTTP/1.1 406 Not Acceptable", {}, {}, "", 0},
      {"head", "-I", "HTTP/1.1 200 OK", {"Content-Length: 300000"}, {}, "", 0},
      {"PS3 tag", "-A 'PLAYSTATION 3' -r 299872-299999", "HTTP/1.1 206 Partial Content",
       {"Content-Range: bytes 299872-299999/300000", "Content-Length: 128"}, {}, "", 0},
      {"PS3 prefix", "-A 'PLAYSTATION 3 x' -r 299872-299999", "HTTP/1.1 206 Partial Content",
       {"Content-Range: bytes 299872-299999/300000", "Content-Length: 128"}, {}, whole.substr(299872), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t playsBefore = _plays.Count();
    const Reply reply = Curl(c.options, Path(song));
    EXPECT_EQ(reply.StatusLine(), c.status) << reply.head;
    for (const std::string& line : c.lines) EXPECT_TRUE(reply.Has(line)) << line << "\n" << reply.head;
    for (const std::string& name : c.absent) EXPECT_FALSE(reply.HasName(name)) << name << "\n" << reply.head;
    if (std::string(c.name) == "head") {
      EXPECT_EQ(reply.body, reply.head);  // curl -I writes the head as its output
    } else if (std::string(c.name) == "PS3 tag") {
      EXPECT_EQ(reply.body.substr(0, 3), "TAG");
      EXPECT_EQ(reply.body.size(), 128u);
    } else {
      EXPECT_TRUE(reply.body == c.body) << reply.body.size();
    }
    EXPECT_EQ(_plays.Count() - playsBefore, c.plays);
  }
  // HEAD started no transfer; no request ever went to the buddy.
  EXPECT_TRUE(_owner.Requests().empty());
}

// A tag cannot add a header: the kit writes its CR and LF as spaces.
TEST_F(MediaSendersTest, IcyNameFromHostileTags) {
  XFile song = Song(0, FILETYPE_MP3, 3000, 128, 18750);
  song.GetMusic()->artist = "a\r\nSet-Cookie: x=1";
  _files.Put(song);
  SeedSegments("SEGMENTS", song.id, 0, 3000, 131072, 3000);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET " + Path(song) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nIcy-MetaData: 1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[8192];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nicy-name: a  Set-Cookie: x=1 - "), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
}

// An M4A delivered as MP3 at the default profile's 160 kbit/s: estimated size, a seek
// as a position, and a song of unknown duration sent whole without a length.
TEST_F(MediaSendersTest, CachedTranscodedSong) {
  // 256 kbit/s, 20 s: 20 bytes a millisecond at 160 kbit/s.
  const XFile song = Song(1, FILETYPE_M4A, 900000, 256, 20000);
  SeedSegments("TFSEGMENTS", song.id, 0, 400000, 32768, 400000);
  SeedTarget(song.id, 160, FILETYPE_MP3);
  const Reply whole = Curl("", Path(song));
  EXPECT_EQ(whole.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(whole.Has("Content-Length: 400000")) << whole.head;
  EXPECT_TRUE(whole.Has("Content-Type: audio/mpeg")) << whole.head;
  EXPECT_TRUE(whole.body == Bytes(0, 400000)) << whole.body.size() << " " << whole.curlExit;
  // Ranges against the estimate, at whole seconds of the song (20,000 bytes each), where the
  // cache's start by time is the byte asked for.
  const struct {
    const char* range;
    const char* contentRange;
    size_t first, end;  // the bytes of the body
  } parts[] = {
      {"200000-", "bytes 200000-399999/400000", 200000, 400000},
      {"200000-999999", "bytes 200000-399999/400000", 200000, 400000},
      {"-100000", "bytes 300000-399999/400000", 300000, 400000},
      {"-900000", "bytes 0-399999/400000", 0, 400000},
      {"200000-200000", "bytes 200000-200000/400000", 200000, 200001},
  };
  for (const auto& part : parts) {
    SCOPED_TRACE(part.range);
    const Reply reply = Curl(std::string("-r ") + part.range, Path(song));
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 206 Partial Content");
    EXPECT_TRUE(reply.Has(std::string("Content-Range: ") + part.contentRange)) << reply.head;
    EXPECT_TRUE(reply.Has("Content-Length: " + std::to_string(part.end - part.first))) << reply.head;
    EXPECT_TRUE(reply.body == Bytes(part.first, part.end)) << reply.body.size();
  }

  const Reply features = Curl("-I -H 'getcontentFeatures.dlna.org: 1'", Path(song));
  EXPECT_TRUE(features.Has("contentFeatures.dlna.org: DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=1")) << features.head;

  const Reply beyond = Curl("-r 400000-", Path(song));
  EXPECT_EQ(beyond.StatusLine(), "HTTP/1.1 416 Requested range not satisfiable");

  // No duration: no Content-Length, the body ends with the connection.
  XFile unknown = Song(2, FILETYPE_M4A, 900000, 0, 0);
  SeedSegments("TFSEGMENTS", unknown.id, 0, 250000, 32768, 250000);
  SeedTarget(unknown.id, 160, FILETYPE_MP3);
  const Reply open = Curl("-r 1000-", Path(unknown));
  EXPECT_EQ(open.curlExit, 0);
  EXPECT_EQ(open.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_FALSE(open.HasName("Content-Length")) << open.head;
  EXPECT_TRUE(open.Has("Connection: close")) << open.head;
  EXPECT_TRUE(open.body == Bytes(0, 250000)) << open.body.size();
}

// A song the cache does not hold: the sender opens the buddy connection first, a seek
// reaches the buddy as a byte offset, and the buddy's answer reaches curl.
TEST_F(MediaSendersTest, UncachedSongAskedOfTheBuddy) {
  const XFile song = Song(0, FILETYPE_MP3, 200000, 128, 12500);
  Reply reply;
  std::thread player([&] { reply = Curl("-r 50000-", Path(song)); });
  ASSERT_TRUE(kivtest::WaitUntil([&] { return !_owner.Requests().empty(); }));
  const XRequestFileWithProfile request = _owner.Requests().back();
  EXPECT_EQ(request.offsetInBytes, 50000u);
  ASSERT_FALSE(_owner.PreCreated().empty());
  EXPECT_EQ(_owner.PreCreated().front().screenName, "bob");
  XResponseFile answer;
  answer.error = XRESPONSE_FILE_ERROR_OK;
  answer.requestId = request.requestId;
  answer.fileId = song.id;
  answer.fileSize = song.size;
  answer.offsetInBytes = 50000;
  answer.length = 150000;
  BuddyStream stream(Bytes(50000, 200000));
  EXPECT_TRUE(_cache->ReceiveXResponse(_bobId, answer, stream));
  player.join();
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 206 Partial Content");
  EXPECT_TRUE(reply.Has("Content-Range: bytes 50000-199999/200000")) << reply.head;
  EXPECT_TRUE(reply.body == Bytes(50000, 200000)) << reply.body.size();
}

// HEAD answers the headers of the song and asks nothing of the buddy; no notification.
TEST_F(MediaSendersTest, HeadStartsNoTransfer) {
  const XFile song = Song(0, FILETYPE_MP3, 200000, 128, 12500);
  const Reply reply = Curl("-I", Path(song));
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(reply.Has("Content-Length: 200000")) << reply.head;
  EXPECT_TRUE(_owner.Requests().empty());
  EXPECT_EQ(_plays.Count(), 0u);
}

// Players whose profiles add a fudge factor of 5 or none, at 128 kbit/s.
class ListedSizeTest : public MediaSendersTest {
 protected:
  static std::string Profile(const char* name, int fudge) {
    return std::string("  <profiles xsi:type=\"XMusicProfile\"><profileName>") + name +
           "</profileName><fileFormatsSupported>FILETYPE-MP3</fileFormatsSupported>"
           "<bitRateThreshold>128</bitRateThreshold><requestedBitRate>128</requestedBitRate>"
           "<transcodeFudgeFactor>" + std::to_string(fudge) + "</transcodeFudgeFactor></profiles>\n";
  }
  ListedSizeTest()
      : MediaSendersTest("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MusicClients>\n" + Profile("FudgeFive", 5) +
                         Profile("FudgeNone", 0) + "</MusicClients>\n") {}
};

// The size a content directory lists for a song is the Content-Length its stream gets
// (the same User-Agent, so the same profile); a song of no duration lists none and
// streams without one.
TEST_F(ListedSizeTest, ListedSizeIsTheStreamsLength) {
  const struct {
    XFileType type;
    uint16_t bitrate;
    uint32_t stoptime;
  } songs[] = {{FILETYPE_MP3, 320, 20000}, {FILETYPE_M4A, 256, 20000}, {FILETYPE_ALAC, 900, 20000},
               {FILETYPE_FLAC, 900, 20000}, {FILETYPE_MP3, 96, 20000}, {FILETYPE_M4A, 0, 20000},
               {FILETYPE_M4A, 256, 0}};
  for (const char* agent : {"FudgeFive/1.0", "FudgeNone/1.0"}) {
    const XMusicProfile* profile = _store->GetXMusicProfile(agent);
    ASSERT_FALSE(profile->isDefault) << agent;
    for (size_t i = 0; i < std::size(songs); ++i) {
      const XFile song = Song(i, songs[i].type, 700000, songs[i].bitrate, songs[i].stoptime);
      SCOPED_TRACE(std::string(agent) + " song " + std::to_string(i));
      const UPnPSongResource listed = UPnPMusicItemWriter::ResourceFor(song, *profile, false);
      const Reply reply = Curl("-I -A '" + std::string(agent) + "'", Path(song));
      EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
      if (listed.size < 0) {
        EXPECT_FALSE(reply.HasName("Content-Length")) << reply.head;
      } else {
        EXPECT_TRUE(reply.Has("Content-Length: " + std::to_string(listed.size))) << listed.size << "\n" << reply.head;
      }
    }
  }
}

// The cache refusing a send (the buddy is offline and the file not held): 404, no body.
TEST_F(MediaSendersTest, RefusedSend) {
  const XFile song = Song(0, FILETYPE_MP3, 200000, 128, 12500);
  TakeBobOffline();
  const Reply reply = Curl("", Path(song));
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 404 File Not Found");
  EXPECT_TRUE(reply.Has("Content-Length: 0")) << reply.head;
  EXPECT_EQ(_plays.Count(), 0u);
}

// A player that takes album art of at most 4 KiB beside the default profile, which takes
// none.
class AlbumArtLimitTest : public MediaSendersTest {
 protected:
  AlbumArtLimitTest()
      : MediaSendersTest("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MusicClients>\n"
                         "  <profiles xsi:type=\"XMusicProfile\"><profileName>SmallArt</profileName>"
                         "<fileFormatsSupported>FILETYPE-MP3</fileFormatsSupported>"
                         "<maxAlbumArtSize>4</maxAlbumArtSize></profiles>\n</MusicClients>\n") {}
};

// Album art none held, a player without album art, or art above the player's limit (which
// the buddy would drop, so that an announced length would never come): 404 without a send.
TEST_F(AlbumArtLimitTest, AlbumArtRefusals) {
  const struct {
    const char* agent;
    uint32_t artSize;
    const char* line;
  } cases[] = {
      {"Other/1.0", 0, "Album Art not found : Client Size(0), Album Art Size(0)"},
      {"Other/1.0", 3000, "Album Art not found : Client Size(0), Album Art Size(3000)"},
      {"SmallArt/1.0", 0, "Album Art not found : Client Size(4), Album Art Size(0)"},
      {"SmallArt/1.0", 4097, "Album Art above the client's limit : Client Size(4 KiB), Album Art Size(4097)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + std::to_string(c.artSize));
    XFile song = Song(0, FILETYPE_MP3, 200000, 128, 12500);
    song.GetMusic()->albumartsize = c.artSize;
    _files.Put(song);
    kivtest::LogCapture log;
    const Reply reply = Curl("-A " + std::string(c.agent), "/AlbumArt/" + std::to_string(song.id));
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 404 File Not Found");
    EXPECT_TRUE(reply.Has("Content-Length: 0")) << reply.head;
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
  }
  EXPECT_TRUE(_owner.Requests().empty());
}

// Real media: generated once per suite (sox, lame, ImageMagick).
class MediaPlayersTest : public MediaSendersTest {
 protected:
  static void SetUpTestSuite() {
    _media = new kivtest::TempDir;
    const std::string d = _media->Path();
    ASSERT_EQ(kivtest::RunCommand("cd " + d + " && sox -n -r 44100 -c 2 s.wav synth 20 sine 440 && "
                                  "lame --quiet -b 128 --tt Song --ta Artist --tl Album s.wav s128.mp3 && "
                                  "lame --quiet -b 320 s.wav s320.mp3 && lame --quiet -b 160 s.wav s160.mp3 && "
                                  "convert -size 1024x768 gradient:red-blue p1024.jpg && "
                                  "convert p1024.jpg -resize 640x480 p640.jpg && "
                                  "lame --quiet -t -b 128 s.wav l128.mp3 && lame --quiet -t -b 160 s.wav l160.mp3"),
              0);
    // 20 minutes, 19 and 24 MB: more than a player reads ahead instead of seeking.
    for (const char* rate : {"128", "160"}) {
      const std::string piece = Media(("l" + std::string(rate) + ".mp3").c_str());
      std::string song;
      song.reserve(piece.size() * 60);
      for (int i = 0; i < 60; ++i) song += piece;
      ASSERT_TRUE(kivtest::WriteFile(_media->File(("long" + std::string(rate) + ".mp3").c_str()), song));
    }
  }
  static void TearDownTestSuite() {
    delete _media;
    _media = nullptr;
  }
  static std::string Media(const char* name) { return kivtest::ReadFile(_media->File(name)); }
  static std::string MediaPath(const char* name) { return _media->File(name); }

  // mpv as a player that plays fast: exit status, output in *log.
  int Mpv(const std::string& options, const std::string& url, std::string* log) {
    return kivtest::RunCommand("timeout 30 mpv --no-config --really-quiet --no-video --ao=null --ao-null-untimed " + options +
                                   " '" + url + "' 2>&1",
                               log);
  }
  // VLC refuses root: run as nobody. Each item plays a second.
  int Vlc(const std::string& urls, std::string* log) {
    const std::string prefix = geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    return kivtest::RunCommand("cd /tmp && HOME=/tmp " + prefix +
                                   "timeout 30 cvlc -I dummy --aout=dummy --play-and-exit --run-time=1 " + urls + " 2>&1",
                               log);
  }

  static kivtest::TempDir* _media;
};
kivtest::TempDir* MediaPlayersTest::_media = nullptr;

// A buddy that answers every file request of the owner from the files it is given, each
// answer on a thread of its own.
class AnsweringBuddy {
 public:
  AnsweringBuddy(contentreadtest::RecordingOwner& owner, ClientContentCache* cache, int32_t peerId)
      : _owner(owner), _cache(cache), _peerId(peerId), _thread([this] { Run(); }) {}
  ~AnsweringBuddy() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stop = true;
    }
    _resume = true;
    _thread.join();
    for (std::thread& answer : _answers) answer.join();
  }
  void Add(uint32_t fileId, std::string raw, std::string transcoded) {
    std::lock_guard<std::mutex> lock(_mutex);
    _files[fileId] = {std::make_shared<const std::string>(std::move(raw)),
                      std::make_shared<const std::string>(std::move(transcoded))};
  }
  // A song whose transcoded answers are made for each request (from its offsets).
  void AddTranscoder(uint32_t fileId, std::function<std::string(const XRequestFileWithProfile&)> make) {
    std::lock_guard<std::mutex> lock(_mutex);
    _transcoders[fileId] = std::move(make);
  }
  // Answers from a song's start slow down after `bytes` until the buddy goes, so that
  // the content cache does not yet hold what a player seeks to.
  void HoldStartsAfter(size_t bytes) { _holdStartsAt = bytes; }

 private:
  void Run() {
    size_t answered = 0;
    for (;;) {
      kivtest::WaitUntil([&] { return Stopping() || _owner.Requests().size() > answered; }, 1000);
      if (Stopping()) break;
      if (_owner.Requests().size() <= answered) continue;
      const XRequestFileWithProfile request = _owner.Requests().at(answered++);
      _answers.emplace_back([this, request] { Answer(request); });
    }
  }
  bool Stopping() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stop;
  }
  void Answer(const XRequestFileWithProfile& request) {
    File file;
    std::function<std::string(const XRequestFileWithProfile&)> transcoder;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      file = _files[request.fileId];
      const auto found = _transcoders.find(request.fileId);
      if (found != _transcoders.end()) transcoder = found->second;
    }
    if (file.first == nullptr) file = {std::make_shared<const std::string>(), std::make_shared<const std::string>()};
    XResponseFile answer;
    answer.error = XRESPONSE_FILE_ERROR_OK;
    answer.requestId = request.requestId;
    answer.fileId = request.fileId;
    std::shared_ptr<const std::string> source;
    size_t from = 0;
    if (request.GetMediaType() != 0) {
      // Transcoded from the asked position; a photo encoded again for its profile.
      source = file.second;
      from = request.offsetInSeconds == 0 ? 0 : source->size() * request.offsetInBytes / 32767;
      if (transcoder) {
        source = std::make_shared<const std::string>(transcoder(request));
        from = 0;
      }
      answer.transcoded = true;
      // As a peer's server answers: the data starts where it was asked to.
      answer.offsetInBytes = request.offsetInBytes;
      answer.offsetInSeconds = request.offsetInSeconds;
    } else {
      source = file.first;
      from = request.offsetInBytes;
      answer.fileSize = static_cast<uint32_t>(source->size());
      answer.offsetInBytes = request.offsetInBytes;
      answer.length = static_cast<uint32_t>(source->size() - std::min(from, source->size()));
    }
    const bool fromStart = request.offsetInBytes == 0 && request.offsetInSeconds == 0;
    const size_t holdAt = _holdStartsAt.load();
    const size_t rest = source->size() - std::min(from, source->size());
    BuddyStream stream(source, from, fromStart && holdAt != 0 ? holdAt : rest, &_resume);
    _cache->ReceiveXResponse(_peerId, answer, stream);
  }

  contentreadtest::RecordingOwner& _owner;
  ClientContentCache* _cache;
  const int32_t _peerId;
  std::mutex _mutex;
  // Raw and transcoded bytes of each file, shared with the answers that read them.
  using File = std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>>;
  std::map<uint32_t, File> _files;
  std::map<uint32_t, std::function<std::string(const XRequestFileWithProfile&)>> _transcoders;
  bool _stop = false;
  std::atomic<bool> _resume{false};
  std::atomic<size_t> _holdStartsAt{0};
  std::vector<std::thread> _answers;  // the Run thread's only
  std::thread _thread;
};

// mpv and VLC play a cached raw song, a cached transcoded one and one the buddy sends;
// ffprobe reads the saved bodies.
TEST_F(MediaPlayersTest, PlayersPlayRawTranscodedAndUncached) {
  const std::string raw = Media("s128.mp3"), transcoded = Media("s160.mp3");
  const XFile cachedRaw = Song(0, FILETYPE_MP3, static_cast<uint32_t>(raw.size()), 128, 20000);
  SeedBlob("SEGMENTS", cachedRaw.id, raw, 131072);
  const XFile cachedTranscoded = Song(1, FILETYPE_M4A, 900000, 256, 20000);
  SeedBlob("TFSEGMENTS", cachedTranscoded.id, transcoded, 32768);
  SeedTarget(cachedTranscoded.id, 160, FILETYPE_MP3);
  const XFile uncachedRaw = Song(2, FILETYPE_MP3, static_cast<uint32_t>(raw.size()), 128, 20000);
  const XFile uncachedTranscoded = Song(3, FILETYPE_M4A, 900000, 256, 20000);
  AnsweringBuddy buddy(_owner, _cache, _bobId);
  buddy.Add(uncachedRaw.id, raw, "");
  buddy.Add(uncachedTranscoded.id, "", transcoded);

  const std::vector<const XFile*> songs = {&cachedRaw, &cachedTranscoded, &uncachedRaw, &uncachedTranscoded};
  for (const XFile* song : songs) {
    SCOPED_TRACE(song->id);
    std::string log;
    EXPECT_EQ(Mpv("--length=3", Url(*song), &log), 0) << log;
    const Reply reply = Curl("", Path(*song));
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
    ASSERT_TRUE(kivtest::WriteFile(_dir.File("got.mp3"), reply.body));
    std::string probe;
    EXPECT_EQ(kivtest::RunCommand("ffprobe -v error -show_entries format=format_name,duration -of csv=p=0 " +
                                      _dir.File("got.mp3"),
                                  &probe),
              0);
    EXPECT_EQ(probe.substr(0, 4), "mp3,") << probe;
    EXPECT_NE(probe.find(",20."), std::string::npos) << probe;
  }
  // VLC once, with the four songs as its playlist; each one is played (its body sent).
  std::string urls;
  for (const XFile* song : songs) urls += "'" + Url(*song) + "' ";
  kivtest::LogCapture capture;
  std::string log;
  EXPECT_EQ(Vlc(urls, &log), 0) << log;
  // VLC also reads each song's end for a tag.
  EXPECT_GE(capture.Count("User Agent VLC/"), static_cast<int>(songs.size())) << log;
  for (const XFile* song : songs) {
    EXPECT_TRUE(capture.Contains("fileId=" + std::to_string(song->id) + " ")) << song->id;
  }
  // VLC may hang up on a reply it has read enough of: an ordinary end, not a server fault.
  const int hangUps = capture.Count("HTTP server: reply write failed (errno " + std::to_string(EPIPE) + ")") +
                      capture.Count("HTTP server: reply write failed (errno " + std::to_string(ECONNRESET) + ")");
  EXPECT_EQ(capture.Count("HTTP server: ") - hangUps, 0) << capture.Text();
}

// A seek into a transcoded song reaches the buddy as a position and the seconds it stands
// for, with the delivered rate.
TEST_F(MediaPlayersTest, SeekReachesTheBuddy) {
  const std::string transcoded = Media("s160.mp3");
  const XFile song = Song(0, FILETYPE_M4A, 900000, 256, 20000);
  {
    AnsweringBuddy buddy(_owner, _cache, _bobId);
    buddy.Add(song.id, "", transcoded);
    const size_t before = _owner.Requests().size();
    const Reply reply = Curl("-r 200000-", Path(song));
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 206 Partial Content");
    EXPECT_TRUE(reply.Has("Content-Range: bytes 200000-399999/400000")) << reply.head;
    ASSERT_EQ(_owner.Requests().size(), before + 1);
    const XRequestFileWithProfile request = _owner.Requests().back();
    EXPECT_EQ(request.offsetInSeconds, 10u);
    EXPECT_EQ(request.offsetInBytes, 16383u);
    ASSERT_NE(request.MusicProfile(), nullptr);
    EXPECT_EQ(request.MusicProfile()->requestedBitRate, 160u);
  }

  // Unknown duration and no recorded rate: the whole song, read to the close.
  const XFile unknown = Song(1, FILETYPE_M4A, 900000, 0, 0);
  AnsweringBuddy buddy(_owner, _cache, _bobId);
  buddy.Add(unknown.id, "", transcoded);
  const Reply reply = Curl("", Path(unknown));
  EXPECT_EQ(reply.curlExit, 0);
  EXPECT_FALSE(reply.HasName("Content-Length")) << reply.head;
  EXPECT_TRUE(reply.body == transcoded) << reply.body.size();
  ASSERT_TRUE(kivtest::WriteFile(_dir.File("whole.mp3"), reply.body));
  std::string probe;
  EXPECT_EQ(kivtest::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + _dir.File("whole.mp3"),
                                &probe),
            0);
  EXPECT_NEAR(std::stod(probe), 20.0, 0.2) << probe;
}

// mpv started halfway into a long song asks for the middle with a Range: the buddy is
// asked from there (a raw song in bytes, a transcoded one in seconds and its 1/32767
// fraction), and mpv plays from there. The buddy is slow, so that the content cache does
// not yet hold the middle. Without an Xing header, mpv seeks by the bit rate only with
// fastseek; otherwise it reads forward from the start.
TEST_F(MediaPlayersTest, MpvStartsHalfway) {
  const std::string raw = Media("long128.mp3"), transcoded = Media("long160.mp3");
  const uint32_t size = static_cast<uint32_t>(raw.size());
  const XFile rawSong = Song(0, FILETYPE_MP3, size, 128, 1200000);
  const XFile transcodedSong = Song(1, FILETYPE_M4A, 2 * size, 256, 1200000);
  AnsweringBuddy buddy(_owner, _cache, _bobId);
  buddy.Add(rawSong.id, raw, "");
  buddy.Add(transcodedSong.id, "", transcoded);
  buddy.HoldStartsAfter(262144);
  const auto fromRawMiddle = [&](const XRequestFileWithProfile& r) {
    return r.offsetInSeconds == 0 && r.offsetInBytes >= size / 2 - size / 50 && r.offsetInBytes <= size / 2 + size / 50;
  };
  const auto fromTranscodedMiddle = [](const XRequestFileWithProfile& r) {
    return r.offsetInSeconds >= 595 && r.offsetInSeconds <= 605 && r.offsetInBytes >= 16200 && r.offsetInBytes <= 16600;
  };
  struct Case {
    const XFile* song;
    std::function<bool(const XRequestFileWithProfile&)> fromMiddle;
  } cases[] = {{&rawSong, fromRawMiddle}, {&transcodedSong, fromTranscodedMiddle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.song->id);
    const size_t before = _owner.Requests().size();
    std::string log;
    EXPECT_EQ(Mpv("--start=50% --length=1 --demuxer-lavf-o=fflags=+fastseek --really-quiet=no "
                  "--msg-level=all=no,cplayer=v",
                  Url(*c.song), &log),
              0);
    const std::string kStarted = "playback restart complete @ ";
    const size_t at = log.find(kStarted);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NEAR(std::stod(log.substr(at + kStarted.size())), 600.0, 5.0) << log;
    std::string asked;
    bool fromMiddle = false;
    const std::vector<XRequestFileWithProfile> requests = _owner.Requests();  // a copy
    for (size_t i = before; i < requests.size(); ++i) {
      const XRequestFileWithProfile& request = requests[i];
      asked += std::to_string(request.offsetInBytes) + "/" + std::to_string(request.offsetInSeconds) + "s ";
      fromMiddle = fromMiddle || c.fromMiddle(request);
    }
    EXPECT_TRUE(fromMiddle) << "asked: " << asked;
  }
}

// The buddy's MP3 of a fixture from the request's offsets, made by the real transcoder.
std::string TranscodeFixture(const char* name, XFileType type, const XRequestFileWithProfile& request) {
  const XMusicProfile* profile = request.MusicProfile();
  XMusicProfile delivered = profile != nullptr ? *profile : XMusicProfile();
  MusicTranscoderGeneric transcoder(KivFilePath(KivUtf8String(kivtest::MediaFixture(name))), type, FILETYPE_MP3,
                                    delivered, request.offsetInSeconds, request.offsetInBytes, 2, 44100, nullptr, 0);
  std::string out;
  if (!transcoder.Initialize()) return out;
  for (;;) {
    int32_t length = 0;
    const uint8_t* piece = transcoder.NextBuffer(&length);
    if (length <= 0 || piece == nullptr) break;
    out.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(length));
  }
  return out;
}

// Seconds of audio ffmpeg decodes from a file, or -1 when it reports an error.
double DecodedSeconds(const std::string& path) {
  std::string out;
  const int status = kivtest::RunCommand("ffmpeg -nostdin -v error -i " + path + " -f s16le -ac 2 -ar 44100 - 2>" +
                                             path + ".err | wc -c",
                                         &out);
  const std::string errors = kivtest::ReadFile(path + ".err");
  if (status != 0 || !errors.empty()) return -1;
  return std::stod(out) / (44100.0 * 4);
}

// A buddy's stream that fails, as an aborted one reads, once failAt bytes of the file are
// read (0: before any).
class CutBuddyStream : public InputStreamInterface {
 public:
  CutBuddyStream(std::string bytes, size_t failAt) : _bytes(std::move(bytes)), _failAt(failAt) {}
  int32_t ReadRaw(uint8_t* buffer, uint32_t size, int32_t* count) override {
    *count = 0;
    if (_at >= _failAt) return -1;
    const size_t n = std::min<size_t>({size, _failAt - _at, _bytes.size() - _at});
    memcpy(buffer, _bytes.data() + _at, n);
    _at += n;
    *count = static_cast<int32_t>(n);
    return 0;
  }

 private:
  const std::string _bytes;
  const size_t _failAt;
  size_t _at = 0;
};

// The error answer to a request, as the buddy sends it (or the session, for no answer).
void AnswerWithError(ClientContentCache& cache, int32_t peerId, const XRequestFileWithProfile& request,
                     XResponseFileError error) {
  XResponseFile answer;
  answer.error = error;
  answer.requestId = request.requestId;
  answer.fileId = request.fileId;
  cache.ReceiveErrorResponse(peerId, answer);
}

XResponseFile RawAnswer(const XRequestFileWithProfile& request, uint32_t fileSize) {
  XResponseFile answer;
  answer.error = XRESPONSE_FILE_ERROR_OK;
  answer.requestId = request.requestId;
  answer.fileId = request.fileId;
  answer.fileSize = fileSize;
  answer.offsetInBytes = request.offsetInBytes;
  answer.length = fileSize - std::min(fileSize, request.offsetInBytes);
  return answer;
}

// The abort table: the buddy's stream ends before its answer (the session tells the cache so
// at once), fails right after the answer, or fails after part of the song, for a song the
// cache does not hold and one whose start it holds (the buddy is still asked for all of it).
// The first reply is an error status the player may retry at once, or a 200 visibly cut
// short; never a 200 without its body. Asked again, the song plays whole.
TEST_F(MediaSendersTest, AbortedBuddyStreams) {
  enum class Abort { kBeforeAnswer, kAfterAnswer, kAfterPart };
  const struct {
    const char* name;
    Abort abort;
    bool startHeld;
  } cases[] = {
      {"before its answer", Abort::kBeforeAnswer, false},
      {"before its answer, start held", Abort::kBeforeAnswer, true},
      {"after its answer", Abort::kAfterAnswer, false},
      {"after its answer, start held", Abort::kAfterAnswer, true},
      {"after part", Abort::kAfterPart, false},
      {"after part, start held", Abort::kAfterPart, true},
  };
  constexpr uint32_t kSize = 400000;
  const std::string whole = Bytes(0, kSize);
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const XFile song = Song(index++, FILETYPE_MP3, kSize, 128, 25000);
    if (c.startHeld) SeedSegments("SEGMENTS", song.id, 0, 131072, 131072, kSize);
    const size_t asked = _owner.Requests().size();
    Reply reply;
    std::thread player([&] { reply = Curl("", Path(song)); });
    const bool sent = kivtest::WaitUntil([&] { return _owner.Requests().size() > asked; });
    EXPECT_TRUE(sent);
    const XRequestFileWithProfile request = sent ? _owner.Requests().back() : XRequestFileWithProfile();
    EXPECT_EQ(request.offsetInBytes, 0u);
    if (c.abort == Abort::kBeforeAnswer) {
      AnswerWithError(*_cache, _bobId, request, XRESPONSE_FILE_ERROR_UNKNOWN);
    } else {
      CutBuddyStream stream(whole, c.abort == Abort::kAfterAnswer ? 0 : 300000);
      EXPECT_FALSE(_cache->ReceiveXResponse(_bobId, RawAnswer(request, kSize), stream));
    }
    player.join();
    if (c.abort == Abort::kAfterPart) {
      EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
      EXPECT_NE(reply.curlExit, 0);  // a body short of its Content-Length
      EXPECT_LT(reply.body.size(), kSize);
      EXPECT_TRUE(reply.body == whole.substr(0, reply.body.size()));
    } else {
      EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 503 Service Unavailable");
      EXPECT_TRUE(reply.Has("Retry-After: 2")) << reply.head;
      EXPECT_TRUE(reply.Has("Content-Length: 0")) << reply.head;
      EXPECT_FALSE(reply.HasName("Content-Range")) << reply.head;
      EXPECT_EQ(reply.curlExit, 0);
      EXPECT_TRUE(reply.body.empty()) << reply.body.size();
    }

    AnsweringBuddy buddy(_owner, _cache, _bobId);
    buddy.Add(song.id, whole, "");
    const Reply again = Curl("", Path(song));
    EXPECT_EQ(again.curlExit, 0);
    EXPECT_EQ(again.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_TRUE(again.body == whole) << again.body.size();
  }
  // Only the replies that played count as plays.
  EXPECT_EQ(_plays.Count(), std::size(cases) + 2);
}

// A buddy that does not answer: the player is told 504 once the request's time-out for a
// buddy gone offline passes (on the test clock), not left with a 200 and no body.
TEST_F(MediaSendersTest, UnansweredRequestTimesOut) {
  const XFile song = Song(0, FILETYPE_MP3, 200000, 128, 12500);
  Reply reply;
  std::thread player([&] { reply = Curl("", Path(song)); });
  EXPECT_TRUE(kivtest::WaitUntil([&] { return !_owner.Requests().empty(); }));
  TakeBobOffline();
  _clock.Advance((ClientContentCache::NetworkTimeoutSeconds() + 1) * 1000);
  player.join();
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 504 Gateway Timeout");
  EXPECT_TRUE(reply.Has("Content-Length: 0")) << reply.head;
  EXPECT_EQ(reply.curlExit, 0);
  EXPECT_EQ(_plays.Count(), 0u);
}

// A song deleted (or retagged, or unreadable) on the buddy's disk before the catalogue's
// copy caught up: the buddy refuses it (as it refuses every file to a peer that is no
// longer its buddy). /Play, the UPnP
// device's media path and the DAAP song URL each answer 404, never a 200 without its body;
// the buddy's stream serves the next request.
TEST_F(MediaSendersTest, SongChangedOnTheBuddysDisk) {
  auto device = std::make_unique<HttpUPnPServer>(_store.get(), _bobId, "home: bob:home", false,
                                                 "b0b00000-0000-4000-8000-00000000b0b1", 0, false);
  ASSERT_EQ(device->Start(), 0);
  HttpDaapServer daap(_store.get(), 0, _bob, _bobId);
  ASSERT_TRUE(daap.Processor::Start());
  const kivtest::OnScopeExit stop([&] {
    daap.Shutdown();
    daap.WaitShutdownCompletion();
    device->Stop();
  });
  const struct {
    const char* name;
    std::function<std::string(const XFile&)> url;
  } routes[] = {
      {"play", [&](const XFile& song) { return Url(song); }},
      {"UPnP",
       [&](const XFile& song) {
         return "http://127.0.0.1:" + std::to_string(device->GetPort()) + "/Play/7/" + std::to_string(song.id) +
                ".mp3";
       }},
      {"DAAP",
       [&](const XFile& song) {
         return "http://127.0.0.1:" + std::to_string(daap.GetPort()) + "/databases/1/items/" +
                std::to_string(song.id) + ".mp3";
       }},
  };
  // A song of the catalogue's copy sent as it is (128 kbit/s MP3), as the three servers read it.
  XFile listed;
  for (const XFile& track : _tracks) {
    if (track.fileType == FILETYPE_MP3) listed = track;
  }
  ASSERT_NE(listed.id, 0u);
  ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                             "update XFILESMUSIC set TranscodingType = 0, MusicBitRate = 128 where Id in (select Id "
                             "from XFILES where RemoteId = " + std::to_string(listed.id) + ");"),
            "");
  listed.GetMusic()->bitrate = 128;
  listed.GetMusic()->transcodingtype = XFILE_NO_TRANSCODING;
  _files.Put(listed);
  for (const auto& route : routes) {
    for (const XResponseFileError error : {XRESPONSE_FILE_ERROR_INVALID_FILE_ID, XRESPONSE_FILE_ERROR_CANNOT_OPEN}) {
      SCOPED_TRACE(std::string(route.name) + " error " + std::to_string(static_cast<int>(error)));
      const size_t asked = _owner.Requests().size();
      Reply reply;
      std::thread player([&] { reply = CurlAt("", route.url(listed)); });
      const bool sent = kivtest::WaitUntil([&] { return _owner.Requests().size() > asked; });
      EXPECT_TRUE(sent);
      if (sent) {
        const XRequestFileWithProfile request = _owner.Requests().back();
        EXPECT_EQ(request.fileId, listed.id);
        EXPECT_EQ(request.GetMediaType(), 0);  // asked raw
        AnswerWithError(*_cache, _bobId, request, error);
      }
      player.join();
      EXPECT_NE(reply.StatusLine().find(" 404 "), std::string::npos) << reply.head;
      EXPECT_EQ(reply.curlExit, 0);
      EXPECT_TRUE(reply.body.empty()) << reply.body.size();
    }
  }
  EXPECT_EQ(_plays.Count(), 0u);
  EXPECT_EQ(Content("select count(*) from SEGMENTS;"), "0\n");
}

// A player's entry of MusicClients.xml: MP3 at kbps, VBR or not, with a fudge factor.
std::string Mp3Profile(const char* name, uint32_t kbps, bool vbr, int fudge) {
  const std::string rate = std::to_string(kbps);
  return std::string("  <profiles xsi:type=\"XMusicProfile\"><isDefault>false</isDefault><profileName>") + name +
         "</profileName><fileFormatsSupported>FILETYPE-MP3</fileFormatsSupported><bitRateThreshold>" + rate +
         "</bitRateThreshold><requestedBitRate>" + rate + "</requestedBitRate><vbrSupported>" +
         (vbr ? "true" : "false") + "</vbrSupported><transcodeFudgeFactor>" + std::to_string(fudge) +
         "</transcodeFudgeFactor></profiles>\n";
}

// Players whose transcoded streams come out shorter than announced (a fudge factor that
// grows an ALAC or AAC song's estimate; VBR) or longer (CBR, with the encoder's own frames).
class TranscodedLengthTest : public MediaSendersTest {
 protected:
  static std::string Profile(const char* name, bool vbr, int fudge) { return Mp3Profile(name, 128, vbr, fudge); }
  TranscodedLengthTest()
      : MediaSendersTest("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MusicClients>\n" +
                         Profile("FudgeThree", false, 3) + Profile("Vbr", true, 0) + Profile("Cbr", false, 0) +
                         "</MusicClients>\n") {}
};

// Songs transcoded from ALAC, AAC and FLAC send exactly the Content-Length they announce
// (read to the connection's close), whole and for every kind of range, whether the encoder's
// stream is shorter or longer than the estimate; a range starts later in the song; the whole
// reply decodes to the song's duration without an error.
TEST_F(TranscodedLengthTest, RepliesSendWhatTheyAnnounce) {
  AnsweringBuddy buddy(_owner, _cache, _bobId);
  const struct Source {
    const char* fixture;
    XFileType type;
    uint16_t bitrate;
  } sources[] = {{"alac.m4a", FILETYPE_ALAC, 900}, {"aac.m4a", FILETYPE_M4A, 256}, {"stereo.flac", FILETYPE_FLAC, 900}};
  const char* const agents[] = {"FudgeThree/1", "Vbr/1", "Cbr/1"};
  size_t index = 0;
  for (const Source& source : sources) {
    const XFile song = Song(index++, source.type, 500000, source.bitrate, 3000);
    buddy.AddTranscoder(song.id, [source](const XRequestFileWithProfile& request) {
      return TranscodeFixture(source.fixture, source.type, request);
    });
    for (const char* agent : agents) {
      SCOPED_TRACE(std::string(source.fixture) + " " + agent);
      const std::string options = "--ignore-content-length -A " + std::string(agent) + " ";
      const Reply whole = Curl(options, Path(song));
      ASSERT_EQ(whole.StatusLine(), "HTTP/1.1 200 OK") << whole.head;
      EXPECT_EQ(whole.curlExit, 0);
      const size_t length = whole.body.size();
      EXPECT_TRUE(whole.Has("Content-Length: " + std::to_string(length))) << whole.head;
      ASSERT_GT(length, 10000u);
      ASSERT_TRUE(kivtest::WriteFile(_dir.File("whole.mp3"), whole.body));
      EXPECT_NEAR(DecodedSeconds(_dir.File("whole.mp3")), 3.0, 1.0) << kivtest::ReadFile(_dir.File("whole.mp3.err"));

      const size_t mid = length / 2, late = length - 1000;
      const struct Range {
        std::string range;
        size_t start;
      } ranges[] = {{"0-", 0},
                    {std::to_string(mid) + "-", mid},
                    {std::to_string(late) + "-", late},
                    {"1000-1999", 1000},
                    {std::to_string(mid) + "-" + std::to_string(mid + 4999), mid},
                    {std::to_string(late) + "-" + std::to_string(length - 1), late}};
      for (const Range& r : ranges) {
        // Every range for one player; the others, the one that starts in the middle.
        if (agent != agents[0] && r.range != std::to_string(mid) + "-") continue;
        SCOPED_TRACE(r.range);
        const Reply part = Curl(options + "-r " + r.range, Path(song));
        EXPECT_EQ(part.curlExit, 0);
        EXPECT_TRUE(part.Has("Content-Length: " + std::to_string(part.body.size()))) << part.head;
        EXPECT_EQ(part.body.size(), length - r.start);
        if (r.start == 0) continue;
        EXPECT_EQ(part.StatusLine(), "HTTP/1.1 206 Partial Content");
        EXPECT_TRUE(part.Has("Content-Range: bytes " + std::to_string(r.start) + "-" + std::to_string(length - 1) +
                             "/" + std::to_string(length)))
            << part.head;
        if (r.start == mid) {
          // Later in the song, not its first bytes.
          EXPECT_NE(part.body.substr(0, 2048), whole.body.substr(0, 2048));
          ASSERT_TRUE(kivtest::WriteFile(_dir.File("part.mp3"), part.body));
          EXPECT_NEAR(DecodedSeconds(_dir.File("part.mp3")), 1.5, 0.6) << kivtest::ReadFile(_dir.File("part.mp3.err"));
        }
      }
    }
  }
}

// Mono 16-bit PCM at 44.1 kHz that ffmpeg decodes from a file (empty on an error).
std::vector<int16_t> DecodedPcm(const std::string& path) {
  const std::string pcm = path + ".pcm";
  if (kivtest::RunCommand("ffmpeg -nostdin -v error -y -i " + path + " -f s16le -ac 1 -ar 44100 " + pcm, nullptr) !=
      0) {
    return {};
  }
  const std::string bytes = kivtest::ReadFile(pcm);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The strength of a frequency over seconds [from, to) of the samples (Goertzel), as an
// amplitude in sample units; 0 when the samples end before.
double ToneStrength(const std::vector<int16_t>& samples, double hz, double from, double to) {
  const size_t first = static_cast<size_t>(from * 44100), last = static_cast<size_t>(to * 44100);
  if (last > samples.size() || first >= last) return 0;
  const double w = 2 * M_PI * hz / 44100, coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = first; i < last; ++i) {
    const double s0 = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(last - first);
}

// The tone of second k of the fixture kit's "steps" sources.
double StepHz(int k) { return 300.0 + 40 * k; }

// Whether second k's tone rules over [from, to) of the samples: strong, and well above the
// tones of the seconds beside it.
bool StepToneAt(const std::vector<int16_t>& samples, int k, double from, double to, std::string* why) {
  const double own = ToneStrength(samples, StepHz(k), from, to);
  const double before = ToneStrength(samples, StepHz(k - 1), from, to);
  const double after = ToneStrength(samples, StepHz(k + 1), from, to);
  *why = "tone " + std::to_string(StepHz(k)) + " Hz: " + std::to_string(own) + " (beside it " + std::to_string(before) +
         ", " + std::to_string(after) + ")";
  // The sources' amplitude is 0.4 of full scale: about 13,000.
  return own > 5000 && own > 10 * std::max(before, after);
}

// "/page": an empty page, whose audio elements reach the songs on their own origin.
class EmptyPageRoute : public KivHttpRequestHandler {
 public:
  int SetupResponse(const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) override {
    response.GetEntity().SetContentType("text/html");
    response.GetEntity().SetBody("<!DOCTYPE html><html><head><title>Player</title></head><body></body></html>");
    return 0;
  }
};

// The players' profiles of the table: none of their own (the built-in default: MP3 at 160
// kbit/s, constant), one that takes VBR, one with a fudge factor.
class TranscodedSongsTest : public MediaSendersTest {
 protected:
  TranscodedSongsTest()
      : MediaSendersTest("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MusicClients>\n" +
                         Mp3Profile("VbrPlayer", 160, true, 0) + Mp3Profile("FudgePlayer", 160, false, 3) +
                         "</MusicClients>\n") {}
  void AddRoutes(HttpServerBase& server) override {
    server.AddRequestHandler(std::make_unique<EmptyPageRoute>(), "/page", false);
  }
};

// Sanitizer builds run a few rows of the table: the codecs' work is the same in every row.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// 20 s sources whose tone steps up every second, transcoded for three players: each reply
// sends exactly its Content-Length, decodes to the source's length (within a frame, plus the
// fudge factor's share), ends with the source's last second, and a range from a quarter into
// second 13 asks the buddy for second 13 and sends exactly the rest. A source's rows run on a
// thread of their own, all at once.
TEST_F(TranscodedSongsTest, SongsPlayWholeAtTheirOwnLength) {
  AnsweringBuddy buddy(_owner, _cache, _bobId);
  struct Source {
    const char* fixture;
    XFileType type;
    uint16_t bitrate;  // as the catalogue records it
    bool sanitized;    // a row of the sanitizer builds too
  };
  const Source sources[] = {
      {"steps-aac96.m4a", FILETYPE_M4A, 96, false},   {"steps-aac122.m4a", FILETYPE_M4A, 122, true},
      {"steps-aac128.m4a", FILETYPE_M4A, 128, false}, {"steps-aac138.m4a", FILETYPE_M4A, 138, false},
      {"steps-aac152.m4a", FILETYPE_M4A, 152, false}, {"steps-aac156.m4a", FILETYPE_M4A, 156, false},
      {"steps-aac192.m4a", FILETYPE_M4A, 192, false}, {"steps-aac320.m4a", FILETYPE_M4A, 320, false},
      {"steps-alac.m4a", FILETYPE_ALAC, 250, true},   {"steps.flac", FILETYPE_FLAC, 116, false},
      {"steps-noisy.flac", FILETYPE_FLAC, 510, true}, {"steps-192.mp3", FILETYPE_MP3, 192, false},
  };
  const struct Player {
    const char* agent;
    int fudge;
  } players[] = {{"Plain/1", 0}, {"VbrPlayer/1", 0}, {"FudgePlayer/1", 3}};
  constexpr uint32_t kStoptime = 20000;
  constexpr double kFrame = 1152.0 / 44100;
  const std::string port = std::to_string(_port);
  const auto curl = [&](const std::string& options, const XFile& song, const std::string& name) {
    Reply reply;
    const std::string head = _dir.File(name + ".head"), body = _dir.File(name);
    reply.curlExit = kivtest::RunCommand("curl -s --max-time 60 -D " + head + " -o " + body + " " + options +
                                             " 'http://127.0.0.1:" + port + Path(song) + "'",
                                         nullptr);
    reply.head = kivtest::ReadFile(head);
    reply.body = kivtest::ReadFile(body);
    return reply;
  };
  const auto rows = [&](const Source& source, uint32_t firstId, std::string* lines) {
    uint32_t id = firstId;
    for (const Player& player : players) {
      SCOPED_TRACE(std::string(source.fixture) + " for " + player.agent);
      XFile song = Song(0, source.type, 900000, source.bitrate, kStoptime);
      song.id = id++;
      _files.Put(song);
      buddy.AddTranscoder(song.id, [source](const XRequestFileWithProfile& request) {
        return TranscodeFixture(source.fixture, source.type, request);
      });
      const uint32_t rate = TranscodedBitRate(source.bitrate, 160);
      const uint32_t length = EstimateTranscodedSize(source.bitrate, 160, kStoptime, player.fudge, source.type);
      const std::string options = "-A " + std::string(player.agent) + " ";
      const std::string name = std::to_string(song.id);

      // A range a quarter into second 13: the buddy is asked from there, the rest is sent.
      const uint32_t start = static_cast<uint32_t>(length * 13.25 / 20);
      const Reply part = curl(options + "-r " + std::to_string(start) + "-", song, name + "-part.mp3");
      EXPECT_EQ(part.curlExit, 0);
      EXPECT_EQ(part.StatusLine(), "HTTP/1.1 206 Partial Content") << part.head;
      EXPECT_EQ(part.body.size(), length - start);
      EXPECT_TRUE(part.Has("Content-Length: " + std::to_string(length - start))) << part.head;
      std::vector<XRequestFileWithProfile> asked;
      for (const XRequestFileWithProfile& request : _owner.Requests()) {
        if (request.fileId == song.id) asked.push_back(request);
      }
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].offsetInSeconds, 13u);
      EXPECT_EQ(asked[0].offsetInBytes, static_cast<uint32_t>(static_cast<double>(start) / length * 32767));
      ASSERT_NE(asked[0].MusicProfile(), nullptr);
      EXPECT_EQ(asked[0].MusicProfile()->requestedBitRate, rate);
      EXPECT_FALSE(asked[0].MusicProfile()->vbrSupported);
      std::string why;
      EXPECT_TRUE(StepToneAt(DecodedPcm(_dir.File(name + "-part.mp3")), 13, 0.05, 0.6, &why)) << why;

      const Reply whole = curl(options + "-H 'Icy-MetaData: 1'", song, name + ".mp3");
      EXPECT_EQ(whole.curlExit, 0);
      ASSERT_EQ(whole.StatusLine(), "HTTP/1.1 200 OK") << whole.head;
      EXPECT_TRUE(whole.Has("Content-Length: " + std::to_string(length))) << whole.head;
      EXPECT_TRUE(whole.Has("icy-br: " + std::to_string(rate))) << whole.head;
      // The UPnP item of the song lists what is sent.
      const UPnPSongResource listed =
          UPnPMusicItemWriter::ResourceFor(song, *_store->GetXMusicProfile(player.agent), false);
      EXPECT_EQ(listed.size, length);
      EXPECT_EQ(listed.bytesPerSecond, rate * 125);
      EXPECT_EQ(whole.body.size(), length);
      const std::vector<int16_t> pcm = DecodedPcm(_dir.File(name + ".mp3"));
      const double played = static_cast<double>(pcm.size()) / 44100;
      // What is announced beyond the song's own bytes (the fudge factor's share) lasts as
      // silence; a share below 0 is the end of the song not sent.
      const double share = (static_cast<double>(length) - rate * 125.0 * kStoptime / 1000) / (rate * 125.0);
      EXPECT_NEAR(played, kStoptime / 1000.0 + share, kFrame) << "share " << share;
      EXPECT_TRUE(StepToneAt(pcm, 19, 19.1, 19.7, &why)) << why;
      std::string probed;
      kivtest::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + _dir.File(name + ".mp3"),
                          &probed);
      char line[200];
      std::snprintf(line, sizeof line,
                    "%-17s %-13s %3u kbit/s at %3u: %7u bytes, source 20.000 s, played %.3f s (ffprobe %.3f s)\n",
                    source.fixture, player.agent, source.bitrate, rate, length, played, std::atof(probed.c_str()));
      *lines += line;
    }
  };
  std::vector<std::string> lines(std::size(sources));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(sources); ++i) {
    if (kSanitized && !sources[i].sanitized) continue;
    threads.emplace_back(rows, std::cref(sources[i]), static_cast<uint32_t>(701 + 3 * i), &lines[i]);
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
}

// A buddy stream that fails in the middle of the song aborts the reply as before: no silence
// is made up for the lost part, the player sees a body short of its length.
TEST_F(TranscodedSongsTest, ABuddyStreamFailingMidSongAbortsTheReply) {
  XFile song = Song(0, FILETYPE_M4A, 900000, 122, 20000);
  song.id = 850;
  _files.Put(song);
  Reply reply;
  std::thread player([&] { reply = Curl("", Path(song)); });
  ASSERT_TRUE(kivtest::WaitUntil([&] { return !_owner.Requests().empty(); }));
  const XRequestFileWithProfile request = _owner.Requests().back();
  XResponseFile answer;
  answer.error = XRESPONSE_FILE_ERROR_OK;
  answer.requestId = request.requestId;
  answer.fileId = request.fileId;
  answer.transcoded = true;
  CutBuddyStream stream(TranscodeFixture("steps-aac122.m4a", FILETYPE_M4A, request), 100000);
  _cache->ReceiveXResponse(_bobId, answer, stream);
  player.join();
  EXPECT_NE(reply.curlExit, 0);
  EXPECT_TRUE(reply.Has("Content-Length: 280000")) << reply.head;
  EXPECT_GT(reply.body.size(), 0u);
  EXPECT_LE(reply.body.size(), 100000u);
}

// Chromium plays three transcoded songs to their end, as a page's audio element and as the
// document of the song's URL (what it shows for a UPnP resource), and reports the source's
// 20 s: played to the end, with the duration the reply's size stands for.
TEST_F(TranscodedSongsTest, ChromiumPlaysToTheEnd) {
  AnsweringBuddy buddy(_owner, _cache, _bobId);
  const struct Source {
    const char* fixture;
    XFileType type;
    uint16_t bitrate;
  } sources[] = {{"steps-aac122.m4a", FILETYPE_M4A, 122},
                 {"steps-alac.m4a", FILETYPE_ALAC, 250},
                 {"steps.flac", FILETYPE_FLAC, 116}};
  std::string urls;
  uint32_t id = 800;
  for (const Source& source : sources) {
    XFile song = Song(0, source.type, 900000, source.bitrate, 20000);
    song.id = ++id;
    _files.Put(song);
    buddy.AddTranscoder(song.id, [source](const XRequestFileWithProfile& request) {
      return TranscodeFixture(source.fixture, source.type, request);
    });
    urls += " " + Url(song);
  }
  kivtest::SharedChromium* chromium = kivtest::SharedChromium::Get();
  ASSERT_NE(chromium, nullptr);
  std::string output;
  ASSERT_EQ(kivtest::RunCommand(chromium->Python() + kivtest::SourceDir() + "/HttpServer/UPnP/tests/play_to_end.py " +
                                    "http://127.0.0.1:" + std::to_string(_port) + "/page" + urls + " 2>&1",
                                &output),
            0)
      << output;
  std::printf("%s", output.c_str());
  size_t plays = 0;
  for (size_t at = output.find("{\"way\""); at != std::string::npos; at = output.find("{\"way\"", at + 1)) {
    const std::string line = output.substr(at, output.find('\n', at) - at);
    SCOPED_TRACE(line);
    ++plays;
    EXPECT_NE(line.find("\"how\": \"ended\""), std::string::npos);
    EXPECT_NE(line.find("\"error\": \"\""), std::string::npos);
    const auto number = [&](const std::string& key) {
      const size_t found = line.find("\"" + key + "\": ");
      return found == std::string::npos ? -1.0 : std::atof(line.c_str() + found + key.size() + 4);
    };
    EXPECT_NEAR(number("duration"), 20.0, 0.05);
    EXPECT_NEAR(number("ended"), 20.0, 0.05);
  }
  EXPECT_EQ(plays, 2 * std::size(sources));
}

// The ID3v1 probe a PlayStation 3 reads is a tag eyeD3 reads.
TEST_F(MediaPlayersTest, Id3v1ProbeReadsAsATag) {
  XFile song = Song(0, FILETYPE_MP3, 300000, 128, 18750);
  song.GetMusic()->name = "Caf\xc3\xa9 \xe2\x82\xac";
  song.GetMusic()->artist = "Artist";
  song.GetMusic()->album = "Album";
  _files.Put(song);
  const Reply reply = Curl("-A 'PLAYSTATION 3' -r 299872-299999", Path(song));
  ASSERT_EQ(reply.body.size(), 128u);
  // eyeD3 reads tags of audio files only: the tag follows a song's frames.
  ASSERT_TRUE(kivtest::WriteFile(_dir.File("tag.mp3"), Media("s320.mp3") + reply.body));
  std::string tag;
  EXPECT_EQ(kivtest::RunCommand("eyeD3 --no-color -1 " + _dir.File("tag.mp3") + " 2>&1", &tag), 0) << tag;
  EXPECT_NE(tag.find("Caf\xc3\xa9 ?"), std::string::npos) << tag;
  EXPECT_NE(tag.find("Artist"), std::string::npos) << tag << "|" << tag.size();
  EXPECT_NE(tag.find("Album"), std::string::npos) << tag;
}

// Photos around the large size's box (1024 pixels), JPEG and PNG: one that fits is the
// stored file, its length the stored size; one a pixel larger is what the buddy encodes
// for the profile, with that length. The buddy encodes even a photo that fits when asked
// with the profile, as a peer does.
TEST_F(MediaPlayersTest, PhotosAroundTheProfilesBox) {
  struct Case {
    const char* size;       // stored
    const char* extension;
    XFileType type;
    bool scaled;
    const char* delivered;  // as identify tells it
  } cases[] = {
      {"1023x767", "jpg", FILETYPE_JPEG, false, "1023x767"}, {"1024x768", "jpg", FILETYPE_JPEG, false, "1024x768"},
      {"1025x769", "jpg", FILETYPE_JPEG, true, "1024x768"},  {"1023x767", "png", FILETYPE_PNG, false, "1023x767"},
      {"1024x768", "png", FILETYPE_PNG, false, "1024x768"},  {"1025x769", "png", FILETYPE_PNG, true, "1024x768"},
  };
  AnsweringBuddy buddy(_owner, _cache, _bobId);
  uint32_t id = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size) + "." + c.extension);
    const std::string stored = _dir.File("stored." + std::string(c.extension));
    const std::string encoded = _dir.File("encoded.jpg");
    ASSERT_EQ(kivtest::RunCommand("convert -size " + std::string(c.size) + " gradient:red-blue " + stored +
                                      " && convert " + stored + " -resize '1024x1024>' -quality 70 " + encoded,
                                  nullptr),
              0);
    const std::string original = kivtest::ReadFile(stored), reencoded = kivtest::ReadFile(encoded);
    ASSERT_NE(original.size(), reencoded.size());
    XFile photo = Photo(static_cast<uint32_t>(original.size()));
    photo.id = ++id;
    photo.fileType = c.type;
    std::sscanf(c.size, "%ux%u", &photo.GetPhoto()->width, &photo.GetPhoto()->height);
    _files.Put(photo);
    buddy.Add(photo.id, original, reencoded);

    const Reply reply = Curl("", Path(photo) + "?imageSize=largeImage");
    EXPECT_EQ(reply.curlExit, 0);
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_TRUE(reply.Has("Content-Length: " + std::to_string(reply.body.size()))) << reply.head;
    EXPECT_TRUE(reply.Has(std::string("Content-Type: image/") + (c.type == FILETYPE_PNG ? "png" : "jpeg")))
        << reply.head;
    EXPECT_TRUE(reply.body == (c.scaled ? reencoded : original)) << reply.body.size();
    // The buddy is asked for its file as stored unless the photo is to be scaled.
    ASSERT_FALSE(_owner.Requests().empty());
    EXPECT_EQ(_owner.Requests().back().GetMediaType(), c.scaled ? 2 : 0);
    ASSERT_TRUE(kivtest::WriteFile(_dir.File("photo"), reply.body));
    std::string size;
    EXPECT_EQ(kivtest::RunCommand("identify -format %wx%h " + _dir.File("photo"), &size), 0);
    EXPECT_EQ(size, c.delivered);
  }
}

// A photo scaled to a custom box is its cached version, with its own length.
TEST_F(MediaPlayersTest, PhotoScaledFromTheCache) {
  const std::string original = Media("p1024.jpg"), scaled = Media("p640.jpg");
  XFile photo = Photo(static_cast<uint32_t>(original.size()));
  photo.fileType = FILETYPE_JPEG;
  photo.GetPhoto()->width = 1024;
  photo.GetPhoto()->height = 768;
  _files.Put(photo);
  SeedBlob("PHOTOCACHE", photo.id, scaled, 4096, 640, 480);
  const Reply reply = Curl("", Path(photo) + "?imageSize=customImage&width=640&height=480");
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(reply.Has("Content-Length: " + std::to_string(scaled.size()))) << reply.head;
  EXPECT_TRUE(reply.Has("Content-Type: image/jpeg")) << reply.head;
  EXPECT_TRUE(reply.body == scaled) << reply.body.size();
  EXPECT_TRUE(_owner.Requests().empty());
}

}  // namespace
