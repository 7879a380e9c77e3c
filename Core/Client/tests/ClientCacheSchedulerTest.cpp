// The store's thread: which catalogue copies it asks the owner for, pass by pass, the
// alive refresh and the removal of old peers, with the test clock stepping the passes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/BuddyList.h"
#include "Xml/PeerWithState.h"
#include "Xml/XFileSetDelta.h"

namespace {

using clientcachetest::kNow;
using clientcachetest::UpdateRequest;

PeerWithState Entry(const std::string& name, const std::string& location, uint32_t media = 1) {
  PeerState state;
  state.databaseSignature = 77;
  state.databaseRevision = 9;
  state.mediaTypes = media;
  return PeerWithState(name.c_str(), location.c_str(), state);
}

// A first delta up to revision 9 with one song.
std::unique_ptr<XFileSetDelta> FirstDelta() {
  auto delta = std::make_unique<XFileSetDelta>();
  delta->databaseSignature = 77;
  delta->toRevision = delta->currentRevision = 9;
  XFile file({"Music"}, "song.mp3", 1000, 2000, 4096, false);
  file.id = 1;
  file.fileType = FILETYPE_MP3;
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  file.GetMusic()->name = "song";
  delta->addedFiles.emplace();
  delta->addedFiles->push_back(std::move(file));
  return delta;
}

std::vector<std::string> Names(const std::vector<UpdateRequest>& requests) {
  std::vector<std::string> names;
  for (const UpdateRequest& request : requests) names.push_back(request.name);
  return names;
}

class ClientCacheSchedulerTest : public clientcachetest::ClientCacheTest {
 protected:
  ClientCacheSchedulerTest() {
    EXPECT_TRUE(_config.SetAccountName(KivUtf8String("me")));
    EXPECT_TRUE(_config.SetPeerLocation(KivUtf8String("home")));
    _owner.SetAnswer(true);
  }
  ~ClientCacheSchedulerTest() override { Stop(); }

  ClientCache& Cache() {
    if (!_cache) _cache = NewCache();
    return *_cache;
  }
  void Receive(std::vector<PeerWithState> entries) { Cache().ReceivePeerServersWithState(entries); }

  // Starts the thread and lets its first pass run: it and the content cache then wait.
  void Start() {
    ASSERT_TRUE(Cache().Start());
    _started = true;
    ASSERT_TRUE(_clock.WaitForWaiters(2));
  }
  // Moves the clock on and waits until the passes it triggered are done.
  void Advance(int64_t ms) {
    _clock.Advance(ms);
    ASSERT_TRUE(_clock.WaitForWaiters(2));
  }
  void Stop() {
    if (!_started) return;
    _started = false;
    if (!_cache->GetMustShutdownFlag()) _cache->Shutdown();
    EXPECT_TRUE(_cache->WaitShutdownCompletion());
  }

