// A buddy's music walked by a real control point: GUPnP (upnp_probe.py through UpnpProbe)
// on host B finds bob's device on host A over a second /24, walks Music and the composers down to the songs
// comparing every listed object with its own metadata (both as GUPnP-AV reads them), and
// sends the searches players send. Bob is generated, with a hand-made "AC/DC" artist,
// composer and playlist beside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpServer/UPnP/HttpUPnPMusicSupport.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/tests/UPnPDeviceNetwork.h"
#include "Xml/XPlaylist.h"
#include "Xml/XPlaylistItem.h"
#include "tests/support/CatalogueGenerator.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr const char* kName = "home: bob:home";
constexpr const char* kUdn = "b0b00000-0000-4000-8000-0000000000a2";
constexpr uint32_t kAcDcFirstId = 900001;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class HttpUPnPMusicWalkTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "needs root";
    kivtest::CatalogueSpec spec;
    spec.seed = 72;
    spec.tracks = Tracks();
    // The whole library in the first answer.
    if (spec.tracks > spec.maxChangePerDelta) spec.maxChangePerDelta = spec.tracks + 1000;
    spec.playlists = 5;
    const std::unique_ptr<XFileSetDelta> generated = kivtest::CatalogueGenerator(spec).MakeDelta(0);
    std::vector<XFile> files;
    for (const XFile& file : generated->addedFiles.value_or(std::vector<XFile>{})) {
      if (!file.music) continue;
      files.push_back(file);
      // As bob's server marks them: what the default player cannot take as it is (an MP3
      // to 160 kbit/s) is to be transcoded, so every song is listed.
      const XMusic& music = *file.GetMusic();
      if (file.fileType != FILETYPE_MP3 || music.bitrate > 160) {
        files.back().GetMusic()->transcodingtype = XFILE_TRANSCODING_EXPECTED;
      }
    }
    std::vector<XPlaylist> lists = generated->addedPlaylists.value_or(std::vector<XPlaylist>{});
    std::vector<XPlaylistItem> items = generated->addedPlaylistItems.value_or(std::vector<XPlaylistItem>{});
    // The hand-made part: names holding "/", as artist, album, composer and playlist.
    for (uint32_t i = 0; i < 2; ++i) {
      XFile track = clientcachetest::TrackFile(kAcDcFirstId + i, "AC/DC", i == 0 ? "Love/Hate" : "Thunder",
                                               "Back/In Black", FILETYPE_MP3, static_cast<uint16_t>(i + 1));
      track.GetMusic()->composer = "AC/DC";
      track.GetMusic()->genre = "Hard/Rock";
      track.GetMusic()->stoptime = 200000;
      files.push_back(track);
    }
    XPlaylist& acdc = lists.emplace_back();
    acdc.id = 9001;
    acdc.name = "AC/DC";
    items.emplace_back(9001, 9001, kAcDcFirstId);
    items.emplace_back(9002, 9001, kAcDcFirstId + 1);
    for (const XFile& file : files) _titles.push_back(file.GetMusic()->name);
    _bob = Apply("bob", "home", std::move(files), std::move(lists), std::move(items));

    ASSERT_TRUE(_network.Up()) << _probe.Output();
    _device = std::make_shared<HttpUPnPServer>(_cache.get(), _bob, kName, false, kUdn, 0, false);
    ASSERT_EQ(_network.engine->AddDevice(_device), 0);
    ASSERT_TRUE(_probe.WaitForDevice(kName)) << _probe.Output();
  }
  void TearDown() override { _network.Down(); }
  virtual uint32_t Tracks() const { return 60; }

  Json::Value Browse(const std::string& id, const char* flag = "BrowseDirectChildren") {
    return _probe.Call({{"do", "browse"}, {"device", kName}, {"id", id}, {"flag", flag}});
  }
  Json::Value Search(const std::string& container, const std::string& criteria) {
    return _probe.Call(
        {{"do", "search"}, {"device", kName}, {"container", container}, {"criteria", criteria}});
  }
  // The songs whose title holds the text, as the catalogue's LIKE compares (ASCII case).
  size_t TitlesContaining(const std::string& text) const {
    return static_cast<size_t>(std::count_if(_titles.begin(), _titles.end(), [&](const std::string& title) {
      return Lower(title).find(Lower(text)) != std::string::npos;
    }));
  }

  int32_t _bob = 0;
  std::vector<std::string> _titles;
  upnptest::DeviceNetwork _network;
  kivtest::UpnpProbe& _probe = _network.probe;
  std::shared_ptr<HttpUPnPServer> _device;
};

