// The browse pages and playlists over a hand-made buddy in a real catalogue store: every
// page's bytes against its golden file, the frame (stylesheet instruction, peerId 404),
// the containers' lists, the song sets' orders, paging and empty replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Client/tests/ClientCacheDeltaSupport.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpServer/App/tests/BrowsePagesTestSupport.h"
#include "HttpServer/App/HttpAppRoutes.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/App/HttpBrowsePage.h"
#include "HttpServer/App/HttpBrowseRootRequestHandler.h"
#include "HttpServer/HttpReplyBudget.h"
#include "HttpServer/HttpRequestHandler.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XPlaylist.h"
#include "tests/support/CatalogueGenerator.h"
#include "tests/support/KivScopedGlobal.h"
#include "tests/support/KivWait.h"
#include "Xml/XPlaylistItem.h"

namespace {

using clientcachetest::List;
using clientcachetest::TrackFile;

using browsetest::ForeignLinks;
using browsetest::GoldenPath;
using browsetest::Id;
using browsetest::ReadFile;
using browsetest::Reply;
using browsetest::StylesheetOf;
using browsetest::Transform;
using browsetest::Transformed;

// The buddy "alice - home": a 3-song album by Night/Day, a 30-song "Greatest Hits" by Zoé,
// a song without artist or album, a photo, and the lists "Rock & Roll" and "100% Hits".
std::vector<XFile> AliceFiles() {
  std::vector<XFile> files;
  auto add = [&](uint32_t id, const std::string& artist, const std::string& name, const std::string& album,
                 const std::string& genre, uint16_t track) {
    files.push_back(TrackFile(id, artist, name, album, FILETYPE_MP3, track));
    files.back().GetMusic()->genre = genre;
    files.back().GetMusic()->stoptime = 60000 + id;
  };
  add(1, "Night/Day", "Dawn", "Where To?", "Acid", 2);
  add(2, "Night/Day", "Noon", "Where To?", "Acid", 1);
  add(3, "Night/Day", "Dusk", "Where To?", "Acid", 3);
  for (uint16_t track = 1; track <= 30; ++track) {
    add(100 + track, "Zo\xc3\xa9", "Hit " + std::to_string(track), "Greatest Hits", "Pop", track);
  }
  add(200, "", "Untitled", "", "Zydeco", 1);
  files.push_back(clientcachetest::PhotoFile(300, 5));
  return files;
}

class HttpBrowsePagesTest : public browsetest::BrowsePagesTest {
 protected:
  int32_t ApplyAlice(const std::string& name = "alice", std::vector<XPlaylist> lists = {List(1, "Rock & Roll", XPLAYLIST_MUSIC),
                                                     List(2, "100% Hits", XPLAYLIST_MUSIC)},
                     std::vector<XPlaylistItem> items = {XPlaylistItem(11, 1, 3), XPlaylistItem(12, 1, 1),
                                                         XPlaylistItem(13, 2, 101)}) {
    return Apply(name, "home", AliceFiles(), std::move(lists), std::move(items));
  }
};


TEST_F(HttpBrowsePagesTest, PagesMatchTheirGoldens) {
  const std::string p = "peerId=" + Id(ApplyAlice());
  const struct {
    std::string target;
    const char* golden;
  } pages[] = {
      {"/Browse", "Peers.xml"},
      {"/Browse/Containers?" + p, "Containers.xml"},
      {"/Browse/Container/All%20Artists?" + p, "Artists.xml"},
      {"/Browse/Container/All%20Albums?" + p, "Albums.xml"},
      {"/Browse/Container/All%20Genres?" + p, "Genres.xml"},
      {"/Browse/Container/All%20Songs?" + p + "&count=4&start=1", "Songs.xml"},
      {"/Browse/Album/Where%20To%3f?" + p, "Album.xml"},
      {"/Browse/Artist/Night/Day?" + p, "ArtistSongs.xml"},
      {"/Browse/Genre/Acid?" + p + "&format=xml", "GenreSongs.xml"},
      {"/Browse/Container/Rock%20&%20Roll?" + p, "ContainerSongs.xml"},
      {"/Playlist/Album/Where%20To%3f?" + p + "&format=m3u", "Album.m3u"},
      {"/Playlist/Album/Where%20To%3f?" + p + "&format=pls", "Album.pls"},
      {"/Playlist/Album/Where%20To%3f?" + p + "&format=xspf", "Album.xspf"},
  };
  for (const auto& page : pages) ExpectGolden(page.target, page.golden);
}

// A browser (its Accept prefers HTML, no format) gets the HTML that its stylesheet makes of
// the page, as xsltproc makes it; every other client gets the XML byte for byte.
TEST_F(HttpBrowsePagesTest, BrowsersGetTheStylesheetsHtml) {
  const std::string p = "peerId=" + Id(ApplyAlice());
  _server = std::make_unique<HttpAppServer>(_cache.get(), 0, browsetest::SourceDir() + "/HttpServer/App/web");
  const std::string pages[] = {
      "/Browse",
      "/Browse/Containers?" + p,
      "/Browse/Container/All%20Artists?" + p,
      "/Browse/Container/All%20Albums?" + p,
      "/Browse/Container/All%20Genres?" + p,
      "/Browse/Container/All%20Songs?" + p + "&count=4&start=1",
      "/Browse/Container/All%20Songs?" + p,  // the whole library: streamed as XML
      "/Browse/Album/Where%20To%3f?" + p,
      "/Browse/Artist/Night/Day?" + p,
      "/Browse/Genre/Acid?" + p,
      "/Browse/Container/Rock%20&%20Roll?" + p,
      "/Browse/Container/All%20Photos?" + p,
      "/Browse/Photos?" + p,
      "/Search?artist=night&" + p,
  };
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const Reply xml = Get(page);
    ASSERT_EQ(xml.status, 200);
    EXPECT_EQ(xml.type, "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(xml.vary, "Accept");
    for (const char* accept : {"*/*", "text/xml", "application/xml, text/html", "text/html;q=0.5, */*"}) {
      SCOPED_TRACE(accept);
      const Reply same = Get(page, "", accept);
      EXPECT_EQ(same.type, xml.type);
      EXPECT_EQ(same.body, xml.body);
    }
    const Reply html = Get(page, "", browsetest::kBrowserAccept);
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.type, "text/html; charset=utf-8");
    EXPECT_EQ(html.vary, "Accept");
    EXPECT_FALSE(html.streamed);
    EXPECT_EQ(html.body.rfind("<!DOCTYPE html", 0), 0u) << html.body.substr(0, 200);
    if (page.rfind("/Search", 0) == 0) continue;  // the search's form is filled in (below)
    const Transformed expected = Transform(_dir.Path(), StylesheetOf(xml.body), xml.body);
    ASSERT_EQ(expected.status, 0) << expected.html;
    EXPECT_EQ(html.body, expected.html);
  }
  // A format names the form: the XML, with or without the instruction, as before.
  const std::string genres = "/Browse/Container/All%20Genres?" + p;
  for (const char* format : {"&format=xml", "&format=html", "&format=HTML"}) {
    SCOPED_TRACE(format);
    const Reply reply = Get(genres + format, "", browsetest::kBrowserAccept);
    EXPECT_EQ(reply.type, "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(reply.body, Get(genres + format).body);
    EXPECT_EQ(reply.vary, "");
  }
  // Stylesheets from elsewhere (HttpServerScriptsBase): the browser applies them itself.
  _config._xmlDefaults.ClientConfig.HttpServerScriptsBase = "/skin";
  EXPECT_EQ(Get(genres, "", browsetest::kBrowserAccept).type, "text/xml; charset=\"utf-8\"");
  _config._xmlDefaults.ClientConfig.HttpServerScriptsBase = "";
  // No stylesheets where the server looks: a browser would show the XML as a blank page, so
  // it is told which file is missing (logged too); XML clients get the XML as before.
  _server = std::make_unique<HttpAppServer>(_cache.get(), 0, _dir.Path());
  kivtest::LogCapture log;
  const Reply missing = Get(genres, "", browsetest::kBrowserAccept);
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.type, "text/html; charset=utf-8");
  EXPECT_NE(missing.body.find("There is no " + _dir.Path() + "/Styles/Genres.xsl."), std::string::npos)
      << missing.body;
  EXPECT_EQ(Get(genres).type, "text/xml; charset=\"utf-8\"");
  EXPECT_TRUE(log.Contains("Page renderer: no stylesheet <")) << log.Text();
}

