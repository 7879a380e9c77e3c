// The scanner on real folders: a generated tree of fixture media files, walked into a real
// file database and read back with the sqlite3 shell.
#include "MediaLibrary/FileScanner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "tests/media/MediaFixtures.h"

namespace {

namespace fs = std::filesystem;
// Once per process, as the peer's start-up does (every test of this binary parses photos).
const bool kPhotoParserReady = InitializePhotoParser();

using kivtest::DatabaseFixture;
using kivtest::LogCapture;
using kivtest::MediaFixture;
using kivtest::PutFixture;
using kivtest::Shell;
using kivtest::ShellInt;


// The content is no media at all, so files made this way test the rules on name and size. It
// returns void because ASSERT_TRUE needs that; a failure ends the helper, not the calling test.
void PutBytes(const std::string& path, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(kivtest::WriteFile(path, std::string(size, 'x')));
}

// Keeps each call as text in order of arrival, for example "<path> 129 64x48" for a queued photo.
// The lists are not cleared between passes, so tests compare running totals.
class RecordingPhotoSink : public FileScannerPhotoSink {
 public:
  void ForgetPhoto(const std::string& path) override { forgotten.push_back(path); }
  void QueuePhoto(const std::string& path, int32_t fileType, uint32_t width, uint32_t height) override {
    queued.push_back(path + " " + std::to_string(fileType) + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::vector<std::string> forgotten;
  std::vector<std::string> queued;
};

class FileScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPhotoParserReady);
    _music = _fixture.Folder("Music");
    _photos = _fixture.Folder("Photos");
    // The folders exist and are shared in the configuration before the database is opened; the
    // root ids are asked for only after that.
    fs::create_directories(_music);
    fs::create_directories(_photos);
    _fixture.ShareMusic({_music});
    _fixture.SharePhotos({_photos});
    ASSERT_TRUE(_fixture.Open());
    _musicId = _fixture.AddRoot(ROOT_TYPE_MUSIC, _music);
    _photoId = _fixture.AddRoot(ROOT_TYPE_PHOTO, _photos);
  }

  // One pass over both roots; the scanner's file count.
  int32_t Pass(bool* emptyBefore = nullptr, bool priority = false, int* percent = nullptr) {
    bool wasEmpty = false;
    // Both kinds are updated because both roots are walked below. With one root left out, ending
    // the update would mark its files deleted.
    EXPECT_TRUE(_fixture.Db().BeginFullUpdate(true, true, false, &wasEmpty));
    if (emptyBefore) *emptyBefore = wasEmpty;
    FileScanner scanner(&_fixture.Db(), &_fixture.Owner(), wasEmpty);
    scanner.SetPhotoSink(&_sink);
    // Pauses are added up instead of slept, so the tests run at full speed and can still check the
    // pacing.
    scanner.GetPacer().SetSleepFunction([this](uint32_t ms) { _slept += ms; });
    EXPECT_TRUE(
        scanner.ScanRoot(_musicId, false, KivFilePath(KivUtf8String(_music)), ROOT_TYPE_MUSIC, "Music", priority));
    EXPECT_TRUE(
        scanner.ScanRoot(_photoId, false, KivFilePath(KivUtf8String(_photos)), ROOT_TYPE_PHOTO, "Photos", priority));
    if (percent) *percent = scanner.GetPacer().GetPercent();
    // The scanner lives only inside this call, so what the tests look at later is copied out here.
    _skipped = scanner.SkippedSummary();
    _skippedFiles.clear();
    // Reasons are collected in a list, so a file reported twice would have two entries and fail
    // the comparison.
    for (const auto& file : scanner.SkippedFiles()) _skippedFiles[file.path].push_back(file.reason);
    EXPECT_TRUE(_fixture.Db().EndFullUpdate());
    return scanner.GetScannedCount();
  }

  DatabaseFixture _fixture;
  std::string _music;
  std::string _photos;
  int32_t _musicId = 0;
  int32_t _photoId = 0;
  RecordingPhotoSink _sink;
  // Summed over all passes of a test, in milliseconds.
  uint64_t _slept = 0;
  std::string _skipped;  // the last pass's summary of files not shared
  std::map<std::string, std::vector<std::string>> _skippedFiles;  // path: reasons, the last pass's
};

