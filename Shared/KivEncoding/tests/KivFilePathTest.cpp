/*
 * Checks joining, splitting, opening, stat and folder creation of paths against real files in a
 * temporary folder and against recorded mkdir calls. Path builds the inputs through the validating
 * string constructor, so ill-formed UTF-8 yields a failed path with status -1. The parameterised
 * suites keep inputs and expected results in small case structs. For folder creation,
 * MkdirRecorder receives the mkdir calls while it lives and notes the levels tried in order.
 * ScopedCurrentFolder moves the whole process to another folder, so it must be destroyed before a
 * test relies on the old one again. LogCapture lets the tests count error lines.
 */
#include "Shared/KivEncoding/KivFilePath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::LogCapture;
using kivtest::TempDir;

KivFilePath Path(const std::string& text) { return KivFilePath(KivUtf8String(text)); }

bool IsDirectory(const std::string& path) {
  struct stat record;
  return stat(path.c_str(), &record) == 0 && S_ISDIR(record.st_mode);
}

struct AppendCase {
  const char* base;
  const char* other;
  const char* joined;
};

class FilePathAppendTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(FilePathAppendTest, AlwaysInsertsOneSeparator) {
  const AppendCase& c = GetParam();
  KivFilePath path = Path(c.base);
  path.Append(Path(c.other));
  EXPECT_EQ(path.ToStdString(), c.joined);
  EXPECT_EQ(path.GetError(), 0);
}

// A slash already present on either side is not merged, so "a/" and "b" give "a//b". An empty side
// adds no separator: "" and "b" give "b", not "/b".
INSTANTIATE_TEST_SUITE_P(Cases, FilePathAppendTest,
                         ::testing::Values(AppendCase{"a/", "b", "a//b"}, AppendCase{"", "b", "b"},
                                           AppendCase{"a", "", "a"}, AppendCase{"/music", "a.mp3", "/music/a.mp3"},
                                           AppendCase{"a", "/b", "a//b"},
                                           AppendCase{"d\xC3\xA9", "f\xC3\xA9", "d\xC3\xA9/f\xC3\xA9"}));

TEST(FilePathTest, AppendIgnoresFailedPaths) {
  LogCapture log(0);
  // C0 80 is an overlong form of U+0000 and therefore not valid UTF-8.
  KivFilePath bad = Path("\xC0\x80");
  ASSERT_EQ(bad.GetError(), -1);
  KivFilePath path = Path("a");
  path.Append(bad);
  EXPECT_EQ(path.ToStdString(), "a");
  // Appending good text does not revive a failed path: it stays empty and keeps status -1.
  bad.Append(path);
  EXPECT_EQ(bad.GetOctetCount(), 0);
  EXPECT_EQ(bad.GetError(), -1);
  // Copies keep the failure.
  KivFilePath copy(bad);
  EXPECT_EQ(copy.GetError(), -1);
}

struct SplitCase {
  const char* path;
  const char* directory;
  const char* fileName;
};

class FilePathSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(FilePathSplitTest, SplitsAtTheLastSeparator) {
  const SplitCase& c = GetParam();
  KivFilePath path = Path(c.path);
  // The placeholder text shows that Split overwrites an output even when its part is empty, as
  // both are for "/".
  KivFilePath directory = Path("untouched");
  KivFilePath fileName = Path("untouched");
  ASSERT_TRUE(path.Split(&directory, &fileName));
  EXPECT_EQ(directory.ToStdString(), c.directory);
  EXPECT_EQ(fileName.ToStdString(), c.fileName);
  // Either output alone gives the same part.
  KivFilePath only = Path("untouched");
  ASSERT_TRUE(path.Split(&only, nullptr));
  EXPECT_EQ(only.ToStdString(), c.directory);
  ASSERT_TRUE(path.Split(nullptr, &only));
  EXPECT_EQ(only.ToStdString(), c.fileName);
}

// The separator itself belongs to neither part. "/a.mp3" therefore gives an empty directory rather
// than "/", while a name without any separator gives ".". In "a//b" only the last slash is
// removed, which leaves "a/".
INSTANTIATE_TEST_SUITE_P(Cases, FilePathSplitTest,
                         ::testing::Values(SplitCase{"/music/a.mp3", "/music", "a.mp3"},
                                           SplitCase{"/a.mp3", "", "a.mp3"}, SplitCase{"dir/", "dir", ""},
                                           SplitCase{"a.mp3", ".", "a.mp3"}, SplitCase{"a//b", "a/", "b"},
                                           SplitCase{"/", "", ""}));

