// The log set-up and config.xml with "-w" in a child process, as the process runs them:
// the log belongs to the whole process and "-w" ends it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "Config/tests/ConfigDriver.h"
#include "Config/tests/ConfigTestSupport.h"
#include "Shared/KivOpt/UserPreferencesSqlite.h"
#include "Xml/ConfigXml.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::DriverRun;
using kivtest::RawStore;
using kivtest::RunDriver;
using kivtest::TempDir;

// The value after "-p" is also one of the strings SecretsNeverReachTheLog looks for. If it changes
// here, it has to change in that test's list too, or the search there would look for a value that
// no run was given.
const std::vector<std::string> kIdentity = {"-n", "alice", "-l", "home", "-p", "account-secret-99"};

// The identity goes behind the test's own arguments, so {"-w"} becomes "-w -n alice -l home -p
// account-secret-99".
std::vector<std::string> WithIdentity(std::vector<std::string> args) {
  args.insert(args.end(), kIdentity.begin(), kIdentity.end());
  return args;
}

// The store file of the folder, for values a run starts from.
KivFilePath StorePath(const TempDir& dir) { return KivFilePath(KivUtf8String(dir.File("LumivastMedia.db"))); }

// A failed stat gives -1 and an existing empty file gives 0. The tests use -1 to assert that a
// file was not created, and >= 0 that it was.
long FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// The expression stands in single quotes on the command line, so it may hold double quotes, as the
// concat calls do, but no single quote. The file path is unquoted and must hold no blanks.
std::string Xmlstarlet(const std::string& file, const std::string& xpath) {
  std::string out;
  kivtest::RunCommand("xmlstarlet sel -t -v '" + xpath + "' " + file, &out);
  return out;
}

// The position is the level number that Case::lowest refers to, so the order must run from least
// to most severe. A lowest of 2 means that "debug" and "info" are missing while "warning" and
// "error" are logged.
const char* const kProbeLevels[] = {"debug", "info", "warning", "error"};

TEST(ConfigLogTest, LinesLandInTheExecutablesLogWithTheLayout) {
  TempDir dir;
  DriverRun run = RunDriver(dir, {}, "x", {"LUMIVAST_DRIVER_PROBE=1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The time has milliseconds after a comma and then either Z or a numeric offset, as in
  // "03:04:05,678 +0100". The message is followed by the source file and line in brackets.
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (Z|[+-]\d{4}) WARN TId \S+ driver probe warning )"
      R"(\[\S*ConfigCommandLineDriver\.cpp:\d+\])");
  int matched = 0;
  std::istringstream lines(run.log);
  // regex_match has to cover the whole line, so extra text before or after the layout counts as no
  // match. Each match adds 1, and a total of 2 would mean the line was logged twice.
  for (std::string text; std::getline(lines, text);) matched += std::regex_match(text, line);
  EXPECT_EQ(matched, 1) << run.log;
  EXPECT_NE(run.log.find("process is starting up"), std::string::npos);
  // RunDriver passes "<dir>/x" as argv[0] whatever binary it executes, so the log must be named
  // after that and not after the usual "lumivast".
  EXPECT_EQ(FileSize(dir.File("lumivast.log")), -1);
}

