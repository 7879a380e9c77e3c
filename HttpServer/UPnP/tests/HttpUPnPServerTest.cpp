// A buddy's media server device on a real catalogue store: the object table, the criteria
// and sort readers, the browse arguments, the Browse and Search dispatch, capabilities,
// registrar, housekeeping and the tailored descriptions.
#include "HttpServer/UPnP/HttpUPnPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/ClientCacheQueries.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpServer/UPnP/HttpUPnPMusicSupport.h"
#include "HttpServer/UPnP/UPnPContainers.h"
#include "HttpServer/UPnP/tests/DidlReader.h"
#include "HttpServer/UPnP/tests/UPnPTestSupport.h"
#include "Shared/KivOpt/Database.h"
#include "Xml/XMusicProfile.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using upnptest::ActionCall;
using upnptest::Page;

using upnptest::ExpectGolden;

// Each criteria text goes through BuildSearchFilter, and the resulting filters are written out as
// text for the comparison. They come in the order of their fields and not of the terms: a title
// followed by a genre gives MusicGenre before MusicName.
TEST(HttpUPnPCriteriaTest, SearchFilters) {
  // The middle number of a filter is its operator: in these cases 0 is "=", 1 is contains or
  // derivedfrom joined with a title, 4 is "exists true" and 5 is "exists false". A @refID term
  // sets the flag, and adds a RemoteId filter when digits follow the slash: "AllMusicSong/42"
  // gives 42, "AllMusicSong/" gives none.
  const struct {
    const char* criteria;
    int result;
    bool refId;
    std::vector<std::string> filters;  // "column op value"
  } kCases[] = {
      {R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "love")", 0, false,
       {"MusicName 1 love"}},
      {R"(upnp:class = "object.container.album.musicAlbum" and dc:title contains "blue")", 0, false,
       {"MusicAlbum 1 blue"}},
      // "and" inside a word or a quoted value does not cut.
      {R"(dc:title = "Band" and upnp:genre = "Rock")", 0, false, {"MusicGenre 0 Rock", "MusicName 0 Band"}},
      {R"(dc:title contains "Candy and Sugar")", 0, false, {"MusicName 1 Candy and Sugar"}},
      // Operators and "=" inside a value are text.
      {R"(upnp:artist = "AC=DC")", 0, false, {"MusicArtist 0 AC=DC"}},
      {R"(dc:title = "exists contains derivedfrom")", 0, false, {"MusicName 0 exists contains derivedfrom"}},
      {R"(dc:title = "say \"hi\" \\o/")", 0, false, {R"(MusicName 0 say "hi" \o/)"}},
      {R"(@refID exists true)", 0, true, {}},
      {R"(@refID = "AllMusicSong/42")", 0, true, {"RemoteId 0 42"}},
      {R"(@refID = "AllMusicSong/")", 0, true, {}},
      {R"(dc:title exists false)", 0, false, {"MusicName 5 false"}},
      {R"(upnp:genre exists true)", 0, false, {"MusicGenre 4 true"}},
      {R"(dc:creator = "Ann" and microsoft:authorComposer = "Bo")", 0, false,
       {"MusicArtist 0 Ann", "MusicComposer 0 Bo"}},
      {R"((upnp:album = "X"))", 0, false, {"MusicAlbum 0 X"}},
      // Malformed terms stop the parse; what came before stays.
      {R"(upnp:artist = AC = DC)", -1, false, {}},
      {R"(upnp:album = "A" and upnp:genre)", -1, false, {"MusicAlbum 0 A"}},
      {R"(upnp:album = "A" and)", -1, false, {"MusicAlbum 0 A"}},
      // Other relational operators filter nothing.
      {R"(dc:title != "x" and upnp:album = "A")", 0, false, {"MusicAlbum 0 A"}},
      {R"(res@protocolInfo contains "mpeg")", 0, false, {}},
      {R"(AND = "x")", 0, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.criteria);
    // New filters for each case: terms read before a malformed one stay in the container although
    // the result is -1, so a shared one would carry them into the next case.
    FieldFilters filters;
    bool refId = false;
    EXPECT_EQ(HttpUPnPExtension::BuildSearchFilter(c.criteria, filters, refId), c.result);
    EXPECT_EQ(refId, c.refId);
    std::vector<std::string> got;
    for (const auto& [field, filter] : filters) {
      // A field without a column gives null, which must stop the test here, before the string is
      // built from it.
      const char* column = CatalogueColumn(field);
      ASSERT_NE(column, nullptr) << static_cast<int>(field);
      got.push_back(std::string(column) + " " + std::to_string(filter.op) + " " + filter.value);
    }
    EXPECT_EQ(got, c.filters);
  }
}

TEST(HttpUPnPCriteriaTest, TermsPastTheLimitEndTheParse) {
  std::string criteria;
  // The loop runs up to and including the limit, which makes one term too many. With a limit of 3
  // it would write the terms 0, 1, 2 and 3.
  for (size_t i = 0; i <= kUPnPMaxCriteriaTerms; ++i) {
    if (!criteria.empty()) criteria += " and ";
    criteria += "upnp:album = \"" + std::to_string(i) + "\"";
  }
  std::vector<UPnPCriteriaTerm> terms;
  // The scan reports failure but leaves the terms it had read, so a caller has to look at the
  // result and not at whether there are terms.
  EXPECT_FALSE(ScanUPnPCriteria(criteria, terms));
  EXPECT_EQ(terms.size(), kUPnPMaxCriteriaTerms);
}

// The class may stand in any term, as long as the terms before it are well formed: "dc:title = a =
// b" ends the parse before the class is reached. A class named inside a quoted title is text.
// "exists true" gives its value "true" as the class text.
TEST(HttpUPnPCriteriaTest, SearchClass) {
  const struct {
    const char* criteria;
    bool parsed;
    const char* classText;
    bool partial;
  } kCases[] = {
      {R"(upnp:class = "object.container.album.musicAlbum")", true, "object.container.album.musicAlbum", false},
      {R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "x")", true,
       "object.item.audioItem", false},
      {R"(upnp:class contains "object.container")", true, "object.container", true},
      {"upnp:class exists true", true, "true", false},
      {R"(dc:title contains "x")", false, "", false},
      {"*", false, "", false},
      {R"(dc:title = "Band" and upnp:class = "object.item.audioItem")", true, "object.item.audioItem", false},
      {R"(dc:title = a = b and upnp:class = "object.item.audioItem")", false, "", false},
      {R"(dc:title = "upnp:class = x")", false, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.criteria);
    std::string classText;
    // Starting from true shows that the parser itself writes false, also when it finds no class;
    // with false as the start, an untouched flag would pass unnoticed.
    bool partial = true;
    EXPECT_EQ(HttpUPnPServer::ParseSearchCriteria(c.criteria, classText, partial), c.parsed);
    EXPECT_EQ(classText, c.classText);
    EXPECT_EQ(partial, c.partial);
  }
}

