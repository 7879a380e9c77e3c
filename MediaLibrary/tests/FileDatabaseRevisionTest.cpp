// Revisions and scan bookkeeping on a real file: what full updates, root deletions and
// interrupted scans leave in XFILES, XFILEDELETIONS, REVISIONS and sqlite_sequence, read
// by the sqlite3 shell. Ids and deletion records are what buddies' copies are built from.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "MediaLibrary/tests/FileDatabaseTestSupport.h"

namespace {

using kivtest::DatabaseFixture;
using kivtest::ExpectBookkeepingSound;
using kivtest::LogCapture;
using kivtest::MusicFiles;
using kivtest::ScanEntry;
using kivtest::ScanPass;
using kivtest::Shell;
using kivtest::ShellInt;

std::vector<ScanEntry> Without(std::vector<ScanEntry> entries, const std::set<std::string>& gone) {
  std::erase_if(entries, [&](const ScanEntry& entry) { return gone.count(entry.handle) > 0; });
  return entries;
}

class RevisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_fixture.Open());
    _root = _fixture.AddRoot(ROOT_TYPE_MUSIC, "/music");
  }
  FileDatabase& Db() { return _fixture.Db(); }
  std::string File() const { return _fixture.File(); }
  std::string Revisions() { return Shell(File(), "select Revision, Additions, Deletions from REVISIONS;"); }

  DatabaseFixture _fixture;
  int32_t _root = 0;
};

TEST_F(RevisionTest, SixHundredInsertsCloseEveryMaxChangePerDelta) {
  std::vector<ScanEntry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back({"dir" + std::to_string(i), 0, 0, 0});
  for (const ScanEntry& song : MusicFiles(580)) entries.push_back(song);
  bool wasEmpty = false;
  ASSERT_TRUE(Db().BeginFullUpdate(true, false, false, &wasEmpty));
  EXPECT_TRUE(wasEmpty);
  for (const ScanEntry& entry : entries) {
    ASSERT_TRUE(Db().IsFileToBeScannedAndInserted(_root, false, entry.handle, entry.mtime, entry.size, entry.kind == 0));
    ASSERT_GT(Db().AddFile(_root, entry.handle, kivtest::MakeXFile(entry)), 0);
  }
  EXPECT_EQ(3u, Db().GetRevision());
  EXPECT_TRUE(Db().HasPendingChanges());
  ASSERT_TRUE(Db().EndFullUpdate());
  EXPECT_FALSE(Db().HasPendingChanges());
  EXPECT_EQ(4u, Db().GetRevision());
  EXPECT_EQ("2|256|0\n3|256|0\n4|88|0", Revisions());
  EXPECT_EQ("1|256\n257|512\n513|600",
            Shell(File(), "select min(Id), max(Id) from XFILES group by RevisionAdded order by RevisionAdded;"));
  ExpectBookkeepingSound(File(), 4);
}

TEST_F(RevisionTest, UnchangedPassWritesNothing) {
  const auto entries = MusicFiles(40);
  const auto first = ScanPass(Db(), _root, entries);
  ASSERT_TRUE(first.ended);
  const std::string before = Shell(File(), "select * from XFILES; select * from REVISIONS; select * from sqlite_sequence;");
  const auto second = ScanPass(Db(), _root, entries);
  EXPECT_TRUE(second.ended);
  EXPECT_EQ(0, second.parsed);
  EXPECT_EQ(first.ids, second.ids);
  EXPECT_EQ(2u, Db().GetRevision());
  EXPECT_EQ(before, Shell(File(), "select * from XFILES; select * from REVISIONS; select * from sqlite_sequence;"));
  EXPECT_EQ("0", Shell(File(), "select count(*) from XFILEDELETIONS;"));
}

