// The scan driver over real folders: which steps walk, what root changes do to the
// catalogue and the change monitor, and the statuses it publishes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "tests/media/MediaFixtures.h"

namespace {

namespace fs = std::filesystem;
using kivtest::DatabaseFixture;
using kivtest::kScanStarts;
using kivtest::LogCapture;
using kivtest::MediaFixture;
using kivtest::PutFixture;
using kivtest::ShellInt;



// Reads the scan status in the middle of a walk, when a photo is handed over.
class StatusProbe : public FileScannerPhotoSink {
 public:
  void ForgetPhoto(const std::string&) override {}
  // Samples the status at the moment of the hand-over, because Update() has written another by the
  // time it returns: the first test sees 5 here and 4 afterwards. There is one entry for each
  // photo queued, so comparing the whole vector also checks how many photos were handed over.
  void QueuePhoto(const std::string&, int32_t, uint32_t, uint32_t) override {
    statuses.push_back(ThePeerConfig->GetFileScanStatus());
  }
  std::vector<int32_t> statuses;
};

// Each test sets its shares, calls Open() and then drives Update() by hand. Results are read from
// three sides: the log text, the statuses in ThePeerConfig and the rows in the database file.
class ScanDriverTest : public ::testing::Test {
 protected:
  // The expected counts in the tests rest on these four files: two music files under A (one in a
  // subfolder), one under B and one photo. A file added here shifts most of those numbers.
  void SetUp() override {
    for (const char* name : {"A", "B", "Photos"}) fs::create_directories(Folder(name));
    PutFixture("plain.mp3", Folder("A") + "/a1.mp3");
    PutFixture("stereo.flac", Folder("A") + "/sub/a2.flac");
    PutFixture("plain.mp3", Folder("B") + "/b1.mp3");
    PutFixture("base.jpg", Folder("Photos") + "/p1.jpg");
  }
  std::string Folder(const std::string& name) { return _fixture.Folder(name); }
  // The sink is attached once the database is open and before a test can call Update(), so the
  // photos of the very first walk reach the probe.
  bool Open() {
    if (!_fixture.Open()) return false;
    _fixture.Db().SetPhotoSink(&_probe);
    return true;
  }
  int64_t Count(const std::string& sql) { return ShellInt(_fixture.File(), sql); }
  // A removed file keeps its row with RevisionDeleted set, and folders have rows too, so both must
  // be filtered out to count what is shared now.
  int64_t LiveFiles() { return Count("select count(*) from XFILES where RevisionDeleted is null and IsFolder = 0;"); }

