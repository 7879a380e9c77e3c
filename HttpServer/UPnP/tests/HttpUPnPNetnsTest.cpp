// Buddies' media server devices against a real control point: GUPnP and GUPnP-AV (the driven
// upnp_probe.py) on host B reach host A over a second /24 network, browse the root and the
// photo tree, page a 10,000-photo buddy and receive the events of a new catalogue revision.
// The devices run on a real catalogue store in A, on the fixture's test clock: the probe
// starts first and finds them by their announcements or, moving that clock on, by the
// replies to its searches (which wait a random part of MX).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/tests/UPnPDeviceNetwork.h"
#include "HttpServer/UPnP/tests/UPnPPhotoFixture.h"
#include "UPnPKit/KivUpnpEngine.h"
#include "UPnPKit/tests/UpnpProbe.h"
#include "tests/support/KivWait.h"

namespace {

using kivtest::UpnpHosts;

constexpr const char* kBob = "home: bob:home";
constexpr const char* kCarol = "attic: carol:attic";
constexpr uint32_t kCarolPhotos = 10000;

using upnptest::DeviceNetwork;

class HttpUPnPNetnsTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "needs root";
    HandMadeCatalogueTest::SetUp();
    _bob = Apply("bob", "home", upnpphototest::BobFiles());
    std::vector<XFile> photos;
    for (uint32_t i = 0; i < kCarolPhotos; ++i) {
      photos.push_back(upnpphototest::Photo(1000 + i, {"Roll " + std::to_string(i / 500)}, "Frame " + std::to_string(i),
                                            upnpphototest::kJanuary2008 + i * 3600));
    }
    _carol = Apply("carol", "attic", std::move(photos));
    ASSERT_TRUE(_network.Up()) << _probe.Output();
    // Local only: the second network is a /24 of its own address, so it is admitted.
    _bobDevice = std::make_shared<HttpUPnPServer>(_cache.get(), _bob, kBob, false,
                                                  "9f1c2d3e-0000-4000-8000-00000000b0b0", 0, false);
    _bobDevice->SetLocalOnly(true);
    _carolDevice = std::make_shared<HttpUPnPServer>(_cache.get(), _carol, kCarol, false,
                                                    "9f1c2d3e-0000-4000-8000-0000000ca201", 0, false);
    ASSERT_EQ(0, _network.engine->AddDevice(_bobDevice));
    ASSERT_EQ(0, _network.engine->AddDevice(_carolDevice));
    const auto tick = [this] { _clock.Advance(100); };
    ASSERT_TRUE(_probe.WaitForDevice(kBob, 20000, tick)) << _probe.Output();
    ASSERT_TRUE(_probe.WaitForDevice(kCarol, 20000, tick)) << _probe.Output();
  }
  void TearDown() override { _network.Down(); }

  Json::Value Browse(const char* device, const std::string& id, int start = 0, int count = 0,
                     const char* flag = "BrowseDirectChildren") {
    Json::Value reply = _probe.Call(
        {{"do", "browse"}, {"device", device}, {"id", id}, {"flag", flag}, {"start", start}, {"count", count}});
    EXPECT_EQ(reply["ok"], true) << id << " " << reply.toStyledString();
    return reply;
  }
  // The only container of a listing with that title.
  std::string ChildId(const Json::Value& listing, const std::string& title) {
    std::string id;
    for (const Json::Value& object : listing["objects"]) {
      if (object["title"] == title && object["container"] == true) id = object["id"].asString();
    }
    EXPECT_FALSE(id.empty()) << title << " in " << listing.toStyledString();
    return id;
  }

  int32_t _bob = 0;
  int32_t _carol = 0;
  DeviceNetwork _network;
  kivtest::UpnpProbe& _probe = _network.probe;
  std::shared_ptr<HttpUPnPServer> _bobDevice;
  std::shared_ptr<HttpUPnPServer> _carolDevice;
};