// A change of size, modification time or kind (file to folder) makes a modified file: its
// deletion record in the pending revision and a new row under an id never given before.
TEST_F(RevisionTest, ModifiedFileGetsDeletionRecordAndNewId) {
  const struct {
    const char* what;
    ScanEntry changed;
  } cases[] = {
      {"size", {"song1.mp3", 5000, 1000, 1}},
      {"modification time", {"song1.mp3", 1001, 2000, 1}},
      {"now a folder", {"song1.mp3", 0, 0, 0}},
  };
  auto entries = MusicFiles(3);
  ScanPass(Db(), _root, entries);
  uint32_t revision = Db().GetRevision();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t oldId = ShellInt(File(), "select Id from XFILES where FileHandle = 'song1.mp3';");
    const int64_t lastGiven = ShellInt(File(), "select seq from sqlite_sequence where name = 'XFILES';");
    entries[1] = c.changed;
    const auto pass = ScanPass(Db(), _root, entries);
    EXPECT_TRUE(pass.ended);
    EXPECT_EQ(1, pass.parsed);
    EXPECT_EQ(++revision, Db().GetRevision());
    const int64_t newId = pass.ids.at("song1.mp3");
    EXPECT_EQ(lastGiven + 1, newId);
    EXPECT_EQ(std::to_string(oldId) + "|" + std::to_string(revision) + "|1",
              Shell(File(), "select XFileId, RevisionDeleted, MediaType from XFILEDELETIONS where XFileId = " +
                                std::to_string(oldId) + ";"));
    EXPECT_EQ("0", Shell(File(), "select count(*) from XFILES where Id = " + std::to_string(oldId) + ";"));
    EXPECT_EQ(std::to_string(revision) + "|1|1", Shell(File(), "select Revision, Additions, Deletions from REVISIONS "
                                                               "order by Revision desc limit 1;"));
    ExpectBookkeepingSound(File(), revision);
    entries[1] = {"song1.mp3", 1001, 1000, 1};
    ScanPass(Db(), _root, entries);  // back, as a new modification
    revision = Db().GetRevision();
  }
}

// A file that disappears and comes back unchanged is undeleted under a fresh id with its
// metadata (not parsed again), and no longer counts as added in its first revision.
TEST_F(RevisionTest, ReturningUnchangedFileIsUndeletedUnderAFreshId) {
  const auto entries = MusicFiles(3);
  const auto first = ScanPass(Db(), _root, entries);  // revision 2
  ScanPass(Db(), _root, Without(entries, {"song2.mp3"}));  // revision 3: deleted
  const int64_t oldId = first.ids.at("song2.mp3");
  EXPECT_EQ(std::to_string(oldId) + "|2|3|1", Shell(File(), "select * from XFILEDELETIONS;"));
  EXPECT_EQ("2|3|0\n3|0|1", Revisions());

  const auto back = ScanPass(Db(), _root, entries);  // revision 4
  EXPECT_EQ(0, back.parsed);
  const int64_t newId = back.ids.at("song2.mp3");
  EXPECT_EQ(ShellInt(File(), "select seq from sqlite_sequence where name = 'XFILES';"), newId);
  EXPECT_GT(newId, first.ids.at("song0.mp3") + 2);
  EXPECT_EQ("4||song2.mp3", Shell(File(), "select RevisionAdded, RevisionDeleted, MusicName from XFILES where Id = " +
                                              std::to_string(newId) + ";"));
  EXPECT_EQ("2|2|0\n3|0|1\n4|1|0", Revisions());
  EXPECT_EQ(std::to_string(oldId) + "|2|3|1", Shell(File(), "select * from XFILEDELETIONS;"));
  ExpectBookkeepingSound(File(), 4);

  // Back again but modified: the soft-deleted row goes without a second record.
  ScanPass(Db(), _root, Without(entries, {"song2.mp3"}));  // revision 5
  auto changed = entries;
  changed[2].size = 9999;
  const auto modified = ScanPass(Db(), _root, changed);  // revision 6
  EXPECT_EQ(1, modified.parsed);
  EXPECT_EQ("1", Shell(File(), "select count(*) from XFILEDELETIONS where XFileId = " + std::to_string(newId) + ";"));
  EXPECT_EQ("2|2|0\n3|0|1\n4|1|0\n5|0|1\n6|1|0", Revisions());
  ExpectBookkeepingSound(File(), 6);
}