// What the HTML shows: no step of the way back twice, the user's own library marked as
// such and not as a buddy, photo captions without the file name twice, with date and place.
TEST_F(HttpBrowsePagesTest, BrowserPagesShowEachThingOnce) {
  const std::string p = "peerId=" + Id(ApplyAlice());
  XFile named = clientcachetest::PhotoFile(1, 1262304000, 48858400, -2294500, "eiffel.jpg");
  named.GetPhoto()->title = "eiffel.jpg";  // what the scanner stores for a photo without a title
  XFile titled = clientcachetest::PhotoFile(2, 951782400, -1, -1, "b.jpg");
  titled.GetPhoto()->title = "Beach";
  titled.GetPhoto()->location = "Nice";
  const std::string own = "peerId=" + Id(Apply("me", "desk", {named, titled, clientcachetest::PhotoFile(3, 0)}));
  _server = std::make_unique<HttpAppServer>(_cache.get(), 0, browsetest::SourceDir() + "/HttpServer/App/web");
  const auto count = [](const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  };
  const std::string peers = Get("/Browse", "", browsetest::kBrowserAccept).body;
  EXPECT_EQ(count(peers, ">Buddies<"), 1u) << peers;
  EXPECT_EQ(count(peers, "id=\"buddies\""), 0u) << peers;
  EXPECT_EQ(count(peers, ">Buddy<"), 0u) << peers;
  EXPECT_EQ(count(peers, "(your library)"), 1u) << peers;
  EXPECT_NE(peers.find(">me</a><span class=\"own\"> (your library)</span>"), std::string::npos) << peers;
  const std::string library = Get("/Browse/Containers?" + p, "", browsetest::kBrowserAccept).body;
  EXPECT_EQ(count(library, ">Library<"), 1u) << library;
  EXPECT_EQ(count(library, ">Buddies<"), 1u) << library;
  const std::string artists = Get("/Browse/Container/All%20Artists?" + p, "", browsetest::kBrowserAccept).body;
  EXPECT_EQ(count(artists, ">Library<"), 1u) << artists;
  EXPECT_EQ(count(artists, ">Artists<"), 1u) << artists;

  const std::string photos = Get("/Browse/Container/All%20Photos?" + own, "", browsetest::kBrowserAccept).body;
  EXPECT_EQ(count(photos, "eiffel.jpg<"), 1u) << photos;
  EXPECT_NE(photos.find("<div class=\"date\">2010-01-01</div>\n<div class=\"place\">48.8584, -2.2945</div>"),
            std::string::npos)
      << photos;
  EXPECT_NE(photos.find("<div class=\"name\">b.jpg</div>\n<div class=\"name caption\">Beach</div>\n"
                        "<div class=\"date\">2000-02-29</div>\n<div class=\"place\">Nice</div>"),
            std::string::npos)
      << photos;
  // No date, no place: neither line.
  EXPECT_NE(photos.find("<div class=\"name\">IMG_3.jpg</div>\n</div>"), std::string::npos) << photos;
}

