// The photo side of a buddy's content directory over a hand-made buddy in a real
// catalogue store: the photo items' properties, paging of folders and months as one list,
// child counts of the whole folder, and a walk that compares every listed object with
// its own metadata.
#include "HttpServer/UPnP/UPnPPhotoTree.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpKit/KivHttpHeaders.h"
#include "HttpServer/UPnP/UPnPPhotoIds.h"
#include "HttpServer/UPnP/tests/DidlReader.h"
#include "HttpServer/UPnP/tests/UPnPPhotoFixture.h"
#include "Xml/XProfile.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::DidlObject;
using kivtest::ReadDidl;

using upnpphototest::BobFiles;

class UPnPPhotoTreeTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    _peer = Apply("bob", "home", BobFiles());
    _profile.fileFormatsSupported = {FILETYPE_JPEG, FILETYPE_TIFF};
    _profile.maxWidth = 1600;
    _profile.maxHeight = 1200;
    _request.peerId = _peer;
    _request.revision = clientcachetest::kCatalogueRevision;
    _request.profile = &_profile;
    _request.urls.peerId = _peer;
    _request.urls.host = "192.168.1.20";
    _request.urls.port = 8090;
    _request.urls.requestHeaders = &_headers;
  }

  // What Browse of one id answers (the dispatch of the device, reduced to the photo
  // objects): parsed, with its two numbers.
  struct Answer {
    int result = 0;
    std::string didl;  // the objects, without the document frame
    std::vector<DidlObject> objects;
    uint32_t numberReturned = 0;
    uint32_t totalMatches = 0;
  };
  Answer Browse(const std::string& id, bool metadata, uint64_t start = 0, uint64_t count = 0,
                const std::string& filter = "*") {
    _request.startingIndex = start;
    _request.requestedCount = count;
    _request.filter = KivDidlFilter(filter);
    UPnPPhotoTree tree(*_cache, _request);
    UPnPPhotoAnswer answer;
    Answer got;
    if (id == "3") {
      got.result = tree.Pictures(metadata, answer);
    } else if (id == "B") {
      got.result = tree.AllPictures(metadata, answer);
    } else if (id == "16") {
      got.result = tree.AllFolders(metadata, answer);
    } else if (id == "Timelines") {
      got.result = tree.Timelines(metadata, answer);
    } else if (id.rfind("AllPicturesPhoto", 0) == 0) {
      got.result = tree.AllPicturesPhoto(id, metadata, answer);
    } else if (id.rfind("Folder", 0) == 0) {
      got.result = tree.Folder(id, metadata, answer);
    } else if (id.rfind("Timeline", 0) == 0) {
      got.result = tree.Timeline(id, metadata, answer);
    } else {
      ADD_FAILURE() << "no photo object for " << id;
    }
    const auto document = ReadDidl(std::string(KivDidlWriter::kHeader) + answer.didl + KivDidlWriter::kFooter);
    EXPECT_TRUE(document.parsed) << answer.didl;
    got.objects = document.objects;
    got.didl = answer.didl;
    got.numberReturned = answer.numberReturned;
    got.totalMatches = answer.totalMatches;
    EXPECT_EQ(got.numberReturned, got.objects.size()) << id;
    return got;
  }

  static std::vector<std::string> Ids(const Answer& answer) {
    std::vector<std::string> ids;
    for (const DidlObject& object : answer.objects) ids.push_back(object.Attr("id"));
    return ids;
  }

  int32_t _peer = 0;
  XPhotoProfile _profile;
  KivHttpHeaders _headers;
  UPnPPhotoRequest _request;
};

