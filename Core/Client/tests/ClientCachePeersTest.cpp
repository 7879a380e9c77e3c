// The peer list from the connection server and the online state, on a real store with
// a real preference store and buddy-list file, under a test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "tests/support/KivScopedGlobal.h"
#include "Xml/BuddyList.h"
#include "Xml/MediaStats.h"
#include "Xml/PeerWithState.h"

namespace {

using clientcachetest::kNow;

// The media types are bits: 1 for music, 2 for photos and 4 for video. The signature 77 and
// revision 9 are defaults for tests that do not care about them.
PeerWithState Entry(const std::string& name, const std::string& location, uint32_t media, int32_t signature = 77,
                    uint32_t revision = 9) {
  PeerState state;
  state.databaseSignature = signature;
  state.databaseRevision = revision;
  state.mediaTypes = media;
  return PeerWithState(name.c_str(), location.c_str(), state);
}

class ClientCachePeersTest : public clientcachetest::ClientCacheTest {
 protected:
  // Makes the local peer me/home before a test creates its cache. These are EXPECT checks because
  // the ASSERT forms return from the function, which a constructor does not allow.
  ClientCachePeersTest() {
    EXPECT_TRUE(_config.SetAccountName(KivUtf8String("me")));
    EXPECT_TRUE(_config.SetPeerLocation(KivUtf8String("home")));
  }

  void SetBuddies(const std::vector<Buddy>& buddies) {
    BuddyList list;
    list.buddies = buddies;
    ASSERT_TRUE(_config.SetAvailableMediaBuddyList(list));
  }

  // Takes the entries by value, so tests can pass a braced list or reuse their own vector,
  // whatever the call does with its argument.
  void Receive(ClientCache& cache, std::vector<PeerWithState> entries) { cache.ReceivePeerServersWithState(entries); }