  KivScopedTestClock _clock;  // outlives the database
  DatabaseFixture _fixture;
  StatusProbe _probe;
};

TEST_F(ScanDriverTest, FirstPassWalksAndPublishesTheLibrary) {
  _fixture.ShareMusic({Folder("A"), Folder("B")});
  _fixture.SharePhotos({Folder("Photos")});
  ASSERT_TRUE(Open());
  LogCapture log;
  _fixture.Db().Update();
  EXPECT_EQ(1, log.Count(kScanStarts));
  EXPECT_EQ(1, log.Count("Local file scan successful"));
  // The one entry stands for p1.jpg, the only photo in the fixture.
  EXPECT_EQ(std::vector<int32_t>{5}, _probe.statuses) << "first pass: status 5 while walking";
  EXPECT_EQ(4, ThePeerConfig->GetFileScanStatus());
  EXPECT_EQ(4, LiveFiles());
  // Type 1 is music: a1.mp3, sub/a2.flac and b1.mp3 make 3. Type 2 is photos: p1.jpg makes 1.
  // Together they give the 4 scanned files checked below.
  EXPECT_EQ(3, ThePeerConfig->GetEstimationStatus(1));
  EXPECT_EQ(1, ThePeerConfig->GetEstimationStatus(2));
  EXPECT_EQ(0, ThePeerConfig->GetCollectionStatus(1));
  EXPECT_EQ(4, ThePeerConfig->GetScannedFileCount());

  log.Clear();
  _fixture.Db().Update();
  EXPECT_EQ(0, log.Count(kScanStarts)) << "nothing changed, monitor working";
}

// A walk that finds no file ends in 3, where the tests with files end in 4.
TEST_F(ScanDriverTest, EmptyLibraryEndsWithStatus3) {
  fs::create_directories(Folder("Empty"));
  _fixture.ShareMusic({Folder("Empty")});
  _fixture.SharePhotos({});
  ASSERT_TRUE(Open());
  _fixture.Db().Update();
  EXPECT_EQ(3, ThePeerConfig->GetFileScanStatus());
}

TEST_F(ScanDriverTest, BothSharingsOffDoNothing) {
  // The folder stays listed, so it is the sharing setting and not an empty list that stops the
  // pass.
  _fixture.ShareMusic({Folder("A")});
  _fixture.Config().SetFilesSharing(4);
  _fixture.Config().SetPhotoFilesSharing(4);
  ASSERT_TRUE(Open());
  // A value no pass here publishes: if it survives, Update() did not write the status at all.
  ThePeerConfig->SetFileScanStatus(-7);
  LogCapture log;
  _fixture.Db().Update();
  EXPECT_EQ("", log.Text());
  EXPECT_EQ(-7, ThePeerConfig->GetFileScanStatus());
}

TEST_F(ScanDriverTest, PhotoStatusesAreZeroWhenPhotosAreNotShared) {
  _fixture.ShareMusic({Folder("A")});
  _fixture.Config().SetPhotoFilesSharing(4);
  ASSERT_TRUE(Open());
  // The nines are planted so that the zeros below must have been written by Update() and cannot be
  // left-over defaults.
  ThePeerConfig->SetEstimationStatus(2, 9);
  ThePeerConfig->SetCollectionStatus(2, 9);
  _fixture.Db().Update();
  EXPECT_EQ(2, ThePeerConfig->GetEstimationStatus(1));
  EXPECT_EQ(0, ThePeerConfig->GetEstimationStatus(2));
  EXPECT_EQ(0, ThePeerConfig->GetCollectionStatus(2));
}

// Removing a root deletes its files in one revision without a walk; adding it back
// undeletes the same root and its files without parsing them; a new folder is new.
TEST_F(ScanDriverTest, RootsRemovedReaddedAndNew) {
  _fixture.ShareMusic({Folder("A"), Folder("B")});
  _fixture.SharePhotos({});
  ASSERT_TRUE(Open());
  _fixture.Db().Update();
  ASSERT_TRUE(_fixture.Db().GetChangeMonitor().IsMonitoring());
  // Kept to show, after the folder is taken away and added back, that its old row is used again
  // and no second one made.
  const int64_t rootA = Count("select Id from ROOTS where Directory = '" + Folder("A") + "';");
  const int64_t revisions = Count("select count(*) from REVISIONS;");

  LogCapture log;
  _fixture.ShareMusic({Folder("B")});
  // The test clock moves 4000 and then 1000, so the root check is seen to hold off at 4000 and to
  // run at 5000.
  _clock.Advance(4000);
  _fixture.Db().Update();
  EXPECT_EQ(0, log.Count("Detected folder")) << "root check waits for its interval";
  _clock.Advance(1000);
  _fixture.Db().Update();
  EXPECT_EQ(1, log.Count("Detected folder type 1 removed: <" + Folder("A") + ">"));
  EXPECT_EQ(0, log.Count(kScanStarts));
  EXPECT_EQ(1, LiveFiles());
  // A lost two files, yet just one revision is added: the removal is stored as a whole and not
  // file by file.
  EXPECT_EQ(revisions + 1, Count("select count(*) from REVISIONS;"));
  // The monitor now watches B only: a change under A is not reported.
  PutFixture("plain.mp3", Folder("A") + "/unwatched.mp3");
  PutFixture("plain.mp3", Folder("B") + "/watched.mp3");
  std::vector<KivFilePath> changed;
  // Change notices come from the system in real time and not from the test clock, hence the
  // polling: at most 200 rounds of 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && changed.empty(); ++i) {
    ASSERT_TRUE(_fixture.Db().GetChangeMonitor().GetChangedDirectories(&changed));
    if (changed.empty()) usleep(10000);
  }
  ASSERT_EQ(1u, changed.size());
  EXPECT_EQ(Folder("B"), changed[0].ToStdString());
  // Both extra files must go before the next walk, or they would be parsed and upset the counts of
  // parser calls and live files below.
  fs::remove(Folder("A") + "/unwatched.mp3");
  fs::remove(Folder("B") + "/watched.mp3");

  log.Clear();
  fs::create_directories(Folder("C"));
  PutFixture("plain.mp3", Folder("C") + "/c1.mp3");
  _fixture.ShareMusic({Folder("A"), Folder("B"), Folder("C")});
  _clock.Advance(5000);
  _fixture.Db().Update();
  EXPECT_EQ(1, log.Count(kScanStarts));
  EXPECT_EQ(1, log.Count("Scanning root <" + Folder("A") + "> (addedRoot=1 type=1 newRoot=0"));
  EXPECT_EQ(1, log.Count("Scanning root <" + Folder("C") + "> (addedRoot=1 type=1 newRoot=1"));
  EXPECT_EQ(1, log.Count("Scanning root <" + Folder("B") + "> (addedRoot=0 type=1 newRoot=0"));
  EXPECT_EQ(rootA, Count("select Id from ROOTS where Directory = '" + Folder("A") + "';"));
  // The text is a prefix shared by the parsers' log lines, so one match means one parse of any
  // format; the next check ties it to c1.mp3.
  EXPECT_EQ(1, log.Count("Calling Parse")) << "A's files come back undeleted, C's is parsed";
  EXPECT_EQ(1, log.Count("Calling ParseMp3 <" + Folder("C") + "/c1.mp3>"));
  // a1.mp3, a2.flac, b1.mp3 and c1.mp3.
  EXPECT_EQ(4, LiveFiles());
}

