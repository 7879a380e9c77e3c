// Threads on one catalogue store: eight at once on the peer rows, as the local servers'
// request threads and the client side's own threads use it, and the store's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/CatalogueReaders.h"
#include "Core/Client/CatalogueWriter.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/XFileCursor.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Xml/XFile.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XPageRequest.h"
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
  // The reader looks once after each delta a writer has stored: taking the lock again at
  // once, it could keep the writers out for as long as the scheduler lets it.
  std::mutex progressMutex;
  std::condition_variable progressed;
  int applied = 0;
  std::thread reader([&] {
    for (int seen = 0; appliers > 0;) {
      {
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
      std::unique_lock<std::mutex> wait(progressMutex);
      progressed.wait(wait, [&] { return applied != seen || appliers == 0; });
      seen = applied;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const Peer peer(("peer" + std::to_string(t)).c_str(), "loc");
      for (const auto& delta : deltas) {
        cache->ReceiveXFileSetDelta(peer, std::make_unique<XFileSetDelta>(*delta));
        std::lock_guard<std::mutex> lock(progressMutex);
        ++applied;
        progressed.notify_all();
      }
      std::lock_guard<std::mutex> lock(progressMutex);
      --appliers;
      progressed.notify_all();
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

// A read inside a read goes on in its thread's slot; another thread waits for a free one.
TEST(CatalogueReadersTest, AThreadHoldsOneSlotHoweverDeepItsReads) {
  CatalogueReaders readers(1);
  std::atomic<bool> otherIn{false};
  std::thread other;
  {
    CatalogueReadLock outer(readers);
    const auto nested = [&] { CatalogueReadLock inner(readers); };
    nested();
    other = std::thread([&] {
      CatalogueReadLock lock(readers);
      otherIn = true;
    });
    nested();
    EXPECT_FALSE(otherIn.load());
  }
  other.join();
  EXPECT_TRUE(otherIn.load());
}

// What a listing gave, every field a player sees.
std::string Describe(const std::vector<XFile>& files) {
  std::string text;
  for (const XFile& file : files) {
    text += std::to_string(file.id) + "|" + file.displayName + "|" + std::to_string(file.size) + "|" +
            std::to_string(file.dateModified);
    for (const std::string& folder : file.displayPath) text += "/" + folder;
    if (file.music) text += "|" + file.music->name + "|" + file.music->album + "|" + file.music->artist;
    text += "\n";
  }
  return text;
}

// A whole listing's cursor, paused after its first batch on a thread of its own, while
// other readers and the next delta complete: nothing waits for it, and it ends with the
// rows of the revision it opened at, byte for byte, though the delta rewrote some of them.
TEST_F(ClientCacheThreadTest, APausedListingKeepsItsRevisionWhileOthersReadAndWrite) {
  auto cache = NewCache();
  kivtest::CatalogueSpec spec;
  spec.tracks = 3000;
  spec.historySteps = 900;
  spec.allRawMp3 = true;  // every song listed to the default player
  const kivtest::CatalogueGenerator generator(spec);
  InsertPeer("bob", "home", 1000);
  const Peer bob("bob", "home");
  for (auto& delta : generator.MakeDeltas()) cache->ReceiveXFileSetDelta(bob, std::move(delta));
  const int32_t revision = cache->GetRevisionByPeerId(1000);
  const XMusicProfile& profile = *cache->GetXMusicProfile(nullptr);
  std::vector<XFile> files;
  cache->GetXFiles(CatalogueMedia::kMusic, 1000, -1, revision, {}, files, profile, nullptr,
                   CatalogueOrder::By({CatalogueField::kMusicName}));
  const std::string expected = Describe(files);
  ASSERT_GT(files.size(), 1000u);
  const int32_t count = static_cast<int32_t>(files.size());

  auto cursor = cache->OpenXFiles(CatalogueMedia::kMusic, 1000, -1, revision, {}, profile,
                                  CatalogueOrder::By({CatalogueField::kMusicName}), 256);
  std::mutex mutex;
  std::condition_variable changed;
  bool firstRead = false, resume = false;
  std::string listed;
  std::thread lister([&] {
    std::vector<XFile> batch;
    if (cursor->Next(batch)) listed += Describe(batch);
    std::unique_lock<std::mutex> lock(mutex);
    firstRead = true;
    changed.notify_all();
    changed.wait(lock, [&] { return resume; });
    lock.unlock();
    while (cursor->Next(batch)) listed += Describe(batch);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return firstRead; });
  }
  // Readers on every slot and more, then the writer, all while the listing stays open.
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (size_t t = 0; t < ClientCache::kReaderSlots + 2; ++t) {
    readers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        Peer peer("", "");
        const auto artists = cache->GetMusicGroups(CatalogueField::kMusicArtist, 1000, {}, revision,
                                                   profile, nullptr);
        if (cache->GetXFilesCount(CatalogueMedia::kMusic, 1000, -1, revision, {}, profile) != count ||
            !cache->GetPeerServerNameById(1000, peer) || peer.screenName != "bob" || !artists || artists->empty()) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  // The next revision renames songs of every batch (rewritten in place, keeping their
  // rows) and deletes others.
  auto delta = std::make_unique<XFileSetDelta>();
  delta->server = bob;
  delta->databaseSignature = spec.signature;
  delta->fromRevision = static_cast<uint32_t>(revision);
  delta->toRevision = delta->currentRevision = static_cast<uint32_t>(revision) + 1;
  delta->addedFiles.emplace();
  delta->deletedFileIds.emplace();
  for (size_t i = 0; i < files.size(); i += 7) {
    if (i % 2 == 0) {
      XFile renamed = files[i];
      renamed.music->name = "Renamed " + renamed.music->name;
      delta->addedFiles->push_back(std::move(renamed));
    } else {
      delta->deletedFileIds->push_back(files[i].id);
    }
  }
  cache->ReceiveXFileSetDelta(bob, std::move(delta));
  const int32_t next = cache->GetRevisionByPeerId(1000);
  EXPECT_EQ(next, revision + 1);
  std::vector<XFile> now;
  cache->GetXFiles(CatalogueMedia::kMusic, 1000, -1, next, {}, now, profile, nullptr,
                   CatalogueOrder::By({CatalogueField::kMusicName}));
  EXPECT_NE(Describe(now), expected) << "the last delta changed nothing a listing shows";
  {
    std::lock_guard<std::mutex> lock(mutex);
    resume = true;
    changed.notify_all();
  }
  lister.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(cursor->Failed());
  EXPECT_TRUE(listed == expected) << "the paused listing left its revision";
}

// Eight readers of one genre's kept pages while deltas retag, add and delete its songs:
// a page is never made of kept ids of another state than the rows it reads (each song
// read is of the genre), and once the deltas are in every reader's page is GetXFiles's.
TEST_F(ClientCacheThreadTest, KeptGenrePagesWhileDeltasLand) {
  auto cache = NewCache();
  const kivtest::CatalogueGenerator generator(
      {.tracks = 800, .historySteps = 300, .maxChangePerDelta = 50, .genres = 4, .allRawMp3 = true});
  auto deltas = generator.MakeDeltas();
  ASSERT_GT(deltas.size(), 10u);
  InsertPeer("bob", "home", 1000);
  const Peer bob("bob", "home");
  const size_t half = deltas.size() / 2;
  for (size_t i = 0; i < half; ++i) cache->ReceiveXFileSetDelta(bob, std::move(deltas[i]));
  const XMusicProfile& profile = *cache->GetXMusicProfile(nullptr);
  const std::string genre = "Rock";
  const FieldFilters filters = {{CatalogueField::kMusicGenre, {FILTER_EQUALS, genre}}};
  const CatalogueOrder order =
      CatalogueOrder::By({CatalogueField::kMusicArtist, CatalogueField::kMusicAlbum, CatalogueField::kMusicTrackNumber});
  const XPageRequest page(50, 20);

  std::atomic<bool> writing{true};
  std::atomic<int> pages{0}, strangers{0};
  std::vector<std::string> last(8);
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::vector<XFile> files;
      auto readPage = [&] {
        cache->GetXFilesKeptPage(1000, cache->GetRevisionByPeerId(1000), filters, files, profile, page, order);
        for (const XFile& file : files)
          if (!file.music || file.music->genre != genre) ++strangers;
        ++pages;
      };
      while (writing) readPage();
      readPage();
      last[t] = Describe(files);
    });
  }
  for (size_t i = half; i < deltas.size(); ++i) cache->ReceiveXFileSetDelta(bob, std::move(deltas[i]));
  writing = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(strangers.load(), 0);
  EXPECT_GT(pages.load(), 8);
  std::vector<XFile> files;
  cache->GetXFiles(CatalogueMedia::kMusic, 1000, -1, cache->GetRevisionByPeerId(1000), filters, files, profile,
                   &page, order);
  ASSERT_EQ(files.size(), 50u);
  for (const std::string& seen : last) EXPECT_EQ(seen, Describe(files));
}

// Players whose profiles some tracks fail read their groupings while deltas land and the
// store's passes keep their groups: every read is whole, and the kept groups end as the
// walk's.
TEST_F(ClientCacheThreadTest, FilteredGroupsKeptWhilePlayersReadAndDeltasLand) {
  auto cache = NewCache();
  const kivtest::CatalogueGenerator generator(
      {.tracks = 900, .historySteps = 120, .maxChangePerDelta = 40, .artists = 60, .albums = 90});
  const auto deltas = generator.MakeFollowedDeltas(3);
  ASSERT_GT(deltas.size(), 10u);
  InsertPeer("bob", "home", 1000);
  const Peer bob("bob", "home");
  size_t next = 0;
  while (next < deltas.size() && (next == 0 || deltas[next - 1]->hasMoreDelta))
    cache->ReceiveXFileSetDelta(bob, std::make_unique<XFileSetDelta>(*deltas[next++]));
  std::vector<XMusicProfile> players(4);
  for (size_t i = 0; i < players.size(); ++i) {
    players[i].fileFormatsSupported = {FILETYPE_MP3, i % 2 ? FILETYPE_M4A : FILETYPE_WMA};
    players[i].bitRateThreshold = static_cast<uint32_t>(160 + 32 * i);
  }
  const auto artists = [&](const XMusicProfile& player) {
    std::string text;
    const int32_t revision = cache->GetRevisionByPeerId(1000);
    const auto rows =
        cache->GetMusicGroups(CatalogueField::kMusicArtist, 1000, {}, revision, player, nullptr);
    for (const MusicGroupRow& row : *rows)
      text += row.name + "/" + std::to_string(row.trackCount) + "/" + std::to_string(row.albumCount) + "|";
    return text + std::to_string(cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, 1000, {},
                                                            revision, player));
  };

  std::atomic<bool> writing{true};
  std::atomic<int> reads{0}, broken{0};
  std::vector<std::thread> readers;
  for (size_t t = 0; t < players.size(); ++t) {
    readers.emplace_back([&, t] {
      while (writing) {
        // The rows and the count agree when no delta landed between them.
        const int32_t before = cache->GetRevisionByPeerId(1000);
        const std::string text = artists(players[t]);
        const size_t rows = static_cast<size_t>(std::count(text.begin(), text.end(), '|'));
        if (cache->GetRevisionByPeerId(1000) == before && text.substr(text.rfind('|') + 1) != std::to_string(rows))
          ++broken;
        ++reads;
      }
    });
  }
  for (; next < deltas.size(); ++next) {
    cache->ReceiveXFileSetDelta(bob, std::make_unique<XFileSetDelta>(*deltas[next]));
    EXPECT_TRUE(cache->KeepWantedGroups());
  }
  writing = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(reads.load(), 4);
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPFILTERS;"), "4\n");
  for (const XMusicProfile& player : players) {
    cache->ForgetKeptResults();
    const std::string kept = artists(player);
    Seed("insert into MUSICGROUPCHANGES (PeerId) values (1000);");
    cache->ForgetKeptResults();
    EXPECT_EQ(kept, artists(player)) << player.bitRateThreshold;
    Seed("delete from MUSICGROUPCHANGES;");
  }
}