TEST(HttpUPnPCriteriaTest, SortCriteria) {
  // A key needs a sign and a property that can be sorted by; others are dropped without failing
  // the rest. A property named twice keeps its first place and sign, so
  // "+dc:title,-dc:title,+upnp:album" orders by ascending title and then by album.
  const struct {
    const char* criteria;
    const char* order;
  } kCases[] = {
      {"+dc:title,-upnp:artist", "MusicName, MusicArtist DESC"},
      {"+dc:title, -upnp:album", "MusicName, MusicAlbum DESC"},
      {" -upnp:album ,\t+dc:title ", "MusicAlbum DESC, MusicName"},
      {"+dc:title,-dc:title,+upnp:album", "MusicName, MusicAlbum"},
      {",+upnp:artist,,", "MusicArtist"},
      {"+upnp:genre,", ""},
      {"dc:title", ""},
      {"", ""},
      {"+", ""},
      {"-upnp:album,-upnp:artist,-dc:title,+upnp:album", "MusicAlbum DESC, MusicArtist DESC, MusicName DESC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.criteria);
    std::string order;
    // An empty order is a valid one too: the call returns true and leaves the text empty.
    EXPECT_TRUE(CatalogueOrderText(HttpUPnPExtension::ParseSortCriteria(c.criteria), order));
    EXPECT_EQ(order, c.order);
  }
}

TEST(HttpUPnPServerStaticTest, ContainerIdMap) {
  // The match is on the exact text and not on a number or a letter regardless of case: "00" and
  // "b" come back unchanged. Ids without an entry are returned as they are, so a container's name
  // may be passed as well. Several ids may lead to one container, as 6, 100 and 107 do to Artists.
  const std::pair<const char*, const char*> kCases[] = {
      {"0", "Root"},          {"1", "Music"},          {"2", "Video"},
      {"3", "Pictures"},      {"4", "All Music"},      {"5", "Genres"},
      {"6", "Artists"},       {"7", "Albums"},         {"8", "All Videos"},
      {"13", "All Playlists"}, {"15", "All Video Folders"}, {"16", "All Folders"},
      {"B", "All Pictures"},  {"b", "b"},              {"100", "Artists"},
      {"107", "Artists"},     {"108", "Composers"},    {"00", "00"},
      {"Root", "Root"},       {"", ""},
  };
  for (const auto& [id, mapped] : kCases) EXPECT_EQ(HttpUPnPServer::MapContainerId(id), mapped) << id;
}

TEST(HttpUPnPServerStaticTest, MediaPaths) {
  // The path must have three segments, of which the middle one is not read: "x" and even an empty
  // one pass. The id ends at the extension. Letters in its place give id 0 with kOk, so a caller
  // must still handle 0, whereas a number above 4294967295 is kBadId.
  const struct {
    const char* path;
    UPnPMediaPathStatus status;
    uint32_t id;
  } kCases[] = {
      {"/Play/7/1234.mp3", UPnPMediaPathStatus::kOk, 1234},
      {"/Play/x/1234", UPnPMediaPathStatus::kOk, 1234},
      {"/AlbumArt/7/1073742858.jpg", UPnPMediaPathStatus::kOk, 1073742858},
      {"/View/7/abc.jpg", UPnPMediaPathStatus::kOk, 0},
      {"/View/7/4294967295.jpg", UPnPMediaPathStatus::kOk, 4294967295u},
      {"/View/7/4294967296.jpg", UPnPMediaPathStatus::kBadId, 0},
      {"/Play/7/99999999999999999999999", UPnPMediaPathStatus::kBadId, 0},
      {"/Play/1234.mp3", UPnPMediaPathStatus::kNotThreeSegments, 0},
      {"/Play/7/1234/x", UPnPMediaPathStatus::kNotThreeSegments, 0},
      {"/Play//1234", UPnPMediaPathStatus::kOk, 1234},
      {"/Play", UPnPMediaPathStatus::kNotThreeSegments, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // The 7 is a value that no case expects, so the zeros in the table show that the id is also
    // written when the path is refused.
    uint32_t id = 7;
    EXPECT_EQ(ReadUPnPMediaPath(c.path, id), c.status);
    EXPECT_EQ(id, c.id);
  }
}

TEST(HttpUPnPServerStaticTest, DeviceUdn) {
  // A complete stored id is kept. When just its last group is unusable (missing, too short, too
  // long or not plain hex digits), the first four groups stay and the last becomes 0100 followed
  // by the peer id in eight hex digits: 5 gives 010000000005 and -1 gives 0100ffffffff. Without
  // four usable groups a fixed prefix is taken, ending in 0000 and the peer id: 7 gives
  // 000000000007.
  const struct {
    const char* stored;
    int32_t peerId;
    const char* udn;
  } kCases[] = {
      {"0754d4c0-f100-1553-8001-001a2b3c4d5e", 5, "0754d4c0-f100-1553-8001-001a2b3c4d5e"},
      {"0754d4c0-f100-1553-8001-", 5, "0754d4c0-f100-1553-8001-010000000005"},  // no hardware address
      {"00000000-0000-1000-bfff-aa", -1, "00000000-0000-1000-bfff-0100ffffffff"},
      {"0754d4c0-f100-1553-8001-001a2b3c4d5e0", 5, "0754d4c0-f100-1553-8001-010000000005"},
      {"0754d4c0-f100-1553-8001-00:1a:2b:3c:4d", 5, "0754d4c0-f100-1553-8001-010000000005"},
      {"", 7, "4c756d69-7661-7374-0000-000000000007"},
      {"not a uuid", -999944796, "4c756d69-7661-7374-0000-0000c4660da4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(UPnPDeviceUdn(c.stored, c.peerId), c.udn);
  }
}

// A device for bob on a store with four songs by three artists on two albums. Most tests call it
// in process without starting it; those that need the network or the housekeeping task start it
// themselves. The fixture has no teardown of its own, so such a test also stops the device.
class HttpUPnPServerTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    // The names overlap on purpose of the checks: "AC=DC" has an operator sign in a value, "Candy"
    // and "Band" contain "and", and Rock is an artist here and a genre below, so a filter on the
    // wrong field gives another count.
    std::vector<XFile> files = {
        clientcachetest::TrackFile(1, "Band", "Love Song", "Blue"),
        clientcachetest::TrackFile(2, "AC=DC", "Candy and Sugar", "Blue"),
        clientcachetest::TrackFile(3, "Rock", "xylophone", "Red"),
        clientcachetest::TrackFile(4, "Band", "Lovely", "Red"),
    };
    // The first two songs alone are given a genre here, which makes the genre list two entries
    // long: Rock with song 1 and Pop with song 2.
    files[0].GetMusic()->genre = "Rock";
    files[1].GetMusic()->genre = "Pop";
    _bob = Apply("bob", "home", std::move(files));
    _device = MakeDevice(false);
  }

  // Further devices made here share the store, the buddy and the device id; they differ in the
  // emulation flag alone.
  std::unique_ptr<HttpUPnPServer> MakeDevice(bool emulate) {
    return std::make_unique<HttpUPnPServer>(_cache.get(), _bob, "home: bob:home", false,
                                            "9f1c2d3e-0000-4000-8000-00000000b0b0", 0, emulate);
  }

  int32_t _bob = 0;
  std::unique_ptr<HttpUPnPServer> _device;
};

TEST_F(HttpUPnPServerTest, BrowseArguments) {
  // Index and count must be plain decimal numbers that fit 32 signed bits: a blank, a suffix, a
  // hex prefix, an empty text or 2147483648 fails the call. A negative count is valid but leaves
  // no page, and the index beside it, here -3, is then not used.
  const struct {
    Page page;
    int result;
    bool hasPage;
    int32_t count;
    int32_t offset;
  } kCases[] = {
      // A count of 0 (all) or above the bound is the bound.
      {{"0", "0"}, 0, true, kUPnPMaxReturned, 0},
      {{"10", "0"}, 0, true, kUPnPMaxReturned, 10},
      {{"0", "5"}, 0, true, 5, 0},
      {{"0", "5000"}, 0, true, 5000, 0},
      {{"0", "5001"}, 0, true, kUPnPMaxReturned, 0},
      {{"0", "2147483647"}, 0, true, kUPnPMaxReturned, 0},
      {{"-3", "-1"}, 0, false, 0, 0},
      {{"2147483647", "1"}, 0, true, 1, 2147483647},
      {{"2147483648", "1"}, -1, false, 0, 0},
      {{"1", "-2147483649"}, -1, false, 0, 0},
      {{"1x", "1"}, -1, false, 0, 0},
      {{"", "1"}, -1, false, 0, 0},
      {{" 1", "1"}, -1, false, 0, 0},
      {{"0x10", "1"}, -1, false, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.page.index + "/" + c.page.count);
    KivUpnpService* service = _device->GetContentDirectory();
    KivHttpRequest request;
    KivHttpRequestContext context;
    // The action is put together by hand with an empty request. ObjectID and BrowseFlag are left
    // unset, which shows that the reader does not need them.
    KivUpnpAction action(*service->GetTable().FindAction("Browse"), *service, request, context);
    action.SetInput("Filter", "dc:creator");
    action.SetInput("StartingIndex", c.page.index);
    action.SetInput("RequestedCount", c.page.count);
    action.SetInput("SortCriteria", "-upnp:album");
    UPnPBrowseArguments args;
    ASSERT_EQ(HttpUPnPExtension::ReadBrowseArguments(action, args), c.result);
    // After a failed read the arguments are not looked at; the checks below apply to successful
    // reads.
    if (c.result != 0) continue;
    // Page() is null when the count was negative, so it has to be tested before it is used.
    EXPECT_EQ(args.Page() != nullptr, c.hasPage);
    if (args.Page() != nullptr) {
      EXPECT_EQ(args.Page()->GetCount(), c.count);
      EXPECT_EQ(args.Page()->GetOffset(), c.offset);
    }
    EXPECT_EQ(args.sortOrder, (CatalogueOrder{{{CatalogueField::kMusicAlbum, SortDirection::kDescending}}}));
    // The Filter input named dc:creator alone, so the album property is not selected.
    EXPECT_TRUE(args.filter.Selects(KivDidlFilter::kCreator));
    EXPECT_FALSE(args.filter.Selects(KivDidlFilter::kAlbum));
  }
  // A Search action lacks BrowseFlag but carries all four; GetSortCapabilities none.
  KivUpnpService* service = _device->GetContentDirectory();
  KivHttpRequest request;
  KivHttpRequestContext context;
  KivUpnpAction caps(*service->GetTable().FindAction("GetSortCapabilities"), *service, request, context);
  UPnPBrowseArguments args;
  // Missing inputs are a failure like a malformed number, and are not replaced by defaults.
  EXPECT_EQ(HttpUPnPExtension::ReadBrowseArguments(caps, args), -1);
}

TEST_F(HttpUPnPServerTest, EveryGeneratedOrderRuns) {
  std::set<std::string> texts;
  std::vector<std::pair<std::string, CatalogueOrder>> orders;
  const char* properties[] = {"dc:title", "upnp:artist", "upnp:album"};
  // Every SortCriteria of one to three distinct keys and signs.
  for (int a = 0; a < 3; ++a) {
    for (int b = -1; b < 3; ++b) {
      for (int c = -1; c < 3; ++c) {
        for (int signs = 0; signs < 8; ++signs) {
          std::string criteria = std::string(signs & 1 ? "-" : "+") + properties[a];
          if (b >= 0) criteria += std::string(signs & 2 ? ",-" : ",+") + properties[b];
          if (c >= 0) criteria += std::string(signs & 4 ? ",-" : ",+") + properties[c];
          const CatalogueOrder order = HttpUPnPExtension::ParseSortCriteria(criteria);
          std::string text;
          ASSERT_TRUE(CatalogueOrderText(order, text));
          // Many combinations give the same order, because a repeated property is dropped and a
          // sign bit of an absent key has no effect: "+dc:title,-upnp:artist" arises with the
          // artist as second or as third key. The set keeps one of each text.
          if (texts.insert(text).second) orders.emplace_back(text, order);
        }
      }
    }
  }
  // One key gives 3 choices with 2 signs each (6), two keys 6 sequences with 4 sign pairs (24),
  // and three keys 6 sequences with 8 (48); together 78.
  EXPECT_EQ(orders.size(), 78u);  // 3·2 + 6·4 + 6·8
  const XMusicProfile& profile = *_cache->GetXMusicProfile(nullptr);
  // Two songs from offset 1 on. The catalogue has four, so a full page of two is due whatever the
  // order.
  XPageRequest page(2, 1);
  for (const auto& [text, order] : orders) {
    SCOPED_TRACE(text);
    std::vector<XFile> files;
    // Running the query is the point here: an order text that the database refuses would leave the
    // list without its two songs.
    _cache->GetXFiles(CatalogueMedia::kMusic, _bob, -1, clientcachetest::kCatalogueRevision, FieldFilters(), files,
                      profile, &page, order);
    EXPECT_EQ(files.size(), 2u);
  }
  std::vector<XFile> files;
  // Without a page all four songs are read. Album descending puts Red before Blue, and within an
  // album the names ascend, which gives Lovely and xylophone, then Candy and Sugar and Love Song.
  _cache->GetXFiles(CatalogueMedia::kMusic, _bob, -1, clientcachetest::kCatalogueRevision, FieldFilters(), files,
                    profile, nullptr,
                    CatalogueOrder{{{CatalogueField::kMusicAlbum, SortDirection::kDescending},
                                    {CatalogueField::kMusicName, SortDirection::kAscending}}});
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].GetMusic()->name, "Lovely");
  EXPECT_EQ(files[1].GetMusic()->name, "xylophone");
  EXPECT_EQ(files[2].GetMusic()->name, "Candy and Sugar");
  EXPECT_EQ(files[3].GetMusic()->name, "Love Song");
}

