// Statistics and searches while catalogue deltas arrive: the statistics take the store's
// mutex one buddy at a time, so deltas are applied between two buddies.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/PhotoSearchResult.h"
#include "Core/Client/SearchResult.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/Stats.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XPageRequest.h"
#include "tests/support/CatalogueGenerator.h"

namespace {

class ClientCacheStatsThreadTest : public clientcachetest::ClientCacheTest {};

TEST_F(ClientCacheStatsThreadTest, StatisticsWhileDeltasArrive) {
  auto cache = NewCache();
  constexpr int kBuddies = 3;
  std::vector<std::vector<std::unique_ptr<XFileSetDelta>>> deltas;
  std::vector<int32_t> ids;
  for (int b = 0; b < kBuddies; ++b) {
    kivtest::CatalogueSpec spec;
    spec.seed = 100 + b;
    spec.tracks = 400;
    spec.photos = 100;
    spec.playlists = 5;
    spec.historySteps = 300;
    spec.maxChangePerDelta = 50;
    spec.serverName = "buddy" + std::to_string(b);
    const kivtest::CatalogueGenerator generator(spec);
    deltas.push_back(generator.MakeDeltas());
    const Peer peer(spec.serverName.c_str(), "home");
    ids.push_back(ClientCache::makePeerId(peer));
    InsertPeer(spec.serverName, "home", ids.back());
    // Online as soon as the copy passes revision 1, announcing everything.
    Seed("update PEERS set XmppPresence = 1, AdvertisedDatabaseSignature = 1, MediaTypes = 3 where Id = " +
         std::to_string(ids.back()) + ";");
  }

  std::atomic<bool> applying{true};
  std::atomic<int> failures{0};
  std::atomic<int> rounds{0};
  std::thread reader([&] {
    while (applying || rounds < 3) {
      Stats stats;
      if (!cache->ComputeStats(stats) || !stats.peerStats) ++failures;
      XMusicProfile profile;
      profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
      profile.bitRateThreshold = 100000;
      const XPageRequest page(50, 0);
      cache->SearchMusic({{CatalogueField::kMusicName, {FILTER_CONTAINS, "a"}}}, profile, nullptr, &page);
      ++rounds;
    }
  });
  for (size_t step = 0;; ++step) {
    bool any = false;
    for (int b = 0; b < kBuddies; ++b) {
      if (step >= deltas[b].size()) continue;
      any = true;
      const Peer peer(("buddy" + std::to_string(b)).c_str(), "home");
      cache->ReceiveXFileSetDelta(peer, std::move(deltas[b][step]));
    }
    if (!any) break;
  }
  applying = false;
  reader.join();
  EXPECT_EQ(failures, 0);

  Stats stats;
  ASSERT_TRUE(cache->ComputeStats(stats));
  ASSERT_TRUE(stats.peerStats);
  ASSERT_EQ(static_cast<int>(stats.peerStats->size()), kBuddies);
  for (const PeerStats& row : *stats.peerStats) {
    const std::string peer = std::to_string(static_cast<int32_t>(row.peerId));
    EXPECT_EQ(std::to_string(row.localStats.musicFiles) + "\n",
              Sql("select count(*) from XFILES where PeerId = " + peer +
                  " and IsFolder = 0 and FileType between 2 and 99 and RevisionDeleted is null;"));
    EXPECT_EQ(std::to_string(row.localStats.photoFiles) + "\n",
              Sql("select count(*) from XFILES where PeerId = " + peer +
                  " and IsFolder = 0 and FileType between 101 and 199 and RevisionDeleted is null;"));
  }
}

}  // namespace
