// Real players on the web application's links: a real MP3 whole in the content cache behind
// three catalogue songs, playlists of them in every format read by mpv and cvlc, which must
// ask the server for exactly the listed songs, whatever the names in the list hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/HttpRequestHandler.h"
#include "Xml/XMusicProfile.h"
#include "tests/support/KivChromium.h"
#include "tests/support/KivTestSupport.h"

namespace {

// "/test/playlist": the given files as the playlist the query asks for.
class PlaylistRoute : public HttpRequestHandler {
 public:
  // lowerCaseList: the list element written "tracklist", as players must not read it.
  PlaylistRoute(HttpServerBase* server, int32_t peerId, std::vector<XFile> files,
                bool lowerCaseList = false)
      : HttpRequestHandler(server),
        _peerId(peerId),
        _files(std::move(files)),
        _lowerCaseList(lowerCaseList) {}
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                    KivHttpResponse& response) override {
    SetPlaylistContentType(request, response);
    std::string text =
        BuildPlaylist(request, *GetClientCache()->GetXMusicProfile(nullptr), _peerId, _files);
    for (size_t at = text.find("trackList"); _lowerCaseList && at != std::string::npos;
         at = text.find("trackList", at)) {
      text.replace(at, 9, "tracklist");
    }
    response.GetEntity().SetBody(text);
    return 0;
  }

 private:
  const int32_t _peerId;
  const std::vector<XFile> _files;
  const bool _lowerCaseList;
};

class HttpPlayersTest : public contentreadtest::ContentCacheReadTest {
 protected:
  // The song's bytes, made once for the suite.
  static void SetUpTestSuite() {
    _media = new kivtest::TempDir;
    ASSERT_EQ(kivtest::RunCommand("sox -q -n -r 44100 -c 2 " + _media->File("tone.wav") + " synth 2 sine 440 && "
                                  "lame --quiet -b 128 " + _media->File("tone.wav") + " " + TonePath()),
              0);
  }
  static void TearDownTestSuite() {
    delete _media;
    _media = nullptr;
  }

  void ExpectPhotosAndSearchWalk(kivtest::SharedChromium::Kind kind, const std::string& base,
                                 const std::string& source, const std::string& binaryDir);
  static std::string TonePath() { return _media->File("tone.mp3"); }

  void SetUp() override {
    const std::string mp3 = TonePath();
    const std::string bytes = kivtest::ReadFile(mp3);
    ASSERT_GT(bytes.size(), 10000u);
    // Three songs of the catalogue become that file, a plain 128 kbit/s MP3; the list holds
    // them with a photo in second place and names that would break a playlist's lines.
    for (size_t i = 0; i < 3; ++i) {
      XFile track = _tracks.at(i);
      track.fileType = FILETYPE_MP3;
      track.GetMusic()->bitrate = 128;
      const std::string id = std::to_string(track.id);
      const std::string row = "(select Id from XFILES where PeerId = " + std::to_string(_bobId) +
                              " and RemoteId = " + id + ")";
      ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                                 "update XFILES set Size = " + std::to_string(bytes.size()) +
                                     ", FileType = " + std::to_string(FILETYPE_MP3) +
                                     " where Id = " + row + "; update XFILESMUSIC set "
                                     "MusicBitRate = 128, TranscodingType = 0 where Id = " + row + ";"),
                "");
      ASSERT_EQ(Content("insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, "
                        "Offset, Size, Data) values (" + std::to_string(_bobId) + ", " + id + ", " +
                        std::to_string(contentreadtest::kNow) + ", " +
                        std::to_string(contentreadtest::kNow) + ", " + std::to_string(bytes.size()) +
                        ", 0, " + std::to_string(bytes.size()) + ", readfile('" + mp3 + "'));"),
                "");
      _songs.push_back(track);
    }
    ASSERT_EQ(_songs.size(), 3u) << "too few plain MP3s among the generated tracks";
    std::vector<XFile> list = {_songs[0], _photos.at(0), _songs[1], _songs[2]};
    list[0].GetMusic()->name = "One\r\nFile9=http://127.0.0.1:1/evil.mp3";
    list[2].GetMusic()->artist = "Two\n#EXTINF:1,x\nhttp://127.0.0.1:1/evil.mp3";
    list[3].GetMusic()->name = "Three & <four>";
    _server = std::make_unique<HttpAppServer>(_store.get(), 0, _dir.Path());
    _server->AddRequestHandler(std::make_unique<PlaylistRoute>(_server.get(), _bobId, list),
                               "/test/playlist", false);
    _server->AddRequestHandler(std::make_unique<PlaylistRoute>(_server.get(), _bobId, list, true),
                               "/test/lowercase", false);
    ASSERT_EQ(_server->Start(), 0);
    ASSERT_TRUE(_cache->Start());
  }
  void TearDown() override {
    _server.reset();
    _cache->Shutdown();
    EXPECT_TRUE(_cache->WaitShutdownCompletion());
  }

  std::string Url(const std::string& format, const char* route = "/test/playlist") {
    return "http://127.0.0.1:" + std::to_string(_server->GetPort()) + route + "?format=" + format;
  }
  // mpv on a playlist: each entry's first 0.2 s, decoded as fast as it comes (the requests
  // are checked, not the real-time play).
  static int Mpv(const std::string& url, std::string* output) {
    return kivtest::RunCommand("mpv --no-config --no-video --ao=null --ao-null-untimed --length=0.2 " +
                                   kivtest::ShellQuote(url) + " 2>&1",
                               output);
  }
  // cvlc (which refuses root) as nobody, its home a folder of the test it may write.
  int Vlc(const std::string& target, std::string* output) {
    const std::string home = _dir.File("vlc-home");
    EXPECT_EQ(kivtest::RunCommand("mkdir -p " + home + " && chmod 777 " + home), 0);
    return kivtest::RunCommand("runuser -u nobody -- env HOME=" + home +
                                   " cvlc -q --play-and-exit --aout=dummy --no-video --stop-time=0.2 " +
                                   kivtest::ShellQuote(target) + " 2>&1",
                               output);
  }
  // The song ids the content cache was asked for since the capture began.
  static std::set<uint32_t> Sent(const kivtest::LogCapture& log) {
    std::set<uint32_t> ids;
    const std::string text = log.Text();
    const std::string mark = "AsyncWriteXFileToOutputStream(";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      const size_t id = text.find("fileId=", at);
      if (id != std::string::npos) ids.insert(static_cast<uint32_t>(std::stoul(text.substr(id + 7))));
    }
    return ids;
  }
  std::set<uint32_t> Listed() const {
    return {_songs[0].id, _songs[1].id, _songs[2].id};
  }

  std::vector<XFile> _songs;
  std::unique_ptr<HttpAppServer> _server;
  static kivtest::TempDir* _media;
};
kivtest::TempDir* HttpPlayersTest::_media = nullptr;