TEST_F(HttpUPnPMusicWalkTest, ControlPointWalksAndSearchesTheMusic) {
  const std::string mediaBase = std::string("http://") + kivtest::UpnpHosts::kSecondA + ":" +
                                std::to_string(_device->GetPort()) + "/Play/" + std::to_string(_bob) + "/";
  // Music and the composers (reached by id only) down to the songs: every listed object
  // answers its metadata with the same id, parent, class, title, child count and
  // searchability, and a container lists what its childCount says.
  std::vector<std::string> pending = {"108", "1"};
  std::set<std::string> walked;
  std::map<std::string, int> childCounts = {{"1", 5}};
  std::set<std::string> prefixes;
  std::map<std::string, std::set<std::string>> listedUnder;
  size_t compared = 0;
  while (!pending.empty()) {
    const std::string id = pending.back();
    pending.pop_back();
    if (!walked.insert(id).second) continue;
    SCOPED_TRACE(id);
    const Json::Value listing = Browse(id);
    // GUPnP-AV refuses a document without objects, the form of an empty listing.
    const bool empty = listing["number"].asInt() == 0 &&
                       listing["message"].asString().rfind("Empty 'DIDL-Lite' node", 0) == 0;
    ASSERT_TRUE(listing["ok"].asBool() || empty) << listing.toStyledString();
    const Json::Value& objects = listing["objects"];
    EXPECT_EQ(listing["number"].asUInt(), objects.size());
    if (childCounts.count(id) != 0) {
      EXPECT_EQ(listing["total"].asInt(), childCounts[id]);
    }
    for (const Json::Value& child : objects) {
      const std::string childId = child["id"].asString();
      SCOPED_TRACE(childId);
      const Json::Value meta = Browse(childId, "BrowseMetadata");
      ASSERT_TRUE(meta["ok"].asBool()) << meta.toStyledString();
      ASSERT_EQ(meta["objects"].size(), 1u) << meta.toStyledString();
      EXPECT_EQ(meta["total"].asInt(), 1);
      const Json::Value& self = meta["objects"][0];
      for (const char* member : {"container", "id", "class", "title", "restricted", "childCount", "searchable"}) {
        EXPECT_EQ(kivtest::Text(self, member), kivtest::Text(child, member)) << member;
      }
      // Every object gives the parent it was listed under, a song of an artist spelt two
      // ways ("The Beatles", "Beatles, The": one container) included.
      EXPECT_EQ(self["parentID"].asString(), child["parentID"].asString());
      listedUnder[id].insert(childId);
      ++compared;
      prefixes.insert(childId.substr(0, childId.find('/')));
      if (child["container"].asBool()) {
        childCounts[childId] = child["childCount"].asInt();
        pending.push_back(childId);
      } else {
        // One resource, on A's address and the device's port, the song's file id last.
        ASSERT_EQ(child["res"].size(), 1u);
        const std::string uri = child["res"][0]["uri"].asString();
        EXPECT_EQ(uri.rfind(mediaBase, 0), 0u) << uri;
        EXPECT_EQ(uri.substr(mediaBase.size()), childId.substr(childId.rfind('/') + 1) + ".mp3") << uri;
      }
    }
  }
  EXPECT_GE(compared, 300u);
  for (const char* prefix : {"Album", "Artist", "Genre", "Composer", "Playlist", "AlbumSong", "ArtistSong",
                             "GenreSong", "ComposerSong", "AllMusicSong", "PlaylistSong"}) {
    EXPECT_EQ(prefixes.count(prefix), 1u) << prefix;
  }
  // The hand-made names holding "/" list their own songs (the artist and the composer with
  // the generated ones of the same name).
  const struct {
    const char* id;
    const char* itemBase;
    bool onlyThese;
  } named[] = {{"Artist/AC/DC", "ArtistSong/", false},
               {"Composer/AC/DC", "ComposerSong/", false},
               {"Playlist/AC/DC", "PlaylistSong/AC/DC/", true},
               {"Album/Back/In Black", "AlbumSong/", true},
               {"Genre/Hard/Rock", "GenreSong/", true}};
  for (const auto& n : named) {
    SCOPED_TRACE(n.id);
    for (uint32_t file = kAcDcFirstId; file < kAcDcFirstId + 2; ++file) {
      EXPECT_EQ(listedUnder[n.id].count(n.itemBase + std::to_string(file)), 1u);
    }
    if (n.onlyThese) {
      EXPECT_EQ(childCounts[n.id], 2);
    }
  }

  // Every song of All Music once, paged by seven.
  const Json::Value paged =
      _probe.Call({{"do", "page"}, {"device", kName}, {"id", "4"}, {"size", 7}});
  ASSERT_TRUE(paged["ok"].asBool()) << paged.toStyledString();
  std::set<std::string> pagedIds;
  for (const Json::Value& id : paged["ids"]) pagedIds.insert(id.asString());
  EXPECT_EQ(pagedIds.size(), _titles.size());
  EXPECT_EQ(paged["ids"].size(), _titles.size());
  EXPECT_EQ(paged["overfull"].asInt(), 0);

  // What players search for.
  const Json::Value albums = Search("0", R"(upnp:class = "object.container.album.musicAlbum")");
  ASSERT_TRUE(albums["ok"].asBool()) << albums.toStyledString();
  EXPECT_EQ(albums["total"].asInt(), childCounts["7"]);
  EXPECT_EQ(albums["objects"].size(), static_cast<size_t>(childCounts["7"]));
  for (const Json::Value& album : albums["objects"]) {
    EXPECT_EQ(album["class"].asString(), "object.container.album.musicAlbum");
    EXPECT_EQ(album["parentID"].asString(), "7");
    EXPECT_EQ(walked.count(album["id"].asString()), 1u) << album["id"].asString();
  }
  ASSERT_GT(TitlesContaining("love"), 0u);
  const struct {
    const char* criteria;
    size_t total;
    const char* idPrefix;
  } searches[] = {
      {R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "love")", TitlesContaining("love"),
       "AllMusicSong/"},
      {"*", _titles.size(), "AllMusicSong/"},
      {R"(@refID exists true and dc:title contains "love")", TitlesContaining("love"), "Song/"},
  };
  for (const auto& s : searches) {
    SCOPED_TRACE(s.criteria);
    const Json::Value found = Search("0", s.criteria);
    ASSERT_TRUE(found["ok"].asBool()) << found.toStyledString();
    EXPECT_EQ(found["total"].asUInt(), s.total);
    EXPECT_EQ(found["objects"].size(), s.total);
    for (const Json::Value& song : found["objects"]) {
      EXPECT_EQ(song["id"].asString().rfind(s.idPrefix, 0), 0u) << song["id"].asString();
      EXPECT_EQ(song["parentID"].asString(), "4");
      EXPECT_EQ(song["class"].asString(), "object.item.audioItem.musicTrack");
      if (std::string(s.criteria) != "*") {
        EXPECT_NE(Lower(song["title"].asString()).find("love"), std::string::npos) << song["title"].asString();
      }
    }
  }
  // Root lists Music among its children.
  const Json::Value root = Browse("0");
  ASSERT_TRUE(root["ok"].asBool()) << root.toStyledString();
  bool music = false;
  for (const Json::Value& child : root["objects"]) music = music || child["id"].asString() == "1";
  EXPECT_TRUE(music) << root.toStyledString();

  // An id that names nothing is the fault 701 for GUPnP, not a document its parser refuses.
  for (const char* id : {"nothing", "8", "All Videos", "AllMusicSong/999999", "ArtistSong/77777",
                         "Artist/No Such Band", "Album/No Such Album", "Genre/No Such Genre",
                         "Composer/No Such Composer", "Playlist/No Such List", "Picturesque"}) {
    for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
      // Items have no children to look for: their metadata is the question.
      if (std::string(id).find("Song/") != std::string::npos && std::string(flag) != "BrowseMetadata") continue;
      SCOPED_TRACE(std::string(id) + " " + flag);
      const Json::Value answer = Browse(id, flag);
      EXPECT_FALSE(answer["ok"].asBool()) << answer.toStyledString();
      EXPECT_EQ(answer["code"].asInt(), 701) << answer.toStyledString();
      EXPECT_EQ(answer["message"].asString(), "No such object");
    }
  }
  EXPECT_TRUE(_probe.Events("error").empty()) << _probe.Output();
}