TEST_F(HttpBrowsePagesTest, StylesheetInstructionFollowsFormatAndBase) {
  const std::string p = "peerId=" + Id(ApplyAlice());
  const std::string with = "?>\n<?xml-stylesheet type=\"text/xsl\" href=\"/Styles/Genres.xsl\"?>\r\n<Genres ";
  const struct {
    const char* format;
    bool instruction;
  } cases[] = {{"", true}, {"&format=html", true}, {"&format=HTML", false}, {"&format=xml", false}};
  const std::string plain = Get("/Browse/Container/All%20Genres?" + p + "&format=xml").body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const Reply reply = Get("/Browse/Container/All%20Genres?" + p + c.format);
    EXPECT_EQ(reply.type, "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(reply.body.find(with) != std::string::npos, c.instruction) << reply.body;
    if (!c.instruction) {
      EXPECT_EQ(reply.body, plain);
    }
  }
  _config._xmlDefaults.ClientConfig.HttpServerScriptsBase = "/skin";
  EXPECT_NE(Get("/Browse").body.find("<?xml-stylesheet type=\"text/xsl\" href=\"/skin/Peers.xsl\"?>\r\n<Peers"),
            std::string::npos);
}

TEST_F(HttpBrowsePagesTest, PeerIdMissingZeroOrNoNumberIsNotFound) {
  ApplyAlice();
  const char* pages[] = {"/Browse/Containers",         "/Browse/Container/All%20Artists",
                         "/Browse/Container/All%20Albums", "/Browse/Container/All%20Genres",
                         "/Browse/Container/All%20Songs",  "/Browse/Album/Where%20To%3f",
                         "/Playlist/Artist/Night/Day",     "/Browse/Genre/Acid",
                         "/Playlist/Container/All%20Artists", "/Browse/Container/Rock%20&%20Roll"};
  for (const char* page : pages) {
    for (const char* query : {"", "?peerId=0", "?peerId=x", "?peerId=", "?peerId=-0"}) {
      SCOPED_TRACE(std::string(page) + query);
      kivtest::LogCapture log;
      const Reply reply = Get(std::string(page) + query);
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(reply.protocol, "HTTP/1.0");
      EXPECT_EQ(reply.body, "");
      EXPECT_TRUE(log.Contains("No peerId parameter specified"));
    }
  }
}

TEST_F(HttpBrowsePagesTest, UnknownPeerGivesEmptyNamesAndTheTrace) {
  ApplyAlice();
  kivtest::LogCapture log;
  EXPECT_EQ(Get("/Browse/Containers?peerId=77&format=xml").body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Containers PeerId=\"77\" ScreenName=\"\" Location=\"\">\n"
            "  <Container>\n    <DisplayName>All Albums</DisplayName>\n    <Name>All Albums</Name>\n"
            "    <Count>0</Count>\n    <ContainerType>Albums</ContainerType>\n  </Container>\n"
            "  <Container>\n    <DisplayName>All Artists</DisplayName>\n    <Name>All Artists</Name>\n"
            "    <Count>0</Count>\n    <ContainerType>Artists</ContainerType>\n  </Container>\n"
            "  <Container>\n    <DisplayName>All Genres</DisplayName>\n    <Name>All Genres</Name>\n"
            "    <Count>0</Count>\n    <ContainerType>Genres</ContainerType>\n  </Container>\n"
            "  <Container>\n    <DisplayName>All Songs</DisplayName>\n    <Name>All Songs</Name>\n"
            "    <Count>0</Count>\n    <ContainerType>Songs</ContainerType>\n  </Container>\n"
            "  <Container>\n    <DisplayName>All Photos</DisplayName>\n    <Name>All Photos</Name>\n"
            "    <Count>0</Count>\n    <ContainerType>Photos</ContainerType>\n  </Container>\n"
            "</Containers>\n");
  EXPECT_TRUE(log.Contains("Browse: no buddy with id 77")) << log.Text();
  EXPECT_EQ(Get("/Browse/Container/All%20Artists?peerId=77&format=xml").body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Artists PeerId=\"77\" ScreenName=\"\" Location=\"\"></Artists>\n");
}

// A peer id above 2^31 is printed unsigned, and "peerId" reads it back to the same buddy.
TEST_F(HttpBrowsePagesTest, NegativePeerIdRoundTrips) {
  std::string name = "zed";
  for (int i = 0; ClientCache::makePeerId(Peer(name.c_str(), "nowhere")) >= 0; ++i) name = "zed" + std::to_string(i);
  const int32_t peer = Apply(name, "nowhere", AliceFiles());
  ASSERT_LT(peer, 0);
  const Reply reply = Get("/Browse/Artist/Night/Day?format=xml&peerId=" + Id(peer));
  EXPECT_NE(reply.body.find("<Songs PeerId=\"" + Id(peer) + "\" ScreenName=\"" + name + "\""), std::string::npos);
  const Reply list = Get("/Playlist/Artist/Night/Day?format=m3u&peerId=" + Id(peer));
  EXPECT_NE(list.body.find("http://127.0.0.1:8087/Play/" + Id(peer) + "/2.mp3\r\n"), std::string::npos)
      << list.body;
}