TEST_F(HttpUPnPServerTest, RootBrowsePaging) {
  // The root has two children, Music and then Pictures. A count of 0 gives the rest from the index
  // on, so index 1 gives Pictures and index 2 an empty document; a count of -1 gives nothing.
  // TotalMatches stays 2 throughout.
  const struct {
    const char* index;
    const char* count;
    const char* returned;
    const char* golden;
  } kCases[] = {
      {"0", "1", "1", "RootMusic.xml"},
      {"1", "0", "1", "RootPictures.xml"},
      {"2", "0", "0", "Empty.xml"},
      {"0", "0", "2", "RootBoth.xml"},
      {"0", "-1", "0", "Empty.xml"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.index) + "/" + c.count);
    auto reply = upnptest::Browse(*_device, "0", "BrowseDirectChildren", {c.index, c.count});
    ASSERT_EQ(reply.result, 0);
    EXPECT_EQ(reply.Out("NumberReturned"), c.returned);
    EXPECT_EQ(reply.Out("TotalMatches"), "2");
    EXPECT_EQ(reply.Out("UpdateID"), "2");
    ExpectGolden(reply.Out("Result"), c.golden);
  }
  auto meta = upnptest::Browse(*_device, "0", "BrowseMetadata");
  ASSERT_EQ(meta.result, 0);
  // Metadata describes the root itself, so both numbers are 1 although the root has two children.
  EXPECT_EQ(meta.Out("NumberReturned"), "1");
  EXPECT_EQ(meta.Out("TotalMatches"), "1");
  ExpectGolden(meta.Out("Result"), "RootMetadata.xml");
  // Filter: only the properties asked for beside the fixed ones.
  auto filtered = upnptest::Browse(*_device, "0", "BrowseMetadata", {"0", "0", "", "dc:title"});
  EXPECT_EQ(filtered.Out("Result").find("childCount"), std::string::npos);
}

