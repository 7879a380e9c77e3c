// Start-up of the configuration: folders from argv[0], the store and its self-test with
// the two fatal ends, the kernel version and the build date.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstring>
#include <ctime>

#include "Config/ConfigManager.h"
#include "Config/tests/ConfigTestSupport.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivOpt/UserPreferencesSqlite.h"

namespace {

using kivtest::RawStore;
using kivtest::TestConfig;

TEST(ConfigInitializeTest, FoldersStoreAndStartUpLines) {
  kivtest::TempDir dir;
  // The folders are logged at debug level, which the stored level lets through.
  UserPreferencesSqlite(KivFilePath(KivUtf8String(dir.File("LumivastMedia.db"))))
      .SetString(KivUtf8String("Trace Level"), KivUtf8String("DEBUG"));
  // The capture starts after the level has been stored, and it stays alive across both Start calls
  // so that the counts below cover the whole start-up.
  kivtest::LogCapture log;
  TestConfig config;
  ASSERT_TRUE(config.Start(dir.Path()));
  EXPECT_EQ(config.GetExecutableFolder().ToStdString(), dir.Path());
  EXPECT_EQ(config.GetExecutableName().ToStdString(), "lumivast");
  EXPECT_EQ(config.GetUserFolder().ToStdString(), dir.Path());
  EXPECT_EQ(config.GetResourceFolder().ToStdString(), dir.Path());
  EXPECT_EQ(config.GetConfigXmlPath().ToStdString(), dir.File("config.xml"));
  EXPECT_EQ(config.GetScannedFileCount(), 0);
  EXPECT_EQ(config.GetBuildNumber(), 1601);
  // Read through a separate connection, this shows that the self-test really wrote its value to
  // the file and left it there.
  EXPECT_EQ(RawStore(dir.File("LumivastMedia.db")).Get("Test Value"), "123456");
  EXPECT_EQ(log.Count("************* Lumivast Media process is starting up ************"), 1);
  EXPECT_TRUE(log.Contains("Executable: lumivast  -  Build Number: 1601"));
  EXPECT_TRUE(log.Contains("UserFolder=<" + dir.Path() + ">"));

  // A second call does nothing.
  UserPreferences* store = config._prefs.get();
  // Another folder is passed on purpose: had the call run again, the store pointer, the user
  // folder or the line count would have changed.
  EXPECT_TRUE(config.Start("/elsewhere"));
  EXPECT_EQ(config._prefs.get(), store);
  EXPECT_EQ(config.GetUserFolder().ToStdString(), dir.Path());
  EXPECT_EQ(log.Count("process is starting up"), 1);
}

// The two folders differ here, so a mix-up shows: the store must follow the given user folder
// while the resources stay beside the executable.
TEST(ConfigInitializeTest, GivenUserFolderHoldsTheStore) {
  kivtest::TempDir exe, user;
  ConfigManager config;
  std::string argv0 = exe.File("lumivast");
  // Initialize takes writable char pointers, which data() of a non-const string provides. The
  // string must outlive the call, and the array ends in nullptr as a real argv does.
  char* argv[] = {argv0.data(), nullptr};
  ASSERT_TRUE(config.Initialize(1, argv, true, user.Path().c_str(), false));
  EXPECT_EQ(config.GetUserFolder().ToStdString(), user.Path());
  EXPECT_EQ(config.GetResourceFolder().ToStdString(), exe.Path());
  struct stat info;
  // stat returns 0 when the file exists, so the pair proves that the store was created in one
  // folder and not in the other.
  EXPECT_EQ(stat(user.File("LumivastMedia.db").c_str(), &info), 0);
  EXPECT_NE(stat(exe.File("LumivastMedia.db").c_str(), &info), 0);
}

// The split is at the last slash: "./bin/lumivast" gives "./bin" and "lumivast". With no slash the
// folder is ".", and with the slash in front the folder is empty yet the split still succeeds.
TEST(ConfigInitializeTest, ExecutablePathSplits) {
  struct Case {
    const char* argv0;
    bool result;
    const char* folder;
    const char* name;
  } cases[] = {
      {"lumivast", true, ".", "lumivast"},
      {"./bin/lumivast", true, "./bin", "lumivast"},
      {"/lumivast", true, "", "lumivast"},
      {"", false, "", ""},
      {nullptr, false, "", ""},
  };
  for (const Case& c : cases) {
    ConfigManager config;
    // Streaming a null char pointer is undefined, so the failure message substitutes a word for
    // it.
    EXPECT_EQ(config.SetExecutablePath(c.argv0), c.result) << (c.argv0 ? c.argv0 : "null");
    EXPECT_EQ(config.GetExecutableFolder().ToStdString(), c.folder);
    EXPECT_EQ(config.GetExecutableName().ToStdString(), c.name);
  }
}

// Without a usable argv[0] nothing is opened or logged, and a later call stays failed.
TEST(ConfigInitializeTest, UnusableExecutablePathFailsQuietly) {
  // Each row is unusable in its own way: argc 0 beside a well-formed path, a folder that comes out
  // empty although SetExecutablePath accepts it, an empty text, and a null pointer despite argc 2.
  struct Case {
    int argc;
    const char* argv0;
  } cases[] = {{0, "/tmp/x/lumivast"}, {1, "/lumivast"}, {1, ""}, {2, nullptr}};
  for (const Case& c : cases) {
    kivtest::LogCapture log;
    ConfigManager config;
    // The copy gives argv a writable buffer and also serves the messages, where a null row appears
    // as an empty text.
    std::string argv0 = c.argv0 ? c.argv0 : "";
    char* argv[] = {c.argv0 ? argv0.data() : nullptr, nullptr};
    EXPECT_FALSE(config.Initialize(c.argc, argv, true, nullptr, true)) << argv0;
    EXPECT_FALSE(config.Initialize(c.argc, argv, true, nullptr, true)) << argv0;
    EXPECT_EQ(log.Text(), "") << argv0;
  }
}

TEST(ConfigInitializeTest, StoreThatCannotBeOpenedIsFatal) {
  kivtest::TempDir dir;
  ASSERT_EQ(mkdir(dir.File("LumivastMedia.db").c_str(), 0700), 0);  // a folder in its place
  kivtest::LogCapture log;
  TestConfig config;
  EXPECT_FALSE(config.Start(dir.Path()));
  EXPECT_TRUE(log.Contains("FATAL ERROR. Configuration Database initialization failed with error 1"))
      << log.Text();
  // The fatal end comes before the start-up banner, so a log holding the banner means that the
  // store was opened.
  EXPECT_FALSE(log.Contains("process is starting up"));
  EXPECT_FALSE(config.Start(dir.Path()));  // a failed start-up stays failed
}

TEST(ConfigInitializeTest, StoreFailingItsSelfTestIsFatal) {
  kivtest::TempDir dir;
  {
    // The inner scope ends this connection before start-up opens the file. The trigger rewrites
    // the self-test's row right after its insert, so 123456 goes in and 654321 is read back. Being
    // an insert trigger, it is not fired again by its own update.
    RawStore raw(dir.File("LumivastMedia.db"));
    ASSERT_TRUE(raw.Execute(
        "create table CONFIG ( Name text primary key not null, Value text not null );"
        "create trigger mangle after insert on CONFIG when new.Name = 'Test Value' begin "
        "update CONFIG set Value = '654321' where Name = 'Test Value'; end;"));
  }
  kivtest::LogCapture log;
  TestConfig config;
  EXPECT_FALSE(config.Start(dir.Path()));
  EXPECT_TRUE(log.Contains("FATAL ERROR. Configuration Database returning unexpected test value (654321)"))
      << log.Text();
  // The failed start-up leaves the mangled row as it found it.
  EXPECT_EQ(RawStore(dir.File("LumivastMedia.db")).Get("Test Value"), "654321");
}

TEST(ConfigInitializeTest, StoreAlreadySetIsReportedAndReplaced) {
  kivtest::TempDir dir, other;
  kivtest::LogCapture log;
  TestConfig config;
  // Setting the member directly stands for a store opened earlier; it uses a file in another
  // folder, so the check of the new file below cannot be met by the old store.
  config._prefs = std::make_unique<UserPreferencesSqlite>(KivFilePath(KivUtf8String(other.File("x.db"))));
  EXPECT_TRUE(config.Start(dir.Path()));
  EXPECT_TRUE(log.Contains("The preferences store is open already; it is replaced"));
  EXPECT_EQ(RawStore(dir.File("LumivastMedia.db")).Get("Test Value"), "123456");
}

// A kernel whose release the test chooses, or whose uname fails.
class FakeSystem : public ConfigSystem {
 public:
  // Only the pointer is kept, so the text must outlive the object; the string literals in the
  // table below do.
  explicit FakeSystem(const char* release) : _release(release) {}
  int Uname(struct utsname* name) override {
    if (_release == nullptr) return -1;
    // Zeroing first and copying at most one byte less than the field keeps the release terminated,
    // however long it is.
    std::memset(name, 0, sizeof *name);
    std::strncpy(name->release, _release, sizeof name->release - 1);
    return 0;
  }