TEST_F(HttpBrowsePagesTest, CompletionTable) {
  const struct {
    uint32_t local, remote;
    std::optional<uint32_t> percent;
  } cases[] = {{0, 0, 100},      {5, 0, 100},         {250, 1000, 25},         {999, 1000, 99},
               {1000, 1000, 100}, {1200, 1000, 100},  {0, UINT32_MAX, std::nullopt},
               {4000000000u, 4294967294u, 93}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.local) + "/" + std::to_string(c.remote));
    EXPECT_EQ(HttpBrowseRootRequestHandler::Completion(c.local, c.remote), c.percent);
  }
}

// Every list is a container: a lone one, and the first by name of two.
TEST_F(HttpBrowsePagesTest, ContainersShowEveryList) {
  const struct {
    std::vector<XPlaylist> lists;
    std::vector<std::string> names;
  } cases[] = {
      {{List(1, "Solo", XPLAYLIST_MUSIC)}, {"Solo"}},
      {{List(1, "b", XPLAYLIST_MUSIC), List(2, "A", XPLAYLIST_MUSIC), List(3, "Trip", XPLAYLIST_PHOTO_ALBUM)},
       {"A", "b"}},
  };
  int buddy = 0;
  for (const auto& c : cases) {
    const std::string p = "peerId=" + Id(ApplyAlice("buddy" + std::to_string(++buddy), c.lists,
                                                    {XPlaylistItem(11, 1, 1), XPlaylistItem(12, 1, 300)}));
    const std::string body = Get("/Browse/Containers?format=xml&" + p).body;
    size_t lists = 0;
    for (size_t at = body.find("<ContainerType>Songs"); at != std::string::npos;
         at = body.find("<ContainerType>Songs", at + 1)) {
      ++lists;
    }
    EXPECT_EQ(lists, 1 + c.names.size()) << body;  // "All Songs" and the lists
    for (const std::string& name : c.names) {
      EXPECT_NE(body.find("<DisplayName>" + name + "</DisplayName>"), std::string::npos) << name;
    }
    // The list's count is its music items the profile offers (not the photo).
    if (c.names.size() == 1) {
      EXPECT_NE(body.find("<Name>Solo</Name>\n    <Count>1</Count>"), std::string::npos);
    }
  }
}

std::vector<std::string> Titles(const std::string& body, const char* open = "<DisplayTitle>") {
  std::vector<std::string> titles;
  const std::string close = std::string("</") + (open + 1);
  for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    const size_t from = at + std::strlen(open);
    titles.push_back(body.substr(from, body.find(close, from) - from));
  }
  return titles;
}

std::string Joined(const std::vector<std::string>& titles) {
  std::string text;
  for (const std::string& title : titles) text += title + ";";
  return text;
}

TEST_F(HttpBrowsePagesTest, SongSetsOrderPageAndShuffle) {
  const std::string p = "peerId=" + Id(ApplyAlice());
  const struct {
    std::string target;
    std::string titles;
  } cases[] = {
      // By track number; songs 21 to 30.
      {"/Browse/Album/Where%20To%3f?", "Noon;Dawn;Dusk;"},
      {"/Browse/Album/Greatest%20Hits?count=10&start=20&", "Hit 21;Hit 22;Hit 23;Hit 24;Hit 25;Hit 26;Hit 27;"
                                                           "Hit 28;Hit 29;Hit 30;"},
      // The canonical comparison: another letter case selects the same album.
      {"/Browse/Album/where%20to%3F?", "Noon;Dawn;Dusk;"},
      {"/Browse/Artist/Night/Day?shuffle=0&", "Noon;Dawn;Dusk;"},
      {"/Browse/Genre/Acid?count=2&", "Noon;Dawn;"},
      // count 0 or below: everything, whatever start says.
      {"/Browse/Album/Where%20To%3f?count=0&start=2&", "Noon;Dawn;Dusk;"},
      {"/Browse/Album/Where%20To%3f?count=-5&start=2&", "Noon;Dawn;Dusk;"},
      {"/Browse/Album/Where%20To%3f?count=x&start=-99999999999&", "Noon;Dawn;Dusk;"},
      {"/Browse/Album/Where%20To%3f?count=99999999999&start=99999999999&", ""},
      {"/Browse/Container/Rock%20&%20Roll?shuffle=1&", "Dusk;Dawn;"},
      {"/Browse/Container/ROCK%20&%20roll?start=1&count=1&", "Dawn;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = Get(c.target + p);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Joined(Titles(reply.body)), c.titles);
  }
  // The whole library's playlists in their four orders.
  const struct {
    const char* container;
    const char* first;
  } orders[] = {{"All%20Songs", "Dawn;Dusk;Hit 1;"},
                {"All%20Albums", "Untitled;Hit 1;Hit 2;"},
                {"All%20Artists", "Untitled;Noon;Dawn;"},
                {"All%20Genres", "Noon;Dawn;Dusk;"}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order.container);
    const std::string body = Get(std::string("/Playlist/Container/") + order.container + "?format=xspf&" + p).body;
    const std::vector<std::string> titles = Titles(body, "<title>");
    ASSERT_EQ(titles.size(), 34u);
    EXPECT_EQ(Joined({titles[0], titles[1], titles[2]}), order.first);
  }
  // Two shuffles of 30 songs give two orders.
  const std::string sorted = Joined(Titles(Get("/Browse/Album/Greatest%20Hits?" + p).body));
  std::string shuffled;
  for (int attempt = 0; attempt < 5 && (shuffled.empty() || shuffled == sorted); ++attempt) {
    shuffled = Joined(Titles(Get("/Browse/Album/Greatest%20Hits?shuffle=2&" + p).body));
  }
  EXPECT_NE(shuffled, sorted);
  EXPECT_EQ(shuffled.size(), sorted.size());
}