TEST_F(RevisionTest, EmptyFilesAreNeverInserted) {
  for (bool newRoot : {true, false}) {
    const auto pass = ScanPass(Db(), _root, {{"empty.mp3", 0, 1000, 1}, {"full.mp3", 10, 1000, 1}}, true, false, newRoot);
    EXPECT_EQ(newRoot ? 1 : 0, pass.parsed);
    EXPECT_EQ(0, pass.ids.at("empty.mp3"));
  }
  EXPECT_EQ("full.mp3", Shell(File(), "select group_concat(FileHandle) from XFILES;"));
  // A file that shrinks to nothing disappears from the catalogue.
  ScanPass(Db(), _root, {{"empty.mp3", 0, 1000, 1}, {"full.mp3", 0, 1000, 1}});
  EXPECT_EQ("full.mp3|3", Shell(File(), "select FileHandle, RevisionDeleted from XFILES;"));
}

// Folders and files without a media part are never flagged by a full update (only a root
// deletion removes them), and an update of one kind never deletes the other kind.
TEST_F(RevisionTest, UpdateOfOneKindNeverDeletesAnother) {
  const int32_t photos = _fixture.AddRoot(ROOT_TYPE_PHOTO, "/photos");
  auto music = MusicFiles(5);
  music.push_back({"folder", 0, 0, 0});
  music.push_back({"notes.txt", 10, 10, -1});
  ScanPass(Db(), _root, music);
  ScanPass(Db(), photos, {{"a.jpg", 10, 10, 2}, {"b.jpg", 11, 10, 2}}, false, true);
  const uint32_t revision = Db().GetRevision();

  const auto photoOnly = ScanPass(Db(), photos, {{"a.jpg", 10, 10, 2}}, false, true);
  EXPECT_TRUE(photoOnly.ended);
  EXPECT_EQ(revision + 1, Db().GetRevision());
  EXPECT_EQ("b.jpg|2", Shell(File(), "select FileHandle, MediaType from XFILES join XFILEDELETIONS on Id = XFileId;"));
  EXPECT_EQ("8", Shell(File(), "select count(*) from XFILES where RevisionDeleted is null;"));
  // A music-only update that meets nothing deletes the music, never folders or other files.
  ScanPass(Db(), _root, {}, true, false);
  EXPECT_EQ("a.jpg,folder,notes.txt",
            Shell(File(), "select group_concat(FileHandle) from (select FileHandle from XFILES where RevisionDeleted "
                          "is null order by FileHandle);"));
  ExpectBookkeepingSound(File(), Db().GetRevision());
}

