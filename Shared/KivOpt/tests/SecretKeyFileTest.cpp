/*
 * Each test points a SecretKeyFile at a path inside its own temporary directory, calls Load, and
 * compares the returned key, the file's bytes and mode, and the captured log. The flag given to
 * Load decides whether a missing file is an error or gets made. A test that prepares the file
 * itself does so before Load, since the state found on disk decides the outcome.
 */
#include "Shared/KivOpt/SecretKeyFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/KivTestSupport.h"

namespace {

// The key is raw bytes without a terminator, so the length is passed explicitly and a zero byte
// inside cannot cut a comparison short.
std::string Bytes(const unsigned char* key) {
  return std::string(reinterpret_cast<const char*>(key), SecretKeyFile::KEY_SIZE);
}

TEST(SecretKeyFileTest, MadeOnceUserOnlyAndThenKept) {
  kivtest::TempDir dir;
  SecretKeyFile file(dir.File("prefs.db.key"));
  unsigned char first[SecretKeyFile::KEY_SIZE];
  unsigned char again[SecretKeyFile::KEY_SIZE];
  {
    kivtest::LogCapture log;
    EXPECT_FALSE(file.Load(false, first));
    EXPECT_TRUE(log.Contains("is missing"));
  }
  ASSERT_TRUE(file.Load(true, first));
  ASSERT_TRUE(file.Load(true, again));
  EXPECT_EQ(Bytes(first), Bytes(again));
  EXPECT_EQ(kivtest::ReadFile(file.GetPath()), Bytes(first));
  struct stat record;
  ASSERT_EQ(stat(file.GetPath().c_str(), &record), 0);
  EXPECT_EQ(record.st_mode & 0777, 0600U);
  std::string listing;
  kivtest::RunCommand("ls -a " + dir.Path(), &listing);
  EXPECT_EQ(listing.find(".new."), std::string::npos) << listing;  // no temporary left
}

TEST(SecretKeyFileTest, LooseModeIsTightened) {
  kivtest::TempDir dir;
  SecretKeyFile file(dir.File("k"));
  ASSERT_TRUE(kivtest::WriteFile(file.GetPath(), std::string(SecretKeyFile::KEY_SIZE, 'k')));
  // chmod is not narrowed by the umask, so the file is readable by others in whatever environment
  // the test runs.
  ASSERT_EQ(chmod(file.GetPath().c_str(), 0644), 0);
  kivtest::LogCapture log;
  unsigned char key[SecretKeyFile::KEY_SIZE];
  ASSERT_TRUE(file.Load(false, key));
  EXPECT_EQ(Bytes(key), std::string(SecretKeyFile::KEY_SIZE, 'k'));
  EXPECT_TRUE(log.Contains("was readable by others"));
  struct stat record;
  ASSERT_EQ(stat(file.GetPath().c_str(), &record), 0);
  EXPECT_EQ(record.st_mode & 0777, 0600U);
}

// A key file that cannot be used is reported and never replaced: the secrets sealed with
// it would be lost.
TEST(SecretKeyFileTest, UnusableFilesAreRefusedAndKept) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("short"), "too short"));
  ASSERT_TRUE(kivtest::WriteFile(dir.File("target"), std::string(SecretKeyFile::KEY_SIZE, 't')));
  // The link leads to a key of full size, so only the link itself can be the reason for the
  // refusal.
  ASSERT_EQ(symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    const char* log;
  } cases[] = {
      {"short", "holds 9 bytes instead of 32"},
      {"link", "cannot be opened"},
      {"folder", "is not a regular file"},
  };
  for (const auto& c : cases) {
    kivtest::LogCapture log;
    unsigned char key[SecretKeyFile::KEY_SIZE];
    // true allows a key to be made, so the refusal also shows that an unusable entry is not
    // mistaken for a missing one.
    EXPECT_FALSE(SecretKeyFile(dir.File(c.name)).Load(true, key)) << c.name;
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
  EXPECT_EQ(kivtest::ReadFile(dir.File("short")), "too short");
}

}  // namespace