// With a working monitor a change under one root walks every root, that one with priority.
TEST_F(ScanDriverTest, MonitoredChangeWalksEveryRoot) {
  _fixture.ShareMusic({Folder("A"), Folder("B")});
  _fixture.SharePhotos({});
  ASSERT_TRUE(Open());
  _fixture.Db().Update();
  LogCapture log;
  PutFixture("plain.mp3", Folder("B") + "/b2.mp3");
  // The test clock is not advanced, so the walk has to come from the monitor's notice. The loop
  // ends at the first walk, which keeps the expected count at exactly 1.
  for (int i = 0; i < 200 && log.Count(kScanStarts) == 0; ++i) {
    _fixture.Db().Update();
    if (log.Count(kScanStarts) == 0) usleep(10000);
  }
  EXPECT_EQ(1, log.Count(kScanStarts));
  EXPECT_EQ(1, log.Count("Scanning root <" + Folder("A") + "> (addedRoot=0 type=1 newRoot=0 changedDir=0 monitoringAvail=1)"));
  EXPECT_EQ(1, log.Count("Scanning root <" + Folder("B") + "> (addedRoot=0 type=1 newRoot=0 changedDir=1 monitoringAvail=1)"));
  EXPECT_EQ(0, log.Count("resetting monitored directories"));
  EXPECT_EQ(4, LiveFiles());
}

// A folder the monitor cannot watch leaves it idle: a walk every scan interval.
TEST_F(ScanDriverTest, WithoutMonitorWalksEveryScanInterval) {
  // "Missing" is never created, and that is what keeps the monitor from running.
  _fixture.ShareMusic({Folder("A"), Folder("Missing")});
  _fixture.SharePhotos({Folder("Photos")});
  ASSERT_TRUE(Open());
  LogCapture log;
  _fixture.Db().Update();
  ASSERT_FALSE(_fixture.Db().GetChangeMonitor().IsMonitoring());
  EXPECT_EQ(1, log.Count(kScanStarts));
  PutFixture("base.jpg", Folder("Photos") + "/p2.jpg");
  // 29000 falls just short of the scan interval; the further 1000 below reaches 30000 and brings
  // the second walk.
  _clock.Advance(29000);
  _fixture.Db().Update();
  EXPECT_EQ(1, log.Count(kScanStarts));
  _clock.Advance(1000);
  _fixture.Db().Update();
  EXPECT_EQ(2, log.Count(kScanStarts));
  // The second walk meets p1.jpg again but queues only the new p2.jpg, so there are two entries
  // and not three.
  EXPECT_EQ((std::vector<int32_t>{5, 9}), _probe.statuses) << "5 on the first pass, then 9 without a monitor";
  EXPECT_EQ(4, ThePeerConfig->GetFileScanStatus());
  EXPECT_EQ(2, log.Count("resetting monitored directories (monitoring=0"));
}

// Each file not shared is named once in the log with its reason, not again on the passes
// that meet it again; the summary line follows the first whole walk and every change.
TEST_F(ScanDriverTest, FilesNotSharedAreNamedOnce) {
  _fixture.ShareMusic({Folder("A"), Folder("Missing")});  // no monitor: every pass walks
  _fixture.SharePhotos({Folder("Photos")});
  // The content is a real MP3, so the refusal must come from the file's name.
  PutFixture("plain.mp3", Folder("A") + "/notes.txt");
  ASSERT_TRUE(kivtest::WriteFile(Folder("A") + "/empty.mp3", ""));
  ASSERT_TRUE(Open());
  LogCapture log;
  _fixture.Db().Update();
  const std::string notes = "File not shared: <" + Folder("A") + "/notes.txt>: this format is not shared";
  const std::string empty = "File not shared: <" + Folder("A") + "/empty.mp3>: empty";
  EXPECT_EQ(1, log.Count(notes)) << log.Text();
  EXPECT_EQ(1, log.Count(empty));
  EXPECT_EQ(1, log.Count("Files not shared: 1 MP3 file: empty; 1 other file: this format is not shared"));
  // The 200 bytes keep this file from being refused as empty, so the format is the reason left. It
  // is counted as Ogg Vorbis although it holds only x characters.
  ASSERT_TRUE(kivtest::WriteFile(Folder("Photos") + "/tune.ogg", std::string(200, 'x')));
  _clock.Advance(30000);
  _fixture.Db().Update();
  EXPECT_EQ(2, log.Count(kScanStarts));
  EXPECT_EQ(1, log.Count(notes));
  EXPECT_EQ(1, log.Count(empty));
  EXPECT_EQ(1, log.Count("File not shared: <" + Folder("Photos") + "/tune.ogg>: this format is not shared"));
  // The new summary covers all files not shared at present, the two from the first pass included,
  // though the log names only tune.ogg anew.
  EXPECT_EQ(1, log.Count("Files not shared: 1 MP3 file: empty; 1 Ogg Vorbis file: this format is not shared; "
                         "1 other file: this format is not shared"));
  _clock.Advance(30000);
  _fixture.Db().Update();
  EXPECT_EQ(3, log.Count(kScanStarts));
  EXPECT_EQ(1, log.Count(notes));
  // The third walk changes nothing and so adds no summary. The plural "Files" keeps the lines for
  // single files out of this count.
  EXPECT_EQ(2, log.Count("Files not shared: "));
}

}  // namespace
