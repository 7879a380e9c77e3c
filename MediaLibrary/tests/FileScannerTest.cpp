// The scanner on real folders: a generated tree of fixture media files, walked into a real
// file database and read back with the sqlite3 shell.
#include "MediaLibrary/FileScanner.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "tests/media/MediaFixtures.h"

namespace {

namespace fs = std::filesystem;
using kivtest::DatabaseFixture;
using kivtest::LogCapture;
using kivtest::MediaFixture;
using kivtest::Shell;
using kivtest::ShellInt;

void Put(const std::string& fixture, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(MediaFixture(fixture), path, fs::copy_options::overwrite_existing);
}

void PutBytes(const std::string& path, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(kivtest::WriteFile(path, std::string(size, 'x')));
}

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
    _music = _fixture.Folder("Music");
    _photos = _fixture.Folder("Photos");
    fs::create_directories(_music);
    fs::create_directories(_photos);
    _fixture.ShareMusic({_music});
    _fixture.SharePhotos({_photos});
    ASSERT_TRUE(_fixture.Open());
    _musicId = _fixture.AddRoot(ROOT_TYPE_MUSIC, _music);
    _photoId = _fixture.AddRoot(ROOT_TYPE_PHOTO, _photos);
  }

  // One pass over both roots; the scanner's file count.
  int32_t Pass(bool* emptyBefore = nullptr) {
    bool wasEmpty = false;
    EXPECT_TRUE(_fixture.Db().BeginFullUpdate(true, true, false, &wasEmpty));
    if (emptyBefore) *emptyBefore = wasEmpty;
    FileScanner scanner(&_fixture.Db(), &_fixture.Owner(), wasEmpty);
    scanner.SetPhotoSink(&_sink);
    scanner.GetPacer().SetSleepFunction([this](uint32_t ms) { _slept += ms; });
    EXPECT_TRUE(scanner.ScanRoot(_musicId, false, KivFilePath(KivUtf8String(_music)), ROOT_TYPE_MUSIC, "Music", false));
    EXPECT_TRUE(scanner.ScanRoot(_photoId, false, KivFilePath(KivUtf8String(_photos)), ROOT_TYPE_PHOTO, "Photos", false));
    EXPECT_TRUE(_fixture.Db().EndFullUpdate());
    return scanner.GetScannedCount();
  }

  DatabaseFixture _fixture;
  std::string _music;
  std::string _photos;
  int32_t _musicId = 0;
  int32_t _photoId = 0;
  RecordingPhotoSink _sink;
  uint64_t _slept = 0;
};

// What the walk takes and leaves, and the line it logs for each.
TEST_F(FileScannerTest, WalkRules) {
  Put("plain.mp3", _music + "/a/b/c.mp3");
  Put("stereo.flac", _music + "/stereo.flac");
  Put("plain.mp3", _music + "/.hidden/x.mp3");
  Put("plain.mp3", _music + "/.dot.mp3");
  PutBytes(_music + "/small.mp3", 100);
  Put("base.jpg", _music + "/picture.jpg");
  Put("tone.wma", _music + "/tone.wma");
  Put("plain.mp3", _music + std::string("/bad\xff.mp3"));
  Put("plain.mp3", _music + "/sibling.mp3");
  fs::create_symlink(_music + "/a/b/c.mp3", _music + "/filelink.mp3");
  fs::create_symlink(_music + "/a", _music + "/folderlink");
  // Sparse: the size the catalogue cannot hold, without the disk space.
  ASSERT_EQ(0, truncate((PutBytes(_music + "/huge.mp3", 200), (_music + "/huge.mp3").c_str()), 1LL << 32));
  Put("base.jpg", _photos + "/base.jpg");
  Put("base.jpg", _photos + "/scan.jp2");
  Put("plain.mp3", _photos + "/song.mp3");

  LogCapture log;
  bool wasEmpty = false;
  EXPECT_EQ(4, Pass(&wasEmpty));  // c.mp3, stereo.flac, sibling.mp3, base.jpg
  EXPECT_TRUE(wasEmpty);
  EXPECT_EQ(0u, _slept) << "the first fill never pauses";

  EXPECT_EQ(
      "|1|Music|\n"
      "a|1|a|Music\n"
      "a/b|1|b|Music|a\n"
      "a/b/c.mp3|0|c.mp3|Music|a|b\n"
      "sibling.mp3|0|sibling.mp3|Music\n"
      "stereo.flac|0|stereo.flac|Music\n"
      "|1|Photos|\n"
      "base.jpg|0|base.jpg|Photos",
      Shell(_fixture.File(),
            "select FileHandle, IsFolder, DisplayName, DisplayPath from XFILES where RevisionDeleted is null "
            "order by RootId, FileHandle;"))
      ;

  struct LogCase {
    std::string text;
    int count;
  };
  const LogCase lines[] = {
      {".hidden", 0},
      {".dot.mp3", 0},
      {"small.mp3", 0},
      {"picture.jpg (in folder ), unsupported file type", 1},
      {"song.mp3 (in folder ), unsupported file type", 1},
      {"ParseSfa returned false for <" + _music + "/tone.wma>", 1},
      {"Invalid UTF-8 string <bad\\xFF.mp3>", 1},
      {"file <bad\\xFF.mp3> skipped due to conversion errors", 1},
      {"filelink.mp3 - not a regular file.", 1},
      {"folderlink - not a regular file.", 1},
      {"folderlink/", 0},
      {"huge.mp3: its size 4294967296 does not fit 32 bits", 1},
      {"addFileTypeInfo: unhandled file type 101 for <" + _photos + "/scan.jp2>", 1},
      {"ParsePhoto returned true for <" + _photos + "/base.jpg>", 1},
  };
  for (const LogCase& c : lines) EXPECT_EQ(c.count, log.Count(c.text)) << c.text << "\n" << log.Text();
  ASSERT_EQ(1u, _sink.queued.size());
  EXPECT_EQ(_photos + "/base.jpg 129 64x48", _sink.queued[0]);
  EXPECT_TRUE(_sink.forgotten.empty()) << "nothing is stale on the first fill";
}

}  // namespace
