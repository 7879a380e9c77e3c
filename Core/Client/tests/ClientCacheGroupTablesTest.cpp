// A buddy's music groups kept by the writer beside the summary answer the whole groupings,
// their pages and counts exactly as a walk of the summary does, delta after delta; a store
// without them, or with changes an earlier build left unsummed, gets them right at open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/MusicGroupTables.h"
#include "Core/Client/tests/ClientCacheDeltaSupport.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/XPageRequest.h"
#include "tests/support/CatalogueGenerator.h"

namespace {
using clientcachetest::kBob;

std::string GroupsText(const std::vector<MusicGroupRow>& rows) {
  std::string text;
  for (const MusicGroupRow& row : rows)
    text += row.name + "/" + row.album + "/" + row.genre + "/" + std::to_string(row.trackCount) + "/" +
            std::to_string(row.albumCount) + "|";
  return text;
}

// Every grouping whole, at some pages, counted, and some tags' group names.
std::vector<std::string> Groupings(ClientCache& cache, int32_t peer, int32_t revision, const XMusicProfile& profile,
                                   const std::vector<std::string>& tags) {
  std::vector<std::string> texts;
  const XPageRequest pages[] = {{5, 0}, {7, 3}, {50, 40}, {10, 100000}};
  for (const XPageRequest* page : {static_cast<const XPageRequest*>(nullptr), &pages[0], &pages[1], &pages[2],
                                   &pages[3]}) {
    texts.push_back(GroupsText(
        *cache.GetMusicGroups(CatalogueField::kMusicArtist, peer, {}, revision, profile, page)));
    texts.push_back(GroupsText(
        *cache.GetMusicGroups(CatalogueField::kMusicAlbum, peer, {}, revision, profile, page)));
    texts.push_back(GroupsText(
        *cache.GetMusicGroups(CatalogueField::kMusicComposer, peer, {}, revision, profile, page)));
    std::string genres;
    const auto genreRows =
        cache.GetMusicGroups(CatalogueField::kMusicGenre, peer, {}, revision, profile, page);
    for (const MusicGroupRow& genre : *genreRows)
      genres += genre.genre + "/" + std::to_string(genre.trackCount) + "|";
    texts.push_back(genres);
  }
  texts.push_back(std::to_string(cache.GetMusicGroupsCount(CatalogueField::kMusicArtist, peer, {},
                                                           revision, profile)) +
                  " " +
                  std::to_string(cache.GetMusicGroupsCount(CatalogueField::kMusicAlbum, peer, {},
                                                           revision, profile)) +
                  " " +
                  std::to_string(cache.GetMusicGroupsCount(CatalogueField::kMusicGenre, peer, {},
                                                           revision, profile)) +
                  " " +
                  std::to_string(cache.GetMusicGroupsCount(CatalogueField::kMusicComposer, peer, {},
                                                           revision, profile)));
  for (const std::string& tag : tags) {
    for (CatalogueField field : {CatalogueField::kMusicArtist, CatalogueField::kMusicAlbum,
                                 CatalogueField::kMusicGenre, CatalogueField::kMusicComposer}) {
      std::string name = "none";
      cache.GetMusicGroupName(field, peer, tag, revision, profile, name);
      texts.push_back(name);
    }
  }
  return texts;
}

// A generated buddy whose every track a player takes, its artists and albums shared by
// about ten tracks each.
kivtest::CatalogueSpec Buddy(uint32_t seed, uint32_t tracks, uint32_t historySteps) {
  kivtest::CatalogueSpec spec;
  spec.seed = seed;
  spec.tracks = tracks;
  spec.artists = tracks / 12;
  spec.albums = tracks / 10;
  spec.historySteps = historySteps;
  spec.allRawMp3 = true;
  return spec;
}

class ClientCacheGroupTablesTest : public clientcachetest::ClientCacheTest {
 protected:
  void SetUp() override {
    _profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
    _profile.bitRateThreshold = 100000;
  }

  // The groupings as the kept groups give them, then as the walk of the summary does: a
  // change noted and not yet summed up (as a build that does not keep the groups leaves
  // one) turns the kept groups off for the buddy.
  void ExpectKeptGroupsAreTheWalks(ClientCache& cache, int32_t peer, int32_t revision,
                                   const std::vector<std::string>& tags, const std::string& when) {
    ExpectKeptGroupsAreTheWalks(cache, peer, revision, tags, when, _profile);
  }
  void ExpectKeptGroupsAreTheWalks(ClientCache& cache, int32_t peer, int32_t revision,
                                   const std::vector<std::string>& tags, const std::string& when,
                                   const XMusicProfile& profile) {
    ASSERT_EQ(Sql("select count(*) from MUSICGROUPCHANGES;"), "0\n") << when;
    cache.ForgetKeptResults();
    const auto kept = Groupings(cache, peer, revision, profile, tags);
    Seed("insert into MUSICGROUPCHANGES (PeerId) values (" + std::to_string(peer) + ");");
    cache.ForgetKeptResults();
    const auto walked = Groupings(cache, peer, revision, profile, tags);
    Seed("delete from MUSICGROUPCHANGES;");
    cache.ForgetKeptResults();
    ASSERT_EQ(kept.size(), walked.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], walked[i]) << when << ", listing " << i;
  }