  std::unique_ptr<ClientCache> _cache;
  bool _started = false;
};

// The five most recently used are asked first; while their requests are outstanding they
// fill the pass and the sixth waits until they are current.
TEST_F(ClientCacheSchedulerTest, MostRecentlyUsedFirstAndOutstandingRequestsBlock) {
  std::vector<PeerWithState> list;
  for (int i = 1; i <= 6; ++i) list.push_back(Entry("p" + std::to_string(i), "pc"));
  Receive(list);
  Seed("update PEERS set DateLastUse = 100 - cast(substr(Name, 2) as integer);");
  Start();
  const std::vector<UpdateRequest> first = _owner.TakeRequests();
  EXPECT_EQ(Names(first), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  for (const UpdateRequest& request : first) {
    EXPECT_EQ(request.mediaTypes, 1u);
    EXPECT_EQ(request.fromRevision, 0u);
    EXPECT_EQ(request.revisionAtFirstDelta, 0u);
  }
  EXPECT_EQ(Sql("select count(*) from PEERS where DateLastUpdateRequest = " + std::to_string(kNow) + ";"), "5\n");

  Advance(5000);
  EXPECT_TRUE(_owner.TakeRequests().empty());  // the limit comes before the 60 s filter

  MakeCurrent("Name != 'p6'");
  Advance(5000);
  EXPECT_EQ(Names(_owner.TakeRequests()), std::vector<std::string>{"p6"});
}

TEST_F(ClientCacheSchedulerTest, OutstandingRequestIsRepeatedAfterSixtySeconds) {
  Receive({Entry("bob", "desk")});
  Start();
  EXPECT_EQ(_owner.TakeRequests().size(), 1u);
  for (int pass = 1; pass < 12; ++pass) Advance(5000);
  EXPECT_TRUE(_owner.TakeRequests().empty());
  Advance(5000);  // 60 s after the request
  EXPECT_EQ(Names(_owner.TakeRequests()), std::vector<std::string>{"bob"});
}

TEST_F(ClientCacheSchedulerTest, OwnAccountIsAskedForMusicAndPhoto) {
  Receive({Entry("me", "office", 1), Entry("bob", "desk", 3)});
  Start();
  std::vector<UpdateRequest> requests = _owner.TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  for (const UpdateRequest& request : requests) {
    EXPECT_EQ(request.mediaTypes, request.name == "me" ? 3u : 1u) << request.name;
  }
}

TEST_F(ClientCacheSchedulerTest, RefusedRequestIsRetriedNextPass) {
  _owner.SetAnswer(false);
  Receive({Entry("bob", "desk")});
  kivtest::LogCapture log;
  Start();
  EXPECT_EQ(_owner.TakeRequests().size(), 1u);
  EXPECT_TRUE(log.Contains("ClientCache::Process(): failed to queue request update for <bob-desk>"));
  EXPECT_EQ(Sql("select DateLastUpdateRequest from PEERS;"), "0\n");
  Advance(5000);
  EXPECT_EQ(_owner.TakeRequests().size(), 1u);
  _owner.SetAnswer(true);
  Advance(5000);
  EXPECT_EQ(_owner.TakeRequests().size(), 1u);
  EXPECT_EQ(Sql("select DateLastUpdateRequest from PEERS;"), std::to_string(kNow + 10) + "\n");
}

// New media rights drop the copy; the next request starts from the beginning.
TEST_F(ClientCacheSchedulerTest, RightsChangeAsksFromRevisionZero) {
  Receive({Entry("bob", "desk", 3)});
  const int32_t id = Cache().GetPeerServerIdByName(Peer("bob", "desk"));
  MakeCurrent("1");
  Seed("update PEERS set DatabaseRevisionAtFirstDelta = 9;");
  AddFile(id, 1);
  Start();
  EXPECT_TRUE(_owner.TakeRequests().empty());

  BuddyList buddies;
  buddies.buddies.push_back(Buddy("bob", {"Music", "Photo"}));
  ASSERT_TRUE(_config.SetAvailableMediaBuddyList(buddies));
  Receive({Entry("bob", "desk", 3)});
  EXPECT_EQ(Sql("select MediaTypes, DatabaseRevision, (select count(*) from XFILES) from PEERS;"), "3|0|0\n");
  Advance(5000);
  const std::vector<UpdateRequest> requests = _owner.TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].mediaTypes, 3u);
  EXPECT_EQ(requests[0].fromRevision, 0u);
}

// Rights granted while a request under the old ones is out (a buddy that was not yet
// ours, or music only): its answer covers the old media only and must not pass for the
// whole copy at the buddy's revision; the request for the new media goes at the next pass.
TEST_F(ClientCacheSchedulerTest, RightsChangeWhileARequestIsOutDropsItsAnswerAndAsksAtOnce) {
  Receive({Entry("bob", "desk", 3)});
  Start();
  std::vector<UpdateRequest> requests = _owner.TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].mediaTypes, 1u);

  BuddyList buddies;
  buddies.buddies.push_back(Buddy("bob", {"Music", "Photo"}));
  ASSERT_TRUE(_config.SetAvailableMediaBuddyList(buddies));
  Receive({Entry("bob", "desk", 3)});
  kivtest::LogCapture log;
  Cache().ReceiveXFileSetDelta(Peer("bob", "desk"), FirstDelta(), 1);
  EXPECT_TRUE(log.Contains("asked for media types 1, the copy now takes 3; dropped"));
  EXPECT_EQ(Sql("select MediaTypes, DatabaseRevision, (select count(*) from XFILES) from PEERS;"), "3|0|0\n");

  Advance(5000);
  requests = _owner.TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].mediaTypes, 3u);
  EXPECT_EQ(requests[0].fromRevision, 0u);
  Cache().ReceiveXFileSetDelta(Peer("bob", "desk"), FirstDelta(), 3);
  EXPECT_EQ(Sql("select MediaTypes, DatabaseRevision, (select count(*) from XFILES) from PEERS;"), "3|9|1\n");
}

// Which answers the copy takes, by the media set they were asked for.
TEST_F(ClientCacheSchedulerTest, AnswerKeptOnlyForTheMediaTheCopyTakes) {
  const struct {
    const char* name;
    uint32_t advertised;  // stored MediaTypes: 1 for bob (not in the list), 1 for the own account
    uint32_t requested;
    bool kept;
  } cases[] = {
      {"bob", 3, 1, true},
      {"bob", 3, 3, false},
      {"bob", 3, 0, true},  // not known (the demo buddy's, tests')
      {"me", 1, 3, true},   // the own account is always asked for music and photo
      {"me", 1, 1, false},
  };
  Cache();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " asked for " + std::to_string(c.requested));
    Seed("delete from PEERS;");
    Receive({Entry(c.name, "desk", c.advertised)});
    Cache().ReceiveXFileSetDelta(Peer(c.name, "desk"), FirstDelta(), c.requested);
    EXPECT_EQ(Sql("select DatabaseRevision from PEERS;"), c.kept ? "9\n" : "0\n");
    Seed("delete from XFILES; delete from REVISIONS;");
  }
}