// What the walk takes and leaves, and the line it logs for each.
TEST_F(FileScannerTest, WalkRules) {
  PutFixture("plain.mp3", _music + "/a/b/c.mp3");
  PutFixture("stereo.flac", _music + "/stereo.flac");
  PutFixture("aac.m4a", _music + "/tune.m4a");
  PutFixture("plain.mp3", _music + "/.hidden/x.mp3");
  PutFixture("plain.mp3", _music + "/.dot.mp3");
  // 100 bytes is under the limit of 128 for a media file.
  PutBytes(_music + "/small.mp3", 100);
  PutFixture("base.jpg", _music + "/picture.jpg");
  PutFixture("tone.wma", _music + "/tone.wma");
  PutFixture("plain.mp3", _music + std::string("/bad\xff.mp3"));
  PutFixture("plain.mp3", _music + "/sibling.mp3");
  // The links point at things that are shared under their own names. Were they followed, c.mp3
  // would be catalogued again.
  fs::create_symlink(_music + "/a/b/c.mp3", _music + "/filelink.mp3");
  fs::create_symlink(_music + "/a", _music + "/folderlink");
  // Sparse: the size the catalogue cannot hold, without the disk space.
  ASSERT_EQ(0, truncate((PutBytes(_music + "/huge.mp3", 200), (_music + "/huge.mp3").c_str()), 1LL << 32));
  PutFixture("base.jpg", _photos + "/base.jpg");
  // JPEG content under another extension: the name decides the type, and the file is refused
  // although its bytes are fine.
  PutFixture("base.jpg", _photos + "/scan.jp2");
  PutFixture("plain.mp3", _photos + "/song.mp3");

  LogCapture log;
  bool wasEmpty = false;
  EXPECT_EQ(5, Pass(&wasEmpty));  // c.mp3, stereo.flac, tune.m4a, sibling.mp3, base.jpg
  EXPECT_TRUE(wasEmpty);
  EXPECT_EQ(0u, _slept) << "the first fill never pauses";

  // Folders have rows too, and the root folder has an empty handle. DisplayPath starts with the
  // root's name and joins its parts with "|", the sign the shell also puts between columns: the
  // last fields of "a/b/c.mp3" are the single value "Music|a|b".
  EXPECT_EQ(
      "|1|Music|\n"
      "a|1|a|Music\n"
      "a/b|1|b|Music|a\n"
      "a/b/c.mp3|0|c.mp3|Music|a|b\n"
      "sibling.mp3|0|sibling.mp3|Music\n"
      "stereo.flac|0|stereo.flac|Music\n"
      "tune.m4a|0|tune.m4a|Music\n"
      "|1|Photos|\n"
      "base.jpg|0|base.jpg|Photos",
      Shell(_fixture.File(),
            "select FileHandle, IsFolder, DisplayName, DisplayPath from XFILES where RevisionDeleted is null "
            "order by RootId, FileHandle;"))
      ;

  // Text and the exact number of times it must be logged. A count of 0 demands silence, as for
  // hidden and undersized files.
  struct LogCase {
    std::string text;
    int count;
  };
  // "(in folder )" is empty because these files lie directly in their root. The size 4294967296 is
  // 2 to the 32nd, one more than 32 bits can hold.
  const LogCase lines[] = {
      {".hidden", 0},
      {".dot.mp3", 0},
      {"small.mp3", 0},
      {"picture.jpg (in folder ), unsupported file type", 1},
      {"song.mp3 (in folder ), unsupported file type", 1},
      {"ParseSfa returned false for <" + _music + "/tone.wma>", 1},
      {"Invalid UTF-8 string", 0},
      {"file <bad\\xFF.mp3> skipped: the name is not valid UTF-8", 1},
      {"filelink.mp3 - not a regular file.", 1},
      {"folderlink - not a regular file.", 1},
      {"folderlink/", 0},
      {"huge.mp3: its size 4294967296 does not fit 32 bits", 1},
      {"addFileTypeInfo: unhandled file type 101 for <" + _photos + "/scan.jp2>", 1},
      {"ParsePhoto returned true for <" + _photos + "/base.jpg>", 1},
  };
  for (const LogCase& c : lines) EXPECT_EQ(c.count, log.Count(c.text)) << c.text << "\n" << log.Text();
  // Of the photo root's three files only base.jpg is parsed, so only it reaches the sink.
  ASSERT_EQ(1u, _sink.queued.size());
  EXPECT_EQ(_photos + "/base.jpg 129 64x48", _sink.queued[0]);
  EXPECT_TRUE(_sink.forgotten.empty()) << "nothing is stale on the first fill";
}