// 16 MiB of lines: the active file and two backups, each rolled at 5 MiB, the oldest dropped.
TEST(ConfigLogTest, LogRollsAtFiveMebibytesKeepingTwoBackups) {
  TempDir dir;
  const long limit = 5242880;
  // 16777216 / 5242880 is 3.2, so the log rolls three times. That is one roll more than the two
  // backups can hold, and it leaves about 1 MiB in the active file.
  DriverRun run = RunDriver(dir, {}, "x", {"LUMIVAST_DRIVER_LOG_BYTES=16777216"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* name : {"x.log", "x.1.log", "x.2.log"}) {
    const long size = FileSize(dir.File(name));
    EXPECT_GT(size, 0) << name;
    EXPECT_LE(size, limit + 1200) << name;  // one line of about 1100 bytes past the limit
  }
  // A backup exists only because its file reached the limit, so the limit is its lower bound. The
  // active file may be any size above zero.
  EXPECT_GE(FileSize(dir.File("x.1.log")), limit);
  EXPECT_GE(FileSize(dir.File("x.2.log")), limit);
  EXPECT_EQ(FileSize(dir.File("x.3.log")), -1);
  // The start-up line is in the first file written. After only two rolls that file would still be
  // x.2.log, so the line's absence shows that the third roll dropped the oldest.
  EXPECT_EQ(kivtest::ReadFile(dir.File("x.2.log")).find("process is starting up"), std::string::npos);
}

TEST(ConfigLogTest, TraceLevelFromTheStore) {
  const std::string customLog = "custom.log";
  // An absent level logs from "info" up and stays absent. "verbose" is not recognised, so only
  // errors are logged and the store is rewritten to "ERROR". "Debugging" counts as debug and is
  // kept as stored. With a usable config.log the stored level still wins over the file's
  // rootLogger level, while the file's appender is used.
  struct Case {
    const char* name;
    const char* stored;     // nullptr: absent
    const char* configLog;  // nullptr: none; "<log>" stands for the custom log's path
    int lowest;             // lowest probe level logged
    const char* storedAfter;
    bool customLogUsed;
    const char* logged;  // a line of the set-up, or nullptr
  } cases[] = {
      {"absent", nullptr, nullptr, 1, "<absent>", false, nullptr},
      {"warn", "warn", nullptr, 2, "warn", false, nullptr},
      {"verbose", "verbose", nullptr, 3, "ERROR", false, nullptr},
      {"debug", "Debugging", nullptr, 0, "Debugging", false, nullptr},
      {"ERROR with config.log at DEBUG", "ERROR",
       "log4j.rootLogger=DEBUG, A\nlog4j.appender.A=org.apache.log4j.FileAppender\n"
       "log4j.appender.A.File=<log>\nlog4j.appender.A.layout=org.apache.log4j.PatternLayout\n"
       "log4j.appender.A.layout.ConversionPattern=%p %m%n\n",
       3, "ERROR", true, nullptr},
      {"config.log naming no appender class", nullptr,
       "log4j.rootLogger=DEBUG, A\nlog4j.appender.A=org.example.NoSuchAppender\n", 1, "<absent>", false,
       "gives no usable appender: logging to "},
      {"config.log of garbage", nullptr, "\x01\xFF\xFE=\n[broken\n\n=", 1, "<absent>", false,
       "gives no usable appender: logging to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The store is a temporary object that ends with the statement, before the child process
    // starts and uses the same file.
    if (c.stored) {
      ASSERT_TRUE(UserPreferencesSqlite(StorePath(dir)).SetString(KivUtf8String("Trace Level"), KivUtf8String(c.stored)));
    }
    if (c.configLog) {
      std::string text = c.configLog;
      // The custom log lies in this case's own temporary folder, so its path is unknown when the
      // table is built. The 5 is the length of "<log>"; texts without the mark stay as they are.
      const size_t at = text.find("<log>");
      if (at != std::string::npos) text.replace(at, 5, dir.File(customLog));
      ASSERT_TRUE(kivtest::WriteFile(dir.File("config.log"), text));
    }
    DriverRun run = RunDriver(dir, {}, "x", {"LUMIVAST_DRIVER_PROBE=1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string log = c.customLogUsed ? kivtest::ReadFile(dir.File(customLog)) : run.log;
    // Every level is checked in both directions. With a lowest of 3 the error line must be there
    // and the other three must be missing.
    for (int level = 0; level < 4; ++level) {
      EXPECT_EQ(log.find(std::string("driver probe ") + kProbeLevels[level]) != std::string::npos,
                level >= c.lowest)
          << kProbeLevels[level] << "\n" << log;
    }
    // The two logs exclude each other: when config.log supplies the appender, x.log must not even
    // be created empty.
    EXPECT_EQ(FileSize(dir.File("x.log")) >= 0, !c.customLogUsed);
    if (c.customLogUsed) {
      // The pattern "%p %m%n" puts the level directly before the message, which shows that the
      // file's own layout is in force.
      EXPECT_NE(log.find("ERROR driver probe error"), std::string::npos) << log;
    }
    if (c.logged) {
      EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
    }
    // This is read after the child has ended, so it shows what the run left in the store.
    EXPECT_EQ(RawStore(dir.File("LumivastMedia.db")).Get("Trace Level"), c.storedAfter);
  }
}

// What the system writes with "-w": the built-in document, or what it read, merged over it.
TEST(ConfigXmlWriteTest, MissingFileIsWrittenWithTheBuiltInValues) {
  TempDir dir;
  DriverRun run = RunDriver(dir, WithIdentity({"-w"}));
  EXPECT_EQ(run.status, 0) << run.log;
  const std::string file = dir.File("config.xml");
  EXPECT_NE(run.log.find("Config <" + file + "> file succesfuly (re-)created. Review before re-starting!!"),
            std::string::npos)
      << run.log;
  // A missing file is the expected state with "-w", so the warning that an ordinary start logs for
  // it must not appear.
  EXPECT_EQ(run.log.find("not found"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("Unable to open"), std::string::npos) << run.log;
  const std::string written = kivtest::ReadFile(file);
  // With fewer than three bytes, size() - 3 would wrap round to a huge position and substr would
  // throw, so the test stops here first.
  ASSERT_GE(written.size(), 3u);
  EXPECT_EQ(written.substr(written.size() - 3), ">\n\n");
  // It holds the SQL server's password: readable by its owner only.
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries. The comparison is exact, so any
  // group or other permission fails it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ConfigXml read;
  // The name is changed beforehand so that only a real read can restore it. Without this, a name
  // missing from the file would go unnoticed, because the object already starts with the built-in
  // one.
  read.CommonConfig.ConnectionServer.Name = "other";
  ASSERT_EQ(read.ReadFromFile(KivUtf8String(file)), 1);
  ASSERT_TRUE(read.WriteToFile(KivUtf8String(dir.File("again.xml"))));
  // Reading the file and writing it again must give the same bytes, so nothing is lost or
  // reformatted on the way.
  EXPECT_EQ(kivtest::ReadFile(dir.File("again.xml")), written);
  EXPECT_EQ(Xmlstarlet(file, "concat(//ConnectionServer/Name, \" \", //ConnectionServer/UdpPort, \" \", "
                             "//ConnectionServer/TcpPort)"),
            "cs.lumivast.net 9100 443");
}

TEST(ConfigXmlWriteTest, BrokenFileIsReplacedByTheDefaults) {
  TempDir dir;
  const std::string file = dir.File("config.xml");
  // The text breaks off inside the name, so a reader that kept partial values would leave "cs.exa"
  // in the rewritten file.
  ASSERT_TRUE(kivtest::WriteFile(file, "<ConfigXml><CommonConfig><ConnectionServer><Name>cs.exa"));
  DriverRun run = RunDriver(dir, WithIdentity({"-w"}));
  EXPECT_EQ(run.status, 0) << run.log;
  const size_t error = run.log.find("Error loading config file " + file);
  const size_t written = run.log.find("file succesfuly (re-)created");
  EXPECT_NE(error, std::string::npos) << run.log;
  EXPECT_NE(written, std::string::npos) << run.log;
  // The load error has to come before the success message. npos is the largest size_t, so a
  // missing success message would pass this comparison; the checks above rule that out.
  EXPECT_LT(error, written);
  EXPECT_EQ(Xmlstarlet(file, "//ConnectionServer/Name"), "cs.lumivast.net");
}

// "-f" moves config.xml only: the file named is read and written, the folder's is untouched.
TEST(ConfigXmlWriteTest, OtherFileIsReadAndWrittenThere) {
  TempDir dir, other;
  const std::string file = other.File("my.xml");
  // TcpPort is left out on purpose. Name and UdpPort must survive the rewrite as given, while the
  // port is filled in with the built-in 443.
  ASSERT_TRUE(kivtest::WriteFile(
      file, "<ConfigXml><CommonConfig><ConnectionServer><Name>cs.example.test</Name><UdpPort>7000"
            "</UdpPort></ConnectionServer></CommonConfig></ConfigXml>"));
  DriverRun run = RunDriver(dir, WithIdentity({"-f", file, "-w"}));
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(Xmlstarlet(file, "concat(//ConnectionServer/Name, \" \", //ConnectionServer/UdpPort, \" \", "
                             "//ConnectionServer/TcpPort)"),
            "cs.example.test 7000 443");
  EXPECT_EQ(FileSize(dir.File("config.xml")), -1);
}

TEST(ConfigXmlWriteTest, TargetThatCannotBeWrittenEndsWithMinusOne) {
  TempDir dir;
  const std::string file = dir.File("no/such/folder/config.xml");
  DriverRun run = RunDriver(dir, WithIdentity({"-f", file, "-w"}));
  // The exit status keeps only the low eight bits, so -1 arrives as 255. RunDriver's own -1 would
  // mean that the child was killed by a signal.
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.log.find("Error writing config file " + file), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("succesfuly"), std::string::npos);
}

// The account, proxy and SQL server secrets reach no log line, nor the output.
TEST(ConfigXmlWriteTest, SecretsNeverReachTheLog) {
  TempDir dir;
  {
    // The inner block ends the store object before the first child runs. The SOCKS port is left
    // out so that the proxy record is incomplete and the warning checked below has a cause.
    UserPreferencesSqlite store(StorePath(dir));
    // At DEBUG the finest messages are logged too, which makes the search for secrets cover the
    // most text.
    store.SetString(KivUtf8String("Trace Level"), KivUtf8String("DEBUG"));
    store.SetInt(KivUtf8String("Network Proxy Enabled"), 1);
    store.SetInt(KivUtf8String("Network Proxy Type"), 3);
    store.SetString(KivUtf8String("Network SOCKS Proxy Hostname"), KivUtf8String("socks.example.test"));
    store.SetString(KivUtf8String("Network Proxy Username"), KivUtf8String("proxy-user-31"));
    store.SetSecureString(KivUtf8String("Network Proxy Password"), KivUtf8String("proxy-secret-77"));
  }
  ASSERT_TRUE(kivtest::WriteFile(dir.File("config.xml"),
                                 "<ConfigXml><CommonConfig><SQLServer><Password>sql-secret-55</Password>"
                                 "</SQLServer><PasswordResetMail><Password>reset-secret-12</Password>"
                                 "</PasswordResetMail><ProblemReportMail><Password>report-secret-34"
                                 "</Password></ProblemReportMail></CommonConfig></ConfigXml>"));
  DriverRun run = RunDriver(dir, kIdentity);
  EXPECT_EQ(run.status, 0) << run.log;
  // The mended case: an enabled proxy whose record is incomplete says so once.
  EXPECT_NE(run.log.find("Network Proxy Enabled is set but the proxy settings lack Network SOCKS Proxy Port"),
            std::string::npos)
      << run.log;
  DriverRun written = RunDriver(dir, WithIdentity({"-w"}));
  EXPECT_EQ(written.status, 0);
  // The secrets must still be in the rewritten file. This shows that they were really read, so
  // their absence from the log is not due to ignored elements.
  EXPECT_NE(kivtest::ReadFile(dir.File("config.xml")).find("sql-secret-55"), std::string::npos);
  EXPECT_NE(kivtest::ReadFile(dir.File("config.xml")).find("reset-secret-12"), std::string::npos);
  EXPECT_NE(kivtest::ReadFile(dir.File("config.xml")).find("report-secret-34"), std::string::npos);
  for (const DriverRun* r : {&run, &written}) {
    // The built-in SQL password is on the list as well, because the defaults are in memory even
    // when the file overrides them.
    for (const char* secret : {"account-secret-99", "proxy-secret-77", "proxy-user-31", "sql-secret-55",
                               "reset-secret-12", "report-secret-34",
                               CONFIG_XML_SQL_DEFAULT_PASSWORD}) {
      EXPECT_EQ(r->log.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r->out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r->err.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