// Song pages sent while the catalogue is read reach GUPnP as the same objects as pages
// written whole: All Music, a genre's songs and a search.
TEST_F(HttpUPnPMusicWalkTest, StreamedSongPagesReachTheControlPoint) {
  const uint32_t saved = upnpmusic::StreamedPageSongs();
  struct Call {
    const char* what;
    std::function<Json::Value()> call;
  } calls[] = {
      {"All Music", [&] { return Browse("4"); }},
      {"genre", [&] { return Browse("Genre/Hard/Rock"); }},
      {"search", [&] { return Search("0", R"(upnp:class derivedfrom "object.item.audioItem")"); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    upnpmusic::SetStreamedPageSongs(UINT32_MAX);
    const Json::Value whole = c.call();
    upnpmusic::SetStreamedPageSongs(1);
    const Json::Value streamed = c.call();
    upnpmusic::SetStreamedPageSongs(saved);
    ASSERT_TRUE(streamed["ok"].asBool()) << streamed.toStyledString();
    EXPECT_GT(streamed["number"].asUInt(), 0u);
    EXPECT_EQ(streamed["number"], whole["number"]);
    EXPECT_EQ(streamed["total"], whole["total"]);
    EXPECT_EQ(streamed["objects"], whole["objects"]);
  }
}

// A library larger than one reply holds: asked for everything (RequestedCount 0), each
// reply is a page GUPnP reads whole, and going on from what came reads every song once.
class HttpUPnPLargeLibraryTest : public HttpUPnPMusicWalkTest {
 protected:
  uint32_t Tracks() const override { return 30000; }
};

TEST_F(HttpUPnPLargeLibraryTest, ControlPointReadsTheWholeLibraryPageByPage) {
  const Json::Value paged = _probe.Call({{"do", "page"}, {"device", kName}, {"id", "4"}, {"size", 0}}, 600000);
  ASSERT_TRUE(paged["ok"].asBool()) << paged.toStyledString().substr(0, 2000);
  std::set<std::string> ids;
  for (const Json::Value& id : paged["ids"]) ids.insert(id.asString());
  EXPECT_EQ(paged["total"].asUInt(), _titles.size());
  EXPECT_EQ(paged["ids"].size(), _titles.size());
  EXPECT_EQ(ids.size(), _titles.size());
  EXPECT_EQ(paged["pages"].asUInt(), (_titles.size() + kUPnPMaxReturned - 1) / kUPnPMaxReturned);
  EXPECT_EQ(paged["overfull"].asInt(), 0);
  std::printf("%zu songs in %u pages, %.1f s\n", ids.size(), paged["pages"].asUInt(), paged["seconds"].asDouble());
}

}  // namespace

namespace {

// Songs whose title, artist and album are each 1,000 characters that all need escaping:
// every reply is bounded in bytes as well as in objects, and a control point that pages on
// from what came reaches every song once, whatever it asks for.
class HttpUPnPLongTextsTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  static constexpr uint32_t kSongs = 300;  // about 10 MB of Result, escaped

  static std::string LongText(const std::string& lead) {
    std::string text = lead;
    static const char kEscaped[] = "&<>\"";
    while (text.size() < 1000) text += kEscaped[text.size() % 4];
    return text;
  }

  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "needs root";
    std::vector<XFile> files;
    for (uint32_t i = 0; i < kSongs; ++i) {
      files.push_back(clientcachetest::TrackFile(1000 + i, LongText("artist " + std::to_string(i % 50) + " "),
                                                 LongText("title " + std::to_string(i) + " "),
                                                 LongText("album " + std::to_string(i) + " ")));
    }
    _bob = Apply("bob", "home", std::move(files));
    ASSERT_TRUE(_network.Up()) << _probe.Output();
    _device = std::make_shared<HttpUPnPServer>(_cache.get(), _bob, kName, false, kUdn, 0, false);
    ASSERT_EQ(_network.engine->AddDevice(_device), 0);
    ASSERT_TRUE(_probe.WaitForDevice(kName)) << _probe.Output();
  }
  void TearDown() override { _network.Down(); }

  int32_t _bob = 0;
  upnptest::DeviceNetwork _network;
  kivtest::UpnpProbe& _probe = _network.probe;
  std::shared_ptr<HttpUPnPServer> _device;
};