// Every entry of the shared folders is catalogued or named once with why it is not: one
// file of each kind, summed up by format and reason, most first.
TEST_F(FileScannerTest, EveryFileNotSharedIsCountedOnceWithItsReason) {
  // One file to create and what the scanner must say about it; the list serves both to build the
  // tree and to work out the expected result.
  struct Entry {
    const char* fixture;  // null: 200 bytes of nothing; "": none
    std::string path;
    const char* reason;   // null: shared
  };
  const std::string m = _music + "/";
  const std::string p = _photos + "/";
  const Entry entries[] = {
      {"stereo.flac", m + "flac/stereo.flac", nullptr},
      {"damaged-frame.mp3", m + "damaged-frame.mp3", nullptr},  // one bad frame: the audio decides
      {"base.jpg", p + "base.jpg", nullptr},
      {nullptr, m + "ogg/0.ogg", "this format is not shared"},
      {nullptr, m + "ogg/LOUD.OGA", "this format is not shared"},
      {nullptr, m + "take.wav", "this format is not shared"},
      {nullptr, p + "phone.HEIC", "this format is not shared"},
      {nullptr, p + "web.webp", "this format is not shared"},
      {nullptr, m + "notes.txt", "this format is not shared"},
      {nullptr, m + "name ending in a dot.", "this format is not shared"},
      {"base.jpg", m + "cover.jpg", "not shared from a music folder"},
      {"plain.mp3", p + "song.mp3", "not shared from a photo folder"},
      {"", m + "empty.mp3", "empty"},
      {"", m + "small.mp3", "under 128 bytes, too small to hold media"},
      {"over-limit.jpg", p + "panorama.jpg", "over the limit of 100 megapixels"},
      {"garbage.mp3", m + "garbage.mp3", "could not be read (damaged, or not what its name says)"},
      {"png-named.jpg", p + "png-named.jpg", "could not be read (damaged, or not what its name says)"},
      {"mono.flac", m + "flac/mono.flac", "only 16-bit stereo FLAC is shared"},
      {"vbr-noxing.mp3", m + "vbr.mp3", "variable-bit-rate MP3 without a Xing or VBRI header is not shared"},
      {"tone.wma", m + "tone.wma", "this format is not shared"},
      {"base.jpg", p + "scan.jp2", "this format is not shared"},
      {"plain.mp3", m + "bad\xff.mp3", "the name is not valid UTF-8"},
      {"plain.mp3", m + ".hidden.mp3", "hidden (the name begins with a dot)"},
  };
  for (const Entry& e : entries) {
    if (!e.fixture) {
      // 200 bytes is above the 128 byte limit, so the file is refused for its format and not for
      // its size.
      PutBytes(e.path, 200);
    } else if (*e.fixture == 0) {
      // Two entries have an empty fixture name: small.mp3 gets 100 bytes and empty.mp3 gets 0,
      // which must give different reasons.
      PutBytes(e.path, e.path.ends_with("small.mp3") ? 100 : 0);
    } else {
      PutFixture(e.fixture, e.path);
    }
  }
  fs::create_symlink(_music + "/flac/stereo.flac", _music + "/link.flac");
  // The link is not copied from a fixture, so its reason is kept apart from the table and merged
  // in below.
  const std::map<std::string, std::string> extra = {{m + "link.flac", "a link or special file (links are not followed)"}};
  LogCapture log;
  EXPECT_EQ(3, Pass());
  // Groups come in falling order of count, and equal counts by format and then reason, with the
  // groups that name no format first. The "2 other files" are notes.txt and the name ending in a
  // dot; the two Ogg files differ in extension and letter case but share one group.
  EXPECT_EQ(
      "2 Ogg Vorbis files: this format is not shared; 2 other files: this format is not shared; "
      "1 file: a link or special file "
      "(links are not followed); 1 file: hidden (the name begins with a dot); 1 file: the name is not valid UTF-8; "
      "1 FLAC file: only 16-bit stereo FLAC is shared; 1 HEIC file: this format is not shared; "
      "1 JPEG 2000 file: this format is not shared; 1 MP3 file: could not be read (damaged, or not what its name "
      "says); 1 MP3 file: empty; 1 MP3 file: not shared from a photo folder; 1 MP3 file: under 128 bytes, too "
      "small to hold media; 1 MP3 file: variable-bit-rate MP3 without a Xing or VBRI header is not shared; "
      "1 WAV file: this format is not shared; 1 WMA file: this format is not shared; 1 WebP file: this format "
      "is not shared; 1 photo file: could not be read (damaged, or not what its name says); 1 photo file: not "
      "shared from a music folder; 1 photo file: over the limit of 100 megapixels",
      _skipped);
  std::map<std::string, std::vector<std::string>> expected;
  for (const Entry& e : entries) {
    if (e.reason) expected[e.path].push_back(e.reason);
  }
  for (const auto& [path, reason] : extra) expected[path].push_back(reason);
  // Comparing whole maps catches a file that is missing, one too many, and one with a second
  // reason.
  EXPECT_EQ(expected, _skippedFiles);
  EXPECT_EQ(0, log.Count("Assertion failure")) << log.Text();
  // A second pass meets them again (refused files are not catalogued).
  EXPECT_EQ(3, Pass());
  EXPECT_EQ(expected, _skippedFiles);
  // With the folders emptied, the next pass must give an empty summary: nothing is carried over
  // from the passes before. The roots themselves are made again so that there is something to
  // walk.
  fs::remove_all(_music);
  fs::remove_all(_photos);
  fs::create_directories(_music);
  fs::create_directories(_photos);
  Pass();
  EXPECT_EQ("", _skipped);
}