TEST_F(UPnPPhotoTreeTest, PhotoItemProperties) {
  Answer rome = Browse("Folder/Trips/2009/Rome", false);
  ASSERT_EQ(rome.objects.size(), 2u);
  const DidlObject& colosseum = rome.objects[0];
  EXPECT_EQ(colosseum.element, "item");
  EXPECT_EQ(colosseum.Attr("id"), "FolderPhoto/200");
  EXPECT_EQ(colosseum.Attr("parentID"), "Folder/Trips/2009/Rome");
  EXPECT_EQ(colosseum.Attr("restricted"), "1");
  EXPECT_EQ(colosseum.Child("dc:title"), "Colosseum");
  EXPECT_EQ(colosseum.Child("dc:date"), "2009-03-02");
  EXPECT_EQ(colosseum.Child("upnp:class"), "object.item.imageItem.photo");
  const std::string url = "http://192.168.1.20:8090/View/" + std::to_string(static_cast<uint32_t>(_peer)) + "/200.jpg";
  EXPECT_EQ(colosseum.Child("res"), url);
  EXPECT_EQ(colosseum.Child("upnp:albumArtURI"), url + "?imageSize=smallImage");
  EXPECT_EQ(colosseum.resAttributes.at("resolution"), "1600x1200");
  EXPECT_EQ(colosseum.resAttributes.at("size"), "4296");
  EXPECT_EQ(colosseum.resAttributes.at("protocolInfo"), "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG");
  EXPECT_EQ(rome.objects[1].Child("dc:title"), "Forum <&> \"x\"");

  // The Filter rows, the TIFF and the players' own DLNA fields.
  const struct {
    const char* filter;
    const char* header;
    const char* value;
    const char* id;
    const char* protocolInfo;  // null: no res
    bool date;
  } cases[] = {
      {"dc:title", nullptr, nullptr, "Folder/Trips/2009/Rome", nullptr, false},
      {"*", nullptr, nullptr, "Folder/Scans", "http-get:*:application/unknown:*", true},
      {"*", "X-AV-Client-Info", "av=5.0; cn=\"Sony\"; mn=\"PLAYSTATION 3\"", "Folder/Trips/2009/Rome",
       "http-get:*:image/jpeg:*", true},
      {"*", "User-Agent", "Xbox/2.0.4548.0 UPnP/1.0 Xbox/2.0.4548.0", "Folder/Trips/2009/Rome",
       "http-get:*:image/jpeg:*", true},
      {"res,res@protocolInfo", nullptr, nullptr, "Folder/Trips/2009/Rome",
       "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + (c.value ? c.value : ""));
    _headers = KivHttpHeaders();
    if (c.header) _headers.Set(c.header, c.value);
    const Answer answer = Browse(c.id, false, 0, 1, c.filter);
    ASSERT_EQ(answer.objects.size(), 1u);
    const DidlObject& item = answer.objects[0];
    EXPECT_FALSE(item.Attr("id").empty());
    EXPECT_FALSE(item.Attr("parentID").empty());
    EXPECT_EQ(item.Attr("restricted"), "1");
    EXPECT_TRUE(item.Has("dc:title"));
    EXPECT_EQ(item.Child("upnp:class"), "object.item.imageItem.photo");
    EXPECT_EQ(item.Has("res"), c.protocolInfo != nullptr);
    if (c.protocolInfo) {
      EXPECT_EQ(item.resAttributes.at("protocolInfo"), c.protocolInfo);
    }
    EXPECT_EQ(item.Has("dc:date"), c.date);
    EXPECT_EQ(item.Has("upnp:albumArtURI"), std::string(c.filter) == "*");
  }
  _headers = KivHttpHeaders();
  const Answer scans = Browse("Folder/Scans", false);
  ASSERT_EQ(scans.objects.size(), 1u);
  EXPECT_EQ(scans.objects[0].Child("dc:title"), "Unknown");
  EXPECT_NE(scans.objects[0].Child("res").find("/400.tif"), std::string::npos);
  // No date taken: no dc:date.
  const Answer undated = Browse("Folder/Undated", false);
  ASSERT_EQ(undated.objects.size(), 1u);
  EXPECT_FALSE(undated.objects[0].Has("dc:date"));
}

// The res of a photo tells what its URL returns for the player's profile: the stored
// photo when it fits the box, else the scaled copy's size, whose length is not known yet.
TEST_F(UPnPPhotoTreeTest, ResDescribesWhatTheUrlReturns) {
  const struct {
    uint32_t maxWidth, maxHeight;
    const char* resolution;
    const char* size;  // null: none
  } cases[] = {
      {2048, 2048, "1600x1200", "4296"}, {1600, 1200, "1600x1200", "4296"}, {1599, 1200, "1599x1199", nullptr},
      {800, 800, "800x600", nullptr},    {1024, 768, "1024x768", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxWidth) + "x" + std::to_string(c.maxHeight));
    _profile.maxWidth = c.maxWidth;
    _profile.maxHeight = c.maxHeight;
    const Answer answer = Browse("FolderPhoto/200", true);
    ASSERT_EQ(answer.objects.size(), 1u);
    const DidlObject& item = answer.objects[0];
    EXPECT_EQ(item.resAttributes.at("resolution"), c.resolution);
    EXPECT_EQ(item.resAttributes.count("size"), c.size != nullptr ? 1u : 0u);
    if (c.size != nullptr) {
      EXPECT_EQ(item.resAttributes.at("size"), c.size);
    }
    EXPECT_EQ(item.resAttributes.at("protocolInfo"), "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG");
  }
}

