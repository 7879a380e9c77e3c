// A buddy's music through the device's Browse and Search actions on a hand-made
// catalogue: one walk under "1" comparing every listed object with its own metadata, the
// composer children, names holding "/", missing songs, filtered genre counts, paging and
// the documents as written (golden files).
#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/tests/UPnPTestSupport.h"
#include "UPnPKit/KivDidlWriter.h"
#include "Xml/XPlaylist.h"
#include "Xml/XPlaylistItem.h"
#include "tests/support/KivTestSupport.h"

namespace {

// One object of a Result as expat reads it.
struct DidlObject {
  std::string element;  // "item" or "container"
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> fields;  // dc:title, upnp:class, res...
  std::string Attr(const std::string& name) const {
    auto it = attributes.find(name);
    return it == attributes.end() ? "<none>" : it->second;
  }
  std::string Field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? "<none>" : it->second;
  }
};

struct DidlParse {
  bool ok = false;
  std::vector<DidlObject> objects;
  std::string open;  // the element whose text is being read
  int depth = 0;
};

DidlParse ParseResult(const std::string& result) {
  DidlParse parse;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &parse);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* p = static_cast<DidlParse*>(data);
        ++p->depth;
        const std::string element = name;
        if (p->depth == 2) {
          DidlObject& object = p->objects.emplace_back();
          object.element = element;
          for (int i = 0; attributes[i] != nullptr; i += 2) object.attributes[attributes[i]] = attributes[i + 1];
        } else if (p->depth == 3 && !p->objects.empty()) {
          p->open = element;
          p->objects.back().fields[element];
          for (int i = 0; attributes[i] != nullptr; i += 2) {
            p->objects.back().fields[element + "@" + attributes[i]] = attributes[i + 1];
          }
        }
      },
      [](void* data, const XML_Char*) {
        auto* p = static_cast<DidlParse*>(data);
        --p->depth;
        p->open.clear();
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto* p = static_cast<DidlParse*>(data);
    if (!p->open.empty() && !p->objects.empty()) {
      p->objects.back().fields[p->open].append(text, static_cast<size_t>(length));
    }
  });
  parse.ok = XML_Parse(parser, result.data(), static_cast<int>(result.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parse;
}

class HttpUPnPMusicTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    std::vector<XFile> files = {
        Track(1, "Band", "Love Song", "Blue", "Rock", "Bach", FILETYPE_MP3, 1999),
        Track(2, "AC/DC", "Highway", "Highway Album", "Rock", "Bach", FILETYPE_M4A, 1979),
        Track(3, "AC/DC", "Thunder", "Highway Album", "Pop", "Mozart", FILETYPE_MP3, 0),
        Track(4, "Band", "Lovely", "Red", "", "", FILETYPE_MP3, 2001),
        Track(5, "", "", "", "Jazz", "A/B", FILETYPE_MP3, 0),
    };
    std::vector<XPlaylist> lists;
    const char* names[] = {"Road Trip", "AC/DC", "Empty", "Zed", "Morning"};
    for (uint32_t i = 0; i < 5; ++i) {
      XPlaylist& list = lists.emplace_back();
      list.id = i + 1;
      list.name = names[i];
    }
    std::vector<XPlaylistItem> items = {XPlaylistItem(1, 1, 1), XPlaylistItem(2, 1, 3), XPlaylistItem(3, 2, 2),
                                        XPlaylistItem(4, 4, 5), XPlaylistItem(5, 5, 4)};
    _bob = Apply("bob", "home", std::move(files), std::move(lists), std::move(items));
    _device = std::make_unique<HttpUPnPServer>(_cache.get(), _bob, "home: bob:home", false,
                                               "9f1c2d3e-0000-4000-8000-00000000b0b0", 0, false);
  }

  static XFile Track(uint32_t id, const char* artist, const char* name, const char* album, const char* genre,
                     const char* composer, XFileType type, uint16_t year) {
    XFile file = clientcachetest::TrackFile(id, artist, name, album, type, static_cast<uint16_t>(id));
    XMusic& music = *file.GetMusic();
    music.genre = genre;
    music.composer = composer;
    music.year = year;
    music.stoptime = 149000;
    // Songs 4 and 5 have no art: they list no art URI.
    music.albumartsize = id <= 3 ? 2048 : 0;
    // The M4A is offered as MP3 to the default player.
    if (type == FILETYPE_M4A) music.transcodingtype = XFILE_TRANSCODING_EXPECTED;
    return file;
  }

  upnptest::ActionResult Browse(const std::string& id, const char* flag, const upnptest::Page& page = {}) {
    return upnptest::Browse(*_device, id, flag, page);
  }
  upnptest::ActionResult Search(const std::string& container, const std::string& criteria,
                                const upnptest::Page& page = {}) {
    return upnptest::Search(*_device, container, criteria, page);
  }
  static DidlParse Objects(upnptest::ActionResult& reply) {
    EXPECT_EQ(reply.result, 0);
    DidlParse parse = ParseResult(reply.Out("Result"));
    EXPECT_TRUE(parse.ok) << reply.Out("Result");
    EXPECT_EQ(reply.Out("NumberReturned"), std::to_string(parse.objects.size()));
    return parse;
  }

  int32_t _bob = 0;
  std::unique_ptr<HttpUPnPServer> _device;
};