TEST_F(HttpPlayersTest, MpvAndVlcPlayEveryEntry) {
  const struct {
    const char* player;
    const char* format;
  } cases[] = {{"mpv", "pls"}, {"mpv", "m3u"}, {"cvlc", "pls"}, {"cvlc", "m3u"}, {"cvlc", "xspf&ctype=application/xspf+xml"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.player) + " " + c.format);
    kivtest::LogCapture log;
    std::string output;
    EXPECT_EQ(std::string(c.player) == "mpv" ? Mpv(Url(c.format), &output) : Vlc(Url(c.format), &output), 0)
        << output;
    EXPECT_EQ(Sent(log), Listed()) << output;
    EXPECT_EQ(output.find("evil"), std::string::npos) << output;
    // mpv warns of a "Content-Encoding" it cannot undo ("utf-8" is none).
    EXPECT_EQ(output.find("content coding"), std::string::npos) << output;
  }
  // VLC compares element names exactly: a list written "tracklist" plays nothing.
  kivtest::LogCapture log;
  std::string output;
  EXPECT_EQ(Vlc(Url("xspf&ctype=application/xspf+xml", "/test/lowercase"), &output), 0);
  EXPECT_TRUE(Sent(log).empty()) << output;
}

// The album playlists of the routes: the three songs as one album "Tri/o & Co?", played
// by mpv from its M3U and PLS, and by cvlc from its XSPF saved as a file.
TEST_F(HttpPlayersTest, AlbumPlaylistRoutes) {
  for (const XFile& song : _songs) {
    ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                               "update XFILESMUSIC set MusicAlbum = 'Tri/o & Co?' where Id = (select Id from "
                               "XFILES where PeerId = " + std::to_string(_bobId) +
                                   " and RemoteId = " + std::to_string(song.id) + ");"),
              "");
  }
  const std::string album = "http://127.0.0.1:" + std::to_string(_server->GetPort()) +
                            "/Playlist/Album/" + HttpRequestHandler::EncodeName("Tri/o & Co?") +
                            "?peerId=" + HttpRequestHandler::PeerIdText(_bobId) + "&format=";
  for (const char* format : {"m3u", "pls"}) {
    SCOPED_TRACE(format);
    kivtest::LogCapture log;
    std::string output;
    EXPECT_EQ(Mpv(album + format, &output), 0) << output;
    EXPECT_EQ(Sent(log), Listed()) << output;
  }
  const std::string xspf = _dir.File("album.xspf");
  // cvlc runs as nobody: the test folder must let it through to the file.
  ASSERT_EQ(kivtest::RunCommand("chmod o+x " + _dir.Path() + " && curl -sf -o " + xspf + " '" + album +
                                "xspf' && chmod 644 " + xspf),
            0);
  kivtest::LogCapture log;
  std::string output;
  EXPECT_EQ(Vlc(xspf, &output), 0);
  EXPECT_EQ(Sent(log), Listed()) << output;
}