  // Gives the value with a newline after it, or "" when no row matches, which is how the tests
  // recognise a skipped peer. The name is pasted into the SQL text, so it must not contain a
  // single quote.
  std::string Column(const std::string& column, const std::string& name, const std::string& location) {
    return Sql("select " + column + " from PEERS where Name = '" + name + "' and Location = '" + location + "';");
  }
};

// What is stored is the overlap of what the peer offers and what the buddy list allows. "photoFan"
// offers 3 and may share 2, which gives 2; "stranger" offers 6 and may share 1, which leaves
// nothing, and the peer is skipped.
TEST_F(ClientCachePeersTest, MediaRightsDecideWhatIsStored) {
  SetBuddies({Buddy("me", {"Music"}), Buddy("photoFan", {"Photo"}), Buddy("both", {"Music", "Photo"}),
              Buddy("family", {"Family"})});
  auto cache = NewCache();
  ASSERT_EQ(cache->GetLocalPeer().screenName, "me");
  const struct {
    const char* name;
    uint32_t advertised;
    const char* stored;  // MediaTypes, "" when skipped
  } cases[] = {
      {"me", 7, "3\n"},          // own account: music and photo whatever the list says
      {"photoFan", 3, "2\n"},    // "Photo" group only
      {"stranger", 3, "1\n"},    // absent from the list: music only
      {"both", 2, "2\n"},        // allowed both, offers photos only
      {"both", 4, ""},           // video only
      {"family", 3, ""},         // listed in no media group
      {"stranger", 6, ""},       // no music offered, nothing else allowed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " advertising " + std::to_string(c.advertised));
    kivtest::LogCapture log;
    // The location carries the advertised number, so two cases with one name get rows of their
    // own. Otherwise the row of "both" stored for 2 would be found when the case for 4 expects
    // none.
    const std::string location = "pc" + std::to_string(c.advertised);
    Receive(*cache, {Entry(c.name, location, c.advertised)});
    EXPECT_EQ(Column("MediaTypes", c.name, location), c.stored);
    // The message has to appear exactly when the peer is skipped, so a stored peer must not log
    // it.
    EXPECT_EQ(log.Contains("does not advertise appropriate media type"), std::string(c.stored).empty());
  }
}

TEST_F(ClientCachePeersTest, NewRowCarriesTheListedStateAndIsUpdatedByLaterLists) {
  auto cache = NewCache();
  PeerWithState entry = Entry("bob", "desk", 1, -5, 12);
  entry.peerState.connectionServerIP = 167772161;
  entry.peerState.musicFiles = 40;
  Receive(*cache, {entry});
  const int32_t id = ClientCache::makePeerId(entry.peer);
  // A new row has no signature or revision of its own because nothing has been copied yet, and
  // NeedMoreDelta is set. What the listing claimed goes into the Advertised columns, with the
  // signature -5 kept signed.
  EXPECT_EQ(Sql("select Id, DatabaseSignature is null, DatabaseRevision is null, NeedMoreDelta, "
                "AdvertisedDatabaseSignature, AdvertisedDatabaseRevision, ConnectionServerIP, MusicFiles, "
                "DateLastSeenOnConnectionServer, length(UUID) > 20 from PEERS;"),
            std::to_string(id) + "|1|1|1|-5|12|167772161|40|" + std::to_string(kNow) + "|1\n");

  _clock.Advance(30000);
  entry.peerState.databaseRevision = 13;
  entry.peerState.musicFiles = 41;
  Receive(*cache, {entry});
  // The count of 1 shows that the second list updated the row and did not add another, and the
  // date follows the clock by 30 seconds.
  EXPECT_EQ(Sql("select count(*), AdvertisedDatabaseRevision, MusicFiles, DateLastSeenOnConnectionServer from PEERS;"),
            "1|13|41|" + std::to_string(kNow + 30) + "\n");
}

// The six file counts a listing reports are stored in their own columns, made and updated,
// and read back with the kinds as the buddy's counts.
TEST_F(ClientCachePeersTest, ListedCountsRoundTripThroughTheirColumns) {
  auto cache = NewCache();
  // Ties each column to the field it is filled from and the field it is read back into. As the
  // counts all differ, two swapped columns would show up.
  const struct {
    const char* column;
    uint32_t PeerState::*listed;
    uint32_t MediaStats::*read;
  } counts[] = {
      {"MusicFiles", &PeerState::musicFiles, &MediaStats::musicFiles},
      {"MusicCollectionFiles", &PeerState::musicCollectionFiles, &MediaStats::musicCollectionFiles},
      {"PhotoFiles", &PeerState::photoFiles, &MediaStats::photoFiles},
      {"PhotoCollectionFiles", &PeerState::photoCollectionFiles, &MediaStats::photoCollectionFiles},
      {"VideoFiles", &PeerState::videoFiles, &MediaStats::videoFiles},
      {"VideoCollectionFiles", &PeerState::videoCollectionFiles, &MediaStats::videoCollectionFiles},
  };
  PeerWithState entry = Entry("bob", "desk", 3);
  const int32_t id = ClientCache::makePeerId(entry.peer);
  // Made, then updated: every count distinct, the last above 2^31.
  for (const uint32_t base : {10u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(base);
    _clock.Advance(30000);
    // The second base gives 4294967280 to 4294967285, which still fits 32 unsigned bits but would
    // come out negative if any step treated it as signed.
    for (size_t i = 0; i < std::size(counts); ++i) entry.peerState.*counts[i].listed = base + static_cast<uint32_t>(i);
    Receive(*cache, {entry});
    MediaStats stats;
    Peer peer("", "");
    {
      // The method called here takes no lock itself, so the caller holds the database mutex. The
      // block ends both, the handle first and then the lock, before the shell reads the columns.
      KivMutexLock lock(cache->GetDatabaseMutex());
      DatabaseHandle handle(*cache->GetDatabase());
      ASSERT_TRUE(cache->getPeerServerNameByIdWithoutLocking(handle, id, peer, nullptr, &stats));
    }
    EXPECT_EQ(peer.screenName, "bob");
    // Music only: a stranger to the buddy list.
    EXPECT_EQ(stats.mediaTypes, 1u);
    for (size_t i = 0; i < std::size(counts); ++i) {
      SCOPED_TRACE(counts[i].column);
      EXPECT_EQ(Column(counts[i].column, "bob", "desk"), std::to_string(base + i) + "\n");
      EXPECT_EQ(stats.*counts[i].read, base + i);
    }
  }
}

// A buddy stored as "alice" is listed as "Alice" when its rights change: the row keeps its
// id, is reset once, and comes online again once its copy is current.
TEST_F(ClientCachePeersTest, CaseDifferentListingResetsTheStoredRowOnce) {
  // Both spellings get the same rights, so the result does not depend on how the buddy list
  // compares names.
  SetBuddies({Buddy("alice", {"Music"}), Buddy("Alice", {"Music"})});
  auto cache = NewCache();
  Receive(*cache, {Entry("alice", "laptop", 3)});
  const int32_t id = ClientCache::makePeerId(Peer("alice", "laptop"));
  ASSERT_EQ(cache->GetPeerServerIdByName(Peer("alice", "laptop")), id);
  // A new row is not online until its copy is current, so it is brought up to date to have an
  // online state that the reset can end.
  MakeCurrent("Id = " + std::to_string(id));
  ASSERT_TRUE(cache->IsPeerServerOnline(id));

  SetBuddies({Buddy("alice", {"Music", "Photo"}), Buddy("Alice", {"Music", "Photo"})});
  // Gives the peer a file row, so that the reset can be seen to remove it.
  AddFile(id, 1);
  Receive(*cache, {Entry("Alice", "Laptop", 3)});
  // The offer is 3 both times, but the rights grew from music to music and photos, so the stored
  // types go from 1 to 3. This change resets the row: revision 0, no files, not online, the id
  // unchanged.
  EXPECT_EQ(Sql("select Id, MediaTypes, DatabaseRevision from PEERS;"), std::to_string(id) + "|3|0\n");
  EXPECT_EQ(Sql("select count(*) from XFILES;"), "0\n");
  EXPECT_FALSE(cache->IsPeerServerOnline(id));

  // The next lists update the row; the first delta's rows stay.
  AddFile(id, 2);
  _clock.Advance(60000);
  // The same listing arrives twice with the rights as they are stored now, so neither pass may
  // reset the row again, and the file added above has to survive.
  Receive(*cache, {Entry("Alice", "Laptop", 3)});
  Receive(*cache, {Entry("Alice", "Laptop", 3)});
  EXPECT_EQ(Sql("select count(*) from XFILES;"), "1\n");
  EXPECT_EQ(Sql("select count(*), Id, DateLastSeenOnConnectionServer from PEERS;"),
            "1|" + std::to_string(id) + "|" + std::to_string(kNow + 60) + "\n");
  MakeCurrent("Id = " + std::to_string(id));
  EXPECT_TRUE(cache->IsPeerServerOnline(id));
  EXPECT_TRUE(cache->IsPeerServerOnline(Peer("Alice", "Laptop")));
  // All three ways to ask, by id and by either spelling, lead to the same row.
  EXPECT_TRUE(cache->IsPeerServerOnline(Peer("alice", "laptop")));
}

// What the connection server sends is stored as sent or skipped; none of it reaches SQL
// text, so quotes, wildcards and long names are plain values.
TEST_F(ClientCachePeersTest, HostileListEntries) {
  auto cache = NewCache();
  const std::string longName(5000, 'x');
  // Every number at its limit. The signature is signed and stays -1, while the revision and the
  // counts are unsigned and have to come back as 4294967295.
  PeerWithState allBits = Entry("allbits", "pc", 0xFFFFFFFFu, -1, 0xFFFFFFFFu);
  allBits.peerState.musicFiles = 0xFFFFFFFFu;
  allBits.peerState.videoCollectionFiles = 0xFFFFFFFFu;
  allBits.peerState.peerLoad = 0xFFFFFFFFu;
  kivtest::LogCapture log;
  // Nine entries make seven rows: "Dup" and "dUP" share one, and the peer that offers just video
  // is skipped. The two without a name or a location are logged but stored all the same.
  Receive(*cache, {Entry("", "nameless", 1), Entry("noplace", "", 1), Entry("O'Brien\"; drop table PEERS;--", "pc", 1),
                   Entry("a_c", "p%c", 1), Entry(longName, longName, 1), allBits, Entry("Dup", "Box", 1),
                   Entry("dUP", "bOX", 1), Entry("video", "pc", 4)});
  EXPECT_EQ(log.Count("lacks a screen name or a location"), 2);
  EXPECT_EQ(log.Count(" ERROR "), 0) << log.Text();
  EXPECT_EQ(Sql("select count(*) from PEERS;"), "7\n");
  // "abc" at "pxc" would match the stored "a_c" at "p%c" if the lookup used patterns, so it must
  // not be found.
  const struct {
    Peer peer;
    bool stored;
  } lookups[] = {
      {Peer("", "nameless"), true},
      {Peer("noplace", ""), true},
      {Peer("O'Brien\"; drop table PEERS;--", "pc"), true},
      {Peer("a_c", "p%c"), true},
      {Peer("abc", "pxc"), false},  // no pattern matching
      {Peer("a_c", "p"), false},
      {Peer(longName.c_str(), longName.c_str()), true},
      {Peer("DUP", "box"), true},
      {Peer("video", "pc"), false},
  };
  for (const auto& lookup : lookups) {
    SCOPED_TRACE(lookup.peer.screenName.substr(0, 40));
    // An id of 0 means that no such peer is stored.
    EXPECT_EQ(cache->GetPeerServerIdByName(lookup.peer) != 0, lookup.stored);
  }
  // Both spellings of one peer make one row, under the first spelling's id.
  EXPECT_EQ(cache->GetPeerServerIdByName(Peer("Dup", "Box")), ClientCache::makePeerId(Peer("Dup", "Box")));
  EXPECT_EQ(Sql("select MediaTypes, AdvertisedDatabaseSignature, AdvertisedDatabaseRevision, MusicFiles, "
                "VideoCollectionFiles, PeerLoad from PEERS where Name = 'allbits';"),
            "1|-1|4294967295|4294967295|4294967295|4294967295\n");
  EXPECT_EQ(Sql("select length(Name), length(Location) from PEERS where length(Name) > 100;"), "5000|5000\n");
}

// Rows set up column by column against the clock's now.
TEST_F(ClientCachePeersTest, OnlineCondition) {
  auto cache = NewCache();
  // The limits are exclusive: a peer listed 184 seconds ago is online and one listed 185 seconds
  // ago is not.
  ASSERT_EQ(cache->GetPeerOnlineThreshold(), 185);
  const std::string now = std::to_string(kNow);
  // A peer needs a recent sign of life, either a listing under 185 seconds old or a live
  // connection under 30. An absence reported up to 300 seconds ago overrules the listing but not
  // the connection, and at 301 it no longer counts. The copy also needs a revision above 1 and the
  // advertised signature, though it may lag behind the advertised revision.
  const struct {
    const char* name;
    const char* columns;  // set on a row listed now, current at revision 5
    bool online;
  } cases[] = {
      {"a_listed_now", "", true},
      {"b_listed_184s", "DateLastSeenOnConnectionServer = {now} - 184", true},
      {"c_listed_185s", "DateLastSeenOnConnectionServer = {now} - 185", false},
      {"d_listed_10min", "DateLastSeenOnConnectionServer = {now} - 600", false},
      {"e_10min_alive_29s", "DateLastSeenOnConnectionServer = {now} - 600, DateLastAliveConnection = {now} - 29", true},
      {"f_10min_alive_30s", "DateLastSeenOnConnectionServer = {now} - 600, DateLastAliveConnection = {now} - 30", false},
      {"g_absent_299s", "XmppPresence = 0, XmppPresenceDate = {now} - 299", false},
      {"h_absent_300s", "XmppPresence = 0, XmppPresenceDate = {now} - 300", false},
      {"i_absent_301s", "XmppPresence = 0, XmppPresenceDate = {now} - 301", true},
      {"j_present_now", "XmppPresence = 1, XmppPresenceDate = {now}", true},
      {"k_absent_alive", "XmppPresence = 0, XmppPresenceDate = {now}, DateLastAliveConnection = {now}", true},
      {"l_revision_1", "DatabaseRevision = 1", false},
      {"m_revision_null", "DatabaseRevision = null", false},
      {"n_signature_differs", "DatabaseSignature = 78", false},
      {"o_signature_null", "DatabaseSignature = null", false},
      {"p_stale_but_not_advertised", "AdvertisedDatabaseRevision = 9, NeedMoreDelta = 1", true},
  };
  std::vector<int32_t> expectedIds;
  std::vector<PeerWithState> entries;
  for (const auto& c : cases) entries.push_back(Entry(c.name, "pc", 1, 77, 5));
  entries.push_back(Entry("me", "home", 1, 77, 5));
  Receive(*cache, entries);
  // Makes the whole table current first, with the signature 77 and revision 5 that were listed, so
  // each case below differs from an online peer just by its own columns.
  Seed("update PEERS set DatabaseSignature = 77, DatabaseRevision = 5, NeedMoreDelta = 0;");
  for (const auto& c : cases) {
    std::string columns = c.columns;
    // Replaces the marker, five characters long, until none is left; one case has it twice. The
    // digits put in contain no marker, so the loop ends.
    for (size_t at; (at = columns.find("{now}")) != std::string::npos;) columns.replace(at, 5, now);
    // The first case changes nothing, and an empty set clause would not be valid SQL.
    if (!columns.empty()) Seed("update PEERS set " + columns + " where Name = '" + c.name + "';");
    const Peer peer(c.name, "pc");
    const int32_t id = cache->GetPeerServerIdByName(peer);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache->IsPeerServerOnline(id), c.online);
    EXPECT_EQ(cache->IsPeerServerOnline(peer), c.online);
    EXPECT_EQ(cache->IsPeerServerOnline(Peer(c.name, "other")), false);
    // The cases are named in alphabetical order, so the ids collected here are already in the
    // order by name that the query returns.
    if (c.online) expectedIds.push_back(id);
  }

  std::vector<int32_t> ids;
  cache->GetOnlinePeerServerIds(ids, false);
  EXPECT_EQ(ids, expectedIds);  // ordered by name; the own peer left out
  const int32_t ownId = cache->GetPeerServerIdByName(Peer("me", "home"));
  cache->GetOnlinePeerServerIds(ids, true);
  std::vector<int32_t> withOwn = expectedIds;
  // The last online case is "p_..." and the "m_..." rows are offline, so the own peer belongs
  // directly before the last element.
  withOwn.insert(withOwn.end() - 1, ownId);  // "me" sorts between "m_..." and "p_..."
  EXPECT_EQ(ids, withOwn);

  std::vector<Peer> peers;
  cache->GetOnlinePeerServerIds(ids, peers, false);
  ASSERT_EQ(ids.size(), peers.size());
  // Position i in one vector has to describe the same peer as position i in the other. This is
  // checked before the sort below, which moves the ids but not the peers.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(cache->GetPeerServerIdByName(peers[i]), ids[i]);
  // Both sides are sorted, so this form is tested for the right set of peers and not for their
  // order.
  std::sort(ids.begin(), ids.end());
  std::sort(expectedIds.begin(), expectedIds.end());
  EXPECT_EQ(ids, expectedIds);

  std::vector<ClientCache::OnlinePeerInfo> infos;
  cache->GetInfoForOnlinePeers(infos, false);
  ASSERT_EQ(infos.size(), expectedIds.size());
  for (const auto& info : infos) {
    EXPECT_EQ(info.databaseRevision, 5u);
    // Being online and being up to date are separate: the "p_..." peer holds revision 5 while 9 is
    // advertised, so it is online but not up to date.
    EXPECT_EQ(info.upToDate, info.peer.screenName != "p_stale_but_not_advertised") << info.peer.screenName;
  }
  // A later time given as now: ten minutes on only the connection counts, and none is alive.
  cache->GetInfoForOnlinePeers(infos, true, kNow + 600);
  // The own peer was asked for as well, but its listing is now 600 seconds old like the others, so
  // it drops out too.
  EXPECT_TRUE(infos.empty());
}

// A host's shorter pass (tests of real peers) shortens the time a connection keeps a buddy
// online after she left: six passes. Caches made before keep theirs.
TEST_F(ClientCachePeersTest, ShorterPassShortensTheAliveWindow) {
  auto before = NewCache();
  // The interval is static and would carry over into later tests, so it is put back even when an
  // ASSERT leaves this one early.
  kivtest::OnScopeExit restore([] { ClientCache::SetPeerMaintenanceInterval(ClientCache::PEER_MAINTENANCE_INTERVAL); });
  ClientCache::SetPeerMaintenanceInterval(0);
  EXPECT_EQ(ClientCache::GetPeerMaintenanceInterval(), 1);  // at least a second
  auto cache = NewCache();
  EXPECT_EQ(cache->GetPeerOnlineThreshold(), 181);
  // Six passes of one second make a window of 6 seconds, so 5 is inside and 6 is not. The cache
  // made earlier keeps its 30 seconds and still accepts 29.
  const struct {
    const char* name;
    int32_t aliveAgo;
    bool online;        // under a pass of 1 s
    bool onlineBefore;  // under the default pass
  } cases[] = {
      {"alive_5s", 5, true, true},
      {"alive_6s", 6, false, true},
      {"alive_29s", 29, false, true},
  };
  std::vector<PeerWithState> entries;
  for (const auto& c : cases) entries.push_back(Entry(c.name, "pc", 1, 77, 5));
  Receive(*cache, entries);
  // The listing is 600 seconds old, beyond the limit of both caches, so the live connection alone
  // decides.
  Seed("update PEERS set DatabaseSignature = 77, DatabaseRevision = 5, NeedMoreDelta = 0, "
       "DateLastSeenOnConnectionServer = " + std::to_string(kNow - 600) + ";");
  for (const auto& c : cases) {
    Seed("update PEERS set DateLastAliveConnection = " + std::to_string(kNow - c.aliveAgo) + " where Name = '" +
         c.name + "';");
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache->IsPeerServerOnline(Peer(c.name, "pc")), c.online);
    EXPECT_EQ(before->IsPeerServerOnline(Peer(c.name, "pc")), c.onlineBefore);
  }
}