TEST_F(ClientCacheSchedulerTest, AliveRefreshEveryFifteenSeconds) {
  Receive({Entry("bob", "desk")});
  MakeCurrent("1");
  _owner.SetAlive({Peer("BOB", "Desk")});
  Start();
  const struct {
    int second;
    int queries;
  } steps[] = {{5, 0}, {10, 0}, {15, 1}, {20, 1}, {25, 1}, {30, 2}};
  for (const auto& step : steps) {
    Advance(5000);
    EXPECT_EQ(_owner.AliveQueries(), step.queries) << step.second;
  }
  EXPECT_EQ(Sql("select DateLastAliveConnection from PEERS;"), std::to_string(kNow + 30) + "\n");
  // Unlisted for ten minutes, it stays online through the connection.
  Advance(600000);
  EXPECT_TRUE(Cache().IsPeerServerOnline(Peer("bob", "desk")));
  _owner.SetAlive({});
  Advance(30000);
  EXPECT_FALSE(Cache().IsPeerServerOnline(Peer("bob", "desk")));
}

TEST_F(ClientCacheSchedulerTest, OnePeerUnseenForThirtyDaysIsDeletedPerCheck) {
  Receive({Entry("old1", "pc"), Entry("old2", "pc"), Entry("recent", "pc")});
  Seed("update PEERS set DateLastSeenOnConnectionServer = " + std::to_string(kNow - ClientCache::OLD_PEER_AGE - 1) +
       " where Name like 'old%';");
  const int32_t old1 = Cache().GetPeerServerIdByName(Peer("old1", "pc"));
  const int32_t old2 = Cache().GetPeerServerIdByName(Peer("old2", "pc"));
  AddFile(old1, 1);
  AddFile(old2, 1);
  Start();
  Advance(895000);
  EXPECT_EQ(Sql("select count(*) from PEERS;"), "3\n");
  Advance(5000);
  EXPECT_EQ(Sql("select count(*), (select count(*) from XFILES) from PEERS;"), "2|1\n");
  Advance(900000);
  // The recent one is 1800 s old now: kept.
  EXPECT_EQ(Sql("select Name, (select count(*) from XFILES) from PEERS;"), "recent|0\n");
}

TEST_F(ClientCacheSchedulerTest, ShutdownEndsTheWaitAtOnce) {
  Receive({Entry("bob", "desk")});
  Start();
  const auto start = std::chrono::steady_clock::now();
  Stop();
  // The test clock stands still: a wait the shutdown did not end would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(_owner.TakeRequests().size(), 1u);
}

// A player's profile that some tracks fail, met by a reader, has its groups kept by the
// store's next pass.
TEST_F(ClientCacheSchedulerTest, NextPassKeepsTheGroupsOfAProfileAReaderMet) {
  Receive({Entry("bob", "desk")});
  auto delta = FirstDelta();
  XFile& loud = delta->addedFiles->front();
  loud.GetMusic()->artist = "Loud";
  loud.GetMusic()->bitrate = 320;
  XFile quiet = loud;
  quiet.id = 2;
  quiet.GetMusic()->artist = "Quiet";
  quiet.GetMusic()->bitrate = 128;
  delta->addedFiles->push_back(std::move(quiet));
  Cache().ReceiveXFileSetDelta(Peer("bob", "desk"), std::move(delta));
  const int32_t bob = Cache().GetPeerServerIdByName(Peer("bob", "desk"));
  ASSERT_EQ(Cache().GetRevisionByPeerId(bob), 9);
  Start();
  XMusicProfile player;
  player.fileFormatsSupported = {FILETYPE_MP3};
  player.bitRateThreshold = 160;
  EXPECT_EQ(Cache().GetMusicGroupsCount(CatalogueField::kMusicArtist, bob, {}, 9, player), 1);
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPFILTERS;"), "0\n");
  Advance(5000);
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPFILTERS; select Name, Tracks from MUSICGROUPARTISTS where FilterId "
                "!= 0;"),
            "1\nQuiet|1\n");
  const auto artists =
      Cache().GetMusicGroups(CatalogueField::kMusicArtist, bob, {}, 9, player, nullptr);
  ASSERT_EQ(artists->size(), 1u);
  EXPECT_EQ(artists->front().name, "Quiet");
}

}  // namespace
