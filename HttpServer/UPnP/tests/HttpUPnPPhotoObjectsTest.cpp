// The photo objects registered on a buddy's device, reached through the actions'
// dispatch: paging tables, the photo-item ids, searches, and the address the photo and
// thumbnail URLs name.
#include "HttpServer/UPnP/HttpUPnPPhotoObjects.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/tests/DidlReader.h"
#include "HttpServer/UPnP/tests/UPnPPhotoFixture.h"
#include "HttpServer/UPnP/tests/UPnPTestSupport.h"

namespace {

using kivtest::ReadDidl;
using upnptest::ActionCall;
using upnptest::Page;

// The fixture puts bob's photo catalogue into a store and builds a device on it that is not
// started, so the tests go straight to the ContentDirectory dispatch without a socket. Browse and
// Search turn their arguments into the action's input fields and pass them to Run, which runs the
// action and parses the DIDL of the Result. A test then compares the parsed objects, the totals
// and the fault with its table.
class HttpUPnPPhotoObjectsTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    _bob = Apply("bob", "home", upnpphototest::BobFiles());
    _device = std::make_unique<HttpUPnPServer>(_cache.get(), _bob, "home: bob:home", false,
                                               "9f1c2d3e-0000-4000-8000-00000000b0b0", 0, false);
  }

  // With a nonzero fault the other members keep their defaults: no objects and empty counts. A
  // case that expects success therefore has to check the fault or the object count before it reads
  // an object.
  struct Reply {
    int fault = 0;
    std::vector<kivtest::DidlObject> objects;
    std::string numberReturned;
    std::string totalMatches;
  };
  // The local address is the one the request arrived on, and the photo URLs are built from it. The
  // two defaults lie in one /24 network.
  Reply Run(const char* action, const upnptest::Fields& inputs, const char* local = "192.168.1.20",
            upnptest::Fields headers = {{"User-Agent", "Xbox/2.0"}}) {
    auto result = upnptest::RunAction(*_device, _device->GetContentDirectory(), action,
                                      ActionCall(inputs, std::move(headers), local, "192.168.1.30"));
    Reply reply;
    reply.fault = result.fault;
    // A refused action has no DIDL to parse; going on would fail the parse check below in the
    // cases that expect a fault.
    if (result.fault != 0) return reply;
    const auto document = ReadDidl(result.Out("Result"));
    EXPECT_TRUE(document.parsed) << result.Out("Result");
    reply.objects = document.objects;
    reply.numberReturned = result.Out("NumberReturned");
    reply.totalMatches = result.Out("TotalMatches");
    // Checked here for each successful reply, so the tables need not repeat it: the count the
    // action states is the number of objects in its document.
    EXPECT_EQ(reply.numberReturned, std::to_string(reply.objects.size()));
    return reply;
  }
  Reply Browse(const std::string& id, const char* flag, const Page& page = Page(), const char* local = "192.168.1.20") {
    return Run("Browse",
               {{"ObjectID", id}, {"BrowseFlag", flag}, {"Filter", page.filter}, {"StartingIndex", page.index},
                {"RequestedCount", page.count}, {"SortCriteria", page.sort}},
               local);
  }
  Reply Search(const std::string& container, const std::string& criteria, const Page& page = Page()) {
    return Run("Search", {{"ContainerID", container}, {"SearchCriteria", criteria}, {"Filter", page.filter},
                          {"StartingIndex", page.index}, {"RequestedCount", page.count},
                          {"SortCriteria", page.sort}});
  }

  int32_t _bob = 0;
  std::unique_ptr<HttpUPnPServer> _device;
};

TEST_F(HttpUPnPPhotoObjectsTest, PagingThroughTheDevice) {
  // A count of 0 asks for all that is left, and a window may run past the end: from 30 on, 10
  // asked of 34 gives 4. Starting at the end (3 of 3) is an empty page and not a fault. The total
  // stays that of the whole listing in each case.
  const struct {
    const char* id;
    const char* index;
    const char* count;
    size_t returned;
    const char* total;
  } cases[] = {
      {"3", "1", "1", 1, "3"},
      {"3", "0", "0", 3, "3"},
      {"3", "3", "5", 0, "3"},
      {"B", "20", "10", 10, "34"},
      {"B", "30", "10", 4, "34"},
      {"Folder/Trips/2009", "0", "10", 10, "28"},
      {"Folder/Trips/2009", "10", "10", 10, "28"},
      {"Folder/Trips/2009", "20", "10", 8, "28"},
      {"16", "1", "2", 2, "4"},
      {"Timelines", "0", "1", 1, "3"},
      {"Timeline/2008-01", "20", "10", 5, "25"},
      {"Folder/Trips/2009", "0", "-1", 0, "28"},  // a negative count asks for nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.index + "+" + c.count);
    const Reply reply = Browse(c.id, "BrowseDirectChildren", Page(c.index, c.count));
    EXPECT_EQ(reply.fault, 0);
    EXPECT_EQ(reply.objects.size(), c.returned);
    EXPECT_EQ(reply.totalMatches, c.total);
  }
  // The folder's pages are 28 distinct objects.
  std::set<std::string> ids;
  // The three pages hold 10, 10 and 8 objects. Collected in a set, an object repeated across a
  // page edge would leave fewer than 28 ids.
  for (const char* index : {"0", "10", "20"}) {
    for (const auto& object : Browse("Folder/Trips/2009", "BrowseDirectChildren", Page(index, "10")).objects) {
      ids.insert(object.Attr("id"));
    }
  }
  EXPECT_EQ(ids.size(), 28u);
  // Child counts of an unpaged listing at any window.
  for (const auto& folder : Browse("16", "BrowseDirectChildren", Page("1", "2")).objects) {
    if (folder.Attr("id") == "Folder/Trips") {
      EXPECT_EQ(folder.Attr("childCount"), "2");
    }
  }
  // The window does not apply to metadata: index 5 and count 2 still give the one folder, with the
  // count of all its 28 children.
  EXPECT_EQ(Browse("Folder/Trips/2009", "BrowseMetadata", Page("5", "2")).objects.at(0).Attr("childCount"), "28");
}