// A rescan parses only what changed, counts what stands, and paces by what it finds.
TEST_F(FileScannerTest, RescanParsesOnlyChangedFiles) {
  PutFixture("plain.mp3", _music + "/one.mp3");
  PutFixture("stereo.flac", _music + "/two.flac");
  PutFixture("base.jpg", _photos + "/photo.jpg");
  int percent = 0;
  EXPECT_EQ(3, Pass(nullptr, false, &percent));
  // The first fill of an empty database runs at full pace.
  EXPECT_EQ(100, percent);
  // Kept to show later that the changed file got a new id.
  const int64_t oneId = ShellInt(_fixture.File(), "select Id from XFILES where FileHandle = 'one.mp3';");

  LogCapture log;
  bool wasEmpty = true;
  // Still 3 although nothing is parsed: files that stand unchanged are counted as well.
  EXPECT_EQ(3, Pass(&wasEmpty, false, &percent));
  EXPECT_FALSE(wasEmpty);
  EXPECT_EQ(FileScanner::SLOW_PERCENT, percent) << "nothing changed: the slow pace";
  EXPECT_EQ(0, log.Count("Calling Parse"));
  // The one photo was queued by the first pass; an unchanged photo is not queued again.
  EXPECT_EQ(1u, _sink.queued.size());

  PutFixture("v24.mp3", _music + "/one.mp3");
  PutFixture("other.jpg", _photos + "/photo.jpg");
  // The first entry leaves the access time alone, the second sets the modification time. A fixed,
  // far-off time makes the change visible even if both passes run within the same second.
  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (_music + "/one.mp3").c_str(), times, 0));
  ASSERT_EQ(0, utimensat(AT_FDCWD, (_photos + "/photo.jpg").c_str(), times, 0));
  // Drops the lines of the pass before, so the counts below belong to the next pass alone.
  log.Clear();
  EXPECT_EQ(3, Pass(nullptr, true, &percent));
  EXPECT_EQ(FileScanner::PRIORITY_PERCENT, percent);
  EXPECT_EQ(1, log.Count("Calling ParseMp3 <" + _music + "/one.mp3>"));
  EXPECT_EQ(1, log.Count("Calling ParsePhoto <" + _photos + "/photo.jpg>"));
  // The two files named above and no third: two.flac was not parsed again.
  EXPECT_EQ(2, log.Count("Calling Parse"));
  // The condition on RevisionDeleted matters, because the earlier version of the file may still
  // have a row with the same handle.
  EXPECT_NE(oneId, ShellInt(_fixture.File(), "select Id from XFILES where FileHandle = 'one.mp3' and "
                                              "RevisionDeleted is null;"));
  EXPECT_EQ(std::vector<std::string>{_photos + "/photo.jpg"}, _sink.forgotten) << "a changed photo's copies are stale";
  // One from the first pass and one for the changed photo.
  EXPECT_EQ(2u, _sink.queued.size());
}