// A Browse reaches the object whose id is the longest that begins the requested one: a
// family's member ("ArtistSong/1") is not taken for a family whose id it also begins with
// ("Artist").
TEST_F(HttpUPnPServerTest, BrowseReachesTheObjectWithTheLongestIdBeginningTheRequest) {
  // A container may be asked for by its number or its name, but the answer carries the number:
  // "Music" comes back as "1". "Artist" and "Albumx" begin with a known word, yet name no object
  // and give 701. "All Containers" reaches an object that cannot be browsed, hence 800.
  const struct {
    const char* id;
    int fault;
    const char* answeredId;  // of the one object in the metadata answer
    const char* upnpClass;
  } kCases[] = {
      {"0", 0, "0", "object.container"},
      {"Music", 0, "1", "object.container"},
      {"Pictures", 0, "3", "object.container"},
      {"All Music", 0, "4", "object.container"},
      {"Artists", 0, "6", "object.container"},
      {"Albums", 0, "7", "object.container"},
      {"Artist/Band", 0, "Artist/Band", "object.container.person.musicArtist"},
      {"Album/Blue", 0, "Album/Blue", "object.container.album.musicAlbum"},
      {"Genre/Rock", 0, "Genre/Rock", "object.container.genre.musicGenre"},
      {"ArtistSong/1", 0, "ArtistSong/1", "object.item.audioItem.musicTrack"},
      {"AlbumSong/1", 0, "AlbumSong/1", "object.item.audioItem.musicTrack"},
      {"AllMusicSong/1", 0, "AllMusicSong/1", "object.item.audioItem.musicTrack"},
      {"Song/1", 0, "Song/1", "object.item.audioItem.musicTrack"},
      {"Artist", 701, "", ""},
      {"Albumx", 701, "", ""},
      {"Folder/1", 701, "", ""},
      {"All Containers", 800, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto reply = upnptest::Browse(*_device, c.id, "BrowseMetadata");
    EXPECT_EQ(reply.fault, c.fault);
    // A refused Browse has no Result to look into, so the remaining checks are for the answered
    // ids.
    if (c.fault != 0) continue;
    ASSERT_EQ(reply.Out("NumberReturned"), "1");
    const std::string& didl = reply.Out("Result");
    EXPECT_NE(didl.find(std::string(" id=\"") + c.answeredId + "\""), std::string::npos) << didl;
    EXPECT_NE(didl.find(std::string("<upnp:class>") + c.upnpClass + "</upnp:class>"), std::string::npos) << didl;
  }
}

// The fixed containers as players walk them: from the root, every container the table lists
// is reached once, under the parent it names, and each fixed container's childCount (in
// its metadata and in its parent's listing) and its listing's TotalMatches are the number
// of rows listed under it.
TEST_F(HttpUPnPServerTest, FixedContainersAreTheTable) {
  std::map<std::string, const UPnPContainerRow*> fixed;
  for (const UPnPContainerRow& row : kUPnPContainers) fixed[row.id] = &row;
  // The root stands in no listing, so it is entered here by hand; the final check expects it among
  // the reached ids.
  std::set<std::string> reached = {"0"};
  std::vector<const UPnPContainerRow*> toWalk = {&UPnPContainer(UPnPContainerKind::kRoot)};
  while (!toWalk.empty()) {
    // The reference is to the row in the table and not to the vector's element, so it stays valid
    // after the pop_back and the push_back calls below.
    const UPnPContainerRow& parent = *toWalk.back();
    toWalk.pop_back();
    SCOPED_TRACE(parent.id);
    const std::string count = std::to_string(UPnPChildCount(parent.kind));
    auto meta = upnptest::Browse(*_device, parent.id, "BrowseMetadata");
    ASSERT_EQ(meta.result, 0);
    const kivtest::DidlDocument self = kivtest::ReadDidl(meta.Out("Result"));
    ASSERT_EQ(self.objects.size(), 1u);
    EXPECT_EQ(self.objects[0].Attr("parentID"), parent.parentId);
    auto children = upnptest::Browse(*_device, parent.id, "BrowseDirectChildren");
    ASSERT_EQ(children.result, 0);
    const kivtest::DidlDocument listing = kivtest::ReadDidl(children.Out("Result"));
    ASSERT_TRUE(listing.parsed);
    // Only a listing of fixed containers is the table's to count.
    bool onlyFixed = true;
    for (const kivtest::DidlObject& child : listing.objects) {
      // Artists, songs and other entries of the catalogue may stand among the children. They have
      // no row in the table, so they are neither checked nor walked further.
      const auto row = fixed.find(child.Attr("id"));
      if (row == fixed.end()) {
        onlyFixed = false;
        continue;
      }
      EXPECT_EQ(child.Attr("parentID"), parent.id) << child.Attr("id");
      EXPECT_EQ(child.Attr("childCount").empty(), false) << child.Attr("id");
      // insert reports false for an id that is already there, which catches a container listed
      // under two parents.
      EXPECT_TRUE(reached.insert(row->second->id).second) << "reached twice: " << row->second->id;
      toWalk.push_back(row->second);
    }
    // A row without fixed children, such as a list of songs, takes its counts from the catalogue,
    // so the table cannot tell them and the comparison is left out.
    if (UPnPChildCount(parent.kind) > 0) {
      EXPECT_TRUE(onlyFixed);
      EXPECT_EQ(self.objects[0].Attr("childCount"), count);
      EXPECT_EQ(children.Out("TotalMatches"), count);
      EXPECT_EQ(std::to_string(listing.objects.size()), count);
    }
  }
  for (const UPnPContainerRow& row : kUPnPContainers) {
    // The comparison goes both ways: a listed row must have been reached, and a row marked as not
    // listed must not turn up in the walk.
    const bool listed = row.kind == UPnPContainerKind::kRoot || row.listedAt != kUPnPNotListed;
    EXPECT_EQ(reached.count(row.id) == 1, listed) << row.id;
  }
}

TEST_F(HttpUPnPServerTest, BrowseDispatchAndRefusals) {
  // Unclaimed: no such object, whether its metadata or its children are asked for.
  for (const char* id : {"8", "All Videos", "b", "nothing"}) {
    SCOPED_TRACE(id);
    for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
      auto answer = upnptest::Browse(*_device, id, flag);
      EXPECT_NE(answer.result, 0);
      EXPECT_EQ(answer.fault, 701);
    }
  }
  // The aggregating objects cannot be browsed.
  for (const char* id : {"All Containers", "All Entries", "General Search"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(upnptest::Browse(*_device, id, "BrowseMetadata").fault, 800);
    EXPECT_EQ(upnptest::Browse(*_device, id, "BrowseDirectChildren").fault, 800);
  }
  // A bad number is the object's failure, not an empty page.
  EXPECT_EQ(upnptest::Browse(*_device, "0", "BrowseDirectChildren", {"1", "4294967296"}).fault, 800);
  // The object exists but the flag is neither of the two known ones: the fault is 402, about the
  // arguments, and not 701.
  EXPECT_EQ(upnptest::Browse(*_device, "0", "Other").fault, 402);
}

TEST_F(HttpUPnPServerTest, SearchDispatch) {
  kivtest::LogCapture log;
  // The totals follow from the four songs. Containers: 3 artists + 2 albums + 2 genres + 3 artists
  // again = 10. "Lov" is in Love Song and Lovely. "Band" is an artist and not a title, so the
  // title search finds nothing, whereas artist Band with genre Rock is song 1.
  const struct {
    const char* container;
    const char* criteria;
    const char* answeredBy;  // the object's log line
    const char* totalMatches;
  } kCases[] = {
      // The music lists: 3 artists, 2 albums, 2 genres, and the artists again (Artist/...).
      {"0", R"(upnp:class contains "object.container")", "All Container Search (Root : ", "10"},
      {"0", "upnp:class exists true", "General Search (Root : ", "4"},
      {"0", R"(dc:title contains "Lov")", "General Search (Root : ", "2"},
      {"0", R"(upnp:artist = "AC=DC")", "General Search (Root : ", "1"},
      {"0", R"(dc:title = "Band" and upnp:genre = "Rock")", "General Search (Root : ", "0"},
      {"0", R"(upnp:artist = "Band" and upnp:genre = "Rock")", "General Search (Root : ", "1"},
      {"0", "*", "Root Container Search (Root : *)", "4"},
      {"1", "upnp:class exists", "General Search (Music : upnp:class exists)", "4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.criteria);
    // Lines of the earlier cases have to go, or one of them could satisfy the check for the object
    // that answers this case.
    log.Clear();
    auto reply = upnptest::Search(*_device, c.container, c.criteria);
    ASSERT_EQ(reply.result, 0);
    EXPECT_TRUE(log.Contains(c.answeredBy)) << log.Text();
    EXPECT_EQ(reply.Out("TotalMatches"), c.totalMatches);
    EXPECT_EQ(reply.Out("UpdateID"), "2");
  }
  // Empty criteria: the kit browses; an unclaimed container becomes a General Search.
  log.Clear();
  auto all = upnptest::Search(*_device, "nothing", "");
  ASSERT_EQ(all.result, 0);
  EXPECT_TRUE(log.Contains("General Search (Root : )")) << log.Text();
  EXPECT_EQ(all.Out("TotalMatches"), "4");
  // Here the container does exist, so empty criteria list the root's two children, where the
  // unknown container above gave all four songs.
  auto root = upnptest::Search(*_device, "0", "");
  EXPECT_EQ(root.Out("TotalMatches"), "2");
}

TEST_F(HttpUPnPServerTest, CapabilitiesAndProtocolInfo) {
  KivUpnpService* directory = _device->GetContentDirectory();
  auto sort = upnptest::RunAction(*_device, directory, "GetSortCapabilities", {});
  // These are the three properties that ParseSortCriteria accepts. The genre can be searched but
  // not sorted by, and so appears in the second list alone.
  EXPECT_EQ(sort.Out("SortCaps"), "dc:title,upnp:artist,upnp:album");
  auto search = upnptest::RunAction(*_device, directory, "GetSearchCapabilities", {});
  // Only properties a filter reads.
  EXPECT_EQ(search.Out("SearchCaps"), "upnp:class,dc:title,upnp:artist,dc:creator,upnp:album,upnp:genre,@refID");
  // This action belongs to the connection manager, another service of the same device, so it is
  // dispatched to that one.
  auto info = upnptest::RunAction(*_device, _device->GetConnectionManager(), "GetProtocolInfo", {});
  EXPECT_EQ(info.result, 0);
  // The value is one comma-separated list, compared whole, so the order of the two formats matters
  // as well as their fields.
  EXPECT_EQ(info.Out("Source"),
            "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=1;"
            "DLNA.ORG_FLAGS=21100000000000000000000000000000,"
            "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMAFULL;DLNA.ORG_OP=01");
  auto id = upnptest::RunAction(*_device, directory, "GetSystemUpdateID", {});
  EXPECT_EQ(id.Out("Id"), "2");
}

TEST_F(HttpUPnPServerTest, RegistrarAdmitsWhatTheListenerAdmits) {
  const struct {
    bool localOnly;
    const char* local;
    const char* remote;
    bool allowed;
  } kCases[] = {
      {true, "127.0.1.5", "127.0.1.77", true},
      {true, "192.168.4.2", "192.168.4.9", true},
      {true, "192.168.4.2", "127.0.0.1", true},
      {true, "192.168.4.2", "192.168.4.2", true},
      {true, "192.168.4.2", "192.168.5.9", false},
      {true, "127.0.0.1", "10.0.0.1", false},
      {false, "192.168.4.2", "10.0.0.1", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.remote) + " -> " + c.local);
    // One device serves the whole table, so each case has to set its own mode; otherwise that of
    // the case before would hold.
    _device->SetLocalOnly(c.localOnly);
    KivUpnpService* registrar = _device->GetRegistrar();
    ActionCall call({{"DeviceID", "x"}}, {}, c.local, c.remote);
    for (const char* name : {"IsAuthorized", "IsValidated"}) {
      auto reply = upnptest::RunAction(*_device, registrar, name, call);
      // A refused caller gets a failed action and not a Result of 0, so the Result is read for
      // admitted callers alone.
      EXPECT_EQ(reply.result == 0, c.allowed) << name;
      if (c.allowed) {
        EXPECT_EQ(reply.Out("Result"), "1") << name;
      }
    }
    // RegisterDevice does not depend on the address: it succeeds with an empty answer in the
    // refused cases too.
    auto reg = upnptest::RunAction(*_device, registrar, "RegisterDevice",
                                   ActionCall({{"RegistrationReqMsg", "abc"}}, {}, c.local, c.remote));
    EXPECT_EQ(reg.result, 0);
    EXPECT_EQ(reg.Out("RegistrationRespMsg"), "");
  }
}

TEST_F(HttpUPnPServerTest, HousekeepingPublishesGrowthFromZero) {
  // A buddy online before its catalogue: revision 0 at construction.
  InsertPeer("eve", "den", ClientCache::makePeerId(Peer("eve", "den")));
  const int32_t eve = ClientCache::makePeerId(Peer("eve", "den"));
  HttpUPnPServer device(_cache.get(), eve, "den: eve:den", false, "", 0, false);
  KivUpnpService* directory = device.GetContentDirectory();
  EXPECT_EQ(directory->GetStateVariable("SystemUpdateID"), "0");
  EXPECT_EQ(directory->GetStateVariable("ContainerUpdateIDs"), "1,0");
  // The stored revision is still 0, equal to the one the device started with, so this round
  // changes nothing.
  device.DoHouseKeeping();
  EXPECT_EQ(device.GetUpdateId(), 0);
  Seed("update PEERS set DatabaseRevision = 5 where Id = " + std::to_string(eve) + ";");
  // The capture begins after the first round, so the counts of "Update" below cover the changes
  // made from here on.
  kivtest::LogCapture log;
  device.DoHouseKeeping();
  EXPECT_EQ(device.GetUpdateId(), 5);
  EXPECT_EQ(directory->GetStateVariable("ContainerUpdateIDs"), "1,5");
  EXPECT_EQ(directory->GetStateVariable("SystemUpdateID"), "5");
  EXPECT_TRUE(log.Contains("HttpUPnPServer::DoHouseKeeping(5) Update"));
  // Equal publishes nothing.
  device.DoHouseKeeping();
  EXPECT_EQ(log.Count("Update"), 1);
  // Down is a new catalogue (the copy was dropped): control points are shown a higher id,
  // above the 5 they saw, while objects are read at the copy's own revision.
  Seed("update PEERS set DatabaseRevision = 3 where Id = " + std::to_string(eve) + ";");
  device.DoHouseKeeping();
  // The id has to rise above the 5 already announced although the revision fell to 3. From here it
  // runs 6 ahead of the revision: 3 + 6 = 9, and revision 4 below gives 10.
  EXPECT_EQ(device.GetUpdateId(), 9);
  EXPECT_EQ(device.GetRevision(), 3);
  EXPECT_EQ(directory->GetStateVariable("SystemUpdateID"), "9");
  Seed("update PEERS set DatabaseRevision = 4 where Id = " + std::to_string(eve) + ";");
  device.DoHouseKeeping();
  EXPECT_EQ(directory->GetStateVariable("ContainerUpdateIDs"), "1,10");
  EXPECT_EQ(device.GetRevision(), 4);
  // The updates are those to 5, 9 and 10; the round with an equal revision wrote no line.
  EXPECT_EQ(log.Count("Update"), 3);
}

// A started device's housekeeping sleeps until the catalogue signals a stored delta of its
// buddy: the new revision is announced with the clock standing still, so nothing waits for
// a polling round.
TEST_F(HttpUPnPServerTest, StartedDeviceAnnouncesANewRevisionWithoutPolling) {
  // This clock moves when a test advances it, and this test does not. The waits below can
  // therefore end through a signal and not through an elapsed interval.
  KivScopedTestClock clock;
  kivtest::LogCapture log;
  ASSERT_EQ(_device->Start(), 0);
  KivUpnpService* directory = _device->GetContentDirectory();
  EXPECT_EQ(_device->GetUpdateId(), 2);
  // Another buddy's delta is not this device's news.
  Apply("ann", "attic", {clientcachetest::TrackFile(9, "Solo", "Alone", "One")});
  // Deleting a song is a delta that raises bob's revision from 2 to 3.
  Delete("bob", "home", {4});
  // SystemUpdateID is the last thing housekeeping sets.
  ASSERT_TRUE(kivtest::WaitUntil([&] { return directory->GetStateVariable("SystemUpdateID") == "3"; }))
      << _device->GetUpdateId();
  EXPECT_EQ(_device->GetUpdateId(), 3);
  EXPECT_EQ(directory->GetStateVariable("ContainerUpdateIDs"), "1,3");
  Delete("bob", "home", {3});
  ASSERT_TRUE(kivtest::WaitUntil([&] { return directory->GetStateVariable("SystemUpdateID") == "4"; }))
      << _device->GetUpdateId();
  EXPECT_EQ(_device->GetUpdateId(), 4);
  // The two lines are those of bob's two deletions. The delta of ann, stored in the same catalogue
  // before them, added none.
  EXPECT_EQ(log.Count("HttpUPnPServer::DoHouseKeeping("), 2);
  // Stopped, the device hears no more (its task is gone: nothing to wake).
  EXPECT_EQ(_device->Stop(), 0);
  Delete("bob", "home", {2});
  EXPECT_EQ(_device->GetUpdateId(), 4);
  EXPECT_EQ(directory->GetStateVariable("SystemUpdateID"), "4");
}

TEST_F(HttpUPnPServerTest, TailoredDescriptions) {
  // A Microsoft-Windows User-Agent, in any of the letter cases shown, gets the Microsoft form even
  // without emulation. With emulation the Sonos does too, and so does the PlayStation when its
  // X-AV-Client-Info comes with a User-Agent; the same kind of header without one does not
  // suffice. A request without headers gets the plain form.
  const struct {
    bool emulate;
    std::vector<std::pair<std::string, std::string>> headers;
    bool microsoft;
  } kCases[] = {
      {false, {{"User-Agent", "Microsoft-Windows/6.1 UPnP/1.0"}}, true},
      {false, {{"User-Agent", "microsoft-windows/6.1"}}, true},
      {false, {{"User-Agent", "Linux UPnP/1.0 Sonos/29.3"}}, false},
      {true, {{"User-Agent", "Linux UPnP/1.0 Sonos/29.3"}}, true},
      {true, {{"X-AV-Client-Info", "av=5.0; cn=\"Sony\"; mn=\"PLAYSTATION 3\""}}, false},
      {true, {{"User-Agent", "UPnP/1.0"}, {"X-AV-Client-Info", "mn=\"PLAYSTATION 3\""}}, true},
      {true, {{"User-Agent", "gupnp"}}, false},
      {true, {}, false},
  };
  for (const auto& c : kCases) {
    // A new device for each case, used for two rounds: anything the first answer left behind in
    // the device would show in the second.
    auto device = MakeDevice(c.emulate);
    for (int round = 0; round < 2; ++round) {  // nothing of the first stays
      KivHttpRequest request;
      for (const auto& [name, value] : c.headers) request._headers.Set(name, value);
      KivHttpResponse response(200, "OK", "HTTP/1.1");
      ASSERT_EQ(device->ProcessGetDescription(request, KivHttpRequestContext(), response), 0);
      const std::string body = response.GetEntity().GetBody();
      SCOPED_TRACE(body);
      // Comparing the found state with the expected flag checks both directions: the Microsoft
      // values must be there in the tailored form and absent from the plain one.
      EXPECT_EQ(body.find("<manufacturer>Microsoft</manufacturer>") != std::string::npos, c.microsoft);
      EXPECT_EQ(body.find("<modelNumber>12.0</modelNumber>") != std::string::npos, c.microsoft);
      // The model name, the friendly name and the DLNA class are the same in both forms, so they
      // are expected whatever the headers say.
      EXPECT_NE(body.find("<modelName>Windows Media Player Sharing</modelName>"), std::string::npos);
      EXPECT_NE(body.find("<friendlyName>home: bob:home</friendlyName>"), std::string::npos);
      EXPECT_NE(body.find("<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>"), std::string::npos);
    }
    // Tailoring changes the answer and not the device: its own information still names the default
    // manufacturer after a Microsoft answer. Were it altered, the next player would get the wrong
    // form.
    EXPECT_EQ(device->GetInfo().manufacturer, kKivUpnpDefaultManufacturer);
  }
}

// The descriptions as served, plain and tailored for a Windows Media player.
TEST_F(HttpUPnPServerTest, DescriptionGoldens) {
  // The two User-Agents select the two forms told apart in the test above; here the whole text is
  // compared, so a changed element, icon or service entry shows as well.
  const struct {
    const char* userAgent;
    const char* golden;
  } kCases[] = {
      {"gupnp", "Description.xml"},
      {"Microsoft-Windows/6.1 UPnP/1.0", "DescriptionMicrosoft.xml"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.golden);
    KivHttpRequest request;
    request._headers.Set("User-Agent", c.userAgent);
    KivHttpResponse response(200, "OK", "HTTP/1.1");
    ASSERT_EQ(_device->ProcessGetDescription(request, KivHttpRequestContext(), response), 0);
    ExpectGolden(response.GetEntity().GetBody(), c.golden);
  }
}

// Every short id a player may send, with what it maps to where the map changes it.
TEST(HttpUPnPServerStaticTest, ContainerIdMapGolden) {
  std::string map;
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(std::to_string(i));
  for (char c = 'A'; c <= 'Z'; ++c) ids.emplace_back(1, c);
  for (char c = 'a'; c <= 'z'; ++c) ids.emplace_back(1, c);
  for (const std::string& id : ids) {
    const std::string mapped = HttpUPnPServer::MapContainerId(id);
    // Ids that map to themselves are left out, so the golden file has one line for each mapped id.
    // An id that gains or loses a mapping adds or removes a line.
    if (mapped != id) map += id + " " + mapped + "\n";
  }
  ExpectGolden(map, "ContainerIdMap.txt");
}

TEST_F(HttpUPnPServerTest, MediaPathFollowsEmulation) {
  EXPECT_EQ(_device->GetMediaPath(), "/Play");
  // The path is settled by the flag given at construction, so a second device is needed to see the
  // other one; it lasts until the end of this statement.
  EXPECT_EQ(MakeDevice(true)->GetMediaPath(), "/WMPNSSv4");
  EXPECT_EQ(_device->GetAlbumArtPath(), "/AlbumArt");
}

}  // namespace