TEST_F(RevisionTest, RemovedRootIsDeletedInOneRevisionWhateverItsSize) {
  const int32_t other = _fixture.AddRoot(ROOT_TYPE_PHOTO, "/other");
  auto entries = MusicFiles(1000);
  for (int i = 0; i < 10; ++i) entries.push_back({"dir" + std::to_string(i), 0, 0, 0});
  entries.push_back({"", 0, 0, 0});
  ScanPass(Db(), _root, entries);
  ScanPass(Db(), other, {{"a.jpg", 10, 10, 2}, {"b.jpg", 11, 10, 2}, {"c.jpg", 12, 10, 2}}, false, true);
  const uint32_t revision = Db().GetRevision();
  EXPECT_EQ(6u, revision);  // 1011 rows in revisions of 256, then the other root's 3

  LogCapture log;
  ASSERT_TRUE(Db().RootDeletionUpdate({ROOT_TYPE_MUSIC, "/music"}));
  EXPECT_EQ(revision + 1, Db().GetRevision());
  EXPECT_TRUE(log.Contains("Database REVISION updated to 7 after root deletion: xfile +0 -1011"));
  EXPECT_EQ("7|0|1011", Shell(File(), "select Revision, Additions, Deletions from REVISIONS where Revision = 7;"));
  EXPECT_EQ("1000|11", Shell(File(), "select sum(MediaType = 1), sum(MediaType = 0) from XFILEDELETIONS where "
                                     "RevisionDeleted = 7;"));
  EXPECT_EQ("3", Shell(File(), "select count(*) from XFILES where RevisionDeleted is null;"));
  EXPECT_EQ("1|1\n2|0", Shell(File(), "select Id, Deleted from ROOTS;"));
  EXPECT_EQ(0, _fixture.Db().GetRootIdByDirectory({ROOT_TYPE_MUSIC, "/music"}));
  ExpectBookkeepingSound(File(), 7);

  // A root with no live row still gets its revision, after the assertion.
  log.Clear();
  ASSERT_TRUE(Db().RootDeletionUpdate({ROOT_TYPE_PHOTO, "/other"}));
  EXPECT_FALSE(Db().RootDeletionUpdate({ROOT_TYPE_MUSIC, "/music"}));
  EXPECT_TRUE(log.Contains("could not find deleted root </music> and type 1"));
  const int32_t empty = _fixture.AddRoot(ROOT_TYPE_PHOTO, "/empty");
  EXPECT_GT(empty, 0);
  log.Clear();
  ASSERT_TRUE(Db().RootDeletionUpdate({ROOT_TYPE_PHOTO, "/empty"}));
  EXPECT_TRUE(log.Contains("Assertion failure <deletionCount > 0>"));
  EXPECT_EQ("9|0|0", Shell(File(), "select Revision, Additions, Deletions from REVISIONS where Revision = 9;"));
  EXPECT_EQ("1", Shell(File(), "select Deleted from ROOTS where Directory = '/empty';"));
  ExpectBookkeepingSound(File(), 9);
}

// A root keeps its id for ever: removed and re-added, its files come back by undeletion.
TEST_F(RevisionTest, ReaddedRootKeepsItsIdAndItsFilesComeBack) {
  const auto entries = MusicFiles(5);
  const auto first = ScanPass(Db(), _root, entries, true, false, true);
  ASSERT_TRUE(Db().RootDeletionUpdate({ROOT_TYPE_MUSIC, "/music"}));
  bool undeleted = false;
  ASSERT_TRUE(Db().AddRootDirectory({ROOT_TYPE_MUSIC, "/music"}, &undeleted));
  EXPECT_TRUE(undeleted);
  EXPECT_EQ(_root, _fixture.Db().GetRootIdByDirectory({ROOT_TYPE_MUSIC, "/music"}));
  EXPECT_EQ("1", Shell(File(), "select count(*) from ROOTS;"));

  const auto back = ScanPass(Db(), _root, entries);
  EXPECT_EQ(0, back.parsed);
  for (const auto& [handle, id] : back.ids) EXPECT_GT(id, 5) << handle;
  EXPECT_EQ("2|0|0\n3|0|5\n4|5|0", Revisions());
  ExpectBookkeepingSound(File(), 4);

  // Other types and letter case make other roots; an active root or an empty path is refused.
  LogCapture log;
  ASSERT_TRUE(Db().AddRootDirectory({ROOT_TYPE_PHOTO, "/music"}, &undeleted));
  EXPECT_FALSE(undeleted);
  ASSERT_TRUE(Db().AddRootDirectory({ROOT_TYPE_MUSIC, "/Music"}, &undeleted));
  EXPECT_FALSE(undeleted);
  EXPECT_EQ("1|/music|1|0\n2|/music|2|0\n3|/Music|1|0", Shell(File(), "select * from ROOTS;"));
  EXPECT_TRUE(Db().AddRootDirectory({ROOT_TYPE_MUSIC, "/music"}, &undeleted));
  EXPECT_TRUE(log.Contains("FileDatabase::AddRootDirectory(): root 1 is shared already, not deleted"));
  EXPECT_FALSE(Db().AddRootDirectory({ROOT_TYPE_MUSIC, ""}, &undeleted));
  EXPECT_TRUE(log.Contains("FileDatabase::AddRootDirectory(): cannot add empty directory"));
}

