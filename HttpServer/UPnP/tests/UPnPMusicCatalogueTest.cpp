// The music items of a real catalogue store: what a listing costs in statements does not
// grow with its songs, and the interfaces are listed once per call.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpKit/KivHttpRequest.h"
#include "HttpServer/UPnP/UPnPMusicItems.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivOpt/Database.h"
#include "Xml/XPageRequest.h"
#include "tests/support/KivSocketFaults.h"

namespace {

class UPnPMusicCatalogueTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    std::vector<XFile> songs;
    for (uint32_t id = 1; id <= 120; ++id) {
      // Every third song is an M4A the default player is offered as MP3.
      songs.push_back(clientcachetest::TrackFile(id, "Artist " + std::to_string(id % 7), "Song " + std::to_string(id),
                                                 "Album " + std::to_string(id % 11),
                                                 id % 3 == 0 ? FILETYPE_M4A : FILETYPE_MP3));
      if (id % 3 == 0) songs.back().GetMusic()->transcodingtype = XFILE_TRANSCODING_EXPECTED;
    }
    _peer = Apply("bob", "home", songs);
    _request._headers.Set("User-Agent", "VLC/3.0");
    _context.localAddress.sin_family = AF_INET;
    _context.localAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _urls.peerServerId = _peer;
    _urls.port = 8200;
  }

  // One listing as a song container answers it: resolve, fetch the page, write.
  int List(int32_t count, uint32_t& written, std::string& didl) {
    UPnPMusicRequest request;
    if (const int rc = request.Resolve(*_cache, _peer, _request, _context); rc != 0) return rc;
    const XPageRequest page(count, 0);
    std::vector<XFile> files;
    _cache->GetXFiles(CatalogueMedia::kMusic, _peer, -1, clientcachetest::kCatalogueRevision, {}, files,
                      *request.profile, &page, {});
    UPnPMusicItemWriter writer(_urls, request, "*");
    return writer.Add(files, "4", "AllMusicSong", true, false, didl, written);
  }

  int32_t _peer = 0;
  KivHttpRequest _request;
  KivHttpRequestContext _context;
  UPnPMusicUrls _urls;
};

TEST_F(UPnPMusicCatalogueTest, StatementsDoNotGrowWithTheSongs) {
  Database& database = *_cache->GetDatabase();
  database.CountStatements();
  uint32_t warm = 0;
  std::string ignored;
  ASSERT_EQ(List(1, warm, ignored), 0);  // connections opened and set up before counting
  uint64_t statements[2] = {};
  const int32_t counts[2] = {10, 100};
  for (int i = 0; i < 2; ++i) {
    _cache->ForgetKeptResults();
    const uint64_t before = database.GetStatementCount();
    uint32_t written = 0;
    std::string didl;
    ASSERT_EQ(List(counts[i], written, didl), 0);
    EXPECT_EQ(written, static_cast<uint32_t>(counts[i]));
    EXPECT_NE(didl.find("DLNA.ORG_CI=1"), std::string::npos);  // transcoded songs among them
    statements[i] = database.GetStatementCount() - before;
  }
  EXPECT_GT(statements[0], 0u);
  EXPECT_EQ(statements[0], statements[1]);
}

// A request that looked the buddy up already hands the answer on: resolving then reads
// nothing of the store, and takes the answer as given; without one it looks bob up.
TEST_F(UPnPMusicCatalogueTest, KnownBuddyAnswerSparesTheLookUp) {
  Database& database = *_cache->GetDatabase();
  database.CountStatements();
  UPnPMusicRequest warm;
  ASSERT_EQ(warm.Resolve(*_cache, _peer, _request, _context), 0);  // connections set up before counting
  const struct {
    std::optional<bool> known;
    bool isThisPeer;
    bool reads;
  } cases[] = {{std::nullopt, false, true}, {true, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.known ? (*c.known ? "known: this installation" : "known: a buddy") : "looked up");
    _cache->ForgetKeptResults();
    const uint64_t before = database.GetStatementCount();
    UPnPMusicRequest request;
    ASSERT_EQ(request.Resolve(*_cache, _peer, _request, _context, nullptr, c.known), 0);
    EXPECT_EQ(request.isThisPeer, c.isThisPeer);
    EXPECT_EQ(database.GetStatementCount() > before, c.reads);
    EXPECT_NE(request.profile, nullptr);
  }
}

TEST_F(UPnPMusicCatalogueTest, InterfacesListedOncePerCallAndTheirFailureIsReported) {
  kivtest::FaultySocketSystem sockets;
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  uint32_t written = 0;
  std::string didl;
  ASSERT_EQ(List(50, written, didl), 0);
  EXPECT_EQ(sockets.Calls(kivtest::FaultySocketSystem::kGetIfAddrs), 1);
  // A request on loopback names another interface of the host if it has one.
  EXPECT_EQ(didl.find("http://0.0.0.0"), std::string::npos);

  sockets.FailNext(kivtest::FaultySocketSystem::kGetIfAddrs, ENOMEM);
  didl.clear();
  written = 0;
  EXPECT_EQ(List(50, written, didl), kKivInterfaceListFailed);
  EXPECT_TRUE(didl.empty());
  EXPECT_EQ(written, 0u);
}

}  // namespace
