// The command line in a child process (it ends the process): the driver runs with its
// own arguments from a temporary folder, and the test checks the exit status, standard
// output, the log and the store as the sqlite3 shell shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Config/ConfigCommandLine.h"
#include "Config/tests/ConfigDriver.h"
#include "Config/tests/ConfigTestSupport.h"
#include "Shared/KivOpt/tests/KivSqliteShell.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::DriverRun;
using kivtest::RunDriver;

std::string Usage() { return std::string("\nUsage: ") + KIV_COMMAND_LINE_USAGE + "\n\n"; }
// What standard output holds after a refused option: the message, followed by the usage.
std::string Error(const std::string& message) { return "Command line error: " + message + Usage(); }

// Reads the store with a separate program after the driver has ended, so the test sees what really
// reached the file and not what the configuration holds in memory. Each row comes back as one
// "Name|Value" line.
std::string Rows(const kivtest::TempDir& dir) {
  return kivtest::Sqlite3(dir.File("LumivastMedia.db"),
                          "select Name, Value from CONFIG order by Name;");
}

// The expected rows (each "Name|Value"), with "Test Value|123456" of the self-test; a
// value "{sealed}" stands for any sealed secret.
std::string Expected(std::vector<std::string> rows) {
  // This row is in the store after refused command lines as well, so it is added here and the
  // cases list only their own rows.
  rows.push_back("Test Value|123456");
  // Lets a case give its rows in any order, since the query returns them ordered by name.
  std::sort(rows.begin(), rows.end());
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

// Only the marker followed by hexadecimal digits is replaced. A password stored in clear would
// stay as it is and fail the comparison of rows.
std::string WithSealedMarked(const std::string& rows) {
  return std::regex_replace(rows, std::regex(R"(\{AES-256-GCM\}[0-9a-f]+)"), "{sealed}");
}

// Its 9 characters satisfy the rule of 6 to 32, and the text is distinctive enough to search for
// in the output, the log and the store.
const char kPassword[] = "s3cret-pw";

// One run of the driver in a fresh folder. Empty rows mean that nothing but the self-test's row
// may be stored.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // exact
  std::vector<std::string> rows;
};