std::vector<std::string> Ids(const std::string& body) { return Titles(body, "<Id>"); }

// The whole library above what is rendered on the server: a browser gets its first page as
// HTML (whose links go on), never the XML it would render itself; other clients the XML.
TEST_F(HttpBrowsePagesTest, WholeLibraryTooLongToRenderIsItsFirstPageInABrowser) {
  std::vector<XFile> files;
  const uint32_t songs = HttpBrowsePage::kMaxRenderedSongs + 1;
  for (uint32_t i = 0; i < songs; ++i) {
    files.push_back(TrackFile(10 + i, "Band", "Song " + std::to_string(100000 + i), "Album", FILETYPE_MP3, 1));
  }
  const std::string p = "peerId=" + Id(Apply("alice", "home", std::move(files)));
  _server = std::make_unique<HttpAppServer>(_cache.get(), 0, browsetest::SourceDir() + "/HttpServer/App/web");
  const std::string page = "/Browse/Container/All%20Songs?" + p;
  const Reply html = Get(page, "", browsetest::kBrowserAccept);
  EXPECT_EQ(html.status, 200);
  ASSERT_EQ(html.type, "text/html; charset=utf-8") << html.body.substr(0, 300);
  EXPECT_EQ(html.body.rfind("<!DOCTYPE html", 0), 0u);
  EXPECT_NE(html.body.find(">Song 100000<"), std::string::npos);
  EXPECT_NE(html.body.find(">Song 100099<"), std::string::npos);
  EXPECT_EQ(html.body.find(">Song 100100<"), std::string::npos);
  EXPECT_NE(html.body.find("href=\"/Browse/Container/All%20Songs?" + p + "&amp;count=100&amp;start=100\""),
            std::string::npos);
  const Reply xml = Get(page);
  EXPECT_EQ(xml.type, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(Ids(xml.body).size(), songs);
}

// A page whose HTML would take more than the replies' memory budget is not made HTML: the
// whole library goes to a browser from its first page, a set's unpaged page as its XML
// (which the browser renders itself); within the budget the same pages are HTML.
TEST_F(HttpBrowsePagesTest, PagesPastTheReplyBudgetAreNotMadeHtml) {
  std::vector<XFile> files;
  for (uint32_t i = 0; i < 300; ++i) {
    files.push_back(TrackFile(10 + i, "Band", "Song " + std::to_string(100000 + i), "Album", FILETYPE_MP3, 1));
  }
  const std::string p = "peerId=" + Id(Apply("alice", "home", std::move(files)));
  _server = std::make_unique<HttpAppServer>(_cache.get(), 0, browsetest::SourceDir() + "/HttpServer/App/web");
  const kivtest::OnScopeExit restore([] {
    HttpReplyBudget::Process().SetLimits(HttpReplyBudget::kDefaultCeilingBytes, HttpReplyBudget::kDefaultWaitMs);
  });
  const std::string library = "/Browse/Container/All%20Songs?" + p;
  const std::string artist = "/Browse/Artist/Band?" + p;
  for (const bool small : {false, true}) {
    SCOPED_TRACE(small ? "a small budget" : "the default budget");
    HttpReplyBudget::Process().SetLimits(small ? 3 * 1024 * 1024 : HttpReplyBudget::kDefaultCeilingBytes,
                                         HttpReplyBudget::kDefaultWaitMs);
    const Reply whole = Get(library, "", browsetest::kBrowserAccept);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.type, "text/html; charset=utf-8");
    EXPECT_NE(whole.body.find(">Song 100099<"), std::string::npos);
    EXPECT_EQ(whole.body.find(">Song 100100<") == std::string::npos, small);
    const Reply set = Get(artist, "", browsetest::kBrowserAccept);
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.type, small ? "text/xml; charset=\"utf-8\"" : "text/html; charset=utf-8");
    EXPECT_NE(set.body.find("Song 100299"), std::string::npos);
  }
  EXPECT_EQ(HttpReplyBudget::Process().GetInUse(), 0u);
}