// Scans given paths instead of walking a root. An empty file and a missing one are each skipped
// with a line, and the good file after them is still taken.
TEST_F(FileScannerTest, ScanOfAFileList) {
  PutBytes(_music + "/empty.mp3", 0);
  PutFixture("plain.mp3", _music + "/listed.mp3");
  LogCapture log;
  bool wasEmpty = false;
  ASSERT_TRUE(_fixture.Db().BeginFullUpdate(true, true, false, &wasEmpty));
  FileScanner scanner(&_fixture.Db(), &_fixture.Owner(), wasEmpty);
  // The result is true although two of the three files were skipped.
  EXPECT_TRUE(scanner.Scan({_music + "/empty.mp3", _music + "/missing.mp3", _music + "/listed.mp3"}, false));
  // Abandoned on purpose: the checks below read the log and the count, not the stored rows.
  _fixture.Db().AbortFullUpdate();
  EXPECT_EQ(1, log.Count("Skipping file <" + _music + "/empty.mp3> with size = 0."));
  EXPECT_EQ(1, log.Count("error calling stat() on file " + _music + "/missing.mp3. Skipping it"));
  EXPECT_EQ(1, scanner.GetScannedCount()) << "each added file counts once";
  EXPECT_EQ(1, log.Count("ParseMp3 returned true"));
}

// A tree deeper than the limit, and a folder bind-mounted inside itself, end with a line.
TEST_F(FileScannerTest, DeepTreesAndMountLoopsEnd) {
  std::string deep = _music;
  // Counts from 0 up to and including the limit, so there is one folder more than allowed: 65 for
  // the limit of 64 that the expected log line names.
  for (int level = 0; level <= FileScanner::MAX_SCAN_DEPTH; ++level) deep += "/d";
  PutFixture("plain.mp3", deep + "/too-deep.mp3");
  PutFixture("plain.mp3", _music + "/loop/inside.mp3");
  fs::create_directories(_music + "/loop/mirror");
  // A bind mount makes a folder appear inside itself without any link. It needs privileges, so the
  // result is kept and the rest of the test runs without it too.
  const bool mounted = mount((_music + "/loop").c_str(), (_music + "/loop/mirror").c_str(), nullptr, MS_BIND, nullptr) == 0;

  LogCapture log;
  const int32_t count = Pass();
  // Undone before any check, so that no failure leaves the mount behind when the temporary folder
  // is removed. MNT_DETACH works even while something still uses it.
  if (mounted) umount2((_music + "/loop/mirror").c_str(), MNT_DETACH);
  // Holds with and without the mount: an unmounted mirror is an empty folder, and a mounted one
  // must be recognised and not walked, or inside.mp3 would count twice.
  EXPECT_EQ(1, count) << "loop/inside.mp3 only";
  EXPECT_EQ(1, log.Count("deeper than 64 levels"));
  EXPECT_EQ(0, ShellInt(_fixture.File(), "select count(*) from XFILES where FileHandle like '%too-deep%';"));
  // Comes after the depth checks, so those still count where mounting is not allowed.
  if (!mounted) GTEST_SKIP() << "bind mounts need root";
  EXPECT_EQ(1, log.Count("Skipping folder <" + _music + "/loop/mirror>: already walked in this root"));
}