namespace {

// curl's POST of one control action to the started device; the reply with its head.
std::string PostAction(int port, const char* service, const char* controlPath, const std::string& name,
                       const std::string& args, const std::string& header = "") {
  kivtest::TempDir dir;
  const std::string file = dir.File("body.xml");
  // The arguments go into the envelope as they are, so a caller has to escape them for XML. Sent
  // from a file, the body needs no quoting for the shell, and --data-binary leaves its bytes
  // unchanged.
  EXPECT_TRUE(kivtest::WriteFile(
      file, "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
                name + " xmlns:u=\"" + service + "\">" + args + "</u:" + name + "></s:Body></s:Envelope>"));
  std::string output;
  // With -i the status line and the headers precede the body in the output, which the callers rely
  // on. The exit status is not looked at: when curl fails, the output lacks the expected status
  // line and the caller's check fails. The extra header stands in single quotes and so must not
  // contain one.
  kivtest::RunCommand(std::string("curl -s -i --max-time 10 -H 'Content-Type: text/xml; charset=\"utf-8\"' ") +
                          "-H 'SOAPACTION: \"" + service + "#" + name + "\"' " +
                          (header.empty() ? "" : "-H '" + header + "' ") + "--data-binary @" + file +
                          " 'http://127.0.0.1:" + std::to_string(port) + controlPath + "'",
                      &output);
  return output;
}

TEST_F(HttpUPnPServerTest, StartsAsADeviceAndAnswersOverHttp) {
  ASSERT_EQ(_device->Start(), 0);
  // The port is asked for after Start, when the device is listening; the URLs and the requests
  // below are built from it.
  const int port = _device->GetPort();
  ASSERT_GT(port, 0);
  EXPECT_NE(_device->GetFileServer(), nullptr);
  EXPECT_EQ(_device->GetMediaUrl().rfind("http://", 0), 0u);
  EXPECT_NE(_device->GetMediaUrl().find(":" + std::to_string(port) + "/Play"), std::string::npos);
  const KivUpnpServiceTable& cd = _device->GetContentDirectory()->GetTable();
  const std::string reply = PostAction(
      port, cd.serviceType, cd.ControlPath().c_str(), "Browse",
      "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
      "<StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount><SortCriteria></SortCriteria>");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
  // One child was requested of the root's two, hence 1 and 2; the last number is the catalogue's
  // revision.
  EXPECT_NE(reply.find("<NumberReturned>1</NumberReturned><TotalMatches>2</TotalMatches><UpdateID>2</UpdateID>"),
            std::string::npos)
      << reply;
  // The DIDL travels as text inside the SOAP reply, so its tags arrive escaped once.
  EXPECT_NE(reply.find("&lt;dc:title&gt;Music&lt;/dc:title&gt;"), std::string::npos) << reply;
  std::string description;
  // The description is fetched over HTTP with the User-Agent that selects the Microsoft form,
  // which shows that the header reaches the tailoring through the server as well.
  kivtest::RunCommand("curl -s --max-time 10 -A 'Microsoft-Windows/6.1 UPnP/1.0' 'http://127.0.0.1:" +
                          std::to_string(port) + "/description.xml'",
                      &description);
  EXPECT_NE(description.find("<manufacturer>Microsoft</manufacturer>"), std::string::npos) << description;
  EXPECT_NE(description.find("<url>/Images/Main-Mark_48px.png</url>"), std::string::npos) << description;
  EXPECT_EQ(_device->Stop(), 0);
}

}  // namespace