// A browser's way to a song: buddies, the buddy's library, All Artists, the artist, the
// song's play link, whose bytes are the song's (headless chromium, browse_walk.py).
TEST_F(HttpPlayersTest, ChromiumWalksToASong) {
  const char* sourceDir = std::getenv("LUMIVAST_SOURCE_DIR");
  const char* binaryDir = std::getenv("LUMIVAST_BINARY_DIR");
  const std::string source = sourceDir != nullptr ? sourceDir : ".";
  HttpAppServer web(_store.get(), 0, source + "/HttpServer/App/web");
  ASSERT_EQ(web.Start(), 0);
  const XFile& song = _songs[0];
  // The Artists page names each artist by the group's one spelling, which may not be this
  // song's own tag (the generator spells artists two ways).
  std::string group;
  ASSERT_TRUE(_store->GetMusicGroupName(CatalogueField::kMusicArtist, _bobId, song.music->artist,
                                        _store->GetRevisionByPeerId(_bobId), *_store->GetXMusicProfile(nullptr),
                                        group));
  std::string digest;
  ASSERT_EQ(kivtest::RunCommand("sha256sum " + TonePath() + " | cut -c1-64", &digest), 0);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  // Chromium as installed, and one that runs no XSLT: the server sends both HTML.
  for (const auto kind : {kivtest::SharedChromium::Kind::kDefault, kivtest::SharedChromium::Kind::kWithoutXslt}) {
    SCOPED_TRACE(kind == kivtest::SharedChromium::Kind::kDefault ? "chromium" : "chromium without XSLT");
    kivtest::SharedChromium* chromium = kivtest::SharedChromium::Get(kind);
    ASSERT_NE(chromium, nullptr);
    std::string output;
    ASSERT_EQ(kivtest::RunCommand(chromium->Python() + source + "/HttpServer/App/tests/browse_walk.py walk http://127.0.0.1:" +
                                      std::to_string(web.GetPort()) + " bob " + kivtest::ShellQuote(group) + " " +
                                      std::to_string(song.id) + " " + (binaryDir != nullptr ? binaryDir : ".") +
                                      "/artefacts/browse 2>&1",
                                  &output),
              0)
        << output;
    EXPECT_NE(output.find("\"sha256\": \"" + digest + "\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"dialogs\": []"), std::string::npos) << output;
    EXPECT_NE(output.find("\"banners\": []"), std::string::npos) << output;
  }
}

// The three songs by one artist "The Searchable Trio", as the search finds them.
void HttpPlayersTestRenameArtist(const std::string& database, int32_t peer, const std::vector<XFile>& songs) {
  for (const XFile& song : songs) {
    ASSERT_EQ(kivtest::Sqlite3(database, "update XFILESMUSIC set MusicArtist = 'The Searchable Trio', MusicAlbum = "
                                         "'Best Of Trio' where Id = (select Id from XFILES where PeerId = " +
                                             std::to_string(peer) + " and RemoteId = " + std::to_string(song.id) + ");"),
              "");
  }
}