TEST_F(HttpUPnPPhotoObjectsTest, PhotoItemIdsAndContainers) {
  // Photo 201 appears under three ids. The part before the slash decides which container is named
  // as its parent: the list of all pictures, its folder or its month.
  const struct {
    const char* id;
    const char* element;
    const char* parent;
    const char* upnpClass;
  } cases[] = {
      {"3", "container", "0", "object.container"},
      {"B", "container", "3", "object.container"},
      {"16", "container", "3", "object.container"},
      {"Timelines", "container", "3", "object.container"},
      {"Timeline/2009-03", "container", "Timelines", "object.container.album.photoAlbum"},
      {"Folder/Trips/2009", "container", "Folder/Trips", "object.container.storageFolder"},
      {"AllPicturesPhoto/201", "item", "B", "object.item.imageItem.photo"},
      {"FolderPhoto/201", "item", "Folder/Trips/2009/Rome", "object.item.imageItem.photo"},
      {"TimelinePhoto/201", "item", "Timeline/2009-03", "object.item.imageItem.photo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Reply reply = Browse(c.id, "BrowseMetadata");
    ASSERT_EQ(reply.objects.size(), 1u);
    EXPECT_EQ(reply.totalMatches, "1");
    EXPECT_EQ(reply.objects[0].element, c.element);
    EXPECT_EQ(reply.objects[0].Attr("id"), c.id);
    EXPECT_EQ(reply.objects[0].Attr("parentID"), c.parent);
    EXPECT_EQ(reply.objects[0].Child("upnp:class"), c.upnpClass);
  }
  // Short and odd ids, and folders and months without photos, name nothing: 701, not an
  // empty document that a control point's parser refuses.
  for (const char* id : {"Folder", "Timeline", "Pictures/x", "Timelines/x", "AllPicturesPhoto/x", "FolderPhoto/9",
                         "Folder/Nowhere", "Timeline/1999-01", "Bx", "16x"}) {
    SCOPED_TRACE(id);
    // Both flags have to refuse: an unknown id is no more a container without children than it is
    // an object without metadata.
    for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
      const Reply reply = Browse(id, flag);
      EXPECT_EQ(reply.fault, 701);
      EXPECT_TRUE(reply.objects.empty());
    }
  }
  // Picture itself cannot be browsed.
  EXPECT_EQ(Browse("Picture", "BrowseDirectChildren").fault, 800);
}

TEST_F(HttpUPnPPhotoObjectsTest, Searches) {
  // The class of All Pictures: every photo, each under "B".
  Reply all = Search("0", "upnp:class derivedfrom \"object.item.imageItem\"", Page("0", "5"));
  EXPECT_EQ(all.totalMatches, "34");
  ASSERT_EQ(all.objects.size(), 5u);
  for (const auto& item : all.objects) {
    EXPECT_EQ(item.Attr("parentID"), "B");
    // rfind with position 0 can match at the start of the text alone, so this is a test for the
    // prefix.
    EXPECT_EQ(item.Attr("id").rfind("AllPicturesPhoto/", 0), 0u);
  }
  // The folder's search finds nothing.
  const Reply folder = Search("Folder/Trips", "upnp:class = \"object.container.storageFolder\"");
  // A search without matches succeeds with an empty document and a total of 0, unlike the Browse
  // of an unknown id, which is fault 701.
  EXPECT_EQ(folder.fault, 0);
  EXPECT_TRUE(folder.objects.empty());
  EXPECT_EQ(folder.totalMatches, "0");
}

TEST_F(HttpUPnPPhotoObjectsTest, UrlsNameTheAddressOfTheRequest) {
  // A peer id is a signed number that may be negative, while the URL carries its unsigned form: -1
  // would be written as 4294967295.
  const std::string peer = std::to_string(static_cast<uint32_t>(_bob));
  const struct {
    const char* local;
    std::string host;  // empty: any address but the loopback's
  } cases[] = {{"192.168.1.20", "192.168.1.20"}, {"10.9.8.7", "10.9.8.7"}, {"127.0.0.1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    const Reply reply = Browse("AllPicturesPhoto/200", "BrowseMetadata", Page(), c.local);
    ASSERT_EQ(reply.objects.size(), 1u);
    const std::string res = reply.objects[0].Child("res");
    const std::string thumbnail = reply.objects[0].Child("upnp:albumArtURI");
    const std::string port = std::to_string(_device->GetPort());
    // For a request over loopback the host depends on the interfaces of the machine that runs the
    // test, so no exact URL is compared; the thumbnail check below still holds.
    if (!c.host.empty()) {
      EXPECT_EQ(res, "http://" + c.host + ":" + port + "/View/" + peer + "/200.jpg");
    }
    // Both on one host, whatever interface the device listed first.
    EXPECT_EQ(thumbnail, res + "?imageSize=smallImage");
    // The Xbox gets its own DLNA field.
    EXPECT_EQ(reply.objects[0].resAttributes.at("protocolInfo"), "http-get:*:image/jpeg:*");
  }
}

}  // namespace