namespace {

// One HTTP answer as curl stored it, with the headers and the body from separate files. Without a
// line end in the head, StatusLine returns the whole of it, which is empty when no answer came.
struct CurlReply {
  std::string head;
  std::string body;
  std::string StatusLine() const { return head.substr(0, head.find("\r\n")); }
};

// The device is started for each test and serves its icons from the source folder. Curl sends a
// request for a path to the device's port and reads back what curl wrote to the two files.
class HttpUPnPMediaPathsTest : public HttpUPnPServerTest {
 protected:
  void SetUp() override {
    HttpUPnPServerTest::SetUp();
    // The folder is set before Start, so it is in place when the first request can arrive.
    _device->SetResourceFolder(KIV_ICON_FOLDER);
    ASSERT_EQ(_device->Start(), 0);
  }
  void TearDown() override { _device->Stop(); }
  CurlReply Curl(const std::string& options, const std::string& path) {
    CurlReply reply;
    const std::string headFile = _dir.File("head"), bodyFile = _dir.File("body");
    // Both files are reused for each request. If curl gets no body or no answer it may not write
    // them, and the content of the request before would be read as this one's.
    std::remove(headFile.c_str());
    std::remove(bodyFile.c_str());
    // The options are put in as they are, while the path is quoted for the shell, so characters
    // such as "?" and "%" in it reach curl unchanged.
    kivtest::RunCommand("curl -s --max-time 20 -D " + headFile + " -o " + bodyFile + " " + options +
                            " 'http://127.0.0.1:" + std::to_string(_device->GetPort()) + path + "'",
                        nullptr);
    reply.head = kivtest::ReadFile(headFile);
    reply.body = kivtest::ReadFile(bodyFile);
    return reply;
  }
};

TEST_F(HttpUPnPMediaPathsTest, ImagesAndRefusals) {
  const std::string icon = kivtest::ReadFile(std::string(KIV_ICON_FOLDER) + "/Images/Main-Mark_48px.png");
  // The range case below takes the first 100 bytes, which is a true part of the file when the file
  // is longer than that.
  ASSERT_GT(icon.size(), 100u);
  // curl by itself would resolve "/../" before sending; --path-as-is makes the device see it, once
  // plain and once percent-encoded. The range 0-99 includes both ends and so is 100 bytes; one
  // that starts past the file's end is 416. There are two kinds of 404: "File Not Found" under
  // HTTP/1.0, and "Not Found" under HTTP/1.1 for "/play" and for the path with a zero byte.
  const struct {
    const char* options;
    const char* path;
    const char* status;
    std::string body;
  } kCases[] = {
      {"", "/Images/Main-Mark_48px.png", "HTTP/1.1 200 OK", icon},
      {"-r 0-99", "/Images/Main-Mark_48px.png", "HTTP/1.1 206 Partial Content", icon.substr(0, 100)},
      {"-I", "/Images/Main-Mark_48px.png", "HTTP/1.1 200 OK", ""},
      {"-r 99999-", "/Images/Main-Mark_48px.png", "HTTP/1.1 416 Requested range not satisfiable", ""},
      {"--path-as-is", "/Images/../Images/Main-Mark_48px.png", "HTTP/1.0 404 File Not Found", ""},
      {"--path-as-is", "/Images/%2e%2e/UPnPDeviceTests", "HTTP/1.0 404 File Not Found", ""},
      {"", "/Images/", "HTTP/1.0 404 File Not Found", ""},
      {"", "/Images/missing.png", "HTTP/1.0 404 File Not Found", ""},
      {"", "/Images/a%00b.png", "HTTP/1.1 404 Not Found", ""},
      {"", "/Images/%ff.png", "HTTP/1.0 404 File Not Found", ""},
      // The icons as the description lists them.
      {"", "/Images/Main-Mark_120px.jpg", "HTTP/1.1 200 OK",
       kivtest::ReadFile(std::string(KIV_ICON_FOLDER) + "/Images/Main-Mark_120px.jpg")},
      // Media paths: two segments, an id past 32 bits and an unknown song are refusals.
      {"", "/Play/1234.mp3", "HTTP/1.0 404 File Not Found", ""},
      {"", "/Play/7/4294967296.mp3", "HTTP/1.0 404 File Not Found", ""},
      {"", "/Play/7/999.mp3", "HTTP/1.0 404 File Not Found", ""},
      {"-X POST", "/Play/7/1.mp3", "HTTP/1.0 500 Internal Server Error", ""},
      {"", "/AlbumArt/7/1.jpg", "HTTP/1.0 404 File Not Found", ""},
      {"", "/View/7/999.jpg?imageSize=smallImage", "HTTP/1.0 404 File Not Found", ""},
      // Letter case counts in the routing: not a file request.
      {"", "/play/7/1.mp3", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.path);
    const CurlReply reply = Curl(c.options, c.path);
    EXPECT_EQ(reply.StatusLine(), c.status) << reply.head;
    // A HEAD answer has no body, but it still has to state the length that a GET would send, here
    // the whole icon.
    if (std::string(c.options) == "-I") {  // curl writes the head as the body
      EXPECT_NE(reply.head.find("Content-Length: " + std::to_string(icon.size())), std::string::npos);
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

// Concurrent requests on one object: each Browse gets the page and Filter it asked for, each
// description the form its User-Agent asks for.
TEST_F(HttpUPnPServerTest, ConcurrentRequestsKeepTheirOwnArguments) {
  // The threads count their mismatches here instead of reporting each one, and the count is
  // compared once they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // The wanted form changes with each round of a thread and, in the same round, differs
        // between neighbouring threads. Threads with an even number browse and the others ask for
        // descriptions, all on one device.
        const bool second = (t + round) % 2 == 1;
        if (t % 2 == 0) {
          auto reply = upnptest::Browse(*_device, "0", "BrowseDirectChildren",
                                        {second ? "1" : "0", "1", "", second ? "dc:title" : "*"});
          const std::string& didl = reply.Out("Result");
          const bool ok = reply.result == 0 && reply.Out("NumberReturned") == "1" &&
                          (didl.find(second ? "Pictures" : "Music") != std::string::npos) &&
                          (didl.find("childCount") == std::string::npos) == second;
          if (!ok) ++wrong;
        } else {
          KivHttpRequest request;
          request._headers.Set("User-Agent", second ? "Microsoft-Windows/6.1 UPnP/1.0" : "gupnp");
          KivHttpResponse response(200, "OK", "HTTP/1.1");
          _device->ProcessGetDescription(request, KivHttpRequestContext(), response);
          const bool microsoft =
              response.GetEntity().GetBody().find("<manufacturer>Microsoft</manufacturer>") != std::string::npos;
          if (microsoft != second) ++wrong;
        }
      }
    });
  }
  // All threads must have ended before the count is read and before the locals they refer to go
  // away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

// A reply with its Date lines left out (two replies are not sent in the same second).
std::string WithoutDate(const std::string& reply) {
  std::string out;
  size_t at = 0;
  while (at < reply.size()) {
    size_t end = reply.find("\r\n", at);
    // The line end is taken along with its line, so the kept lines join up unchanged. The last
    // piece may have no line end and then runs to the end of the reply.
    end = end == std::string::npos ? reply.size() : end + 2;
    // The comparison is made at the start of a line, so "Date:" further inside a line does not
    // drop it.
    if (reply.compare(at, 5, "Date:") != 0) out.append(reply, at, end - at);
    at = end;
  }
  return out;
}

// Songs enough for two batches of a listing, with text that the reply escapes twice.
class HttpUPnPStreamedPageTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    std::vector<XFile> files;
    for (uint32_t id = 1; id <= 300; ++id) {
      const std::string n = std::to_string(id);
      // 7 and 300 have no common factor, so id * 7 % 300 + 1 yields each number from 1 to 300
      // once, in another order than the loop: 1 becomes 8, 43 becomes 2 and 300 becomes 1. The
      // names have characters that XML escapes, and each fifth title has letters of more than one
      // byte, so lengths in bytes and in characters differ.
      XFile file = clientcachetest::TrackFile(id * 7 % 300 + 1, "Artist & <" + std::to_string(id % 7) + ">",
                                              "Song \"" + n + "\"" + (id % 5 == 0 ? " é & ü" : ""),
                                              "Album " + std::to_string(id % 13));
      // Each genre gets half of the songs, 150.
      file.GetMusic()->genre = id % 2 == 0 ? "Rock" : "Pop";
      files.push_back(std::move(file));
    }
    _bob = Apply("bob", "home", std::move(files));
    _device = std::make_unique<HttpUPnPServer>(_cache.get(), _bob, "home: bob:home", false,
                                               "9f1c2d3e-0000-4000-8000-00000000b0b0", 0, false);
    ASSERT_EQ(_device->Start(), 0);
  }
  void TearDown() override {
    _device->Stop();
    // The setting is shared by the whole process and not kept in the device, so the value found at
    // the start is put back for the tests that follow.
    upnpmusic::SetStreamedPageSongs(_saved);
  }

  // Sends the action to the content directory of the started device. The arguments must already be
  // XML, with their special characters escaped.
  std::string Post(const char* action, const std::string& args, const std::string& header = "") {
    const KivUpnpServiceTable& cd = _device->GetContentDirectory()->GetTable();
    return PostAction(_device->GetPort(), cd.serviceType, cd.ControlPath().c_str(), action, args, header);
  }
  static std::string BrowseArgs(const std::string& object, int start, int count, const std::string& filter = "*",
                                const std::string& sort = "") {
    // The object id is inserted unescaped, so the ids passed here must not contain "&" or "<".
    return "<ObjectID>" + object + "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>" + filter +
           "</Filter><StartingIndex>" + std::to_string(start) + "</StartingIndex><RequestedCount>" +
           std::to_string(count) + "</RequestedCount><SortCriteria>" + sort + "</SortCriteria>";
  }

  // Read while the fixture object is being built, before any test body changes the setting.
  const uint32_t _saved = upnpmusic::StreamedPageSongs();
  int32_t _bob = 0;
  std::unique_ptr<HttpUPnPServer> _device;
};