// The search's playlists: mpv plays the M3U and PLS (one /Play per song), curl reads the
// PLS and XSPF heads and bodies.
TEST_F(HttpPlayersTest, SearchPlaylists) {
  HttpPlayersTestRenameArtist(_dir.File(ClientCache::DATABASE_NAME), _bobId, _songs);
  const std::string search = "http://127.0.0.1:" + std::to_string(_server->GetPort()) + "/Search?peerId=" +
                             HttpRequestHandler::PeerIdText(_bobId) + "&song=&album=best+of&artist=Searchable&format=";
  for (const char* format : {"m3u", "pls"}) {
    SCOPED_TRACE(format);
    kivtest::LogCapture log;
    std::string output;
    EXPECT_EQ(Mpv(search + format, &output), 0) << output;
    EXPECT_EQ(Sent(log), Listed()) << output;
  }
  const struct {
    const char* format;
    const char* type;
    const char* disposition;
    const char* entry;
  } heads[] = {
      {"pls", "Content-Type: audio/x-scpls; charset=\"utf-8\"",
       "Content-Disposition: attachment; filename=\"Searchable.pls\"; filename*=UTF-8''Searchable.pls", "File3=http://"},
      {"xspf", "Content-Type: text/xspf+xml; charset=\"utf-8\"",
       "Content-Disposition: attachment; filename=\"Searchable.xspf\"; filename*=UTF-8''Searchable.xspf",
       "<location>http://"},
  };
  for (const auto& c : heads) {
    SCOPED_TRACE(c.format);
    std::string reply;
    ASSERT_EQ(kivtest::RunCommand("curl -s -i '" + search + c.format + "'", &reply), 0);
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
    EXPECT_NE(reply.find(c.type), std::string::npos) << reply;
    EXPECT_NE(reply.find(c.disposition), std::string::npos) << reply;
    EXPECT_NE(reply.find(c.entry), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Content-Encoding"), std::string::npos) << reply;  // the charset is in the type
    for (const XFile& song : _songs) {
      EXPECT_NE(reply.find("/Play/" + HttpRequestHandler::PeerIdText(_bobId) + "/" + std::to_string(song.id) + "."),
                std::string::npos)
          << reply;
    }
  }
  // A page too names its charset in its type alone.
  std::string page;
  ASSERT_EQ(kivtest::RunCommand("curl -s -i 'http://127.0.0.1:" + std::to_string(_server->GetPort()) +
                                    "/Browse/Containers?peerId=" + HttpRequestHandler::PeerIdText(_bobId) + "'",
                                &page),
            0);
  EXPECT_NE(page.find("Content-Type: text/xml; charset=\"utf-8\""), std::string::npos) << page;
  EXPECT_EQ(page.find("Content-Encoding"), std::string::npos) << page;
  // A format of no known form is refused.
  std::string refused;
  ASSERT_EQ(kivtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' '" + search + "json'", &refused), 0);
  EXPECT_EQ(refused, "404");
}

// One browser's walk over the photo pages and the search form (ChromiumWalksPhotosAndSearches).
void HttpPlayersTest::ExpectPhotosAndSearchWalk(kivtest::SharedChromium::Kind kind, const std::string& base,
                                                const std::string& source, const std::string& binaryDir) {
  kivtest::SharedChromium* chromium = kivtest::SharedChromium::Get(kind);
  ASSERT_NE(chromium, nullptr);
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("FOLDERS=Trips,2009 " + chromium->Python() + source + "/HttpServer/App/tests/browse_walk.py photos " +
                                    base + " " + HttpRequestHandler::PeerIdText(_bobId) + " 'searchable trio' " +
                                    binaryDir + "/artefacts/photos 2>&1",
                                &output),
            0)
      << output;
  const auto ids = [&](std::initializer_list<size_t> indexes) {
    std::set<std::string> set;
    for (size_t i : indexes) set.insert("\"" + std::to_string(_photos[i].id) + "\"");
    return set;
  };
  // The ids a JSON list of the output holds.
  const auto listed = [&](const char* key) {
    std::set<std::string> set;
    const size_t at = output.find(std::string("\"") + key + "\": [");
    if (at == std::string::npos) return set;
    const std::string list = output.substr(at, output.find(']', at) - at);
    for (size_t from = list.find('[') + 1; from < list.size();) {
      const size_t end = std::min(list.find(',', from), list.size());
      std::string item = list.substr(from, end - from);
      item.erase(0, item.find_first_not_of(' '));
      set.insert(item);
      from = end + 1;
    }
    return set;
  };
  EXPECT_EQ(listed("allIds"), ids({0, 1, 2, 3})) << output;
  EXPECT_EQ(listed("monthIds"), ids({0, 2})) << output;
  EXPECT_EQ(listed("folderIds"), ids({0, 1})) << output;
  // Every thumbnail loaded: no natural width of 0.
  const std::string all = output.substr(output.find("\"all\": ["), output.find("]]", output.find("\"all\": [")) -
                                                                         output.find("\"all\": ["));
  EXPECT_EQ(all.find(", 0]"), std::string::npos) << output;
  EXPECT_EQ(std::count(all.begin(), all.end(), '['), 5) << output;  // the list and four images
  EXPECT_NE(output.find("\"folderPath\": \"/Browse/Photos/Trips/2009\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"parent\": \"/Browse/Photos/Trips?peerId=" + HttpRequestHandler::PeerIdText(_bobId) + "\""),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("\"monthPage\": \"?peerId=" + HttpRequestHandler::PeerIdText(_bobId) + "&LastMonth=1"),
            std::string::npos)
      << output;
  for (const XFile& song : _songs) {
    EXPECT_NE(output.find("\"" + song.music->name + "\""), std::string::npos) << song.music->name << output;
  }
  EXPECT_NE(output.find("\"dialogs\": []"), std::string::npos) << output;
  EXPECT_NE(output.find("\"exceptions\": []"), std::string::npos) << output;
  EXPECT_NE(output.find("\"foreign\": []"), std::string::npos) << output;
  EXPECT_NE(output.find("\"banners\": []"), std::string::npos) << output;
  // After the search its box holds the term, and the title says it was an artist's.
  EXPECT_NE(output.find("\"searchHeading\": \"Search Artist: searchable trio\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"searchBoxes\": [\"song=\", \"artist=searchable trio\", \"album=\"]"), std::string::npos)
      << output;

  // The page's own M3U link, played by mpv.
  const std::string mark = "\"searchPlaylists\": [\"";
  const size_t at = output.find(mark);
  ASSERT_NE(at, std::string::npos) << output;
  const std::string m3u = output.substr(at + mark.size(), output.find('"', at + mark.size()) - at - mark.size());
  EXPECT_NE(m3u.find("format=m3u"), std::string::npos) << m3u;
  EXPECT_NE(m3u.find("artist=searchable+trio"), std::string::npos) << m3u;
  kivtest::LogCapture log;
  std::string played;
  EXPECT_EQ(Mpv(base + m3u, &played), 0) << played;
  EXPECT_EQ(Sent(log), Listed()) << played;
}

// A browser on the photo pages and the search form: every thumbnail of All Photos loads
// through /View from the cache, the last-month window keeps that month's photos, Trips and
// then 2009 are opened by clicking, and the search form lists the trio, whose M3U link mpv
// plays. Screenshots go to <build>/artefacts/photos/.
TEST_F(HttpPlayersTest, ChromiumWalksPhotosAndSearches) {
  const char* sourceDir = std::getenv("LUMIVAST_SOURCE_DIR");
  const char* binaryDir = std::getenv("LUMIVAST_BINARY_DIR");
  const std::string source = sourceDir != nullptr ? sourceDir : ".";
  const std::string database = _dir.File(ClientCache::DATABASE_NAME);
  const std::string thumb = _dir.File("thumb.jpg");
  ASSERT_EQ(kivtest::RunCommand("convert -size 96x64 xc:'#3366aa' " + thumb), 0);
  const std::string thumbSize = std::to_string(kivtest::ReadFile(thumb).size());
  const int64_t now = contentreadtest::kNow;
  const struct {
    const char* path;
    int64_t taken;
  } layout[] = {{"Trips|2009", now - 3 * 86400}, {"Trips|2009", now - 400 * 86400}, {"Trips", now - 10 * 86400},
                {"Home", 0}};
  ASSERT_GE(_photos.size(), std::size(layout));
  for (size_t i = 0; i < std::size(layout); ++i) {
    const std::string id = std::to_string(_photos[i].id);
    const std::string row = "(select Id from XFILES where PeerId = " + std::to_string(_bobId) + " and RemoteId = " + id + ")";
    ASSERT_EQ(kivtest::Sqlite3(database, "update XFILES set DisplayPath = '" + std::string(layout[i].path) +
                                             "', FileType = " + std::to_string(FILETYPE_JPEG) + ", Size = " + thumbSize + " where Id = " + row +
                                             "; update XFILESPHOTO set PhotoDateTaken = " +
                                             std::to_string(layout[i].taken) +
                                             ", PhotoWidth = 96, PhotoHeight = 64 where Id = " + row + ";"),
              "");
    // The photo whole in the cache as stored: it fits the small size's box.
    ASSERT_EQ(Content("insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, "
                      "Size, Data) values (" + std::to_string(_bobId) + ", " + id + ", " +
                      std::to_string(now) + ", " + std::to_string(now) + ", " + thumbSize + ", 0, " + thumbSize +
                      ", readfile('" + thumb + "'));"),
              "");
  }
  HttpPlayersTestRenameArtist(database, _bobId, _songs);
  HttpAppServer web(_store.get(), 0, source + "/HttpServer/App/web");
  ASSERT_EQ(web.Start(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(web.GetPort());
  for (const auto kind : {kivtest::SharedChromium::Kind::kDefault, kivtest::SharedChromium::Kind::kWithoutXslt}) {
    SCOPED_TRACE(kind == kivtest::SharedChromium::Kind::kDefault ? "chromium" : "chromium without XSLT");
    ExpectPhotosAndSearchWalk(kind, base, source, binaryDir != nullptr ? binaryDir : ".");
  }
}

}  // namespace