  XMusicProfile _profile;
};

TEST_F(ClientCacheGroupTablesTest, KeptGroupsAreTheWalksDeltaAfterDelta) {
  auto cache = NewCache();
  InsertPeer("bob", "home", kBob);
  kivtest::CatalogueSpec spec = Buddy(91, 3000, 40);
  spec.genres = 20;
  spec.maxChangePerDelta = 120;
  const kivtest::CatalogueGenerator generator(spec);
  // A catch-up in parts up to revision 5, then each later revision's adds, edits and
  // deletions as they come.
  const auto deltas = generator.MakeFollowedDeltas(5);
  ASSERT_GT(deltas.size(), 20u);
  const std::vector<std::string> tags = {"Rock", "rock", "The Beatles", "Beatles, The", "nobody"};
  size_t applied = 0;
  for (const auto& delta : deltas) {
    const uint32_t to = delta->toRevision;
    const bool more = delta->hasMoreDelta;
    cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::make_unique<XFileSetDelta>(*delta));
    ASSERT_EQ(cache->GetRevisionByPeerId(kBob), static_cast<int32_t>(to));
    if (more || ++applied % 4 != 1) continue;
    ExpectKeptGroupsAreTheWalks(*cache, kBob, static_cast<int32_t>(to), tags, "revision " + std::to_string(to));
  }
  // The kept groups are the ones read: a group the shell adds shows in the next listing.
  EXPECT_EQ(
      Sql("select count(*) from MUSICGROUPGENRES where PeerId = " + std::to_string(kBob) + ";"),
      std::to_string(cache->GetMusicGroupsCount(CatalogueField::kMusicGenre, kBob, {},
                                                generator.GetRevision(), _profile)) +
          "\n");
  Seed("insert into MUSICGROUPGENRES values (" + std::to_string(kBob) + ", 0, 'zzz kept', '', 3, 0);");
  cache->ForgetKeptResults();
  const auto genres =
      cache->GetMusicGroups(CatalogueField::kMusicGenre, kBob, {},
                            static_cast<int32_t>(generator.GetRevision()), _profile, nullptr);
  ASSERT_FALSE(genres->empty());
  EXPECT_EQ(genres->back().genre, "zzz kept");
}

TEST_F(ClientCacheGroupTablesTest, RenamesDeletionsAndOlderRevisionsAgreeWithTheWalk) {
  constexpr int32_t kZoe = 919;
  auto cache = NewCache();
  InsertPeer("zoe", "hut", kZoe);
  const std::vector<std::string> names = {"The Beatles", "Beatles, The", "beatles", "Émile", "emile", "Δέλτα",
                                          "δέλτα",       "\xff\xfe",     "!!!",     "Track 2", "track 2", ""};
  std::vector<XFile> files;
  uint32_t id = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < 3; ++j) {
      ++id;
      XFile file = clientcachetest::MusicFile(id, {"m"}, "Song " + std::to_string(id), names[i],
                                              names[(i * 5 + j * 7) % names.size()], j ? "Rock" : "rock");
      file.GetMusic()->composer = names[(i + j) % names.size()];
      files.push_back(std::move(file));
    }
  }
  const std::vector<std::string> tags(names.begin(), names.end());
  clientcachetest::ApplyDelta(*cache, Peer("zoe", "hut"), kZoe, 0, 1, {.files = std::move(files)});
  ExpectKeptGroupsAreTheWalks(*cache, kZoe, 1, tags, "first");
  // Renamed into other groups, a group emptied, deletions.
  clientcachetest::ApplyDelta(*cache, Peer("zoe", "hut"), kZoe, 1, 2,
                              {.files = {clientcachetest::MusicFile(2, {"m"}, "Again", "δέλτα", "emile", "Jazz"),
                                         clientcachetest::MusicFile(5, {"m"}, "Again", "!!!", "Δέλτα", "jazz"),
                                         clientcachetest::MusicFile(40, {"m"}, "New", "Zed", "", "")},
                               .deletedFiles = {7, 8, 9, 25, 26, 27}});
  ExpectKeptGroupsAreTheWalks(*cache, kZoe, 2, tags, "renamed");
  // An older revision has tracks past it in the summary: the walk serves it, as before.
  cache->ForgetKeptResults();
  const auto older = Groupings(*cache, kZoe, 1, _profile, tags);
  Seed("insert into MUSICGROUPCHANGES (PeerId) values (" + std::to_string(kZoe) + ");");
  cache->ForgetKeptResults();
  EXPECT_EQ(older, Groupings(*cache, kZoe, 1, _profile, tags));
  Seed("delete from MUSICGROUPCHANGES;");
  // Every track deleted: no group left.
  std::vector<uint32_t> all;
  for (uint32_t i = 1; i <= id; ++i) all.push_back(i);
  all.push_back(40);
  clientcachetest::ApplyDelta(*cache, Peer("zoe", "hut"), kZoe, 2, 3, {.deletedFiles = all});
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPARTISTS; select count(*) from MUSICGROUPALBUMS; select count(*) "
                "from MUSICGROUPGENRES; select count(*) from MUSICGROUPCOMPOSERS;"),
            "0\n0\n0\n0\n");
  EXPECT_EQ(cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kZoe, {}, 3, _profile), 0);
}