// A shutdown raised while the end of an update flags unseen files: what was flagged is
// still recorded and closed; the rest stays live and goes in the next pass. Buddies must
// learn of every deletion, however the pass ended.
TEST_F(RevisionTest, ShutdownInsideFlaggingStillRecordsWhatWasFlagged) {
  const struct {
    int flaggedBeforeShutdown;
  } cases[] = {{4}, {2}, {1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flaggedBeforeShutdown);
    DatabaseFixture fixture;
    Processor owner("FileServer", 1);
    ASSERT_TRUE(fixture.Open(256, &owner));
    const int32_t root = fixture.AddRoot(ROOT_TYPE_MUSIC, "/music");
    const auto entries = MusicFiles(10);
    ScanPass(fixture.Db(), root, entries);
    const auto remaining = Without(entries, {"song1.mp3", "song4.mp3", "song5.mp3", "song8.mp3"});
    int flagged = 0;
    fixture.Db().SetFlagHook([&](uint32_t) {
      if (++flagged == c.flaggedBeforeShutdown) owner.Shutdown();
    });
    const auto cut = ScanPass(fixture.Db(), root, remaining);
    EXPECT_FALSE(cut.ended);
    EXPECT_EQ(c.flaggedBeforeShutdown, flagged);
    EXPECT_EQ(3u, fixture.Db().GetRevision());
    EXPECT_EQ("3|0|" + std::to_string(c.flaggedBeforeShutdown),
              Shell(fixture.File(), "select Revision, Additions, Deletions from REVISIONS where Revision = 3;"));
    ExpectBookkeepingSound(fixture.File(), 3);

    // The next start: an unchanged pass finishes the deletions.
    ASSERT_TRUE(fixture.Open(256));
    const auto next = ScanPass(fixture.Db(), root, remaining);
    EXPECT_TRUE(next.ended);
    EXPECT_EQ(0, next.parsed);
    EXPECT_EQ("4", Shell(fixture.File(), "select count(*) from XFILEDELETIONS;"));
    EXPECT_EQ("6", Shell(fixture.File(), "select count(*) from XFILES where RevisionDeleted is null;"));
    ExpectBookkeepingSound(fixture.File(), fixture.Db().GetRevision());
  }
}

// Rows inserted by a pass that was abandoned (or killed) wait in the pending revision:
// the next pass closes them even when it finds nothing new.
TEST_F(RevisionTest, AbandonedInsertsAreClosedByTheNextUnchangedPass) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "killed" : "aborted");
    DatabaseFixture fixture;
    ASSERT_TRUE(fixture.Open(256));
    const int32_t root = fixture.AddRoot(ROOT_TYPE_MUSIC, "/music");
    const auto before = MusicFiles(5);
    ScanPass(fixture.Db(), root, before);
    const auto after = MusicFiles(8);
    const auto abandoned = ScanPass(fixture.Db(), root, after, true, false, false, /*end=*/false);
    EXPECT_EQ(3, abandoned.parsed);
    EXPECT_EQ(2u, fixture.Db().GetRevision());
    if (restart) {
      ASSERT_TRUE(fixture.Open(256));
    }

    LogCapture log;
    const auto next = ScanPass(fixture.Db(), root, after);
    EXPECT_TRUE(next.ended);
    EXPECT_EQ(0, next.parsed);
    EXPECT_EQ(3u, fixture.Db().GetRevision());
    EXPECT_EQ("2|5|0\n3|3|0", Shell(fixture.File(), "select Revision, Additions, Deletions from REVISIONS;"));
    EXPECT_TRUE(log.Contains("pending revision 3 holds 3 additions and 0 deletions of an earlier update"));
    ExpectBookkeepingSound(fixture.File(), 3);
  }
}