TEST_F(HttpUPnPNetnsTest, ControlPointOnTheSecondNetwork) {
  // Found at A's address on the control point's network.
  for (const Json::Value& device : _probe.Events("device")) {
    EXPECT_EQ(device["location"].asString().rfind(std::string("http://") + UpnpHosts::kSecondA + ":", 0), 0u)
        << device.toStyledString();
  }
  const Json::Value root = Browse(kBob, "0");
  EXPECT_EQ(root["total"], 2);
  EXPECT_EQ(root["update"], "2");
  ASSERT_EQ(root["objects"].size(), 2u);
  EXPECT_EQ(root["objects"][0]["title"], "Music");
  EXPECT_EQ(root["objects"][1]["title"], "Pictures");

  // Pictures -> All Folders -> Trips -> 2009 -> Rome -> photos; Timelines -> a month -> photos.
  const Json::Value pictures = Browse(kBob, root["objects"][1]["id"].asString());
  const Json::Value trips = Browse(kBob, ChildId(Browse(kBob, ChildId(pictures, "Folders")), "Trips"));
  const Json::Value rome = Browse(kBob, ChildId(Browse(kBob, ChildId(trips, "2009")), "Rome"));
  const Json::Value month = Browse(kBob, ChildId(Browse(kBob, ChildId(pictures, "Timelines")), "2009-03"));
  const std::string host = std::string("http://") + UpnpHosts::kSecondA + ":" + std::to_string(_bobDevice->GetPort()) +
                           "/View/" + std::to_string(static_cast<uint32_t>(_bob)) + "/";
  ASSERT_EQ(rome["objects"].size(), 2u) << rome.toStyledString();
  EXPECT_EQ(rome["objects"][0]["title"], "Colosseum");
  EXPECT_GE(month["objects"].size(), 5u) << month.toStyledString();
  for (const Json::Value* listing : {&rome, &month}) {
    for (const Json::Value& photo : (*listing)["objects"]) {
      SCOPED_TRACE(photo["id"].asString());
      EXPECT_EQ(photo["container"], false);
      EXPECT_EQ(photo["class"], "object.item.imageItem.photo");
      ASSERT_EQ(photo["res"].size(), 1u);
      // Photo and thumbnail both name the address the control point reached.
      const std::string url = photo["res"][0]["uri"].asString();
      EXPECT_EQ(url.rfind(host, 0), 0u) << url;
      EXPECT_EQ(photo["albumArtURI"].asString(), url + "?imageSize=smallImage");
    }
  }
}

// A buddy of 10,000 photos paged by 200 up to TotalMatches: every id once, TotalMatches the
// same on every page, no page longer than asked; the 3+25 folder paged by 10 the same way.
TEST_F(HttpUPnPNetnsTest, PagingLargeListings) {
  const struct {
    const char* device;
    const char* id;
    int size;
    unsigned total;
    unsigned pages;
  } cases[] = {
      {kCarol, "B", 200, kCarolPhotos, kCarolPhotos / 200},
      {kBob, "Folder/Trips/2009", 10, 28, 3},
      {kBob, "Timeline/2008-01", 10, 25, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json::Value paged = _probe.Call(
        {{"do", "page"}, {"device", c.device}, {"id", c.id}, {"size", c.size}}, 120000);
    ASSERT_EQ(paged["ok"], true) << paged.toStyledString();
    EXPECT_EQ(paged["total"].asUInt(), c.total);
    EXPECT_EQ(paged["pages"].asUInt(), c.pages);
    EXPECT_EQ(paged["totals"].size(), 1u);
    EXPECT_EQ(paged["overfull"], 0);
    std::set<std::string> ids;
    for (const Json::Value& id : paged["ids"]) ids.insert(id.asString());
    EXPECT_EQ(paged["ids"].size(), c.total);
    EXPECT_EQ(ids.size(), c.total);
    // Bounded: well under a second a page on a loaded machine.
    EXPECT_LT(paged["seconds"].asDouble(), 1.0 * c.pages + 5) << paged["seconds"];
  }
}

// A new catalogue revision reaches GUPnP's subscription as SystemUpdateID and
// ContainerUpdateIDs, in the events after the initial one GUPnP took.
TEST_F(HttpUPnPNetnsTest, RevisionReachesTheSubscriber) {
  const KivUpnpService* directory = _bobDevice->GetContentDirectory();
  const auto latest = [&](const char* variable) {
    std::string value;
    for (const Json::Value& notify : _probe.Events("notify")) {
      if (notify["variable"] == variable) value = notify["value"].asString();
    }
    return value;
  };
  ASSERT_TRUE(_probe.SubscribeTaken(
      kBob, [&] { return _bobDevice->GetEventPublisher().GetDeliveredCount(*directory); },
      [this] { _clock.Advance(100); }))
      << _probe.Output();
  EXPECT_EQ(latest("SystemUpdateID"), "2") << _probe.Output();
  Seed("update PEERS set DatabaseRevision = 9 where Id = " + std::to_string(_bob) + ";");
  _bobDevice->DoHouseKeeping();
  // The changes wait out their moderation period on the test clock: it moves on in steps
  // until they arrive (a step before the publisher has armed its wait is simply not the last).
  EXPECT_TRUE(kivtest::WaitUntil([&] {
    _clock.Advance(100);
    return latest("SystemUpdateID") == "9" && latest("ContainerUpdateIDs") == "1,9";
  })) << _probe.Output();
  // Browse answers the new update id too.
  EXPECT_EQ(Browse(kBob, "0")["update"], "9");
}

}  // namespace