TEST_F(ClientCacheGroupTablesTest, OpenMakesMissingGroupsAndSumsWhatAnEarlierBuildLeft) {
  auto cache = NewCache();
  InsertPeer("bob", "home", kBob);
  const kivtest::CatalogueGenerator generator(Buddy(7, 400, 10));
  for (auto& delta : generator.MakeDeltas()) cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
  const int32_t revision = static_cast<int32_t>(generator.GetRevision());
  const std::vector<std::string> tags = {"Rock"};
  const auto before = Groupings(*cache, kBob, revision, _profile, tags);
  const std::string stored =
      Sql("select * from MUSICGROUPALBUMS order by Name; select * from MUSICGROUPGENRES order by Name;");
  cache.reset();
  // A store of a build without them; and one whose build changed the summary and left
  // its notes (a genre group it did not sum up again).
  Seed("drop table MUSICGROUPALBUMS; drop table MUSICGROUPGENRES;");
  cache = NewCache();
  EXPECT_EQ(Sql("select * from MUSICGROUPALBUMS order by Name; select * from MUSICGROUPGENRES order by Name;"),
            stored);
  EXPECT_EQ(Groupings(*cache, kBob, revision, _profile, tags), before);
  // A store of a build that kept the groups over every track alone: its tables, without
  // the filter column, are made again.
  cache.reset();
  Seed("drop table MUSICGROUPGENRES; create table MUSICGROUPGENRES ( PeerId integer not null, Name text not null "
       "collate NOCASE, Other text not null, Tracks integer not null, Albums integer not null, primary key( PeerId, "
       "Name ) ) without rowid; insert into MUSICGROUPGENRES values (" + std::to_string(kBob) +
       ", 'Unfiltered', '', 9, 0);");
  cache = NewCache();
  EXPECT_EQ(Sql("select * from MUSICGROUPALBUMS order by Name; select * from MUSICGROUPGENRES order by Name;"),
            stored);
  // A build that made the summary again without the triggers that note its changes: the
  // groups no note followed are made again.
  cache.reset();
  Seed("drop trigger MUSICGROUPCHANGES_ADD; insert into MUSICGROUPGENRES values (" + std::to_string(kBob) +
       ", 0, 'Unnoted', '', 9, 0);");
  cache = NewCache();
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPGENRES where Name = 'Unnoted';"), "0\n");
  EXPECT_EQ(Groupings(*cache, kBob, revision, _profile, tags), before);
  cache.reset();
  Seed("insert into MUSICGROUPGENRES values (" + std::to_string(kBob) + ", 0, 'Stale', '', 9, 0); " +
       "insert into MUSICGROUPCHANGES (PeerId, MusicGenre) values (" + std::to_string(kBob) + ", 'stale');");
  cache = NewCache();
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPCHANGES; select count(*) from MUSICGROUPGENRES where Name = "
                "'Stale';"),
            "0\n0\n");
  EXPECT_EQ(Groupings(*cache, kBob, revision, _profile, tags), before);
  ExpectKeptGroupsAreTheWalks(*cache, kBob, revision, tags, "after open");
  // A deleted buddy leaves no group.
  ASSERT_TRUE(cache->deletePeer(kBob));
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPARTISTS; select count(*) from MUSICGROUPALBUMS; select count(*) "
                "from MUSICGROUPGENRES; select count(*) from MUSICGROUPCOMPOSERS; select count(*) from "
                "MUSICGROUPCHANGES;"),
            "0\n0\n0\n0\n0\n");
}