// A named set's pages, walked at any size, are its unpaged list cut in order: nothing
// missing or repeated across a page's edge, equal sort keys included, ids past 31 bits
// included; hostile paging values give a page or the whole set, never an error.
TEST_F(HttpBrowsePagesTest, PagedSongSetsCutTheWholeSetAndTakeHostilePaging) {
  const std::string artist = "It's 100% \"x_y\"", album = "Al_%'", genre = "G'%_\"";
  std::vector<XFile> files;
  for (uint32_t i = 0; i < 23; ++i) {
    const uint32_t id = i < 12 ? 10 + 3 * i : 0x80000000u + 7 * i;
    files.push_back(TrackFile(id, artist, "Song " + std::to_string(i), album, FILETYPE_MP3,
                              static_cast<uint16_t>(i % 5 + 1)));
    files.back().GetMusic()->genre = genre;
  }
  // Names a pattern match would take for the set's.
  for (uint32_t i = 0; i < 3; ++i) {
    files.push_back(TrackFile(900 + i, "It's 100% \"xzy\"", "Decoy", "Alx", FILETYPE_MP3, 1));
    files.back().GetMusic()->genre = "Gx";
  }
  const std::string p = "&peerId=" + Id(Apply("alice", "home", std::move(files)));
  kivtest::LogCapture log;
  for (const std::string& set : {"/Browse/Genre/" + HttpRequestHandler::EncodeName(genre),
                                 "/Browse/Artist/" + HttpRequestHandler::EncodeName(artist),
                                 "/Browse/Album/" + HttpRequestHandler::EncodeName(album)}) {
    SCOPED_TRACE(set);
    const std::vector<std::string> whole = Ids(Get(set + "?format=xml" + p).body);
    ASSERT_EQ(whole.size(), 23u);
    EXPECT_EQ(std::find(whole.begin(), whole.end(), "900"), whole.end());
    EXPECT_NE(std::find(whole.begin(), whole.end(), std::to_string(0x80000000u + 7 * 22)), whole.end());
    for (size_t size : {1, 4, 7, 22, 23, 500}) {
      std::vector<std::string> walked;
      for (size_t start = 0; start <= whole.size(); start += size) {
        const Reply page =
            Get(set + "?format=xml&count=" + std::to_string(size) + "&start=" + std::to_string(start) + p);
        EXPECT_EQ(page.status, 200);
        const std::vector<std::string> ids = Ids(page.body);
        EXPECT_EQ(ids.size(), std::min(size, whole.size() - std::min(start, whole.size()))) << "at " << start;
        walked.insert(walked.end(), ids.begin(), ids.end());
      }
      EXPECT_EQ(walked, whole) << "pages of " << size;
    }
    const struct {
      const char* query;
      size_t first;  // past the set: no song
      size_t count;  // 0: to the end
    } cases[] = {
        {"count=5&count=7", 0, 5},
        {"count=%35&start=%31", 1, 5},
        {"count=5%00&start=2%00", 2, 5},
        {"count=+3&start=%2B2", 2, 3},
        {"count=%205&start=%092", 2, 5},
        {"count=1e3&start=4", 4, 1},
        {"count=5;start=5", 0, 5},
        {"count=3&start=-7", 0, 3},
        {"count=3&start=-9223372036854775809", 0, 3},
        {"count=2147483648&start=20", 20, 0},
        {"count=9223372036854775808&start=22", 22, 0},
        {"count=99999999999", 0, 0},
        {"count=2147483647&start=2147483647", 100, 0},
        {"count=1&start=99999999999", 100, 0},
        {"count=0&start=5", 0, 0},
        {"count=-1&start=5", 0, 0},
        {"count=abc&start=5", 0, 0},
        {"count=&start=", 0, 0},
        {"count=0x10", 0, 0},
        {"count=%zz&start=1", 0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      const Reply reply = Get(set + "?format=xml&" + c.query + p);
      EXPECT_EQ(reply.status, 200);
      const size_t first = std::min(c.first, whole.size());
      const size_t end = c.count == 0 ? whole.size() : std::min(whole.size(), first + c.count);
      EXPECT_EQ(Ids(reply.body), std::vector<std::string>(whole.begin() + first, whole.begin() + end));
    }
  }
  EXPECT_EQ(log.Count(" ERROR "), 0) << log.Text();
}

TEST_F(HttpBrowsePagesTest, EmptyRepliesAndShortSetPaths) {
  const std::string p = "peerId=" + Id(ApplyAlice());
  const struct {
    std::string target;
    int status;
    bool body;
  } cases[] = {
      // Genre with no song: neither page nor playlist; an album with none: both.
      {"/Browse/Genre/Jazz?", 200, false},
      {"/Playlist/Genre/Jazz?format=m3u&", 200, false},
      {"/Browse/Album/Nothing?", 200, true},
      {"/Playlist/Album/Nothing?format=m3u&", 200, true},
      // A name with no list writes nothing.
      {"/Browse/Container/Nothing?", 200, false},
      {"/Playlist/Container/Nothing?", 200, false},
      // No name: a refusal.
      {"/Browse/Container?", 404, false},
      {"/Playlist/Container/?", 404, false},
      {"/Browse/Album?", 404, false},
      {"/Playlist/Genre/?", 404, false},
      {"/Browse/Artists?", 404, false},
      {"/Browse/Artist?", 404, false},
      {"/Playlist/Album?", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = Get(c.target + p);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(reply.protocol, "HTTP/1.0");
    }
    EXPECT_EQ(!reply.body.empty(), c.body) << reply.body;
  }
  // A playlist of the whole library with no song is not written; its page is.
  const std::string empty = "peerId=" + Id(Apply("bob", "far", {clientcachetest::PhotoFile(1, 1)}));
  EXPECT_EQ(Get("/Playlist/Container/All%20Songs?format=m3u&" + empty).body, "");
  EXPECT_NE(Get("/Browse/Container/All%20Songs?" + empty).body.find("<Songs "), std::string::npos);
}


TEST_F(HttpBrowsePagesTest, StylesheetsApplyToTheGoldens) {
  for (const char* name : {"Peers", "Containers", "Artists", "Albums", "Genres", "Songs", "Album", "ArtistSongs",
                           "ContainerSongs"}) {
    SCOPED_TRACE(name);
    const Transformed page = Transform(_dir.Path(), std::string(name) + ".xsl", ReadFile(GoldenPath(name + std::string(".xml"))));
    EXPECT_EQ(page.status, 0) << page.html;
    EXPECT_NE(page.html.find("<html"), std::string::npos);
    EXPECT_EQ(ForeignLinks(page.html), "");
  }
  // Without the instruction too (format=xml).
  const Transformed genres = Transform(_dir.Path(), "GenreSongs.xsl", ReadFile(GoldenPath("GenreSongs.xml")));
  EXPECT_EQ(genres.status, 0) << genres.html;
  EXPECT_NE(genres.html.find("href=\"/Browse/Genre/Acid?peerId="), std::string::npos);
}

// A song without an artist, genre or album is in no such set: its page and the albums page
// link none (an empty name was a link to a 404); the tags it has are linked.
TEST_F(HttpBrowsePagesTest, EmptyTagsLinkNothing) {
  std::vector<XFile> files = {TrackFile(1, "", "Alone", "Solo"), TrackFile(2, "Band", "Nameless", "")};
  files[0].GetMusic()->genre = "";
  files[1].GetMusic()->genre = "Jazz";
  const std::string p = "?peerId=" + Id(Apply("bob", "home", files));
  for (const char* target : {"/Browse/Container/All%20Songs", "/Browse/Container/All%20Albums"}) {
    SCOPED_TRACE(target);
    const Reply reply = Get(target + p);
    const Transformed page = Transform(_dir.Path(), StylesheetOf(reply.body), reply.body);
    ASSERT_EQ(page.status, 0) << page.html;
    for (const char* kind : {"Artist", "Album", "Genre"}) {
      EXPECT_EQ(page.html.find(std::string("href=\"/Browse/") + kind + "/?"), std::string::npos) << page.html;
    }
    EXPECT_NE(page.html.find("href=\"/Browse/Album/Solo?"), std::string::npos) << page.html;
  }
  const Transformed songs = Transform(_dir.Path(), "Songs.xsl", Get("/Browse/Container/All%20Songs" + p).body);
  for (const char* link : {"/Browse/Artist/Band?", "/Browse/Genre/Jazz?"}) {
    EXPECT_NE(songs.html.find(std::string("href=\"") + link), std::string::npos) << songs.html;
  }
}

// A buddy whose every name is hostile: each page stays a well-formed document, its HTML
// carries only links of this server and no markup of the names, and names with "/", "%",
// "?" and non-ASCII come back through their links.
TEST_F(HttpBrowsePagesTest, HostileNamesStayTextAndRoundTrip) {
  const std::vector<std::string> names = {
      "<script>alert(1)</script>", "\"q\" & 'a'", "javascript:alert(1)", "Night/Day", "100% Hits", "Where To?",
      "a#b", "\xc3\xa9", "bad\xff\xfe utf", "ctl\x01\x1f"};
  std::vector<XFile> files;
  std::vector<XPlaylist> lists;
  std::vector<XPlaylistItem> items;
  for (uint32_t i = 0; i < names.size(); ++i) {
    files.push_back(TrackFile(i + 1, names[i], names[i], names[(i + 1) % names.size()]));
    files.back().GetMusic()->genre = names[(i + 2) % names.size()];
    lists.push_back(List(i + 1, names[i], XPLAYLIST_MUSIC));
    items.push_back(XPlaylistItem(100 + i, i + 1, i + 1));
  }
  const int32_t peer = Apply(names[0], names[1], files, lists, items);
  const std::string p = "peerId=" + Id(peer);
  std::vector<std::string> targets = {"/Browse", "/Browse/Containers?" + p, "/Browse/Container/All%20Artists?" + p,
                                      "/Browse/Container/All%20Albums?" + p, "/Browse/Container/All%20Genres?" + p,
                                      "/Browse/Container/All%20Songs?" + p};
  for (const std::string& name : names) {
    const std::string encoded = HttpRequestHandler::EncodeName(name);
    for (const char* kind : {"Artist", "Album", "Genre", "Container"}) {
      targets.push_back(std::string("/Browse/") + kind + "/" + encoded + "?" + p);
    }
  }
  std::string documents;
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& target = targets[i];
    SCOPED_TRACE(target);
    const Reply reply = Get(target);
    ASSERT_EQ(reply.status, 200);
    const std::string file = _dir.File("hostile" + std::to_string(i) + ".xml");
    std::ofstream(file, std::ios::binary) << reply.body;
    documents += " " + file;
    const Transformed page = Transform(_dir.Path(), StylesheetOf(reply.body), reply.body);
    EXPECT_EQ(page.status, 0) << page.html;
    EXPECT_EQ(ForeignLinks(page.html), "");
    EXPECT_EQ(page.html.find("<script>alert"), std::string::npos);
  }
  // Python's parser takes every document (one interpreter for all).
  std::string output;
  EXPECT_EQ(kivtest::RunCommand("python3 -c 'import sys, xml.etree.ElementTree as E\n"
                                "for f in sys.argv[1:]: E.parse(f)'" + documents + " 2>&1",
                                &output),
            0)
      << output;
  // Each name's own set page finds its song (the list's, the artist's).
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string encoded = HttpRequestHandler::EncodeName(names[i]);
    for (const char* kind : {"Artist", "Container"}) {
      const Reply reply = Get(std::string("/Browse/") + kind + "/" + encoded + "?format=xml&" + p);
      EXPECT_NE(reply.body.find("<Id>" + std::to_string(i + 1) + "</Id>"), std::string::npos) << kind << reply.body;
    }
  }
}