// A long song page goes out while the catalogue is read: its reply is, byte for byte, the
// one written whole, at every paging (batch edges, past the end), order and kind of listing.
TEST_F(HttpUPnPStreamedPageTest, StreamedPagesAreTheWholeOnesByteForByte) {
  // The quotes are written as entities because the criteria go into the XML body without further
  // escaping.
  const std::string audio = "upnp:class derivedfrom &quot;object.item.audioItem&quot;";
  struct Case {
    const char* action;
    std::string object;  // ObjectID or ContainerID
    std::string criteria;  // Search only
    int start;
    int count;
    const char* sort;
  } cases[] = {
      {"Browse", "4", "", 0, 0, ""},
      {"Browse", "4", "", 0, 10, ""},
      {"Browse", "4", "", 250, 30, ""},
      {"Browse", "4", "", 255, 2, "+dc:title"},
      {"Browse", "4", "", 290, 50, "-upnp:album,+dc:title"},
      {"Browse", "4", "", 400, 5, ""},
      {"Browse", "Genre/Rock", "", 0, 0, "+upnp:artist"},
      {"Browse", "Artist/Artist & <3>", "", 10, 0, ""},
      {"Search", "4", audio, 0, 0, ""},
      {"Search", "4", audio, 200, 100, "+dc:title"},
      {"Search", "0", "dc:title contains &quot;é&quot;", 0, 0, ""},
  };
  for (const Case& c : cases) {
    // The request needs the artist's name escaped for XML, while the table and the trace keep it
    // readable.
    const std::string object = c.object == "Artist/Artist & <3>" ? "Artist/Artist &amp; &lt;3&gt;" : c.object;
    const std::string args =
        std::string(c.action) == "Browse"
            ? "<ObjectID>" + object + "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
            : "<ContainerID>" + object + "</ContainerID><SearchCriteria>" + c.criteria + "</SearchCriteria>";
    const std::string tail = "<Filter>*</Filter><StartingIndex>" + std::to_string(c.start) +
                             "</StartingIndex><RequestedCount>" + std::to_string(c.count) +
                             "</RequestedCount><SortCriteria>" + c.sort + "</SortCriteria>";
    SCOPED_TRACE(std::string(c.action) + " " + c.object + " " + std::to_string(c.start) + "+" +
                 std::to_string(c.count) + " " + c.sort);
    // No page has as many songs as this threshold, so the reply is written whole. With the
    // threshold at 1 below, a page with a single song is already streamed.
    upnpmusic::SetStreamedPageSongs(UINT32_MAX);
    const std::string whole = Post(c.action, args + tail);
    ASSERT_EQ(whole.rfind("HTTP/1.1 200 OK", 0), 0u) << whole;
    // The capture starts after the whole reply, so a line about streaming can stem from the second
    // request alone.
    kivtest::LogCapture log;
    upnpmusic::SetStreamedPageSongs(1);
    const std::string streamed = Post(c.action, args + tail);
    // The two replies are compared inside EXPECT_TRUE, so a failure prints their sizes and not two
    // long documents.
    EXPECT_TRUE(WithoutDate(streamed) == WithoutDate(whole))
        << "streamed " << streamed.size() << " bytes, whole " << whole.size();
    // Past the end a page has no songs: nothing to stream.
    const bool songs = c.start < 300;
    EXPECT_EQ(log.Contains("listed while its reply is sent"), songs);
  }
}