// Players' profiles that some tracks fail: their groups are walked until a reader has met
// the profile and the writer's pass has kept them; from then on every buddy's are kept
// delta after delta, read instead of the walk, made again at open and gone with a buddy.
TEST_F(ClientCacheGroupTablesTest, FilteredGroupsAreKeptOnceAPlayerWantsThem) {
  constexpr int32_t kZoe = 919;
  auto cache = NewCache();
  InsertPeer("bob", "home", kBob);
  InsertPeer("zoe", "hut", kZoe);
  // Drawn types (MP3, M4A, FLAC) and bit rates (128 to 320).
  kivtest::CatalogueSpec spec = Buddy(93, 2400, 30);
  spec.allRawMp3 = false;
  spec.genres = 12;
  spec.maxChangePerDelta = 120;
  const kivtest::CatalogueGenerator bob(spec);
  spec.seed = 94;
  spec.tracks = 600;
  spec.serverName = "zoe";
  spec.serverLocation = "hut";
  const kivtest::CatalogueGenerator zoe(spec);
  for (auto& delta : zoe.MakeDeltas()) cache->ReceiveXFileSetDelta(Peer("zoe", "hut"), std::move(delta));
  const auto deltas = bob.MakeFollowedDeltas(5);
  size_t next = 0;
  while (next < deltas.size() && (next == 0 || deltas[next - 1]->hasMoreDelta))
    cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::make_unique<XFileSetDelta>(*deltas[next++]));
  const auto profileOf = [](std::vector<XFileType> types, uint32_t threshold) {
    XMusicProfile profile;
    profile.fileFormatsSupported = std::move(types);
    profile.bitRateThreshold = threshold;
    return profile;
  };
  const struct {
    XMusicProfile profile;
    bool kept;  // a filter of its own
  } players[] = {
      {profileOf({FILETYPE_MP3, FILETYPE_WMA}, 192), true},
      {profileOf({FILETYPE_MP3}, 160), true},
      {profileOf({FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC}, 256), true},
      // Every track passes: the groups over every track serve it.
      {profileOf({FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC}, 100000), false},
      // A type no mask holds: the walk tests each track's type in a list.
      {profileOf({FILETYPE_MP3, FILETYPE_JPEG}, 256), false},
  };
  const std::vector<std::string> tags = {"Rock", "rock", "The Beatles", "Beatles, The", "nobody"};
  const auto revisionOf = [&](int32_t peer) { return cache->GetRevisionByPeerId(peer); };
  // Met, walked, and nothing kept until the pass.
  std::vector<std::vector<std::string>> walked;
  for (const auto& player : players) walked.push_back(Groupings(*cache, kBob, revisionOf(kBob), player.profile, tags));
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPFILTERS;"), "0\n");
  ASSERT_TRUE(cache->KeepWantedGroups());
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPFILTERS;"), "3\n");
  ASSERT_TRUE(cache->KeepWantedGroups());  // nothing wanted since
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPFILTERS;"), "3\n");
  for (size_t i = 0; i < std::size(players); ++i) {
    const std::string when = "player " + std::to_string(i);
    cache->ForgetKeptResults();
    EXPECT_EQ(Groupings(*cache, kBob, revisionOf(kBob), players[i].profile, tags), walked[i]) << when;
    // The other buddy's were made at the same pass.
    ExpectKeptGroupsAreTheWalks(*cache, kZoe, revisionOf(kZoe), tags, when + ", zoe", players[i].profile);
  }
  // Each later revision's adds, edits and deletions as they come.
  for (size_t applied = 0; next < deltas.size(); ++applied) {
    cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::make_unique<XFileSetDelta>(*deltas[next++]));
    if (applied % 8 != 0 && next != deltas.size()) continue;
    for (size_t i = 0; i < std::size(players); ++i) {
      ExpectKeptGroupsAreTheWalks(*cache, kBob, revisionOf(kBob), tags,
                                  "revision " + std::to_string(revisionOf(kBob)) + ", player " + std::to_string(i),
                                  players[i].profile);
    }
  }
  // The kept groups are the ones read: a group the shell adds to one filter shows for its
  // player alone.
  const std::string bobId = std::to_string(kBob);
  const std::string filter = Sql("select Id from MUSICGROUPFILTERS order by Id limit 1;");
  Seed("insert into MUSICGROUPGENRES values (" + bobId + ", " + filter.substr(0, filter.size() - 1) +
       ", 'zzz kept', '', 3, 0);");
  cache->ForgetKeptResults();
  for (size_t i = 0; i < std::size(players); ++i) {
    const auto genres = cache->GetMusicGroups(CatalogueField::kMusicGenre, kBob, {},
                                              revisionOf(kBob), players[i].profile, nullptr);
    EXPECT_EQ(!genres->empty() && genres->back().genre == "zzz kept", i == 0) << "player " << i;
  }
  Seed("delete from MUSICGROUPGENRES where Name = 'zzz kept';");
  // Made again at open with every kept filter's.
  const std::string groupRows =
      "select * from MUSICGROUPARTISTS order by PeerId, FilterId, Name; select * from MUSICGROUPALBUMS order by "
      "PeerId, FilterId, Name; select * from MUSICGROUPGENRES order by PeerId, FilterId, Name; select * from "
      "MUSICGROUPCOMPOSERS order by PeerId, FilterId, Name;";
  const std::string stored = Sql(groupRows);
  cache.reset();
  Seed("drop table MUSICGROUPARTISTS;");
  cache = NewCache();
  EXPECT_EQ(Sql(groupRows), stored);
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPFILTERS;"), "3\n");
  // A deleted buddy leaves no group of any filter.
  ASSERT_TRUE(cache->deletePeer(kBob));
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPARTISTS where PeerId = " + bobId + "; select count(*) from "
                "MUSICGROUPALBUMS where PeerId = " + bobId + "; select count(*) from MUSICGROUPGENRES where PeerId "
                "= " + bobId + "; select count(*) from MUSICGROUPCOMPOSERS where PeerId = " + bobId + ";"),
            "0\n0\n0\n0\n");
  ExpectKeptGroupsAreTheWalks(*cache, kZoe, revisionOf(kZoe), tags, "zoe after bob", players[0].profile);
}

