// Threads on one catalogue store: eight at once on the peer rows, as the local servers'
// request threads and the client side's own threads use it, and the store's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/CatalogueGenerator.h"

namespace {

class ClientCacheThreadTest : public clientcachetest::ClientCacheTest {};

TEST_F(ClientCacheThreadTest, PeerRowOperationsFromEightThreads) {
  auto cache = NewCache();
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  for (int t = 0; t < kThreads; ++t) InsertPeer("peer" + std::to_string(t), "loc", 1000 + t);

  std::atomic<int> failures{0};
  std::atomic<bool> running{true};
  std::thread ticker([&] {
    while (running) {
      _clock.Advance(700);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Peer own(("peer" + std::to_string(t)).c_str(), "loc");
      const Peer other(("PEER" + std::to_string((t + 1) % kThreads)).c_str(), "LOC");
      for (int round = 0; round < kRounds; ++round) {
        const int32_t id = 1000 + t;
        bool ok = cache->GetPeerServerIdByName(own) == id;
        ok = ok && cache->GetPeerServerIdByName(other) == 1000 + (t + 1) % kThreads;
        ok = ok && cache->SetUPnPPort(id, round);
        ok = ok && cache->UpdateXmppPresence(own, round % 2 == 0);
        ok = ok && cache->UpdateXmppPresence(1000 + (t + 3) % kThreads, true);
        cache->UpdateDateLastUse(id);
        cache->UpdateDateLastUse(1000 + (t + round) % kThreads);
        Peer read("", "");
        ok = ok && cache->GetPeerServerNameById(id, read) && read.screenName == own.screenName;
        std::string uuid;
        int32_t port = -1, types = 0;
        ok = ok && cache->GetPeerProperties(id, uuid, port, types) && port == round;
        uint32_t ip = 0, tcp = 0, udp = 0;
        ok = ok && cache->GetConnectionServerAddress(other, ip, tcp, udp);
        ok = ok && cache->GetRevisionByPeerId(id) == 0 && cache->GetPreviousRevisionByPeerId(id) == 0;
        if (!ok) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  running = false;
  ticker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Sql("select count(*) from PEERS where UPnPPort = " + std::to_string(kRounds - 1) +
                " and DateLastUse > 0;"),
            std::to_string(kThreads) + "\n");
}

// Two buddies' histories applied on two connection threads while a local reader, under
// the same mutex, never sees rows of a revision its copy has not reached.
TEST_F(ClientCacheThreadTest, DeltasOfTwoPeersWithAReader) {
  auto cache = NewCache();
  kivtest::CatalogueSpec spec;
  spec.tracks = 1200;
  spec.photos = 100;
  spec.playlists = 5;
  spec.historySteps = 400;
  const kivtest::CatalogueGenerator generator(spec);
  const auto deltas = generator.MakeDeltas();
  for (int t = 0; t < 2; ++t) InsertPeer("peer" + std::to_string(t), "loc", 1000 + t);

  std::atomic<int> appliers{2};
  std::atomic<int> halfSeen{0};
  std::thread reader([&] {
    while (appliers > 0) {
      KivMutexLock lock(cache->GetDatabaseMutex());
      DatabaseHandle handle(*cache->GetDatabase());
      int32_t ahead = 0;
      if (handle.QueryInt("select count(*) from XFILES x join PEERS p on p.Id = x.PeerId where x.RevisionAdded > "
                          "ifnull(p.DatabaseRevision, 0)",
                          &ahead) &&
          ahead != 0) {
        ++halfSeen;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const Peer peer(("peer" + std::to_string(t)).c_str(), "loc");
      for (const auto& delta : deltas) cache->ReceiveXFileSetDelta(peer, std::make_unique<XFileSetDelta>(*delta));
      --appliers;
    });
  }
  for (std::thread& thread : threads) thread.join();
  reader.join();
  EXPECT_EQ(halfSeen.load(), 0);
  const std::string manifest = generator.ManifestCsv();
  for (int32_t peerId : {1000, 1001}) {
    std::string exported;
    kivtest::WriteFile(_dir.File("q.sql"), kivtest::CatalogueGenerator::ManifestQuery(peerId) + "\n");
    ASSERT_EQ(kivtest::RunCommand(kivtest::SqliteShellCommand(_file, "-csv") + " < " + _dir.File("q.sql"), &exported), 0);
    EXPECT_EQ(exported, manifest);
  }
}

TEST_F(ClientCacheThreadTest, ProcessRunsTheContentCacheUntilShutdown) {
  auto cache = NewCache();
  ASSERT_TRUE(cache->Start());
  ClientContentCache* content = cache->GetClientContentCache();
  // The content cache runs as a sub-processor: the cache's shutdown reaches it.
  cache->Shutdown();
  EXPECT_TRUE(cache->WaitShutdownCompletion());
  EXPECT_TRUE(content->GetMustShutdownFlag());
}

}  // namespace