// A process killed inside the flagging loop leaves rows flagged with the pending revision
// and no records (made here by the shell, as the killed process leaves them). The next
// pass writes their records and closes them, whether a full update or a root deletion
// comes first.
TEST_F(RevisionTest, RowsFlaggedByAKilledPassGetTheirRecords) {
  for (bool rootDeletionFirst : {false, true}) {
    SCOPED_TRACE(rootDeletionFirst ? "root deletion" : "full update");
    DatabaseFixture fixture;
    ASSERT_TRUE(fixture.Open(256));
    const int32_t root = fixture.AddRoot(ROOT_TYPE_MUSIC, "/music");
    const int32_t other = fixture.AddRoot(ROOT_TYPE_PHOTO, "/other");
    const auto entries = MusicFiles(6);
    ScanPass(fixture.Db(), root, entries);
    ScanPass(fixture.Db(), other, {{"a.jpg", 10, 10, 2}, {"b.jpg", 11, 10, 2}}, false, true);
    fixture.Close();
    Shell(fixture.File(), "update XFILES set RevisionDeleted = 4 where FileHandle in ('song1.mp3', 'song3.mp3');");
    ASSERT_TRUE(fixture.Open(256));
    EXPECT_EQ(3u, fixture.Db().GetRevision());
    if (rootDeletionFirst) {
      ASSERT_TRUE(fixture.Db().RootDeletionUpdate({ROOT_TYPE_PHOTO, "/other"}));
      EXPECT_EQ("4|0|4", Shell(fixture.File(), "select Revision, Additions, Deletions from REVISIONS where Revision = 4;"));
    }
    const auto next = ScanPass(fixture.Db(), root, Without(entries, {"song1.mp3", "song3.mp3"}));
    EXPECT_TRUE(next.ended);
    EXPECT_EQ("2", Shell(fixture.File(), "select count(*) from XFILEDELETIONS where RevisionDeleted = 4 and "
                                         "XFileId in (2, 4);"));
    ExpectBookkeepingSound(fixture.File(), fixture.Db().GetRevision());
  }
}

// A close that fails keeps its counters, so the next close writes them all.
TEST_F(RevisionTest, FailedCloseKeepsItsCounters) {
  ASSERT_TRUE(_fixture.Open(4));
  Shell(File(),
        "create table FAILONCE (x); insert into FAILONCE values (1);"
        "create trigger fail_once before insert on REVISIONS when (select count(*) from FAILONCE) > 0 "
        "begin delete from FAILONCE; select raise(fail, 'injected'); end;");
  ASSERT_TRUE(Db().BeginFullUpdate(true, false, false, nullptr));
  LogCapture log;
  std::vector<int64_t> ids;
  for (const ScanEntry& entry : MusicFiles(6)) ids.push_back(Db().AddFile(_root, entry.handle, kivtest::MakeXFile(entry)));
  EXPECT_TRUE(log.Contains("closePendingRevision(): SQL error inserting new revision"));
  EXPECT_EQ(0, ids[3]);  // the row stands, but its close failed
  ASSERT_TRUE(Db().EndFullUpdate());
  EXPECT_EQ("2|5|0\n3|1|0", Revisions());
  ExpectBookkeepingSound(File(), 3);
}

// Added files commit in groups: a revision closed inside a group is committed with its
// files while the update goes on (another process reads them), and a root's write on
// another connection is not locked out by an open group.
TEST_F(RevisionTest, ClosedRevisionsAndRootWritesCommitBesideAnOpenGroup) {
  ASSERT_TRUE(_fixture.Open(5));
  ASSERT_TRUE(Db().BeginFullUpdate(true, true, false, nullptr));
  for (const ScanEntry& entry : MusicFiles(7)) ASSERT_GT(Db().AddFile(_root, entry.handle, kivtest::MakeXFile(entry)), 0);
  EXPECT_EQ("2|5|0", Revisions());
  EXPECT_EQ("5", Shell(File(), "select count(*) from XFILES where RevisionAdded = 2;"));
  bool undeleted = true;
  EXPECT_TRUE(Db().AddRootDirectory({ROOT_TYPE_PHOTO, "/photos"}, &undeleted));
  EXPECT_FALSE(undeleted);
  for (const ScanEntry& entry : MusicFiles(3, "late")) ASSERT_GT(Db().AddFile(_root, entry.handle, kivtest::MakeXFile(entry)), 0);
  ASSERT_TRUE(Db().EndFullUpdate());
  EXPECT_EQ("10", Shell(File(), "select count(*) from XFILES;"));
  EXPECT_EQ("2|5|0\n3|5|0", Revisions());
  ExpectBookkeepingSound(File(), 3);
}

