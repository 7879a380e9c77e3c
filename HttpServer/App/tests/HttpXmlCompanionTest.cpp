// The companion photo client (tests/xml_companion_client.py) against the web application
// server on a real catalogue store and content cache: the long poll, the folder tree, the
// photo queries, a delta, and each URL prototype's photo read by identify. The catalogue
// changes when the script says it waits.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/HttpRequestHandler.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/KivTestSupport.h"

namespace {

class HttpXmlCompanionTest : public contentreadtest::ContentCacheReadTest {
 protected:
  void SetUp() override {
    _server = std::make_unique<HttpAppServer>(_store.get(), 0, _dir.Path());
    KivHttpServerTimes times;
    times.holdIntervalMs = 200;
    _server->SetTimes(times);
    ASSERT_EQ(_server->Start(), 0);
    ASSERT_TRUE(_cache->Start());
    // Bob's photos count in the statistics only as advertised media.
    ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME), "update PEERS set MediaTypes = 3;"), "");
  }
  void TearDown() override {
    _server.reset();
    _cache->Shutdown();
    EXPECT_TRUE(_cache->WaitShutdownCompletion());
  }

  // Photo index i as a 64x48 JPEG held whole in the cache, as stored (what every size that
  // fits it gets) and in the scaled versions of each box.
  void CachePhoto(size_t i) {
    const std::string jpeg = _dir.File("photo.jpg");
    ASSERT_EQ(kivtest::RunCommand("convert -size 64x48 gradient:red-blue " + jpeg), 0);
    const std::string bytes = kivtest::ReadFile(jpeg);
    const XFile& photo = _photos.at(i);
    const std::string row = "(select Id from XFILES where PeerId = " + std::to_string(_bobId) +
                            " and RemoteId = " + std::to_string(photo.id) + ")";
    ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                               "update XFILES set Size = " + std::to_string(bytes.size()) +
                                   ", FileType = " + std::to_string(FILETYPE_JPEG) + " where Id = " + row +
                                   "; update XFILESPHOTO set PhotoWidth = 64, PhotoHeight = 48 where Id = " + row +
                                   ";"),
              "");
    ASSERT_EQ(Content("insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data) "
                      "values (" + std::to_string(_bobId) + ", " + std::to_string(photo.id) + ", " +
                      std::to_string(contentreadtest::kNow) + ", " + std::to_string(contentreadtest::kNow) + ", " +
                      std::to_string(bytes.size()) + ", 0, " + std::to_string(bytes.size()) + ", readfile('" + jpeg +
                      "'));"),
              "");
    // The cache keys a scaled photo by the box of the size asked for: it is held in each one.
    const std::pair<int, int> boxes[] = {{120, 120},  {160, 160},  {240, 240},   {320, 320},   {360, 360},
                                         {480, 480},  {640, 640},  {800, 800},   {1024, 1024}, {1280, 1280},
                                         {1600, 1600}, {1920, 1920}, {100, 80},   {640, 480},   {1024, 768}, {600, 600}};
    for (const auto& [width, height] : boxes) {
      ASSERT_EQ(Content("insert into PHOTOCACHE (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, "
                        "Data, Width, Height) values (" + std::to_string(_bobId) + ", " + std::to_string(photo.id) +
                        ", " + std::to_string(contentreadtest::kNow) + ", " + std::to_string(contentreadtest::kNow) +
                        ", " + std::to_string(bytes.size()) + ", 0, " + std::to_string(bytes.size()) +
                        ", readfile('" + jpeg + "'), " + std::to_string(width) + ", " + std::to_string(height) + ");"),
                "");
    }
  }

  // The next revision: one photo more, one less.
  void ChangeCatalogue(uint32_t newId, uint32_t deletedId) {
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = _bob;
    delta->databaseSignature = contentreadtest::kSignature;
    delta->fromRevision = static_cast<uint32_t>(_store->GetRevisionByPeerId(_bobId));
    delta->toRevision = delta->currentRevision = delta->fromRevision + 1;
    XFile added = _photos.at(0);
    added.id = newId;
    added.displayName = "new.jpg";
    delta->addedFiles.emplace();
    delta->addedFiles->push_back(added);
    delta->deletedFileIds.emplace();
    delta->deletedFileIds->push_back(deletedId);
    _store->ReceiveXFileSetDelta(_bob, std::move(delta));
  }

  std::unique_ptr<HttpAppServer> _server;
};

TEST_F(HttpXmlCompanionTest, CompanionClientFollowsTheLibrary) {
  ASSERT_GE(_photos.size(), 2u);
  CachePhoto(0);
  const uint32_t newId = 900001;
  const uint32_t deletedId = _photos.at(1).id;
  const std::string script = std::string(std::getenv("LUMIVAST_SOURCE_DIR") ? std::getenv("LUMIVAST_SOURCE_DIR") : ".") +
                             "/HttpServer/App/tests/xml_companion_client.py";
  const std::string command = "python3 " + script + " " + std::to_string(_server->GetPort()) + " " +
                              HttpRequestHandler::PeerIdText(_bobId) + " " + std::to_string(_photos.at(0).id) + " " +
                              std::to_string(newId) + " " + std::to_string(deletedId) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    output += line;
    if (std::string(line) == "WAITING\n") ChangeCatalogue(newId, deletedId);
  }
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_NE(output.find("DONE"), std::string::npos) << output;
  EXPECT_TRUE(_owner.Requests().empty()) << "a photo was asked of the buddy";
}

}  // namespace