// Lists of several reads of the catalogue, over a generated buddy (ApplyGenerated).
class HttpBrowseStreamedTest : public browsetest::BrowsePagesTest {};

// The unpaged whole library is streamed while it is read; its bytes are those of the
// same list built whole (a page larger than the library), in every order and format.
TEST_F(HttpBrowseStreamedTest, UnpagedAllSongsStreamsTheBuiltBytes) {
  const std::string p = "peerId=" + Id(ApplyGenerated(700));
  const std::string built = "&count=100000000&start=0";
  std::vector<std::string> targets = {"/Browse/Container/All%20Songs?" + p,
                                      "/Browse/Container/All%20Songs?format=xml&" + p};
  for (const char* container : {"All%20Songs", "All%20Albums", "All%20Artists", "All%20Genres"}) {
    for (const char* format : {"m3u", "pls", "xspf"}) {
      targets.push_back(std::string("/Playlist/Container/") + container + "?format=" + format + "&" + p);
    }
  }
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const Reply streamed = Get(target);
    const Reply whole = Get(target + built);
    EXPECT_TRUE(streamed.streamed);
    EXPECT_FALSE(whole.streamed);
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.type, whole.type);
    EXPECT_EQ(streamed.disposition, whole.disposition);
    EXPECT_GT(streamed.body.size(), 50000u);  // several batches
    EXPECT_TRUE(streamed.body == whole.body) << "streamed and built bodies differ (" << streamed.body.size()
                                             << " and " << whole.body.size() << " bytes)";
  }
  // Shuffled: every song once, in another order.
  const std::string sorted = Get("/Playlist/Container/All%20Songs?format=m3u&" + p).body;
  const std::string shuffled = Get("/Playlist/Container/All%20Songs?format=m3u&shuffle=1&" + p).body;
  auto lines = [](const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  };
  std::vector<std::string> a = lines(sorted), b = lines(shuffled);
  EXPECT_NE(a, b);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