TEST(FilePathTest, SplitRefusesEmptyOrFailedPathsAndNoOutputs) {
  LogCapture log(0);
  KivFilePath directory = Path("d");
  KivFilePath fileName = Path("f");
  EXPECT_FALSE(KivFilePath().Split(&directory, &fileName));
  EXPECT_FALSE(Path("\xFF").Split(&directory, &fileName));
  EXPECT_FALSE(Path("a/b").Split(nullptr, nullptr));
  // A refused Split must leave both outputs as they were.
  EXPECT_EQ(directory.ToStdString(), "d");
  EXPECT_EQ(fileName.ToStdString(), "f");
}

TEST(FilePathTest, StatOpenAndOpenFileUseTheText) {
  TempDir dir;
  KivFilePath file = Path(dir.File("f\xC3\xA9.txt"));
  FILE* out = file.OpenFile(1, 2);
  ASSERT_NE(out, nullptr);
  fputs("hello", out);
  fclose(out);

  struct stat record;
  ASSERT_EQ(file.Stat(&record), 0);
  EXPECT_EQ(record.st_size, 5);

  int fd = file.Open(O_RDONLY, 1);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  // Five bytes are read into a zeroed buffer of eight, so the rest terminates the text for
  // EXPECT_STREQ.
  EXPECT_EQ(read(fd, buf, sizeof buf), 5);
  close(fd);
  EXPECT_STREQ(buf, "hello");

  FILE* in = file.OpenFile(0, 1);
  ASSERT_NE(in, nullptr);
  fclose(in);

  // Clearing errno first proves that this call sets it. The file exists and was opened just above,
  // so ENOENT here comes from the second argument 3, not from the file.
  errno = 0;
  EXPECT_EQ(file.Open(O_RDONLY, 3), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(file.OpenFile(0, 0), nullptr);
}

TEST(FilePathTest, StatOfAMissingOrEmptyPathFailsAndLogs) {
  TempDir dir;
  LogCapture log(0);
  // The record pointer may be null when the path does not exist; the failure is still returned and
  // logged.
  EXPECT_EQ(Path(dir.File("missing")).Stat(nullptr), -1);
  EXPECT_EQ(log.Count("errno 2 calling stat() on file"), 1);
  log.Clear();
  struct stat record;
  EXPECT_EQ(KivFilePath().Stat(&record), -1);
  EXPECT_EQ(log.Count("calling stat() on file"), 1);
}

// Records the mkdir calls of CreateDirectory, passing them on to mkdir when asked.
class MkdirRecorder : public KivFileSystem {
 public:
  // calls and _real are declared before _seam, so both exist when this is handed to it, and both
  // outlive it on destruction.
  explicit MkdirRecorder(bool passOn) : _real(passOn), _seam(this) {}
  int Mkdir(const char* path, mode_t mode) override {
    calls.push_back(path);
    EXPECT_EQ(mode, 0777u);
    if (_real) return mkdir(path, mode);
    // Failing with EACCES without touching the disk lets a test list the levels tried while no
    // folder is made.
    errno = EACCES;
    return -1;
  }
  std::vector<std::string> calls;

 private:
  bool _real;
  KivScopedSeam<KivFileSystem> _seam;
};

struct LevelsCase {
  const char* path;
  bool withParents;
  std::vector<std::string> levels;
};

class CreateDirectoryLevelsTest : public ::testing::TestWithParam<LevelsCase> {};

// A failing mkdir does not end the walk over the levels. The result comes from the stat at the
// end, which is why there is one error line however many levels failed.
TEST_P(CreateDirectoryLevelsTest, CallsMkdirOnEveryLevelInOrder) {
  const LevelsCase& c = GetParam();
  LogCapture log(0);
  MkdirRecorder recorder(false);
  // Nothing was created, so the closing stat fails with one error line.
  EXPECT_EQ(Path(c.path).CreateDirectory(c.withParents), -1);
  EXPECT_EQ(recorder.calls, c.levels);
  EXPECT_EQ(log.Count("calling stat() on file"), 1);
}

// Expected levels end in a slash, and a doubled or trailing slash produces a level of its own:
// "data-kiv//x/" gives four calls. The leading "/" alone gives none. Without parents, the full
// path is the one level tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateDirectoryLevelsTest,
    ::testing::Values(LevelsCase{"/nonexistent-kiv/x/y", true, {"/nonexistent-kiv/", "/nonexistent-kiv/x/", "/nonexistent-kiv/x/y/"}},
                      // relative paths start from the current folder, not from "/"
                      LevelsCase{"data-kiv/x", true, {"data-kiv/", "data-kiv/x/"}},
                      LevelsCase{"data-kiv//x/", true, {"data-kiv/", "data-kiv//", "data-kiv//x/", "data-kiv//x//"}},
                      LevelsCase{"newdir-kiv", false, {"newdir-kiv/"}},
                      LevelsCase{"/nonexistent-kiv/x", false, {"/nonexistent-kiv/x/"}}));