TEST_F(HttpUPnPLongTextsTest, EveryPageIsUnderTheBoundAndPagingReachesEverySongOnce) {
  const uint32_t saved = upnpmusic::StreamedPageSongs();
  const struct {
    const char* what;
    const char* id;
    const char* criteria;  // null: a browse
    uint32_t streamedFrom;
    uint32_t objects;
  } walks[] = {
      {"All Music written whole", "4", nullptr, UINT32_MAX, kSongs},
      {"All Music streamed", "4", nullptr, 1, kSongs},
      {"search written whole", "0", R"(upnp:class derivedfrom "object.item.audioItem")", UINT32_MAX, kSongs},
      {"search streamed", "0", R"(upnp:class derivedfrom "object.item.audioItem")", 1, kSongs},
      {"albums", "7", nullptr, saved, kSongs},
  };
  for (const auto& walk : walks) {
    for (const int count : {0, 100, 5000}) {
      SCOPED_TRACE(std::string(walk.what) + ", RequestedCount " + std::to_string(count));
      upnpmusic::SetStreamedPageSongs(walk.streamedFrom);
      Json::Value command{Json::objectValue};
      command["do"] = "page";
      command["device"] = kName;
      command["id"] = walk.id;
      command["size"] = count;
      if (walk.criteria != nullptr) command["criteria"] = walk.criteria;
      const Json::Value paged = _probe.Call(command, 300000);
      upnpmusic::SetStreamedPageSongs(saved);
      ASSERT_TRUE(paged["ok"].asBool()) << paged.toStyledString().substr(0, 2000);
      std::set<std::string> ids;
      for (const Json::Value& id : paged["ids"]) ids.insert(id.asString());
      EXPECT_EQ(paged["total"].asUInt(), walk.objects);
      EXPECT_EQ(paged["ids"].size(), walk.objects);
      EXPECT_EQ(ids.size(), walk.objects);
      EXPECT_EQ(paged["overfull"].asInt(), 0);
      EXPECT_LT(paged["maxResultBytes"].asUInt64(), 8'000'000u);
      // The bound, not the count, ended the pages that asked for everything.
      if (count != 100) EXPECT_GT(paged["pages"].asUInt(), 1u);
      std::printf("%s, RequestedCount %d: %u pages, the longest Result %s bytes, %.1f s\n", walk.what, count,
                  paged["pages"].asUInt(), paged["maxResultBytes"].asString().c_str(), paged["seconds"].asDouble());
    }
  }
  EXPECT_TRUE(_probe.Events("error").empty()) << _probe.Output();
}

}  // namespace