TEST_F(UPnPPhotoTreeTest, FolderIsPagedAsOneList) {
  // 3 subfolders then 25 photos, in pages of 10.
  std::vector<std::string> all;
  for (const auto& [start, expected] : std::vector<std::pair<uint64_t, size_t>>{{0, 10}, {10, 10}, {20, 8}, {28, 0}}) {
    SCOPED_TRACE(start);
    const Answer page = Browse("Folder/Trips/2009", false, start, 10);
    EXPECT_EQ(page.result, 0);
    EXPECT_EQ(page.objects.size(), expected);
    EXPECT_EQ(page.totalMatches, 28u);
    for (const std::string& id : Ids(page)) all.push_back(id);
  }
  ASSERT_EQ(all.size(), 28u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 28u);
  // Subfolders first, in the catalogue's order.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.begin() + 3),
            (std::set<std::string>{"Folder/Trips/2009/Paris", "Folder/Trips/2009/Rome", "Folder/Trips/2009/Venice"}));
  EXPECT_EQ(all[3].rfind("FolderPhoto/", 0), 0u);
  // The same list unpaged.
  const Answer whole = Browse("Folder/Trips/2009", false);
  EXPECT_EQ(Ids(whole), all);
  EXPECT_EQ(whole.totalMatches, 28u);
  // A window inside the subfolders fetches no photo.
  EXPECT_EQ(Ids(Browse("Folder/Trips/2009", false, 1, 1)), std::vector<std::string>{all[1]});
  // Huge numbers neither wrap nor pass the count.
  const Answer huge = Browse("Folder/Trips/2009", false, 27, UINT32_MAX);
  EXPECT_EQ(huge.objects.size(), 1u);
  EXPECT_EQ(Browse("Folder/Trips/2009", false, UINT32_MAX, UINT32_MAX).objects.size(), 0u);

  // Folders and months are paged the same way.
  const std::vector<std::string> folders = Ids(Browse("16", false));
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(Ids(Browse("16", false, 1, 2)), (std::vector<std::string>{folders[1], folders[2]}));
  EXPECT_EQ(Browse("16", false, 1, 2).totalMatches, 4u);
  const Answer months = Browse("Timelines", false, 1, 1);
  EXPECT_EQ(Ids(months), std::vector<std::string>{"Timeline/2008-01"});
  EXPECT_EQ(months.totalMatches, 3u);
  const Answer january = Browse("Timeline/2008-01", false, 20, 10);
  EXPECT_EQ(january.objects.size(), 5u);
  EXPECT_EQ(january.totalMatches, 25u);
  EXPECT_EQ(january.objects[0].Attr("id"), "TimelinePhoto/120");
  // All Pictures: every photo (the PNG the profile does not list as JPEG), not the song.
  const Answer pictures = Browse("B", false, 20, 10);
  EXPECT_EQ(pictures.objects.size(), 10u);
  EXPECT_EQ(pictures.totalMatches, 34u);
  for (const DidlObject& item : pictures.objects) EXPECT_EQ(item.Attr("parentID"), "B");
  const Answer pictureRoot = Browse("3", false, 1, 1);
  EXPECT_EQ(Ids(pictureRoot), std::vector<std::string>{"Timelines"});
  EXPECT_EQ(pictureRoot.totalMatches, 3u);
}