// Each filter kept costs every delta a sum: players beyond the bound walk, as before.
TEST_F(ClientCacheGroupTablesTest, FiltersKeptAreBounded) {
  auto cache = NewCache();
  InsertPeer("bob", "home", kBob);
  kivtest::CatalogueSpec spec = Buddy(5, 300, 0);
  spec.signature = 3;  // ApplyDelta's, for the delta below
  const kivtest::CatalogueGenerator generator(spec);
  for (auto& delta : generator.MakeDeltas()) cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
  const int32_t revision = cache->GetRevisionByPeerId(kBob);
  // Every track is an MP3 at 128 kbit/s: each threshold below fails them all.
  std::vector<XMusicProfile> players(24);
  for (size_t i = 0; i < players.size(); ++i) {
    players[i].fileFormatsSupported = {FILETYPE_MP3};
    players[i].bitRateThreshold = static_cast<uint32_t>(i);
    cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kBob, {}, revision, players[i]);
  }
  ASSERT_TRUE(cache->KeepWantedGroups());
  const std::string bound = std::to_string(kMaxMusicGroupFilters);
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPFILTERS;"), bound + "\n");
  for (const XMusicProfile& player : players)
    cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kBob, {}, revision, player);
  ASSERT_TRUE(cache->KeepWantedGroups());
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPFILTERS; select count(distinct FilterId) from MUSICGROUPARTISTS;"),
            bound + "\n1\n");
  for (const XMusicProfile& player : players)
    EXPECT_EQ(cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kBob, {}, revision, player),
              0);
  // A store that lists a filter of id 0 (which stands for every track) and more filters
  // than are kept: a delta still sums its groups, and readers take none of those.
  Seed("insert into MUSICGROUPFILTERS values (0, 48, 100000), (-3, 48, 1), (1000, 48, 400);");
  XFile loud = clientcachetest::MusicFile(90001, {"m"}, "New", "Newcomer", "Fresh", "Rock");
  loud.GetMusic()->bitrate = 400;
  clientcachetest::ApplyDelta(*cache, Peer("bob", "home"), kBob, static_cast<uint32_t>(revision),
                              static_cast<uint32_t>(revision) + 1, {.files = {loud}});
  ASSERT_EQ(cache->GetRevisionByPeerId(kBob), revision + 1);
  ExpectKeptGroupsAreTheWalks(*cache, kBob, revision + 1, {"Newcomer"}, "listed beyond", players[0]);
  // The filter listed beyond those kept has no groups: a reader walks instead.
  XMusicProfile beyond;
  beyond.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A};
  beyond.bitRateThreshold = 400;
  const int32_t artists =
      cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kBob, {}, revision + 1, _profile);
  EXPECT_GT(artists, 1);
  EXPECT_EQ(
      cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kBob, {}, revision + 1, beyond),
      artists);
}

}  // namespace