// Every object listed under "1", down to the songs, answers its metadata with the same
// id, parent, class, title, child count and searchability; a container's listing counts
// what its childCount says.
TEST_F(HttpUPnPMusicTest, WalkAgreesWithEveryObjectsMetadata) {
  std::vector<std::string> pending = {"1"};
  std::set<std::string> seen;
  std::set<std::string> listed;
  size_t compared = 0;
  std::string everything = KivDidlWriter::kHeader;  // every listed object, for GUPnP-AV
  size_t everyCount = 0;
  while (!pending.empty()) {
    const std::string id = pending.back();
    pending.pop_back();
    if (!seen.insert(id).second) continue;
    auto reply = Browse(id, "BrowseDirectChildren");
    const DidlParse listing = Objects(reply);
    const std::string& result = reply.Out("Result");
    const size_t body = result.find('>') + 1;
    everything += result.substr(body, result.size() - body - std::strlen(KivDidlWriter::kFooter));
    everyCount += listing.objects.size();
    for (const DidlObject& child : listing.objects) {
      const std::string childId = child.Attr("id");
      listed.insert(childId);
      SCOPED_TRACE(id + " → " + childId);
      auto meta = Browse(childId, "BrowseMetadata");
      const DidlParse own = Objects(meta);
      ASSERT_EQ(own.objects.size(), 1u);
      const DidlObject& self = own.objects[0];
      EXPECT_EQ(meta.Out("TotalMatches"), "1");
      EXPECT_EQ(self.element, child.element);
      for (const char* attribute : {"id", "parentID", "childCount", "searchable", "restricted"}) {
        EXPECT_EQ(self.Attr(attribute), child.Attr(attribute)) << attribute;
      }
      for (const char* field : {"dc:title", "upnp:class"}) EXPECT_EQ(self.Field(field), child.Field(field)) << field;
      ++compared;
      if (child.element == "container") {
        auto children = Browse(childId, "BrowseDirectChildren");
        EXPECT_EQ(children.Out("TotalMatches"), child.Attr("childCount"));
        pending.push_back(childId);
      }
    }
  }
  EXPECT_GE(compared, 40u);
  // Every kind of object was reached.
  for (const char* id : {"7", "6", "5", "4", "13", "Album/Blue", "Artist/AC/DC", "Genre/Rock", "Playlist/AC/DC",
                         "AlbumSong/1", "ArtistSong/2", "GenreSong/3", "AllMusicSong/4", "PlaylistSong/AC/DC/2"}) {
    EXPECT_EQ(listed.count(id), 1u) << id;
  }
  // GUPnP-AV's parser reads every object listed.
  everything += KivDidlWriter::kFooter;
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("walk.xml"), everything));
  std::string output;
  EXPECT_EQ(kivtest::RunCommand("/usr/bin/python3 " + kivtest::SourceDir() + "/UPnPKit/tests/upnp_probe.py --didl " +
                                    dir.File("walk.xml") + " 2>&1",
                                &output),
            0)
      << output;
  EXPECT_NE(output.find("{\"event\": \"didl\", \"objects\": " + std::to_string(everyCount) + "}"), std::string::npos)
      << output.substr(0, 2000);
  // And they are DIDL-Lite by its schema.
  EXPECT_EQ(upnptest::ValidateDidl({dir.File("walk.xml")}, &output), 0) << output;
}