TEST_F(UPnPPhotoTreeTest, ChildCountsAreOfTheWholeFolder) {
  const Answer unpaged = Browse("16", false);
  std::map<std::string, std::string> counts;
  for (const DidlObject& folder : unpaged.objects) counts[folder.Attr("id")] = folder.Attr("childCount");
  EXPECT_EQ(counts, (std::map<std::string, std::string>{
                        {"Folder/Scans", "1"}, {"Folder/Screens", "1"}, {"Folder/Trips", "2"},
                        {"Folder/Undated", "1"}}));
  for (const DidlObject& folder : Browse("16", false, 1, 2).objects) {
    EXPECT_EQ(folder.Attr("childCount"), counts[folder.Attr("id")]) << folder.Attr("id");
  }
  // A folder listed at an index and count that would cut its photos.
  const Answer trips = Browse("Folder/Trips", false, 0, 1);
  ASSERT_EQ(trips.objects.size(), 1u);
  EXPECT_EQ(trips.objects[0].Attr("childCount"), "28");
  EXPECT_EQ(Browse("Folder/Trips/2009", true, 5, 2).objects[0].Attr("childCount"), "28");
  EXPECT_EQ(Browse("Folder/Trips/2009/Rome", true, 1, 1).objects[0].Attr("childCount"), "2");
}

// Every object any listing shows answers its own metadata with the same id, parent,
// class, title and child count, once.
TEST_F(UPnPPhotoTreeTest, WalkMatchesMetadata) {
  std::vector<std::string> pending = {"3"};
  std::set<std::string> seen;
  size_t items = 0;
  std::string everything = KivDidlWriter::kHeader;  // every listing, for GUPnP-AV
  while (!pending.empty()) {
    const std::string parent = pending.back();
    pending.pop_back();
    const Answer listing = Browse(parent, false);
    everything += listing.didl;
    for (const DidlObject& listed : listing.objects) {
      const std::string id = listed.Attr("id");
      SCOPED_TRACE(parent + " lists " + id);
      EXPECT_EQ(listed.Attr("parentID"), parent);
      EXPECT_TRUE(seen.insert(id).second);
      const Answer own = Browse(id, true);
      ASSERT_EQ(own.objects.size(), 1u);
      EXPECT_EQ(own.totalMatches, 1u);
      const DidlObject& meta = own.objects[0];
      EXPECT_EQ(meta.element, listed.element);
      for (const char* attribute : {"id", "parentID", "childCount", "searchable", "restricted"}) {
        EXPECT_EQ(meta.Attr(attribute), listed.Attr(attribute)) << attribute;
      }
      for (const char* child : {"dc:title", "upnp:class", "res", "dc:date", "upnp:albumArtURI"}) {
        EXPECT_EQ(meta.Child(child), listed.Child(child)) << child;
      }
      if (listed.element == "container") {
        pending.push_back(id);
        // A container's child count is what browsing it finds.
        EXPECT_EQ(listed.Attr("childCount"), std::to_string(Browse(id, false).totalMatches));
      } else {
        ++items;
        // An item has no children.
        EXPECT_EQ(Browse(id, false).objects.size(), 0u);
      }
    }
  }
  // 34 photos under B and under the months (undated in 1970-01); 33 under folders (not the
  // loose one).
  EXPECT_EQ(items, 34u + 34u + 33u);
  EXPECT_TRUE(seen.count("Timeline/1970-01"));
  EXPECT_TRUE(seen.count("FolderPhoto/200"));
  EXPECT_TRUE(seen.count("AllPicturesPhoto/500"));
  // GUPnP-AV's parser reads every object of every listing.
  everything += KivDidlWriter::kFooter;
  kivtest::TempDir dir;
  const std::string file = dir.File("walk.xml");
  ASSERT_TRUE(kivtest::WriteFile(file, everything));
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("/usr/bin/python3 " + kivtest::SourceDir() + "/UPnPKit/tests/upnp_probe.py --didl " +
                                    file + " 2>&1",
                                &output),
            0)
      << output;
  EXPECT_NE(output.find("{\"event\": \"didl\", \"objects\": " + std::to_string(seen.size()) + "}"),
            std::string::npos)
      << output.substr(output.size() > 400 ? output.size() - 400 : 0);
  EXPECT_NE(output.find("\"title\": \"Forum <&> \\\"x\\\"\""), std::string::npos);
  EXPECT_NE(output.find("\"height\": 1200, \"protocolInfo\": \"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\", "
                        "\"size\": 4296, \"uri\": \"http://192.168.1.20:8090/View/"),
            std::string::npos);
  // The containers' classes, as listed.
  EXPECT_EQ(Browse("16", true).objects[0].Child("upnp:class"), "object.container");
  EXPECT_EQ(Browse("Timelines", true).objects[0].Child("upnp:class"), "object.container");
}