// A listing of unknown length is chunked for an HTTP/1.1 client (a cut one is seen as cut)
// and ended by the connection's close for an HTTP/1.0 one, the same bytes either way.
TEST_F(HttpBrowseStreamedTest, ListingsAreChunkedForHttp11ClientsOnly) {
  const std::string p = "peerId=" + Id(ApplyGenerated(300));
  for (const char* target : {"/Browse/Container/All%20Songs?", "/Playlist/Container/All%20Songs?format=xspf&"}) {
    SCOPED_TRACE(target);
    _protocol = "HTTP/1.1";
    const Reply chunked = Get(target + p);
    _protocol = "HTTP/1.0";
    const Reply closed = Get(target + p);
    EXPECT_TRUE(chunked.streamed && chunked.chunked);
    EXPECT_TRUE(closed.streamed && !closed.chunked);
    EXPECT_GT(closed.body.size(), 10000u);
    EXPECT_TRUE(chunked.body == closed.body);
  }
}

// An empty library: the page without songs, the playlist without a body, as before.
TEST_F(HttpBrowseStreamedTest, EmptyLibraryKeepsItsReplies) {
  const std::string p = "peerId=" + Id(Apply("carol", "home", {}));
  const Reply page = Get("/Browse/Container/All%20Songs?format=xml&" + p);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<Songs PeerId="), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<Song>"), std::string::npos) << page.body;
  const Reply playlist = Get("/Playlist/Container/All%20Songs?format=m3u&" + p);
  EXPECT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.body, "");
}

// A client that hangs up early stops the reading: the server leaves the rest unread. The
// library is several times what the sockets can hold: on loopback the server's send buffer
// grows to megabytes whatever the client's window, and a client slow to hang up on a loaded
// machine must not see the server read half the list into it.
TEST_F(HttpBrowseStreamedTest, ClientHangingUpStopsTheQuery) {
  const std::string p = "peerId=" + Id(ApplyGenerated(10000));
  HttpAppServer server(_cache.get(), 0, _dir.Path());
  ASSERT_EQ(server.Start(), 0);
  kivtest::LogCapture log;
  for (const char* target : {"/Browse/Container/All%20Songs?", "/Playlist/Container/All%20Songs?format=xspf&"}) {
    SCOPED_TRACE(target);
    log.Clear();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A small window: the server cannot hand the whole list to the kernel at once.
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.GetPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = std::string("GET ") + target + p +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.GetPort()) + "\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string head;
    char buffer[1024];
    while (head.find("<Song") == std::string::npos && head.find("<track>") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << head;
      head.append(buffer, static_cast<size_t>(n));
    }
    // An HTTP/1.1 client gets the list chunked: cut, it would be seen as cut.
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    close(fd);
    ASSERT_TRUE(kivtest::WaitForLine(log, "the reader left after")) << log.Text();
    const std::string text = log.Text();
    const size_t at = text.find("the reader left after ");
    unsigned long read = 0, total = 0;
    ASSERT_EQ(sscanf(text.c_str() + at, "the reader left after %lu of %lu", &read, &total), 2) << text;
    EXPECT_GT(total, 9000u);
    EXPECT_LT(read, total / 2);
  }
}

}  // namespace
