// The demo buddy in the catalogue store and the content cache: its registration and
// listing by the demo preference, and local players served from its HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/TestBuddy.h"
#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "Core/Client/tests/TestBuddyTestSupport.h"
#include "Shared/KivOpt/tests/KivSqliteShell.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/CatalogueGenerator.h"

namespace {

using contentreadtest::RecordingOwner;
using contentreadtest::RecordingSink;
using contentreadtest::SinkState;
using testbuddytest::DemoFile;
using testbuddytest::RangeServer;

using Clock = std::chrono::steady_clock;

class TestBuddyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_config.Start(_dir.Path()));
    ThePeerConfig = &_config;
  }
  void TearDown() override {
    _store.reset();
    ThePeerConfig = nullptr;
  }

  // A store started with the demo preference and the account name given.
  void Open(bool demo, const char* account = "alice", const std::string& baseUrl = "http://127.0.0.1:9/") {
    _store.reset();
    ASSERT_TRUE(_config.SetLumivastDemoEnabled(demo));
    ASSERT_TRUE(_config.SetAccountName(KivUtf8String(account)));
    _config._xmlDefaults.ClientConfig.TestBuddyBaseUrl = baseUrl;
    _store = std::make_unique<ClientCache>(&_owner, KivFilePath(KivUtf8String(_dir.Path())));
    ASSERT_TRUE(_store->Initialize());
    _cache = _store->GetClientContentCache();
    ASSERT_NE(TheTestBuddy, nullptr);
  }
  std::string Catalogue(const std::string& sql) { return kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME), sql); }
  std::vector<Peer> OnlinePeers() {
    std::vector<int32_t> ids;
    std::vector<Peer> peers;
    _store->GetOnlinePeerServerIds(ids, peers, true);
    return peers;
  }
  static bool Lists(const std::vector<Peer>& peers, const Peer& peer) {
    for (const Peer& listed : peers) {
      if (listed.screenName == peer.screenName && listed.location == peer.location) return true;
    }
    return false;
  }

  // Hands a player's request for a demo track to the cache.
  bool Play(const std::shared_ptr<SinkState>& sink, uint32_t remoteId, const XProfile& profile, uint32_t offset) {
    const XFile* file = TheTestBuddy->FindXFile(remoteId);
    XFile asked;
    if (file != nullptr) {
      asked = *file;
    } else {
      asked.id = remoteId;
      asked.size = 3000000;
    }
    std::unique_ptr<CacheOutputStream> stream = std::make_unique<RecordingSink>(sink);
    return _cache->AsyncWriteXFileToOutputStream(stream, TheTestBuddy->GetId(), TheTestBuddy->peer, asked, false,
                                                 profile, 0, offset);
  }

  kivtest::TempDir _dir;
  contentreadtest::TestConfig _config;
  RecordingOwner _owner;
  std::unique_ptr<ClientCache> _store;
  ClientContentCache* _cache = nullptr;
};