namespace {

// Photos fetched by the URLs GUPnP read: a real content cache holding each photo at the sizes
// the default photo profiles ask for (the medium box for the photo URL, the small one for the
// thumbnail), read by ImageMagick's identify in B.
class HttpUPnPNetnsFetchTest : public contentreadtest::ContentCacheReadTest {
 protected:
  void SetUp() override {
    if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(_network.Up()) << _probe.Output();
    _device = std::make_shared<HttpUPnPServer>(_store.get(), _bobId, kBob, false,
                                               "b0b00000-0000-4000-8000-00000000b0b0", 0, false);
    ASSERT_EQ(0, _network.engine->AddDevice(_device));
    _cacheStarted = _cache->Start();
    ASSERT_TRUE(_cacheStarted);
    ASSERT_TRUE(_probe.WaitForDevice(kBob, 20000, [this] { _clock.Advance(100); })) << _probe.Output();
  }
  void TearDown() override {
    _network.Down();
    if (_cacheStarted) {
      _cache->Shutdown();
      EXPECT_TRUE(_cache->WaitShutdownCompletion());
    }
  }
  // The photo's JPEG fitted into the box, stored under the box as the cache keys it; its
  // size as identify tells it.
  std::string SeedFitted(const XFile& photo, uint32_t box) {
    const uint32_t width = photo.photo->width, height = photo.photo->height;
    const uint32_t fittedWidth = width >= height ? box : box * width / height;
    const uint32_t fittedHeight = width >= height ? box * height / width : box;
    const std::string size = std::to_string(fittedWidth) + "x" + std::to_string(fittedHeight);
    const std::string file = _dir.File("fitted.jpg");
    EXPECT_EQ(kivtest::RunCommand("convert -size " + size + " gradient:navy-orange -quality 60 " + file, nullptr), 0);
    const std::string bytes = kivtest::ReadFile(file);
    std::string hex;
    for (unsigned char byte : bytes) {
      static const char kDigits[] = "0123456789abcdef";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    EXPECT_EQ(Content("insert into PHOTOCACHE (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data, "
                      "Width, Height) values (" + std::to_string(_bobId) + "," +
                      std::to_string(static_cast<int32_t>(photo.id)) + "," + std::to_string(contentreadtest::kNow) +
                      "," + std::to_string(contentreadtest::kNow) + "," + std::to_string(bytes.size()) + ",0," +
                      std::to_string(bytes.size()) + ",x'" + hex + "'," + std::to_string(box) + "," +
                      std::to_string(box) + ");"),
              "");
    return "JPEG " + size;
  }

  DeviceNetwork _network;
  kivtest::UpnpProbe& _probe = _network.probe;
  std::shared_ptr<HttpUPnPServer> _device;
  bool _cacheStarted = false;
};

TEST_F(HttpUPnPNetnsFetchTest, EveryListedPhotoAndThumbnailIsAnImage) {
  std::map<std::string, std::pair<std::string, std::string>> expected;  // file id -> photo, thumbnail
  for (const XFile& photo : _photos) {
    const std::string medium = SeedFitted(photo, _store->GetXPhotoProfile(nullptr, nullptr)->maxWidth);
    const std::string small = SeedFitted(photo, _store->GetXPhotoProfile(nullptr, "smallImage")->maxWidth);
    expected[std::to_string(photo.id)] = {medium, small};
  }
  const Json::Value all = _probe.Call({{"do", "browse"}, {"device", kBob}, {"id", "B"}});
  ASSERT_EQ(all["ok"], true) << all.toStyledString();
  ASSERT_EQ(all["objects"].size(), _photos.size()) << all.toStyledString();
  const std::string prefix = std::string("http://") + UpnpHosts::kSecondA + ":" + std::to_string(_device->GetPort()) +
                             "/View/" + std::to_string(static_cast<uint32_t>(_bobId)) + "/";
  for (const Json::Value& photo : all["objects"]) {
    const std::string url = photo["res"][0]["uri"].asString();
    SCOPED_TRACE(url);
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const std::string id = url.substr(prefix.size(), url.find('.', prefix.size()) - prefix.size());
    ASSERT_EQ(expected.count(id), 1u);
    const struct {
      std::string url;
      std::string identify;
    } fetches[] = {{url, expected[id].first}, {photo["albumArtURI"].asString(), expected[id].second}};
    for (const auto& fetch : fetches) {
      const Json::Value got = _probe.Call({{"do", "fetch"}, {"url", fetch.url}, {"identify", true}});
      EXPECT_EQ(got["status"], 200) << fetch.url << got.toStyledString();
      EXPECT_EQ(got["type"], "image/jpeg") << fetch.url;
      EXPECT_EQ(got["identify"], fetch.identify) << fetch.url;
    }
  }
}

}  // namespace