// Two spellings of one artist, genre and composer, the larger met first: one container
// each, named by the smaller spelling as the group lists name it, listing both songs, and
// each song's metadata names that container as its parent.
TEST_F(HttpUPnPMusicTest, SpellingsOfOneGroupAreOneContainer) {
  const int32_t carol =
      Apply("carol", "away",
            {Track(1, "The Beatles", "Help", "Help!", "rock", "lennon", FILETYPE_MP3, 1965),
             Track(2, "Beatles, The", "Something", "Abbey Road", "Rock", "Lennon", FILETYPE_MP3, 1969)});
  HttpUPnPServer device(_cache.get(), carol, "away: carol:away", false, "9f1c2d3e-0000-4000-8000-00000000c0c0", 0,
                        false);
  const struct {
    const char* list;
    const char* container;
    const char* songBase;
  } cases[] = {
      {"6", "Artist/Beatles, The", "ArtistSong/"},
      {"5", "Genre/Rock", "GenreSong/"},
      {"108", "Composer/Lennon", "ComposerSong/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    auto list = upnptest::Browse(device, c.list, "BrowseDirectChildren");
    const DidlParse groups = Objects(list);
    ASSERT_EQ(groups.objects.size(), 1u) << list.Out("Result");
    EXPECT_EQ(groups.objects[0].Attr("id"), c.container);
    auto songs = upnptest::Browse(device, c.container, "BrowseDirectChildren");
    const DidlParse listed = Objects(songs);
    std::set<std::string> ids;
    for (const DidlObject& song : listed.objects) ids.insert(song.Attr("id"));
    EXPECT_EQ(ids, (std::set<std::string>{std::string(c.songBase) + "1", std::string(c.songBase) + "2"}));
    for (const std::string& id : ids) {
      auto meta = upnptest::Browse(device, id, "BrowseMetadata");
      const DidlParse own = Objects(meta);
      ASSERT_EQ(own.objects.size(), 1u) << id;
      EXPECT_EQ(own.objects[0].Attr("parentID"), c.container) << id;
    }
  }
}

// Every music container's listing and metadata as written, for a player that reached the
// device on 192.0.2.10 (the host its URLs name); every document with an object is DIDL-Lite
// by GUPnP-AV's schema (which wants at least one).
TEST_F(HttpUPnPMusicTest, ContainersAsWritten) {
  const struct {
    const char* id;
    const char* golden;
  } containers[] = {
      {"1", "Music"},
      {"4", "AllMusic"},
      {"5", "Genres"},
      {"6", "Artists"},
      {"7", "Albums"},
      {"108", "Composers"},
      {"13", "AllPlaylists"},
      {"Album/Highway Album", "Album"},
      {"Artist/AC/DC", "Artist"},
      {"Genre/Rock", "Genre"},
      {"Composer/A/B", "Composer"},
      {"Playlist/Road Trip", "Playlist"},
      {"Playlist/All", "PlaylistAll"},
  };
  kivtest::TempDir dir;
  std::vector<std::string> written;
  for (const auto& c : containers) {
    SCOPED_TRACE(c.id);
    for (const char* flag : {"BrowseDirectChildren", "BrowseMetadata"}) {
      auto reply = upnptest::RunAction(
          *_device, _device->GetContentDirectory(), "Browse",
          upnptest::ActionCall({{"ObjectID", c.id}, {"BrowseFlag", flag}, {"Filter", "*"}, {"StartingIndex", "0"},
                                {"RequestedCount", "0"}, {"SortCriteria", ""}},
                               {}, "192.0.2.10"));
      ASSERT_EQ(reply.result, 0);
      const std::string name =
          std::string("music/") + c.golden + (std::string(flag) == "BrowseMetadata" ? "-metadata" : "") + ".xml";
      upnptest::ExpectGolden(reply.Out("Result"), name);
      if (reply.Out("NumberReturned") == "0") continue;
      written.push_back(dir.File(std::to_string(written.size()) + ".xml"));
      ASSERT_TRUE(kivtest::WriteFile(written.back(), reply.Out("Result")));
    }
  }
  std::string output;
  EXPECT_EQ(upnptest::ValidateDidl(written, &output), 0) << output;
}

// The composer list's children were unreachable: each now lists its songs.
TEST_F(HttpUPnPMusicTest, ComposerChildrenListTheirSongs) {
  auto list = Browse("108", "BrowseDirectChildren");
  const DidlParse composers = Objects(list);
  ASSERT_EQ(composers.objects.size(), 3u);  // A/B, Bach, Mozart; the empty one left out
  EXPECT_EQ(list.Out("TotalMatches"), "3");
  std::map<std::string, std::set<std::string>> expected = {
      {"Composer/A/B", {"ComposerSong/5"}},
      {"Composer/Bach", {"ComposerSong/1", "ComposerSong/2"}},
      {"Composer/Mozart", {"ComposerSong/3"}},
  };
  for (const DidlObject& composer : composers.objects) {
    const std::string id = composer.Attr("id");
    SCOPED_TRACE(id);
    EXPECT_EQ(composer.Attr("parentID"), "108");
    EXPECT_EQ(composer.Field("upnp:class"), "object.container.artist.musicArtist");
    auto songs = Browse(id, "BrowseDirectChildren");
    const DidlParse items = Objects(songs);
    EXPECT_EQ(songs.Out("TotalMatches"), composer.Attr("childCount"));
    std::set<std::string> ids;
    for (const DidlObject& item : items.objects) {
      ids.insert(item.Attr("id"));
      EXPECT_EQ(item.Attr("parentID"), id);
      EXPECT_EQ(item.Attr("refID"), "AllMusicSong/" + item.Attr("id").substr(13));
      auto meta = Browse(item.Attr("id"), "BrowseMetadata");
      const DidlParse own = Objects(meta);
      ASSERT_EQ(own.objects.size(), 1u);
      EXPECT_EQ(own.objects[0].Attr("parentID"), id);
    }
    EXPECT_EQ(ids, expected[id]);
    auto meta = Browse(id, "BrowseMetadata");
    const DidlParse own = Objects(meta);
    ASSERT_EQ(own.objects.size(), 1u);
    EXPECT_EQ(own.objects[0].Attr("parentID"), "108");
    EXPECT_EQ(own.objects[0].Field("upnp:class"), "object.container.artist.musicArtist");
  }
  // "Composers" keeps its own ids; no class search reaches the new objects.
  auto byClass = Search("0", R"(upnp:class = "object.item.Composer")");
  EXPECT_EQ(byClass.result, 0);
  EXPECT_EQ(byClass.Out("Result").find("Composer/"), std::string::npos);
}

TEST_F(HttpUPnPMusicTest, NamesHoldingSlashListTheirOwnSongs) {
  struct Case {
    const char* id;
    std::set<std::string> items;
  } cases[] = {
      {"Artist/AC/DC", {"ArtistSong/2", "ArtistSong/3"}},
      {"Playlist/AC/DC", {"PlaylistSong/AC/DC/2"}},
      {"Composer/A/B", {"ComposerSong/5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto reply = Browse(c.id, "BrowseDirectChildren");
    std::set<std::string> ids;
    for (const DidlObject& item : Objects(reply).objects) ids.insert(item.Attr("id"));
    EXPECT_EQ(ids, c.items);
    auto meta = Browse(c.id, "BrowseMetadata");
    const DidlParse own = Objects(meta);
    ASSERT_EQ(own.objects.size(), 1u);
    EXPECT_EQ(own.objects[0].Field("dc:title"), std::string(c.id).substr(std::string(c.id).find('/') + 1));
    EXPECT_EQ(own.objects[0].Attr("childCount"), std::to_string(c.items.size()));
  }
  // All Music searched in an artist's container: the whole name, quoted or not.
  for (const char* container : {"Artist/AC/DC", "Artist/\"AC/DC\""}) {
    auto reply = Search(container, R"(upnp:class derivedfrom "object.item.audioItem")");
    std::set<std::string> ids;
    for (const DidlObject& item : Objects(reply).objects) {
      ids.insert(item.Attr("id"));
      EXPECT_EQ(item.Attr("parentID"), "4");
    }
    EXPECT_EQ(ids, (std::set<std::string>{"AllMusicSong/2", "AllMusicSong/3"})) << container;
  }
  // A playlist song's metadata: the file id after the last "/", the playlist before it.
  auto meta = Browse("PlaylistSong/AC/DC/2", "BrowseMetadata");
  const DidlParse own = Objects(meta);
  ASSERT_EQ(own.objects.size(), 1u);
  EXPECT_EQ(own.objects[0].Attr("parentID"), "Playlist/AC/DC");
  EXPECT_EQ(own.objects[0].Field("dc:title"), "Highway");
}

// An id that names no song, and a group or playlist no song is in, is no object: 701.
TEST_F(HttpUPnPMusicTest, MissingObjectsAreNoSuchObject) {
  for (const char* id : {"AllMusicSong/999999", "PlaylistSong/x/999999", "GenreSong/4294967296",
                         "AllMusicSong/99999999999999999999", "PlaylistSong/Road Trip", "Song/x"}) {
    SCOPED_TRACE(id);
    auto reply = Browse(id, "BrowseMetadata");
    EXPECT_EQ(reply.fault, 701);
    EXPECT_EQ(reply.Out("Result"), "");
  }
  for (const char* id : {"Album/No Such Album", "Artist/Nobody", "Genre/None", "Composer/Nobody", "Playlist/None"}) {
    SCOPED_TRACE(id);
    for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
      EXPECT_EQ(Browse(id, flag).fault, 701) << flag;
    }
  }
  // A playlist without songs exists: its metadata, and an empty listing.
  auto empty = Browse("Playlist/Empty", "BrowseMetadata");
  ASSERT_EQ(Objects(empty).objects.size(), 1u);
  EXPECT_EQ(Objects(empty).objects[0].Attr("childCount"), "0");
  auto none = Browse("Playlist/Empty", "BrowseDirectChildren");
  EXPECT_TRUE(Objects(none).objects.empty());
  EXPECT_EQ(none.Out("TotalMatches"), "0");
  auto known = Browse("PlaylistSong/Road Trip/3", "BrowseMetadata");
  EXPECT_EQ(known.Out("TotalMatches"), "1");
  EXPECT_EQ(Objects(known).objects.at(0).Attr("parentID"), "Playlist/Road Trip");
}

// Every id against both browse flags: an item has metadata and no children, an id that
// names nothing (unknown, malformed, or a known prefix with more after it) is no object.
TEST_F(HttpUPnPMusicTest, BrowseIdsAnswerTheirObjectOrNoSuchObject) {
  struct Case {
    const char* id;
    int metadataFault;  // 0: one object
    int childrenFault;  // 0: a listing of childCount songs
    int children;
  };
  const Case cases[] = {
      // Unknown containers.
      {"Nowhere", 701, 701, 0},
      {"Album/No Such Album", 701, 701, 0},
      // A list's id with more after it: its metadata answers the list as it always did,
      // but it has no children.
      {"All MusicX", 0, 701, 0},
      {"ArtistsX", 0, 701, 0},
      // Unknown items of each music kind, and malformed ones.
      {"AllMusicSong/99999", 701, 701, 0},
      {"ArtistSong/99999", 701, 701, 0},
      {"AlbumSong/99999", 701, 701, 0},
      {"GenreSong/99999", 701, 701, 0},
      {"ComposerSong/99999", 701, 701, 0},
      {"Song/99999", 701, 701, 0},
      {"AllMusicSong/abc", 701, 701, 0},
      {"AllMusicSongX", 701, 701, 0},
      {"AllMusicSong/", 701, 701, 0},
      // Existing items: metadata, but no children.
      {"AllMusicSong/1", 0, 701, 0},
      {"Song/2", 0, 701, 0},
      {"PlaylistSong/Road Trip/3", 0, 701, 0},
      // Containers.
      {"4", 0, 0, 5},
      {"Album/Highway Album", 0, 0, 2},
      {"Artist/Band", 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto meta = Browse(c.id, "BrowseMetadata");
    EXPECT_EQ(meta.fault, c.metadataFault);
    if (c.metadataFault == 0) EXPECT_EQ(Objects(meta).objects.size(), 1u);
    auto children = Browse(c.id, "BrowseDirectChildren");
    EXPECT_EQ(children.fault, c.childrenFault);
    if (c.childrenFault == 0) {
      EXPECT_EQ(Objects(children).objects.size(), static_cast<size_t>(c.children));
      EXPECT_EQ(children.Out("TotalMatches"), std::to_string(c.children));
    } else {
      EXPECT_EQ(children.Out("Result"), "");
    }
  }
}

TEST_F(HttpUPnPMusicTest, GenreCriteriaCountTheMatchingGenres) {
  struct Case {
    const char* criteria;
    const char* total;
    size_t listed;
  } cases[] = {
      {R"(upnp:class = "object.container.genre.musicGenre")", "3", 3},
      {R"(upnp:class = "object.container.genre.musicGenre" and dc:title = "Rock")", "1", 1},
      {R"(upnp:class = "object.container.genre.musicGenre" and dc:title contains "o")", "2", 2},
      {R"(upnp:class = "object.container.genre.musicGenre" and upnp:artist = "AC/DC")", "2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    auto reply = Search("0", c.criteria);
    EXPECT_EQ(reply.Out("TotalMatches"), c.total);
    EXPECT_EQ(Objects(reply).objects.size(), c.listed);
  }
}

TEST_F(HttpUPnPMusicTest, Paging) {
  struct Case {
    const char* id;
    upnptest::Page page;
    std::vector<std::string> titles;
    const char* total;
  } cases[] = {
      {"1", {"3", "0"}, {"All Music", "All Playlists"}, "5"},
      {"Music", {"0", "2"}, {"Albums", "Artists"}, "5"},
      {"13", {"0", "2"}, {"AC/DC", "Empty"}, "5"},
      {"13", {"5", "0"}, {}, "5"},
      {"6", {"1", "1"}, {"Band"}, "2"},
      {"4", {"3", "0", "+dc:title"}, {"Lovely", "Thunder"}, "5"},
      {"Playlist/All", {"0", "2"}, {"Love Song", "Highway"}, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " from " + c.page.index);
    auto reply = Browse(c.id, "BrowseDirectChildren", c.page);
    std::vector<std::string> titles;
    for (const DidlObject& object : Objects(reply).objects) titles.push_back(object.Field("dc:title"));
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(reply.Out("TotalMatches"), c.total);
  }
  // Listed under "13", a playlist names "13" as its parent, as its metadata does.
  for (const char* id : {"13", "All Playlists"}) {
    auto reply = Browse(id, "BrowseDirectChildren");
    for (const DidlObject& list : Objects(reply).objects) EXPECT_EQ(list.Attr("parentID"), "13");
  }
}

// Root and General Search end in the songs.
TEST_F(HttpUPnPMusicTest, RootAndGeneralSearchListSongs) {
  struct Case {
    const char* criteria;
    const char* total;
    const char* firstIdPrefix;
  } cases[] = {
      {"*", "5", "AllMusicSong/"},
      {R"(dc:title contains "Lov")", "2", "AllMusicSong/"},
      {R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "love")", "2", "AllMusicSong/"},
      {R"(@refID exists true and dc:title = "Thunder")", "1", "Song/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    auto reply = Search("0", c.criteria);
    const DidlParse songs = Objects(reply);
    EXPECT_EQ(reply.Out("TotalMatches"), c.total);
    ASSERT_FALSE(songs.objects.empty());
    EXPECT_EQ(songs.objects[0].Attr("id").rfind(c.firstIdPrefix, 0), 0u);
    EXPECT_EQ(songs.objects[0].Attr("parentID"), "4");
    EXPECT_EQ(songs.objects[0].Field("upnp:class"), "object.item.audioItem.musicTrack");
  }
}

}  // namespace
