// The local file database's life on disk: when an existing file is thrown away, what
// maintenance purges, and how the configured shared folders compare with the stored roots.
#include <gtest/gtest.h>

#include <functional>

#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "Shared/KivBase/KivPort.h"

namespace {

using kivtest::DatabaseFixture;
using kivtest::LogCapture;
using kivtest::MusicFiles;
using kivtest::ScanPass;
using kivtest::Shell;

// One day is 86,400,000 ms. The constant is 64-bit because its multiples leave the int range: 90
// days are 7,776,000,000 ms.
constexpr int64_t kDayMs = 86400LL * 1000;
// A realistic wall clock (2026-01-01), so that dates stored in the file mean something.
constexpr int64_t kStartMs = 1767225600LL * 1000;

// The change runs while the database is closed, between the first start that fills the file and
// the second that decides its fate. A case can alter the configuration, the file itself through
// the SQL shell, or the clock.
struct ResetCase {
  const char* what;
  std::function<void(DatabaseFixture&, KivScopedTestClock&)> change;  // between two starts
  // Drives four expectations at once after the second start: the new-database flag, the revision,
  // the number of files left and the signature.
  bool reset;
};

TEST(LocalFileDatabaseResetTest, ExistingFileIsKeptOrThrownAway) {
  // The clock moves 1 ms more after each change, so the case "created 90 days ago" really opens at
  // 90 days and 1 ms and must still keep its file, while 90 days and 1,001 ms must not. Keep that
  // extra step in mind when adding a case at a time limit.
  const ResetCase cases[] = {
      {"nothing changed", [](DatabaseFixture&, KivScopedTestClock&) {}, false},
      {"music sharing type", [](DatabaseFixture& f, KivScopedTestClock&) { f.Config().SetFilesSharing(3); }, true},
      {"photo sharing type", [](DatabaseFixture& f, KivScopedTestClock&) { f.Config().SetPhotoFilesSharing(5); }, true},
      // The video type always reads 4: a file made when it read otherwise differs.
      {"video sharing type",
       [](DatabaseFixture& f, KivScopedTestClock&) { Shell(f.File(), "update CONFIGS set VideoFileSharingType = 0;"); },
       true},
      {"playlist sharing type alone",
       [](DatabaseFixture& f, KivScopedTestClock&) { Shell(f.File(), "update CONFIGS set PlaylistSharingType = 0;"); },
       false},
      {"no CONFIGS row", [](DatabaseFixture& f, KivScopedTestClock&) { Shell(f.File(), "delete from CONFIGS;"); }, true},
      {"a root removed", [](DatabaseFixture& f, KivScopedTestClock&) { f.ShareMusic({"/music"}); }, true},
      {"a root added", [](DatabaseFixture& f, KivScopedTestClock&) { f.ShareMusic({"/music", "/more", "/other"}); },
       false},
      {"created 90 days ago", [](DatabaseFixture&, KivScopedTestClock& clock) { clock.Advance(90 * kDayMs); }, false},
      {"created 90 days and 1 s ago",
       [](DatabaseFixture&, KivScopedTestClock& clock) { clock.Advance(90 * kDayMs + 1000); }, true},
      {"reset interval of 10 days, 11 days later",
       [](DatabaseFixture& f, KivScopedTestClock& clock) {
         // The shorter interval is set before the second start, which is when it counts: 11 days
         // exceed 10, although the same age would pass in the cases that leave the interval alone.
         f.Config()._xmlDefaults.ServerConfig.DatabaseResetIntervalInDays = 10;
         clock.Advance(11 * kDayMs);
       },
       true},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Clock and fixture are built anew for each case, so no file, configuration or time carries
    // over from the case before.
    KivScopedTestClock clock(kStartMs);
    DatabaseFixture fixture;
    ASSERT_TRUE(fixture.Open());
    // Two roots are stored so that the case "a root removed" can share /music alone and leave
    // /other without a configured folder.
    const int32_t music = fixture.AddRoot(ROOT_TYPE_MUSIC, "/music");
    fixture.AddRoot(ROOT_TYPE_MUSIC, "/other");
    ScanPass(fixture.Db(), music, MusicFiles(3));
    const int32_t signature = fixture.Db().GetSignature();
    // Closed before the change, so that the next start meets the altered file or settings and has
    // to judge them afresh.
    fixture.Close();

    c.change(fixture, clock);
    clock.Advance(1);  // a new file draws its signature from a seed taken from the clock
    LogCapture log;
    ASSERT_TRUE(fixture.Open());
    EXPECT_EQ(c.reset, fixture.Db().IsNewDatabase());
    // A new database starts at revision 1; the work done before closing left the kept one at 2.
    EXPECT_EQ(c.reset ? 1u : 2u, fixture.Db().GetRevision());
    EXPECT_EQ(c.reset ? "0" : "3", Shell(fixture.File(), "select count(*) from XFILES;"));
    // Checks both directions: a reset must give another signature, and a kept file must still
    // carry its old one.
    EXPECT_EQ(c.reset, signature != fixture.Db().GetSignature());
    // The log line belongs to one reason for a reset only, so the other resetting cases must not
    // write it. The comparison uses the case's text, which has to change here too if the case is
    // renamed.
    EXPECT_EQ(std::string(c.what) == "a root removed",
              log.Contains("LocalFileDatabase: some root dirs removed: resetting peer-server database"));
    // A new file records the sharing types it was made with.
    EXPECT_EQ(1, std::stoi(Shell(fixture.File(), "select count(*) from CONFIGS;")));
  }
}

// A purge needs two things: at least 14 days since the last maintenance, and 1,024 or more
// deletions, counting deletion records and deleted list items together (1,000 + 24 = 1,024).
struct MaintenanceCase {
  const char* what;
  int records;           // deletion records
  int deletedListItems;  // list items with RevisionDeleted set
  int daysLater;
  bool purge;
};

TEST(LocalFileDatabaseMaintenanceTest, PurgeOnceDeletionsReachTheThreshold) {
  const MaintenanceCase cases[] = {
      {"1,023 records", 1023, 0, 14, false},
      {"1,024 records", 1024, 0, 14, true},
      {"1,000 records and 24 deleted list items", 1000, 24, 14, true},
      {"1,024 records, before the interval", 1024, 0, 13, false},
  };
  for (const MaintenanceCase& c : cases) {
    SCOPED_TRACE(c.what);
    KivScopedTestClock clock(kStartMs);
    DatabaseFixture fixture;
    ASSERT_TRUE(fixture.Open());
    // One record from a photo deleted by a scan, the others from a removed music root.
    const int32_t gone = fixture.AddRoot(ROOT_TYPE_MUSIC, "/gone");
    const int32_t photos = fixture.AddRoot(ROOT_TYPE_PHOTO, "/photos");
    // Removing this root later makes a deletion record of each file, and the deleted photo adds
    // one more. For 1,024 records the scan therefore gets 1,023 files.
    ScanPass(fixture.Db(), gone, MusicFiles(c.records - 1), true, false, true);
    std::vector<kivtest::ScanEntry> pictures;
    for (int i = 0; i < 5; ++i) pictures.push_back({"p" + std::to_string(i) + ".jpg", 10, 10, XMEDIA_TYPE_PHOTO});
    ScanPass(fixture.Db(), photos, pictures, false, true);
    // Leaving the fifth picture out of the second scan makes that scan delete it. The four that
    // stay are the files expected after a purge.
    pictures.pop_back();
    ScanPass(fixture.Db(), photos, pictures, false, true);
    ASSERT_TRUE(fixture.Db().RootDeletionUpdate({ROOT_TYPE_MUSIC, "/gone"}));
    // The recursive query counts i from 1 up to the wanted number, so 24 gives rows 1 to 24. For
    // zero it is skipped, since the query would still yield its first row.
    if (c.deletedListItems > 0)
      Shell(fixture.File(), "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                                std::to_string(c.deletedListItems) +
                                ") insert into LISTITEMS select i, 1, 1, 2, 3 from n;");
    // Stops the case if the setup missed the intended number, as everything below depends on it.
    // List items are not part of this count: the third case still has 1,000.
    ASSERT_EQ(std::to_string(c.records), Shell(fixture.File(), "select count(*) from XFILEDELETIONS;"));
    // The whole table is kept as text, so that a start without a purge can be shown to have left
    // every row as it was.
    const std::string revisions = Shell(fixture.File(), "select * from REVISIONS;");
    const int32_t signature = fixture.Db().GetSignature();
    const uint32_t revision = fixture.Db().GetRevision();
    fixture.Close();

    clock.Advance(c.daysLater * kDayMs);
    LogCapture log;
    ASSERT_TRUE(fixture.Open());
    EXPECT_FALSE(fixture.Db().IsNewDatabase());
    // The revision stays the same even when a purge happens; only the signature tells the two
    // outcomes apart.
    EXPECT_EQ(revision, fixture.Db().GetRevision());
    // Whether maintenance starts depends on the days alone. With 1,023 records after 14 days it
    // starts, and yet nothing is purged.
    EXPECT_EQ(c.daysLater >= 14, log.Contains("FileDatabase::PostInitializationProcessing(): starting maintenance..."));
    // The date is stored in seconds and moves whenever maintenance ran, purge or not:
    // 1,767,225,600 + 14 * 86,400 = 1,768,435,200. After 13 days it still shows the creation time.
    EXPECT_EQ(std::to_string(kStartMs / 1000 + (c.daysLater >= 14 ? c.daysLater * 86400 : 0)),
              Shell(fixture.File(), "select MaintenanceDate from SCHEMA;"));
    EXPECT_EQ(c.purge, signature != fixture.Db().GetSignature());
    if (c.purge) {
      EXPECT_EQ("0|0|4|0", Shell(fixture.File(), "select (select count(*) from XFILEDELETIONS), (select count(*) from "
                                                 "LISTITEMS), (select count(*) from XFILES), (select count(*) from "
                                                 "XFILES where FieldUpdateRevision is not null);"));
      // Each revision counts what is left of its additions, and no deletion.
      EXPECT_EQ("0|0", Shell(fixture.File(), "select sum(Additions != (select count(*) from XFILES where RevisionAdded "
                                             "== Revision)), sum(Deletions) from REVISIONS;"));
      // The additions shrink to the four remaining photos; the music files and the deleted photo
      // are no longer counted.
      EXPECT_EQ("4", Shell(fixture.File(), "select sum(Additions) from REVISIONS;"));
    } else {
      EXPECT_EQ(revisions, Shell(fixture.File(), "select * from REVISIONS;"));
      EXPECT_EQ(std::to_string(c.records), Shell(fixture.File(), "select count(*) from XFILEDELETIONS;"));
    }
  }
}

// The first four fields set up the configuration and the fifth the table. The last three are the
// expected sets: folders on both sides, folders only configured, and roots only stored.
struct RootCase {
  const char* what;
  int32_t musicSharing;
  int32_t photoSharing;
  std::vector<std::string> musicFolders;
  std::vector<std::string> photoFolders;
  const char* stored;  // SQL values of ROOTS rows (Directory, RootType, Deleted)
  const char* current;
  const char* added;
  const char* removed;
};

// Writes each root as type:directory, joined by spaces in the set's own order, as in "1:/a 2:/p".
// Comparing these texts therefore checks the ordering as well as the content.
std::string Text(const RootSet& roots) {
  std::string text;
  for (const RootEntry& root : roots) text += (text.empty() ? "" : " ") + std::to_string(root.type) + ":" + root.directory;
  return text;
}

TEST(LocalFileDatabaseRootsTest, ConfiguredFoldersAgainstStoredRoots) {
  // In "added and removed" the row of /b is marked deleted, so /b counts as added, while /c has a
  // live row but no configured folder and counts as removed. With music sharing type 4 or 6 the
  // configured /a is ignored and its row is reported as removed.
  const RootCase cases[] = {
      {"same", 0, 0, {"/a"}, {"/p"}, "('/a', 1, 0), ('/p', 2, 0)", "1:/a 2:/p", "", ""},
      {"added and removed", 3, 5, {"/a", "/b"}, {"/p"}, "('/a', 1, 0), ('/c', 1, 0), ('/p', 2, 0), ('/b', 1, 1)",
       "1:/a 2:/p", "1:/b", "1:/c"},
      {"music off", 4, 0, {"/a"}, {"/p"}, "('/a', 1, 0), ('/p', 2, 0)", "2:/p", "", "1:/a"},
      {"unsupported music type", 6, 0, {"/a"}, {}, "('/a', 1, 0)", "", "", "1:/a"},
      {"case and type make other roots", 0, 0, {"/a"}, {"/A"}, "('/a', 2, 0), ('/A', 1, 0)", "", "1:/a 2:/A",
       "1:/A 2:/a"},
      {"prefix orders first", 0, 0, {"/ab", "/a"}, {}, "", "", "1:/a 1:/ab", ""},
      {"video and unknown types stored", 0, 0, {}, {}, "('/v', 3, 0), ('/x', 7, 0)", "", "", "3:/v 7:/x"},
      {"directory not UTF-8", 0, 0, {}, {}, "(cast(x'2fff' as text), 1, 0)", "", "", "1:"},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.what);
    DatabaseFixture fixture;
    fixture.Config().SetFilesSharing(c.musicSharing);
    fixture.Config().SetPhotoFilesSharing(c.photoSharing);
    fixture.ShareMusic(c.musicFolders);
    fixture.SharePhotos(c.photoFolders);
    ASSERT_TRUE(fixture.Open());
    // The rows go in after the start, straight into the open database's file. An empty text is
    // skipped because "values ;" is not valid SQL.
    if (*c.stored) Shell(fixture.File(), std::string("insert into ROOTS (Directory, RootType, Deleted) values ") + c.stored + ";");
    LogCapture log;
    RootSet current, added, removed;
    const bool changed = fixture.Db().DetectRootChanges(&current, &added, &removed);
    EXPECT_EQ(c.current, Text(current));
    EXPECT_EQ(c.added, Text(added));
    EXPECT_EQ(c.removed, Text(removed));
    // The expected texts are tested by their first character: the call must return true exactly
    // when at least one of the two difference sets is not empty.
    EXPECT_EQ(*c.added || *c.removed, changed);
    for (const RootEntry& root : added)
      EXPECT_TRUE(log.Contains("Detected folder type " + std::to_string(root.type) + " configured: <" + root.directory + ">"));
    EXPECT_EQ(std::string(c.what) == "video and unknown types stored",
              log.Contains("ROOTS row of unknown RootType"));
    // The stored bytes are a slash followed by FF, which cannot occur in UTF-8. The directory is
    // read as empty, hence the bare "1:" among the removed roots.
    EXPECT_EQ(std::string(c.what) == "directory not UTF-8", log.Contains("Invalid UTF-8 string"));
  }
}