TEST_F(FileScannerTest, InvalidRootTypeAndShutdown) {
  LogCapture log;
  FileScanner scanner(&_fixture.Db(), &_fixture.Owner(), true);
  // An unknown root type is refused before any walk, which is why no update has been begun for
  // this call.
  EXPECT_FALSE(scanner.ScanRoot(_musicId, false, KivFilePath(KivUtf8String(_music)), 4, "Music", false));
  EXPECT_EQ(1, log.Count("Invalid type 4 for root: abs:<" + _music + "> - rel:<>"));
  PutFixture("plain.mp3", _music + "/a.mp3");
  // From here on the owner is shutting down. The walk must give up and return false, and a.mp3
  // must not be counted although it is there.
  _fixture.Owner().Shutdown();
  bool wasEmpty = false;
  ASSERT_TRUE(_fixture.Db().BeginFullUpdate(true, true, false, &wasEmpty));
  EXPECT_FALSE(scanner.ScanRoot(_musicId, false, KivFilePath(KivUtf8String(_music)), 1, "Music", false));
  _fixture.Db().AbortFullUpdate();
  EXPECT_EQ(0, scanner.GetScannedCount());
}

// After a first scan of a fixture tree the live files are exactly those find names under
// the same rules: regular, at least 128 bytes, an extension of the root's kind, no
// component beginning with ".", valid UTF-8.
TEST_F(FileScannerTest, LiveRowsMatchFind) {
  const char* music[] = {"plain.mp3", "v24.mp3", "cbr.mp3", "mono.mp3", "stereo.flac"};
  const char* photos[] = {"base.jpg", "exif.jpg", "other.jpg"};
  // The six folders are f0, f1/sub, f2, f0/sub, f1 and f2/sub/.hidden. The number in front of each
  // file name keeps the names apart.
  for (int i = 0; i < 6; ++i) {
    const std::string folder = "/f" + std::to_string(i % 3) + (i % 2 ? "/sub" : "") + (i == 5 ? "/.hidden" : "");
    for (const char* name : music) PutFixture(name, _music + folder + "/" + std::to_string(i) + name);
    for (const char* name : photos) PutFixture(name, _photos + folder + "/" + std::to_string(i) + name);
    PutFixture("base.jpg", _music + folder + "/wrong-root" + std::to_string(i) + ".jpg");
    PutFixture("plain.mp3", _photos + folder + "/wrong-root" + std::to_string(i) + ".MP3");
    // One byte short of the limit, so a comparison off by one would show here.
    PutBytes(_music + folder + "/small" + std::to_string(i) + ".mp3", 127);
  }
  PutFixture("plain.mp3", _music + "/f0/bad\xfe.mp3");
  fs::create_symlink(_music + "/f0", _music + "/f0link");
  Pass();
  struct Root {
    std::string path;
    const char* extensions;
  };
  const Root roots[] = {{_music, "\\( -iname '*.mp3' -o -iname '*.flac' \\)"},
                        {_photos, "\\( -iname '*.jpg' \\)"}};
  std::string found;
  for (const Root& root : roots) {
    std::string out;
    // "-size +127c" means 128 bytes or more, and "-type f" leaves out links. In a UTF-8 locale
    // grep drops names that are not valid text, sed takes off the leading "./", and sorting by
    // bytes gives the order SQLite uses by default.
    ASSERT_EQ(0, kivtest::RunCommand("cd " + root.path + " && LC_ALL=C.UTF-8 find . -type f -size +127c -not -path '*/.*' " +
                                         root.extensions + " | LC_ALL=C.UTF-8 grep -ax '.*' | sed 's|^\\./||' | LC_ALL=C sort",
                                     &out));
    // Music first, then photos, to match the rows ordered by RootId: SetUp adds the music root
    // first.
    found += out;
  }
  // Shell strips the newlines at the end of its output, so one is put back to match what find
  // printed.
  EXPECT_EQ(found, Shell(_fixture.File(),
                         "select FileHandle from XFILES where RevisionDeleted is null and IsFolder = 0 "
                         "order by RootId, FileHandle;") +
                       "\n");
  // Five visible folders with 5 music files and 3 photos each make 40; the sixth lies under
  // .hidden. The fixed number also guards against both sides being empty and so equal.
  EXPECT_EQ(40, ShellInt(_fixture.File(), "select count(*) from XFILES where RevisionDeleted is null and IsFolder = 0;"));
}

}  // namespace