TEST_F(UPnPPhotoTreeTest, IdsOfOtherFormsAnswerNothing) {
  std::string deep = "Folder";
  for (int i = 0; i < 4000; ++i) deep += "/Trips";
  const std::string cases[] = {
      "Folder", "Folder/", "Folder//2009", "Folder/Trips/", "Folder/Trips|2009", "Folder/Nowhere/x",
      deep, std::string("Folder/Trips\0x", 14), "Folder/\xff", "Folder/..", "Folder/' or 1=1 --",
      "Timeline", "Timeline/", "Timeline/2008-1", "Timeline/2008-01' or '1'='1", "Timeline/1999-01",
      "FolderPhoto/", "FolderPhoto/x", "FolderPhoto/99999999999", "FolderPhoto/700", "FolderPhoto/9999",
      "FolderPhoto/500",  // a photo outside every folder
      "TimelinePhoto/700", "AllPicturesPhoto/700", "AllPicturesPhoto/12x", "AllPicturesPhoto",
  };
  for (const std::string& id : cases) {
    SCOPED_TRACE(id.substr(0, 40));
    for (const bool metadata : {false, true}) {
      const Answer answer = Browse(id, metadata, 0, 10);
      EXPECT_EQ(answer.result, 0);
      EXPECT_TRUE(answer.objects.empty());
      EXPECT_EQ(answer.totalMatches, 0u);
    }
  }
  // The item ids of each listing name the listing's parent.
  EXPECT_EQ(Browse("TimelinePhoto/501", true).objects.at(0).Attr("parentID"), "Timeline/1970-01");
  EXPECT_EQ(Browse("FolderPhoto/201", true).objects.at(0).Attr("parentID"), "Folder/Trips/2009/Rome");
  EXPECT_EQ(Browse("AllPicturesPhoto/201", true).objects.at(0).Attr("parentID"), "B");
  EXPECT_EQ(Browse("Folder/Trips", true).objects.at(0).Attr("parentID"), "16");
  EXPECT_EQ(Browse("Folder/Trips/2009/Rome", true).objects.at(0).Attr("parentID"), "Folder/Trips/2009");
  EXPECT_EQ(Browse("Folder/Trips/2009/Rome", true).objects.at(0).Child("dc:title"), "Rome");
}