TEST_F(RevisionTest, UpdatesDoNotNest) {
  ASSERT_TRUE(Db().BeginFullUpdate(true, false, false, nullptr));
  LogCapture log;
  EXPECT_FALSE(Db().BeginFullUpdate(true, false, false, nullptr));
  EXPECT_TRUE(log.Contains("FileDatabase::BeginFullUpdate(): a full update is already open; it is dropped"));
  EXPECT_FALSE(Db().EndFullUpdate());  // the open one was dropped
  EXPECT_TRUE(log.Contains("FileDatabase: update step with no full update open"));
  EXPECT_FALSE(Db().BeginFullUpdate(false, false, false, nullptr));
  EXPECT_TRUE(ScanPass(Db(), _root, MusicFiles(2)).ended);
}

TEST_F(RevisionTest, CountsOfLiveMediaAndListItems) {
  const int32_t photos = _fixture.AddRoot(ROOT_TYPE_PHOTO, "/photos");
  auto music = MusicFiles(4);
  music.push_back({"folder", 0, 0, 0});
  ScanPass(Db(), _root, music);
  ScanPass(Db(), photos, {{"a.jpg", 10, 10, 2}, {"b.jpg", 11, 10, 2}, {"c.jpg", 12, 10, 2}}, false, true);
  ScanPass(Db(), _root, Without(music, {"song0.mp3"}), true, false);
  Shell(File(),
        "insert into LISTS values (1, 'mix', 1, 0, 2, null), (2, 'old', 1, 0, 2, 3), (3, 'trip', 2, 0, 2, null);"
        "insert into LISTITEMS values (1, 1, 2, 2, null), (2, 1, 3, 2, null), (3, 1, 4, 2, 3), (4, 2, 2, 2, null),"
        "(5, 3, 6, 2, null);");
  EXPECT_EQ(3, Db().CountMediaFiles(1));
  EXPECT_EQ(3, Db().CountMediaFiles(2));
  EXPECT_EQ(2, Db().CountListItems(1));
  EXPECT_EQ(1, Db().CountListItems(2));
  EXPECT_EQ(0, Db().CountListItems(4));
  LogCapture log;
  EXPECT_EQ(0, Db().CountMediaFiles(4));
  EXPECT_TRUE(log.Contains("FileDatabase::CountMediaFiles(): unknown media kind 4"));
}

// Readers (buddies' requests) run beside the scan: every value they see is one the scan
// has committed, and revisions only grow.
TEST_F(RevisionTest, ReadersRunBesideTheScan) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    uint32_t last = 0;
    while (!done) {
      const uint32_t revision = Db().GetRevision();
      EXPECT_GE(revision, last);
      last = revision;
      EXPECT_GE(Db().CountMediaFiles(1), 0);
      EXPECT_EQ(_root, _fixture.Db().GetRootIdByDirectory({ROOT_TYPE_MUSIC, "/music"}));
      ++reads;
    }
  });
  const auto entries = MusicFiles(1500);
  EXPECT_TRUE(ScanPass(Db(), _root, entries).ended);
  EXPECT_TRUE(ScanPass(Db(), _root, Without(entries, {"song7.mp3"})).ended);
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(1499, Db().CountMediaFiles(1));
  ExpectBookkeepingSound(File(), Db().GetRevision());
}

}  // namespace