// The writer takes no reader's slot: with every slot held by a reader that waits, its
// writes (a delta, presence, a port, a peer's deletion) still complete.
TEST_F(ClientCacheThreadTest, WritesCompleteWhileEveryReaderSlotIsHeld) {
  auto cache = NewCache();
  InsertPeer("bob", "home", 1000);
  InsertPeer("carol", "home", 1001);
  const Peer bob("bob", "home");
  std::mutex mutex;
  std::condition_variable changed;
  size_t holding = 0;
  bool release = false;
  std::vector<std::thread> readers;
  for (size_t t = 0; t < ClientCache::kReaderSlots; ++t) {
    readers.emplace_back([&] {
      CatalogueReadLock slot(cache->GetReaders());
      std::unique_lock<std::mutex> lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return holding == ClientCache::kReaderSlots; });
  }
  CatalogueWriter& writer = cache->GetWriter();
  auto delta = std::make_unique<XFileSetDelta>();
  delta->server = bob;
  delta->databaseSignature = 7;
  delta->fromRevision = 0;
  delta->toRevision = delta->currentRevision = 2;
  delta->addedFiles.emplace();
  XFile file({"Music"}, "a.mp3", 1000, 2000, 4096, false);
  file.id = 5;
  file.fileType = FILETYPE_MP3;
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  file.GetMusic()->name = "a";
  delta->addedFiles->push_back(std::move(file));
  writer.ReceiveXFileSetDelta(1000, bob, std::move(delta), 0);
  EXPECT_TRUE(writer.UpdateXmppPresence(bob, true));
  EXPECT_TRUE(writer.SetUPnPPort(1000, 4321));
  EXPECT_TRUE(writer.deletePeer(1001));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(Sql("select DatabaseRevision, XmppPresence, UPnPPort from PEERS order by Id; "
                "select count(*) from XFILES where PeerId = 1000;"),
            "2|1|4321\n1\n");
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