TEST_F(TestBuddyCacheTest, EnabledDemoIsStoredListedAndOnline) {
  Open(true);
  const Peer demo("alice", "Lumivast Demo");
  const int32_t id = TheTestBuddy->GetId();
  EXPECT_EQ(Catalogue("select count(*) from PEERS where Name = 'alice' and Location = 'Lumivast Demo' and Id = " +
                      std::to_string(id) + ";"),
            "1\n");
  EXPECT_EQ(Catalogue("select count(*), min(RevisionAdded), max(RevisionAdded) from XFILES where PeerId = " +
                      std::to_string(id) + ";"),
            "13|2|2\n");
  EXPECT_EQ(Catalogue("select DatabaseSignature, DatabaseRevision from PEERS where Id = " + std::to_string(id) + ";"),
            "1234567890|2\n");
  EXPECT_TRUE(_store->IsPeerServerOnline(id));
  EXPECT_TRUE(_store->IsPeerServerOnline(demo));
  EXPECT_TRUE(Lists(OnlinePeers(), demo));
  // The catalogue reads back like a buddy's.
  const std::unique_ptr<XFile> track = _store->GetMusicXFileById(id, 13, 0);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->size, TheTestBuddy->FindXFile(13)->size);

  // Before its catalogue is written (here: taken back) it is still online and listed.
  Catalogue("update PEERS set DatabaseRevision = 0 where Id = " + std::to_string(id) + ";");
  std::vector<int32_t> ordered;
  _store->GetOnlinePeerServerIds(ordered, true);
  EXPECT_TRUE(ordered.empty());
  EXPECT_TRUE(_store->IsPeerServerOnline(id));
  EXPECT_TRUE(Lists(OnlinePeers(), demo));

  // Another account's demo buddy from the list is never stored.
  PeerState state;
  state.databaseSignature = 1234567890;
  state.databaseRevision = 2;
  std::vector<PeerWithState> list{PeerWithState("mallory", "Lumivast Demo", state)};
  _store->ReceivePeerServersWithState(list);
  EXPECT_EQ(Catalogue("select count(*) from PEERS where Location = 'Lumivast Demo';"), "1\n");
  EXPECT_FALSE(_store->IsPeerServerOnline(Peer("mallory", "Lumivast Demo")));
}

// A new cache replaces the demo buddy while this one's threads read it: every reader keeps
// the buddy it took, and sees it online and listed.
TEST_F(TestBuddyCacheTest, ReplacedDemoBuddyStaysValidForItsReaders) {
  Open(true);
  const Peer demo("alice", "Lumivast Demo");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!_store->IsPeerServerOnline(demo)) ++misses;
        if (!Lists(OnlinePeers(), demo)) ++misses;
        ++reads;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    TestBuddy::Create("alice", TestBuddy::LOCATION);
    // Each replacement overlaps reads.
    const int seen = reads;
    while (reads < seen + 2) std::this_thread::yield();
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST_F(TestBuddyCacheTest, DisabledDemoIsNeitherStoredNorListed) {
  Open(false);
  const Peer demo("alice", "Lumivast Demo");
  EXPECT_EQ(TheTestBuddy->peer.screenName, "alice");
  EXPECT_EQ(Catalogue("select count(*) from PEERS;"), "0\n");
  EXPECT_FALSE(_store->IsPeerServerOnline(TheTestBuddy->GetId()));
  EXPECT_FALSE(_store->IsPeerServerOnline(demo));
  EXPECT_FALSE(Lists(OnlinePeers(), demo));
  std::vector<PeerWithState> list;
  _store->ReceivePeerServersWithState(list);
  EXPECT_TRUE(list.empty());
}

// An account name whose letter case changed finds the same row: one demo buddy, one id.
TEST_F(TestBuddyCacheTest, LetterCaseOfTheAccountKeepsOneIdentity) {
  Open(true, "Alice");
  const int32_t first = TheTestBuddy->GetId();
  Open(true, "alice");
  EXPECT_EQ(TheTestBuddy->GetId(), first);
  EXPECT_NE(first, ClientCache::makePeerId(Peer("alice", "Lumivast Demo")));
  EXPECT_EQ(Catalogue("select count(*) from PEERS;"), "1\n");
  EXPECT_EQ(Catalogue("select count(*) from XFILES where RevisionDeleted is null;"), "13\n");
  EXPECT_TRUE(_store->IsPeerServerOnline(first));
}