// The database is constructed but not opened, so the expected lines must come from the constructor
// alone.
TEST(LocalFileDatabaseTest, ConstructionTracesTheSettings) {
  DatabaseFixture fixture;
  fixture.Config().SetFilesSharing(6);
  fixture.Config().SetPhotoFilesSharing(9);
  // The second folder name contains a line break. If it reached the log unescaped, the rest of the
  // name would look like a log line of its own.
  fixture.ShareMusic({"/a", "/b\nforged line"});
  fixture.SharePhotos({"/p"});
  LogCapture log;
  LocalFileDatabase db(nullptr, Peer("me", "here"), KivFilePath(), 3, 7, 256);
  EXPECT_TRUE(log.Contains("Local File Database initialized with scanInterval=3 and rootCheckInterval=3 and "
                           "importInterval=7 and maxChangePerDelta=256"));
  EXPECT_TRUE(log.Contains("Music file Sharing: 6 and Playlist Sharing: 1. Photo file sharing 9. Video file sharing 4"));
  EXPECT_TRUE(log.Contains("Config music folders: 2 folders:"));
  EXPECT_TRUE(log.Contains("Config photos folders: 1 folders:"));
  EXPECT_TRUE(log.Contains("Sharing type 6 of root type 1 is not supported: not scanned"));
  EXPECT_TRUE(log.Contains("Sharing type 9 of root type 2 is not supported: not scanned"));
  EXPECT_FALSE(log.Contains("\nforged line"));
  // A scan interval of 3 gives a root check interval of 3, as traced above, but 30 gives only 5.
  EXPECT_EQ(5u, LocalFileDatabase(nullptr, Peer("me", "here"), KivFilePath(), 30, 30, 256).GetRootCheckInterval());
}

}  // namespace