// A streamed page asked again in the same catalogue is read once: its measure was kept, so
// the reply has no measuring pass (300 songs: two batches and a cursor fewer than a page
// that differs only in its DIDL filter), and its bytes are the same.
TEST_F(HttpUPnPStreamedPageTest, RepeatedStreamedPageIsReadOnce) {
  upnpmusic::SetStreamedPageSongs(1);
  Database& database = *_cache->GetDatabase();
  database.CountStatements();
  // Gives the number of statements that the database ran during one request, as the difference of
  // its running count, and hands the reply back through the second parameter.
  const auto statementsOf = [&](const std::string& args, std::string& reply) {
    const uint64_t before = database.GetStatementCount();
    reply = Post("Browse", args);
    return database.GetStatementCount() - before;
  };
  std::string first, again, other;
  // The first request measures the page and leaves the measure for the next one; its own count is
  // of no use here.
  statementsOf(BrowseArgs("4", 0, 0), first);
  ASSERT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0u) << first;
  const uint64_t repeated = statementsOf(BrowseArgs("4", 0, 0), again);
  // The other filter changes the bytes of the reply, so the kept measure does not apply and this
  // request reads its songs twice, once to measure and once to send.
  const uint64_t measured = statementsOf(BrowseArgs("4", 0, 0, "dc:title"), other);
  EXPECT_TRUE(WithoutDate(again) == WithoutDate(first));
  EXPECT_NE(other.find("<NumberReturned>300</NumberReturned>"), std::string::npos);
  // The 300 songs take two batches, so a measuring pass costs at least two statements more than
  // the request that was spared it.
  EXPECT_GE(measured, repeated + 2);
  // The one hit is the repeated request; neither the first one nor the one with the other filter
  // found a measure.
  EXPECT_EQ(_device->GetListingMeasures()->Hits(), 1u);
}

// A page that differs from a measured one in any input its bytes depend on is not served
// that measure: each second page comes out as its whole form.
TEST_F(HttpUPnPStreamedPageTest, PageIsNotServedAnotherPagesMeasure) {
  struct Case {
    const char* what;
    std::string first, second;
    const char* secondHeader;
  } cases[] = {
      {"page", BrowseArgs("4", 0, 0), BrowseArgs("4", 10, 0), ""},
      {"filter", BrowseArgs("4", 0, 0), BrowseArgs("4", 0, 0, "dc:title"), ""},
      {"order", BrowseArgs("Genre/Rock", 0, 0, "*", "+dc:title"), BrowseArgs("Genre/Pop", 0, 0, "*", "+dc:title"), ""},
      {"container", BrowseArgs("4", 0, 150), BrowseArgs("Genre/Rock", 0, 0), ""},
      {"player", BrowseArgs("4", 0, 0), BrowseArgs("4", 0, 0), "X-AV-Client-Info: av=5.0; cn=\"Sony\"; mn=\"PLAYSTATION 3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upnpmusic::SetStreamedPageSongs(UINT32_MAX);
    const std::string firstWhole = Post("Browse", c.first);
    // The header is passed with the second request alone. In the player case it is all that
    // differs, since both pages have the same arguments.
    const std::string whole = Post("Browse", c.second, c.secondHeader);
    ASSERT_EQ(whole.rfind("HTTP/1.1 200 OK", 0), 0u) << whole;
    // A measure taken for the other would not fit.
    ASSERT_NE(firstWhole.size(), whole.size());
    upnpmusic::SetStreamedPageSongs(1);
    // Sent streamed, the first page leaves its measure behind, which the second request must then
    // not pick up.
    EXPECT_EQ(Post("Browse", c.first).size(), firstWhole.size());
    // Several cases begin with the same first page, which may find its measure from an earlier
    // case. The hits are therefore read after it, so that the comparison at the end concerns the
    // second page alone.
    const uint64_t hits = _device->GetListingMeasures()->Hits();
    const std::string streamed = Post("Browse", c.second, c.secondHeader);
    EXPECT_TRUE(WithoutDate(streamed) == WithoutDate(whole))
        << "streamed " << streamed.size() << " bytes, whole " << whole.size();
    EXPECT_EQ(_device->GetListingMeasures()->Hits(), hits);
  }
}

// A catalogue replaced at the revision the device reads, as many songs under other names (a
// write, so a new generation): the page measured before is measured afresh and its Result is
// the new songs'.
TEST_F(HttpUPnPStreamedPageTest, PageAfterAWriteIsMeasuredAfresh) {
  // Cuts out the reply from the Result tag up to its closing tag. It gives an empty text when
  // either tag is missing, so two broken replies would compare equal; the check for a song's name
  // below rules that out.
  const auto result = [](const std::string& reply) {
    const size_t begin = reply.find("<Result>"), end = reply.find("</Result>");
    return begin == std::string::npos || end == std::string::npos ? std::string() : reply.substr(begin, end - begin);
  };
  upnpmusic::SetStreamedPageSongs(1);
  // Streams the old songs once, so that a measure of this very page exists before the catalogue is
  // replaced.
  ASSERT_NE(Post("Browse", BrowseArgs("4", 0, 0)).find("<NumberReturned>300</NumberReturned>"), std::string::npos);
  // As many songs (a page of the same size), other names.
  std::vector<XFile> other;
  for (uint32_t id = 1; id <= 300; ++id) {
    other.push_back(clientcachetest::TrackFile(id, "Other", "Other song " + std::to_string(id), "B"));
  }
  // The revision stays the same, so it cannot tell the old measure from a current one; the store's
  // new generation has to.
  ReplaceAtSameRevision("bob", "home", std::move(other));
  upnpmusic::SetStreamedPageSongs(UINT32_MAX);
  const std::string whole = Post("Browse", BrowseArgs("4", 0, 0));
  upnpmusic::SetStreamedPageSongs(1);
  const std::string streamed = Post("Browse", BrowseArgs("4", 0, 0));
  // The name shows that the streamed reply lists the new songs.
  EXPECT_NE(streamed.find("Other song 300"), std::string::npos) << streamed.substr(0, 600);
  EXPECT_TRUE(result(streamed) == result(whole)) << "streamed " << streamed.size() << " bytes, whole " << whole.size();
  // The arguments, the revision and the number of songs are those of the measured page, and still
  // no hit is counted: the measure taken before the write was not used.
  EXPECT_EQ(_device->GetListingMeasures()->Hits(), 0u);
}

}  // namespace