// The player's rate picks the file and the position in it; the bytes are the file's.
TEST_F(TestBuddyCacheTest, PlayersGetTheFileOfTheirRate) {
  RangeServer server;
  ASSERT_TRUE(server.Start());
  Open(true, "alice", server.BaseUrl());
  XProfile noMusicProfile;
  struct Case {
    const char* what;
    uint32_t requestedBitRate;  // 0 with music: the lowest rate
    bool music;
    uint32_t remoteId;
    uint32_t offset;
    const char* file;
    uint32_t from;
  };
  const Case cases[] = {
      {"24 kbit/s", 24, true, 2, 400000, "1-32.mp3", 100000},
      {"64 kbit/s", 64, true, 2, 400000, "1-64.mp3", 200000},
      {"128 kbit/s", 128, true, 2, 400000, "1-128.mp3", 400000},
      {"96 kbit/s", 96, true, 2, 3, "1-128.mp3", 3},
      {"rate 0", 0, true, 2, 400000, "1-32.mp3", 100000},
      {"no music profile", 0, false, 2, 400000, "1-128.mp3", 400000},
      {"last track", 128, true, 13, 0, "12-128.mp3", 0},
  };
  size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sink = std::make_shared<SinkState>();
    const XMusicProfile music = contentreadtest::MusicProfile(c.requestedBitRate);
    ASSERT_TRUE(Play(sink, c.remoteId, c.music ? static_cast<const XProfile&>(music) : noMusicProfile, c.offset));
    ASSERT_TRUE(sink->WaitClosed());
    EXPECT_EQ(sink->Closes(), 1);
    const std::string expected = DemoFile(c.file).substr(c.from);
    EXPECT_EQ(sink->Bytes().size(), expected.size());
    EXPECT_TRUE(sink->Bytes() == expected);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), logged + 1);
    EXPECT_EQ(requests[logged].line, std::string("GET /demo/") + c.file + " HTTP/1.0");
    EXPECT_EQ(requests[logged].range, "bytes=" + std::to_string(c.from) + "-");
    logged = requests.size();
    EXPECT_TRUE(_cache->GetReadRequestIds().empty());
  }
}

// An offset at the size and an unknown file fetch nothing and close the player's stream.
TEST_F(TestBuddyCacheTest, NothingToFetchClosesTheStream) {
  RangeServer server;
  ASSERT_TRUE(server.Start());
  Open(true, "alice", server.BaseUrl());
  const uint32_t size = TheTestBuddy->FindXFile(2)->size;
  struct Case {
    uint32_t remoteId, offset;
  };
  for (const Case& c : {Case{2, size}, Case{2, size + 100}, Case{99, 0}}) {
    auto sink = std::make_shared<SinkState>();
    ASSERT_TRUE(Play(sink, c.remoteId, contentreadtest::MusicProfile(128), c.offset));
    ASSERT_TRUE(sink->WaitClosed());
    EXPECT_EQ(sink->Closes(), 1) << c.remoteId << " " << c.offset;
    EXPECT_EQ(sink->Bytes(), "");
  }
  EXPECT_TRUE(server.Requests().empty());
}

// A long fetch holds the cache thread but not the content database: another buddy's
// delta passes its signature check and cache questions are answered meanwhile; the
// shutdown ends the fetch at once.
TEST_F(TestBuddyCacheTest, LongFetchLeavesTheDatabaseFree) {
  RangeServer server;
  // Track 2's 32 kbit/s file (500 KB) takes 50 s: far longer than the bounds below, which
  // only a wait for the fetch would pass.
  ASSERT_TRUE(server.Start({"--throttle", "10000"}));
  Open(true, "alice", server.BaseUrl());
  ASSERT_TRUE(_cache->Start());
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Play(sink, 2, contentreadtest::MusicProfile(24), 0));
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (sink->Writes() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(sink->Writes(), 0u);

  kivtest::CatalogueSpec bobs;
  bobs.seed = 3;
  bobs.tracks = 5;
  bobs.signature = 77;
  const kivtest::CatalogueGenerator generator(bobs);
  const Peer bob("bob", "home");
  PeerState state;
  state.databaseSignature = 77;
  state.databaseRevision = generator.GetRevision();
  std::vector<PeerWithState> list{PeerWithState("bob", "home", state)};
  _store->ReceivePeerServersWithState(list);
  const int32_t bobId = _store->GetPeerServerIdByName(bob);
  auto started = Clock::now();
  for (auto& delta : generator.MakeDeltas()) _store->ReceiveXFileSetDelta(bob, std::move(delta));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(_store->GetRevisionByPeerId(bobId), static_cast<int32_t>(generator.GetRevision()));
  started = Clock::now();
  RawMusicCacheReadRequest other(bobId, 3, 1000, 0);
  EXPECT_FALSE(_cache->IsAllInCache(&other, false, 0));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(sink->Closes(), 0);  // still fetching

  started = Clock::now();
  _cache->Shutdown();
  EXPECT_TRUE(_cache->WaitShutdownCompletion());
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(sink->Closes(), 1);
  const std::string got = sink->Bytes();
  EXPECT_LT(got.size(), 500000u);
  EXPECT_TRUE(got == DemoFile("1-32.mp3").substr(0, got.size()));
}