 private:
  const char* _release;
};

TEST(ConfigInitializeTest, OsVersionFromTheRelease) {
  // The minor version needs a second dot after it: "3.2.0" gives 3 and 2, while "3.2" fails. A
  // failure leaves both numbers at 0, even where the major part could be read.
  struct Case {
    const char* release;  // nullptr: uname fails
    bool result;
    int32_t major;
    int32_t minor;
    const char* logged;
  } cases[] = {
      {"2.6.24-19", true, 2, 6, nullptr},
      {"3.2.0", true, 3, 2, nullptr},
      {"6.1.0-18-amd64", true, 6, 1, nullptr},
      {"3.2", false, 0, 0, "Unabled to determine Linux minor version."},
      {"nodot", false, 0, 0, "Unabled to determine Linux major version."},
      {"", false, 0, 0, "Unabled to determine Linux major version."},
      {nullptr, false, 0, 0, "Unabled to determine Linux version. Error: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release ? c.release : "uname fails");
    // Declared before the seam, which holds its address, so it is destroyed after the seam.
    FakeSystem fake(c.release);
    KivScopedSeam<ConfigSystem> seam(&fake);
    kivtest::LogCapture log;
    ConfigManager config;
    EXPECT_EQ(config.InitOsVersion(), c.result);
    EXPECT_EQ(config.GetOsMajorVersion(), c.major);
    EXPECT_EQ(config.GetOsMinorVersion(), c.minor);
    // The release text is kept even when it cannot be split, as with "nodot"; it stays empty only
    // when uname itself fails.
    EXPECT_EQ(config.GetOsRelease().ToStdString(), c.release ? c.release : "");
    // A row without an expected message searches for a newline instead, and must not find one:
    // success logs no line at all. For "2.6.24-19" both sides are false.
    EXPECT_EQ(log.Text().find(c.logged ? c.logged : "\n") != std::string::npos, c.logged != nullptr)
        << log.Text();
  }
}

TEST(ConfigInitializeTest, OsVersionOfThisMachine) {
  std::string release;
  ASSERT_EQ(kivtest::RunCommand("uname -r", &release), 0);
  // The command's output ends in a newline, which the release held by the configuration does not
  // have.
  release = release.substr(0, release.find('\n'));
  ConfigManager config;
  ASSERT_TRUE(config.InitOsVersion());
  EXPECT_EQ(config.GetOsRelease().ToStdString(), release);
  EXPECT_EQ(config.GetOsMajorVersion(), std::stoi(release));
  // stoi stops at the first character that is not a digit, so from "6.1.0-18" the text after the
  // first dot, "1.0-18", gives 1.
  EXPECT_EQ(config.GetOsMinorVersion(), std::stoi(release.substr(release.find('.') + 1)));
  EXPECT_GE(config.GetOsMajorVersion(), 3);
}

TEST(ConfigInitializeTest, BuildDateTexts) {
  struct Case {
    const char* text;
    // Months count from 0, as in tm_mon.
    int month;  // -1: no date (0)
    int day;
    int year;
  } cases[] = {
      {"Jan 14 2010", 0, 14, 2010}, {"feb  1 2006", 1, 1, 2006}, {"MAR 31 2030", 2, 31, 2030},
      {"Apr  4 2026", 3, 4, 2026},  {"May 15 2026", 4, 15, 2026}, {"Jun  9 2026", 5, 9, 2026},
      {"Jul 20 2026", 6, 20, 2026}, {"Aug  2 2026", 7, 2, 2026},  {"Sep 30 2026", 8, 30, 2026},
      {"Oct 10 2026", 9, 10, 2026}, {"Nov 11 2026", 10, 11, 2026}, {"Dec  4 2026", 11, 4, 2026},
      {"Jan 14 2005", -1, 0, 0},    {"Jan 14 2031", -1, 0, 0},    {"Jan 0 2010", -1, 0, 0},
      {"Jan 32 2010", -1, 0, 0},    {"Xyz 14 2010", -1, 0, 0},    {"Ma 14 2010", -1, 0, 0},
      {"Jan 14", -1, 0, 0},         {"Jan14", -1, 0, 0},          {"", -1, 0, 0},
  };
  // The rows cover the twelve months, any letter case and the day padded with a space, as __DATE__
  // writes it. Years 2006 and 2030 pass while 2005 and 2031 are refused, which marks both ends of
  // the range.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    time_t date = ConfigManager::ParseBuildDate(c.text);
    if (c.month < 0) {
      EXPECT_EQ(date, 0);
      continue;
    }
    struct tm local {};
    ASSERT_NE(localtime_r(&date, &local), nullptr);
    EXPECT_EQ(local.tm_year + 1900, c.year);
    EXPECT_EQ(local.tm_mon, c.month);
    EXPECT_EQ(local.tm_mday, c.day);
    // One sum checks hour and minute together: the date is midnight in local time, which is why
    // localtime_r is used to take it apart.
    EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 0);
  }
  EXPECT_EQ(ConfigManager::ParseBuildDate(nullptr), 0);
}

TEST(ConfigInitializeTest, BuildDateIsThisBuildsDay) {
  ConfigManager config;
  time_t date = config.GetBuildDate();
  EXPECT_NE(date, 0);
  // __DATE__ is the day this file was compiled, so the equality needs the configuration to be
  // compiled on that same day.
  EXPECT_EQ(date, ConfigManager::ParseBuildDate(__DATE__));  // built together with this test
  EXPECT_EQ(config.GetBuildDate(), date);
}

}  // namespace