TEST_F(ClientCachePeersTest, LocalPeerListedWithAUsableCatalogue) {
  auto cache = NewCache();
  // The own entry counts from revision 2 on, wherever it stands in the list, and the name and the
  // location both have to match. "ME" does not count as "me" here, although stored peers are found
  // without regard to case.
  const struct {
    std::vector<PeerWithState> list;
    bool listed;
  } cases[] = {
      {{}, false},
      {{Entry("me", "home", 1, 1, 1)}, false},
      {{Entry("bob", "x", 1, 1, 9), Entry("me", "home", 1, 1, 2)}, true},
      {{Entry("ME", "home", 1, 1, 9)}, false},  // bytes compared
      {{Entry("me", "office", 1, 1, 9)}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cache->GetWriter().isLocalPeerServerListed(c.list), c.listed);
}

TEST_F(ClientCachePeersTest, RefusedBeforeInitialization) {
  // The argument leaves the cache uninitialized, the state in which these calls have to refuse.
  auto cache = NewCache(false);
  kivtest::LogCapture log;
  std::vector<PeerWithState> list{Entry("bob", "x", 1)};
  cache->ReceivePeerServersWithState(list);
  // Starts with an entry so that the check below shows the refused call emptying the vector and
  // not just leaving it alone.
  std::vector<int32_t> ids{1};
  cache->GetOnlinePeerServerIds(ids, true);
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(cache->IsPeerServerOnline(1));
  std::vector<ClientCache::OnlinePeerInfo> infos;
  cache->GetInfoForOnlinePeers(infos, true);
  for (
      const char* text :
      {"CatalogueWriter::ReceivePeerServersWithState() invoked before initialization of ClientCache",
       "GetOnlinePeerServerIds invoked before initialization of ClientCache",
       "IsPeerServerOnline() invoked before initialization of ClientCache",
       "GetInfoForOnlinePeers invoked before initialization of ClientCache"}) {
    EXPECT_TRUE(log.Contains(text)) << text;
  }
}

// The time the mutex is held for a list of 500 peers: once inserting, once updating.
TEST_F(ClientCachePeersTest, FiveHundredPeersTiming) {
  auto cache = NewCache();
  std::vector<PeerWithState> list;
  for (int i = 0; i < 500; ++i) list.push_back(Entry("buddy" + std::to_string(i), "pc", 1));
  // Both passes send the same list: the first finds no rows and makes them, the second finds them
  // and updates them.
  for (const char* pass : {"insert", "update"}) {
    const auto start = std::chrono::steady_clock::now();
    Receive(*cache, list);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    printf("500 peers, %s: mutex held %lld ms\n", pass, static_cast<long long>(ms.count()));
    // The limit is wide on purpose of tolerance for slow machines: 30 seconds catches a collapse
    // in speed, while the printed time is what shows smaller changes.
    EXPECT_LT(ms.count(), 30000);
  }
  // Still 500 after two passes, so the second one added no rows, and no two of the 500 names ended
  // up sharing one.
  EXPECT_EQ(Sql("select count(*) from PEERS;"), "500\n");
}

}  // namespace