TEST(CreateDirectoryTest, CreatesAbsolutePathsWithParents) {
  TempDir dir;
  KivFilePath path = Path(dir.File("a/b\xC3\xA9/c"));
  EXPECT_EQ(path.CreateDirectory(true), 0);
  EXPECT_TRUE(IsDirectory(dir.File("a/b\xC3\xA9/c")));
  // Existing levels are no failure.
  EXPECT_EQ(path.CreateDirectory(true), 0);
  EXPECT_EQ(path.CreateDirectory(false), 0);
}

TEST(CreateDirectoryTest, WithoutParentsCreatesOneLevelOnly) {
  TempDir dir;
  LogCapture log(0);
  EXPECT_EQ(Path(dir.File("one")).CreateDirectory(false), 0);
  EXPECT_TRUE(IsDirectory(dir.File("one")));
  // The parent x does not exist, so mkdir cannot create y, and the closing stat reports errno 2
  // (ENOENT).
  EXPECT_EQ(Path(dir.File("x/y")).CreateDirectory(false), -1);
  EXPECT_FALSE(IsDirectory(dir.File("x")));
  EXPECT_EQ(log.Count("errno 2 calling stat() on file"), 1);
}

// Runs the test body in another current folder and restores the old one.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::string& folder) {
    // If the old folder cannot be read, the empty path makes chdir in the destructor fail, which
    // marks the test as failed instead of passing silently.
    if (getcwd(_saved, sizeof _saved) == nullptr) _saved[0] = '\0';
    EXPECT_EQ(chdir(folder.c_str()), 0);
  }
  ~ScopedCurrentFolder() { EXPECT_EQ(chdir(_saved), 0); }

 private:
  char _saved[PATH_MAX];
};

TEST(CreateDirectoryTest, RelativePathsAreCreatedInTheCurrentFolder) {
  TempDir dir;
  const std::string before = std::filesystem::current_path().string();
  {
    // The inner scope ends before the checks below, so they already run in the old folder and need
    // the absolute names from dir.File.
    ScopedCurrentFolder cwd(dir.Path());
    EXPECT_EQ(Path("kiv-rel-test/x/y").CreateDirectory(true), 0);
    EXPECT_EQ(Path("kiv-rel-single").CreateDirectory(false), 0);
  }
  EXPECT_EQ(std::filesystem::current_path().string(), before);
  EXPECT_TRUE(IsDirectory(dir.File("kiv-rel-test/x/y")));
  EXPECT_TRUE(IsDirectory(dir.File("kiv-rel-single")));
  EXPECT_FALSE(IsDirectory("/kiv-rel-test"));
}

TEST(CreateDirectoryTest, TriesEveryLevelWhenOneCannotBeCreated) {
  TempDir dir;
  // A regular file in the place of a folder makes mkdir fail for the levels beneath it.
  ASSERT_TRUE(kivtest::WriteFile(dir.File("file"), "not a folder"));
  LogCapture log(0);
  MkdirRecorder recorder(true);
  EXPECT_EQ(Path(dir.File("file/x/y")).CreateDirectory(true), -1);
  // The levels of the temporary folder itself are tried first and their number depends on where it
  // lies, so only a minimum and the last call are fixed.
  ASSERT_GE(recorder.calls.size(), 3u);
  EXPECT_EQ(recorder.calls.back(), dir.File("file/x/y/"));
  EXPECT_EQ(log.Count("calling stat() on file"), 1);
}

}  // namespace