// A profile does not hide the photos whose type it does not list: they are offered as
// JPEG, the ones it lists in their own type.
TEST_F(UPnPPhotoTreeTest, PhotosOfTypesAProfileDoesNotListAreOfferedAsJpeg) {
  _profile.fileFormatsSupported = {FILETYPE_PNG};
  EXPECT_EQ(Browse("B", false).totalMatches, 34u);
  EXPECT_EQ(Browse("16", false).totalMatches, 4u);
  EXPECT_EQ(Browse("Folder/Trips/2009", false).totalMatches, 28u);
  EXPECT_EQ(Browse("Timelines", false).totalMatches, 3u);
  const std::string png = Browse("AllPicturesPhoto/600", true).objects.at(0).resAttributes.at("protocolInfo");
  const std::string tiff = Browse("AllPicturesPhoto/400", true).objects.at(0).resAttributes.at("protocolInfo");
  EXPECT_EQ(png.rfind("http-get:*:image/png:", 0), 0u) << png;
  EXPECT_EQ(tiff.rfind("http-get:*:image/jpeg:", 0), 0u) << tiff;
}

// GIF photos are listed under Pictures, its folders and months, as GIF for a profile that
// lists GIF and as the JPEG scaled into the box for one that does not, each under an
// address ending as its type.
TEST_F(UPnPPhotoTreeTest, GifPhotosAreListedWithTheirProtocolInfo) {
  std::vector<XFile> files;
  for (uint32_t i = 0; i < 3; ++i) {
    files.push_back(upnpphototest::Photo(800 + i, {"Gifs"}, "Gif " + std::to_string(i),
                                         upnpphototest::kMarch2Midnight + i,
                                         FILETYPE_GIF));
  }
  files.back().GetPhoto()->width = 1921;
  files.back().GetPhoto()->height = 1080;
  _request.peerId = Apply("gus", "home", std::move(files));
  _request.urls.peerId = _request.peerId;
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "GIF listed" : "GIF not listed");
    _profile.fileFormatsSupported = {FILETYPE_JPEG};
    if (listed) _profile.fileFormatsSupported.push_back(FILETYPE_GIF);
    _profile.maxWidth = _profile.maxHeight = 1024;
    const Answer all = Browse("B", false);
    ASSERT_EQ(all.totalMatches, 3u);
    EXPECT_EQ(Browse("16", false).totalMatches, 1u);
    EXPECT_EQ(Browse("Folder/Gifs", false).totalMatches, 3u);
    EXPECT_EQ(Browse("Timeline/2009-03", false).totalMatches, 3u);
    for (const DidlObject& item : all.objects) {
      const std::string& info = item.resAttributes.at("protocolInfo");
      EXPECT_EQ(info, listed ? "http-get:*:image/gif:DLNA.ORG_PN=GIF_LRG" : "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG")
          << item.Attr("id");
      // The address ends as the type it is delivered as.
      const std::string address = item.Child("res");
      EXPECT_TRUE(address.ends_with(listed ? ".gif" : ".jpg")) << address;
    }
    // The large one is scaled into the box: 1024 wide, its height as the scaler makes it.
    EXPECT_EQ(Browse("AllPicturesPhoto/802", true).objects.at(0).resAttributes.at("resolution"), "1024x576");
  }
}

TEST(UPnPPhotoItemsTest, PreferredAddress) {
  auto address = [](const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
  };
  auto listed = [&](std::vector<const char*> texts) {
    std::vector<KivInterfaceAddress> list;
    for (const char* text : texts) list.push_back({"if", address(text), 0, 0});
    return list;
  };
  const struct {
    std::vector<const char*> interfaces;
    const char* local;
    const char* expected;
  } cases[] = {
      {{"127.0.0.1", "0.0.0.0"}, "127.0.0.1", "127.0.0.1"},
      {{"127.0.0.1"}, "10.1.2.3", "10.1.2.3"},
      {{"127.0.0.1", "172.17.0.1", "192.168.1.20"}, "127.0.0.1", "172.17.0.1"},
      {{"172.17.0.1", "192.168.1.20"}, "192.168.1.20", "192.168.1.20"},
      {{"172.17.0.1", "192.168.1.20"}, "0.0.0.0", "172.17.0.1"},
      {{}, "0.0.0.0", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(UPnPPreferredAddress(listed(c.interfaces), address(c.local)), c.expected);
  }
}

}  // namespace