// A demo fetch held by a stalled server leaves the cache thread free: a cached song of
// another buddy is served whole meanwhile; the shutdown then ends the fetch.
TEST_F(TestBuddyCacheTest, StalledDemoFetchLeavesTheCacheServing) {
  RangeServer server;
  ASSERT_TRUE(server.Start({"--stall-after", "1000"}));
  Open(true, "alice", server.BaseUrl());
  const int32_t bobId = 1000;
  const uint32_t size = 300000;
  ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientContentCache::DATABASE_NAME),
                             "insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, "
                             "Data) values (1000, 7, 0, 0, 300000, 0, 131072, zeroblob(131072)), (1000, 7, 0, 0, "
                             "300000, 131072, 131072, zeroblob(131072)), (1000, 7, 0, 0, 300000, 262144, 37856, "
                             "zeroblob(37856));"),
            "");
  ASSERT_TRUE(_cache->Start());
  auto demo = std::make_shared<SinkState>();
  ASSERT_TRUE(Play(demo, 3, contentreadtest::MusicProfile(128), 0));
  ASSERT_TRUE(demo->WaitFor(1000));
  EXPECT_EQ(_cache->GetDemoFetchCount(), 1u);

  auto song = std::make_shared<SinkState>();
  XFile file;
  file.id = 7;
  file.size = size;
  std::unique_ptr<CacheOutputStream> stream = std::make_unique<RecordingSink>(song);
  ASSERT_TRUE(_cache->AsyncWriteXFileToOutputStream(stream, bobId, Peer("bob", "home"), file, false,
                                                    contentreadtest::MusicProfile(128), 0, 0));
  EXPECT_TRUE(song->WaitFor(size, 1));
  EXPECT_TRUE(song->Bytes() == std::string(size, '\0'));
  EXPECT_EQ(demo->Closes(), 0);
  EXPECT_EQ(demo->Bytes().size(), 1000u);

  _cache->Shutdown();
  EXPECT_TRUE(_cache->WaitShutdownCompletion());
  EXPECT_EQ(demo->Closes(), 1);
  EXPECT_EQ(_cache->GetDemoFetchCount(), 0u);
}

// A server that stalls cannot hold the cache thread past the shutdown.
TEST_F(TestBuddyCacheTest, ShutdownEndsAStalledFetch) {
  RangeServer server;
  ASSERT_TRUE(server.Start({"--stall-after", "1000"}));
  Open(true, "alice", server.BaseUrl());
  ASSERT_TRUE(_cache->Start());
  auto sink = std::make_shared<SinkState>();
  ASSERT_TRUE(Play(sink, 3, contentreadtest::MusicProfile(128), 0));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (sink->Bytes().size() < 1000 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(sink->Bytes().size(), 1000u);
  const auto started = Clock::now();
  _cache->Shutdown();
  EXPECT_TRUE(_cache->WaitShutdownCompletion());
  // The stall would count only after 30 s.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(sink->Closes(), 1);
  EXPECT_TRUE(sink->Bytes() == DemoFile("2-128.mp3").substr(0, 1000));
}

}  // namespace