// Arguments are taken from left to right, and a value is stored as soon as it passes its check, so
// a later refusal keeps the earlier ones: bob.2 stays stored although the location pc is too
// short. An option takes the next argument as its value even when that begins with a dash, so "-n
// -l" fails on the characters of "-l" as a screen name.
TEST(ConfigCommandLineTest, OptionsChecksAndStoredValues) {
  const std::vector<std::string> account = {"-n", "alice", "-l", "home", "-p", kPassword};
  // A completed identity also stores Account Autologon as 1, although no option asks for it.
  const std::vector<std::string> accountRows = {"Account Autologon|1", "Account Name|alice",
                                                "Account Settings|{sealed}", "Peer Location|home"};
  // The first list is taken by value, so account and accountRows stay unchanged for the cases that
  // follow.
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"normal run", plus(account, {"-s", "/m1:/m2"}), 0, "",
       plus(accountRows, {"Files Sharing|0", "New Shared Folders|/m1|/m2", "Playlists Sharing|0"})},
      {"capital letter", {"-n", "Alice", "-l", "home", "-p", kPassword}, 255,
       Error("Only letters, digits and '.' are allowed in screen names"), {}},
      {"one-letter name", {"-n", "a"}, 255, Error("Your screen name must be between 2 and 32 characters"), {}},
      {"-n last", {"-n"}, 255, Error("Missing Screen Name"), {}},
      {"-n -l", {"-n", "-l", "home"}, 255, Error("Only letters, digits and '.' are allowed in screen names"), {}},
      {"colon in location", {"-n", "alice", "-l", "my:pc"}, 255,
       Error("space double-quotes & ' / : < > and @ are not allowed in computer names"),
       {"Account Name|alice"}},
      {"two-letter location", {"-n", "bob.2", "-l", "pc"}, 255,
       Error("Your computer name must be between 3 and 32 characters"), {"Account Name|bob.2"}},
      {"empty pieces skipped", plus(account, {"-s", "a::b:", "-o", ":p"}), 0, "",
       plus(accountRows, {"Files Sharing|0", "New Photo Shared Folders|p", "New Shared Folders|a|b",
                          "Photo Files Sharing|0", "Playlists Sharing|0"})},
      {"-i not dotted", plus(account, {"-i", "localhost"}), 0, "",
       plus(accountRows, {"Files Sharing|0", "Local Address|-1"})},
      {"-i dotted", plus(account, {"-i", "1.2.3.4"}), 0, "",
       plus(accountRows, {"Files Sharing|0", "Local Address|67305985"})},
      {"-w unlisted", {"-w", "-unlisted"}, 255, Error("Missing Screen Name"), {}},
      {"-h after values", {"-n", "carol", "-h", "-l", "home"}, 255, Usage(), {"Account Name|carol"}},
      {"trimmed name", {"-n", " alice\t", "-l", "home", "-p", kPassword}, 0, "",
       plus(accountRows, {"Files Sharing|0"})},
      {"photos, arp, ignored options", plus(account, {"-o", "/p", "-a", "00:11:22:33:44:55", "-netdiag", "-musicfolders", "-x"}), 0, "",
       plus(accountRows, {"ARP Address|00:11:22:33:44:55", "Files Sharing|0", "New Photo Shared Folders|/p",
                          "Photo Files Sharing|0"})},
      {"short password", {"-n", "alice", "-l", "home", "-p", "abcde"}, 255,
       Error("Passwords must be between 6 and 32 characters"), {"Account Name|alice", "Peer Location|home"}},
      {"-p last", {"-n", "alice", "-l", "home", "-p"}, 255, Error("Missing Password"),
       {"Account Name|alice", "Peer Location|home"}},
      {"-s last", {"-s"}, 255, Error("Need to specify Music folder(s) with -s option"), {}},
      {"-o last", {"-o"}, 255, Error("Need to specify Photo folder(s) with -o option"), {}},
      {"-f last", {"-f"}, 255, Error("Missing Config File Name"), {}},
      {"-i last", {"-i"}, 255, Error("Missing Local Interface IP"), {}},
      {"-a last", {"-a"}, 255, Error("Missing Local MAC Address"), {}},
      {"-l last", {"-l"}, 255, Error("Missing Location"), {}},
      {"no password, no terminal", {"-n", "alice", "-l", "home"}, 255, Error("Missing Password"),
       {"Account Name|alice", "Peer Location|home"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because an identity stored by one would complete the command
    // line of the next.
    kivtest::TempDir dir;
    DriverRun run = RunDriver(dir, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(WithSealedMarked(Rows(dir)), Expected(c.rows));
    for (const std::string* text : {&run.out, &run.err, &run.log}) {
      EXPECT_EQ(text->find(kPassword), std::string::npos) << *text;
    }
    // Searches the raw bytes of the database, which also covers places a query does not show, such
    // as freed pages.
    EXPECT_EQ(kivtest::ReadFile(dir.File("LumivastMedia.db")).find(kPassword), std::string::npos);
    // A request for the usage ends with 255 as well but is no error, so no error line is expected
    // for it.
    if (c.status == 255 && !c.out.empty() && c.out != Usage()) {
      EXPECT_NE(run.log.find("Command line error: "), std::string::npos) << run.log;
    }
  }
}

TEST(ConfigCommandLineTest, VersionPrintsTheBuildAndEndsWithZero) {
  kivtest::TempDir dir;
  DriverRun run = RunDriver(dir, {"-n", "alice", "-v", "-l", "home"});
  EXPECT_EQ(run.status, 0);
  // The build time has the layout of __DATE__ and __TIME__, in which a day below 10 is padded with
  // a space; hence the class [ 1-3] for its first character.
  EXPECT_TRUE(std::regex_match(run.out, std::regex("\nVersion: 1601 \\(config module built "
                                                   "[A-Z][a-z]{2} [ 1-3][0-9] 20[0-9]{2} "
                                                   "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\)\n\n")))
      << run.out;
  EXPECT_EQ(Rows(dir), Expected({"Account Name|alice"}));  // what came before "-v" is kept
}

// Printing the usage or the version before anything is stored creates no file: neither the
// preference store nor the log.
TEST(ConfigCommandLineTest, HelpAndVersionFirstLeaveTheFolderAsItWas) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // In the second case an option that stores nothing comes before "-h", and "-n carol" after it is
  // not reached, so the folder must stay as empty as with "-h" alone.
  const Case cases[] = {{{"-h"}, 255}, {{"-netdiag", "-h", "-n", "carol"}, 255}, {{"-v"}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + std::to_string(c.args.size()));
    kivtest::TempDir dir;
    DriverRun run = RunDriver(dir, c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.status == 255) {
      EXPECT_EQ(run.out, Usage());
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      if (entry.path().filename() != "stderr.txt") left.push_back(entry.path().filename());
    }
    // The streamed front() is evaluated only when the check fails, so it is not called on an empty
    // vector.
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

TEST(ConfigCommandLineTest, EmptyFolderFieldsAreSkippedWithAWarning) {
  kivtest::TempDir dir;
  // The list "/m1::/m2:" has four fields, of which the second and the last are empty: hence the
  // count of 2 in the warning.
  DriverRun run = RunDriver(dir, {"-n", "alice", "-l", "home", "-p", kPassword, "-s", "/m1::/m2:"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("2 empty folder name(s) in the -s list skipped"), std::string::npos) << run.err;
  EXPECT_NE(run.log.find("2 empty folder name(s) in the -s list skipped"), std::string::npos) << run.log;
}

// What an earlier run stored completes the identity: no option needs repeating.
TEST(ConfigCommandLineTest, EarlierRunCompletesTheIdentity) {
  kivtest::TempDir dir;
  ASSERT_EQ(RunDriver(dir, {"-n", "alice", "-l", "home", "-p", kPassword}).status, 0);
  // This option stores nothing, but it makes the command line non-empty, so the identity is
  // checked and has to come from the store.
  DriverRun run = RunDriver(dir, {"-netdiag"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "");
  // Without any argument the command line is not looked at.
  kivtest::TempDir empty;
  // Without arguments the run succeeds even though the folder holds no identity, and only the
  // self-test's row is written.
  EXPECT_EQ(RunDriver(empty, {}).status, 0);
  EXPECT_EQ(Rows(empty), Expected({}));
}

// A password that is no UTF-8 text is stored empty, and its bytes reach neither the log
// (the string class's own error line included) nor the output.
TEST(ConfigCommandLineTest, InvalidUtf8PasswordIsNeverShown) {
  kivtest::TempDir dir;
  // The byte C3 opens a two-byte sequence, but 28 does not continue one, and FF occurs nowhere in
  // UTF-8. With 8 bytes the password would pass the length rule, so its encoding is what gets it
  // rejected.
  const std::string password = "pw\xC3\x28\xFF" "zz9";
  DriverRun run = RunDriver(dir, {"-n", "alice", "-l", "home", "-p", password});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, Error("Missing Password"));  // stored empty, so it is asked for
  EXPECT_NE(run.log.find("The password is not valid UTF-8 text"), std::string::npos) << run.log;
  for (const std::string& text : {run.out, run.err, run.log}) {
    // The readable tail gives away an unescaped copy; the next two checks look for the invalid
    // bytes in escaped form, with lower-case and with upper-case digits. Byte 28 is "(" and stays
    // readable between them.
    EXPECT_EQ(text.find("zz9"), std::string::npos) << text;
    EXPECT_EQ(text.find("\\xc3(\\xff"), std::string::npos) << text;
    EXPECT_EQ(text.find("\\xC3(\\xFF"), std::string::npos) << text;
  }
}

// The process passes ignoreUnexpected; a caller that does not gets the error for an
// argument the table does not list (escaped in the log).
TEST(ConfigCommandLineTest, UnexpectedArgumentEndsTheProcessWhenNotIgnored) {
  kivtest::TempDir dir;
  kivtest::LogCapture log;
  kivtest::TestConfig config;
  ASSERT_TRUE(config.Start(dir.Path()));
  // argv needs writable characters, so the arguments live in strings that outlast the call. The
  // count of 4 passed below leaves out the closing null pointer.
  std::string self = dir.File("lumivast"), name = "-n", alice = "alice", odd = "-z\x1b[0m";
  char* argv[] = {self.data(), name.data(), alice.data(), odd.data(), nullptr};
  // EXPECT_EXIT runs the call in a child process, so its exit does not end the test program. The
  // store check below therefore reads what the child left in the file.
  EXPECT_EXIT(config.ParseCommandLine(4, argv, false), ::testing::ExitedWithCode(255), "");
  // The escape byte appears as the text \x1B, so an argument cannot send control sequences to a
  // terminal that shows the log.
  EXPECT_TRUE(log.Contains("Command line error: Unexpected argument: -z\\x1B[0m")) << log.Text();
  EXPECT_EQ(kivtest::RawStore(dir.File("LumivastMedia.db")).Get("Account Name"), "alice");
}

// The upper limits are tried from both sides for names and passwords: 32 characters pass and 33
// fail. A screen name is measured after trimming, so "  ab \n" passes with 2 characters and " a "
// fails with 1, while a space inside the name breaks the character rule.
TEST(ConfigCommandLineChecksTest, Rules) {
  struct Check {
    bool (*check)(const std::string&, std::string&);
    std::string value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {CheckScreenName, "ab", nullptr},
      {CheckScreenName, "  ab \n", nullptr},
      {CheckScreenName, std::string(32, 'a'), nullptr},
      {CheckScreenName, std::string(33, 'a'), "Your screen name must be between 2 and 32 characters"},
      {CheckScreenName, " a ", "Your screen name must be between 2 and 32 characters"},
      {CheckScreenName, "a b", "Only letters, digits and '.' are allowed in screen names"},
      {CheckScreenName, "j.doe_1", "Only letters, digits and '.' are allowed in screen names"},
      {CheckPassword, "123456", nullptr},
      {CheckPassword, std::string(32, 'x'), nullptr},
      {CheckPassword, std::string(33, 'x'), "Passwords must be between 6 and 32 characters"},
      {CheckComputerName, "pc1", nullptr},
      {CheckComputerName, "my-pc.lan", nullptr},
      {CheckComputerName, std::string(33, 'p'), "Your computer name must be between 3 and 32 characters"},
  };
  for (const Check& c : cases) {
    std::string error;
    EXPECT_EQ(c.check(c.value, error), c.error == nullptr) << c.value;
    // The text starts empty, and a check that accepts the value must leave it so.
    EXPECT_EQ(error, c.error ? c.error : "") << c.value;
  }
  // Each character is placed in a name of 4 characters that is otherwise acceptable, so it alone
  // can cause the refusal. The single-character test must agree with the check of the whole name.
  for (char bad : std::string(" \"&'/:<>@")) {
    std::string error;
    EXPECT_FALSE(CheckComputerName(std::string("pc") + bad + "x", error)) << bad;
    EXPECT_FALSE(IsValidComputerNameChar(bad));
  }
  // Only the ends are trimmed: the space between a and b stays, and a text of nothing but
  // whitespace becomes empty.
  std::string text = " \t a b \r\n";
  TrimWhitespace(text);
  EXPECT_EQ(text, "a b");
  text = " \t";
  TrimWhitespace(text);
  EXPECT_EQ(text, "");
}

}  // namespace
