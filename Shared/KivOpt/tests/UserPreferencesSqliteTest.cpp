/*
 * Exercises a preference store kept in an SQLite file from two sides: through its own getters and
 * setters, and through SQL that kivtest::Sqlite3 runs on the same file, standing in for another
 * program. The fixture holds one open store on a database in a temporary directory, and Reopen
 * swaps it for a new one on the same path, so that what is read afterwards has to come from disk.
 * Several cases first read a value so that the store keeps it, then change the file behind its
 * back and compare the next read. The threaded cases share one store object, while the open-status
 * case builds its own stores on good and bad paths.
 */
#include "Shared/KivOpt/UserPreferencesSqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivOpt/Database.h"
#include "Shared/KivOpt/tests/KivSqliteShell.h"
#include "tests/support/KivTestSupport.h"

namespace {

KivUtf8String U(const std::string& text) { return KivUtf8String(text); }

// GoogleTest builds a new fixture object for each test, so rows, triggers and journal mode left by
// one test do not reach the next.
class UserPreferencesTest : public ::testing::Test {
 protected:
  // The path is derived from _dir, which works because _dir is declared, and so constructed,
  // before _file. A failed assertion in this first Reopen keeps GoogleTest from running the test
  // body.
  UserPreferencesTest() : _file(_dir.File("LumivastMedia.db")) { Reopen(); }

  void Reopen() {
    // The old store is destroyed before the new one is built. Assigning the new one directly would
    // have both open on the same file for a moment.
    _prefs.reset();
    _prefs = std::make_unique<UserPreferencesSqlite>(KivFilePath(U(_file)));
    // A fatal assertion needs a function returning void and leaves just that function: when a test
    // calls Reopen halfway through, its body goes on after a failure here.
    ASSERT_EQ(_prefs->GetOpenStatus(), 0);
  }
  // Reads a value past the store, as the file has it. The shell ends a row with a newline, so an
  // empty value gives "\n" and a missing row gives "". The key is pasted into the SQL, so it must
  // not contain a single quote.
  std::string Stored(const std::string& key) {
    return kivtest::Sqlite3(_file, "select Value from CONFIG where Name = '" + key + "';");
  }

  // Members are destroyed in reverse order, so the store is closed before the path and the
  // directory object go. Keep _prefs last.
  kivtest::TempDir _dir;
  std::string _file;
  std::unique_ptr<UserPreferencesSqlite> _prefs;
};

TEST_F(UserPreferencesTest, SelfTestValueSurvivesReopening) {
  ASSERT_TRUE(_prefs->SetInt(U("Test Value"), 123456));
  Reopen();
  int32_t value = 0;
  EXPECT_TRUE(_prefs->GetInt(U("Test Value"), value));
  EXPECT_EQ(value, 123456);
  EXPECT_EQ(Stored("Test Value"), "123456\n");
}

// A stored number is read up to the first character that does not fit: "12abc" gives 12, and "abc"
// gives 0 and still counts as found. An empty text counts as absent. 2147483648 is one above the
// largest int32_t, so it is reported as not found, the caller's 77 stays and the log says why.
TEST_F(UserPreferencesTest, IntegersReadAsStrtolWithinRangeElseTheDefault) {
  struct Case {
    const char* stored;  // nullptr: absent
    bool found;
    int32_t value;  // the default 77 when not found
    bool logged;
  } cases[] = {
      {nullptr, false, 77, false},
      {"", false, 77, false},
      {"42", true, 42, false},
      {"  -42", true, -42, false},
      {"12abc", true, 12, false},
      {"abc", true, 0, false},
      {"2147483647", true, 2147483647, false},
      {"-2147483648", true, INT32_MIN, false},
      {"2147483648", false, 77, true},
      {"-2147483649", false, 77, true},
      {"4294967296", false, 77, true},  // would narrow to 0
      {"99999999999999999999999", false, 77, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "absent");
    kivtest::LogCapture log;
    // Each case has a key of its own, so no earlier case can answer for it. The key of the absent
    // case is never written.
    KivUtf8String key = U(std::string("int ") + (c.stored ? c.stored : "absent"));
    if (c.stored) {
      ASSERT_TRUE(_prefs->SetString(key, U(c.stored)));
    }
    // Set anew for each case: GetInt leaves its output alone when it finds nothing, which is how a
    // caller's default survives.
    int32_t value = 77;
    EXPECT_EQ(_prefs->GetInt(key, value), c.found);
    EXPECT_EQ(value, c.value);
    // Counted instead of searched for, so that in-range, empty and absent values are also shown to
    // log no such message.
    EXPECT_EQ(log.Count("is out of range, the default applies"), c.logged ? 1 : 0) << log.Text();
  }
}

// The write-back of a default: only an absent key gets the value, a stored one stays.
TEST_F(UserPreferencesTest, InsertIfAbsentNeverReplaces) {
  struct Case {
    const char* stored;  // nullptr: absent
    const char* after;
  } cases[] = {
      {nullptr, "0\n"},
      {"1700000000", "1700000000\n"},
      {"", "\n"},  // an empty row is a row: left as it is
      {"abc", "abc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "absent");
    std::string name = std::string("Last ") + (c.stored ? c.stored : "absent");
    if (c.stored) {
      ASSERT_TRUE(_prefs->SetString(U(name), U(c.stored)));
    }
    // The result is true whether or not a row was there, so it does not tell a caller if the value
    // was written. What happened shows only in the stored text.
    EXPECT_TRUE(_prefs->InsertIntIfAbsent(U(name), 0));
    EXPECT_EQ(Stored(name), c.after);
  }
}

// The store keeps its statements between accesses: it must still see what another
// process writes, and must not keep the file locked against that process.
TEST_F(UserPreferencesTest, KeptStatementsSeeOtherWritersAndHoldNoLock) {
  // The write and the read come before the other program's turn, so that the store already has
  // statements and a value to keep when the file changes.
  ASSERT_TRUE(_prefs->SetInt(U("NAT Category"), 1));
  int32_t value = 0;
  ASSERT_TRUE(_prefs->GetInt(U("NAT Category"), value));
  EXPECT_EQ(kivtest::Sqlite3(_file, "update CONFIG set Value = '2' where Name = 'NAT Category';"), "");
  EXPECT_TRUE(_prefs->GetInt(U("NAT Category"), value));
  EXPECT_EQ(value, 2);
  // A schema change by the other process: the kept statements are prepared again.
  EXPECT_EQ(kivtest::Sqlite3(_file, "create table OTHER (x); insert into CONFIG values ('New', '5');"), "");
  // This key was not read before, so the answer cannot be a kept value: a statement has to run
  // against the changed schema.
  EXPECT_TRUE(_prefs->GetInt(U("New"), value));
  EXPECT_EQ(value, 5);
  kivtest::SqliteLockHolder exclusive(_file);
  // The lock is taken while the store is still open. A kept statement that had not been reset
  // would still hold its read lock and stand in the way.
  EXPECT_TRUE(exclusive.Held());
}

// Values read or written are kept: reading them again runs no statement, and a write of
// ours keeps the others.
TEST_F(UserPreferencesTest, RepeatedReadsRunNoStatement) {
  // Counting has to be switched on before the first count is taken; later checks compare two
  // counts and do not rely on an absolute number.
  _prefs->GetDatabase().CountStatements();  // from the store's first access on
  ASSERT_TRUE(_prefs->SetInt(U("Files Sharing"), 3));
  ASSERT_TRUE(_prefs->SetString(U("Account Name"), U("alice")));
  ASSERT_TRUE(_prefs->SetSecureString(U("Account Settings"), U("pass")));
  // One pass reads a number, a text, a secret and a missing key, so the count also covers the fact
  // that a key is absent, not just values that exist.
  auto readAll = [&] {
    int32_t number = 0;
    KivUtf8String text;
    KivUtf8String secret;
    bool absent = _prefs->GetInt(U("Absent"), number);
    EXPECT_TRUE(_prefs->GetInt(U("Files Sharing"), number));
    EXPECT_EQ(number, 3);
    EXPECT_TRUE(_prefs->GetString(U("Account Name"), text));
    EXPECT_EQ(text.ToStdString(), "alice");
    EXPECT_TRUE(_prefs->GetSecureString(U("Account Settings"), secret));
    EXPECT_EQ(secret.ToStdString(), "pass");
    EXPECT_FALSE(absent);
  };
  readAll();
  // The first pass may still run statements, for instance for the absent key, so the baseline is
  // taken after it.
  const uint64_t afterFirst = _prefs->GetDatabase().GetStatementCount();
  for (int i = 0; i < 3; ++i) readAll();
  EXPECT_EQ(_prefs->GetDatabase().GetStatementCount(), afterFirst);

  ASSERT_TRUE(_prefs->SetInt(U("Files Sharing"), 4));
  // The row holds the text "alice", not a number. It still counts as present, so the 0 is not
  // stored and the text reads back unchanged below.
  EXPECT_TRUE(_prefs->InsertIntIfAbsent(U("Account Name"), 0));  // a row: nothing written
  // A second baseline, because the two calls above may run statements themselves. From here the
  // new number and the untouched text must both come from memory.
  const uint64_t afterWrites = _prefs->GetDatabase().GetStatementCount();
  int32_t number = 0;
  EXPECT_TRUE(_prefs->GetInt(U("Files Sharing"), number));
  EXPECT_EQ(number, 4);
  KivUtf8String text;
  EXPECT_TRUE(_prefs->GetString(U("Account Name"), text));
  EXPECT_EQ(text.ToStdString(), "alice");
  EXPECT_EQ(_prefs->GetDatabase().GetStatementCount(), afterWrites);
  EXPECT_EQ(Stored("Files Sharing"), "4\n");
}

// What another program commits is read at the next read, whatever was kept, in either
// journal mode.
TEST_F(UserPreferencesTest, KeptValuesFollowOtherWriters) {
  // The cases share one file and depend on their order: the shrinking case removes the G rows of
  // the growing one, and the last case relies on write-ahead logging, which SQLite records in the
  // file, still being on. The growing case adds 2000 rows of 1000 characters each, about 2 MB.
  struct Case {
    const char* name;
    const char* sql;
    const char* key;
    const char* expected;  // nullptr: absent
  } cases[] = {
      {"update", "update CONFIG set Value = 'two' where Name = 'K';", "K", "two"},
      {"delete", "delete from CONFIG where Name = 'K';", "K", nullptr},
      {"insert of an absent key", "insert into CONFIG values ('Absent', 'here');", "Absent", "here"},
      {"replaced in a transaction",
       "begin; delete from CONFIG; insert into CONFIG values ('K', 'three'); commit;", "K", "three"},
      // The header is watched through a mapping of the file's start: it must follow a file
      // that grows far past it and one that shrinks again.
      {"file grown past its first pages",
       "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) insert into CONFIG select "
       "'G' || i, hex(zeroblob(500)) from n; update CONFIG set Value = 'grown' where Name = 'K';",
       "K", "grown"},
      {"file shrunk again", "delete from CONFIG where Name like 'G%'; vacuum; update CONFIG set Value = 'shrunk' "
       "where Name = 'K';", "K", "shrunk"},
      {"write-ahead log", "pragma journal_mode=wal; update CONFIG set Value = 'wal' where Name = 'K';", "K", "wal"},
      {"write in that mode", "update CONFIG set Value = 'wal2' where Name = 'K';", "K", "wal2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(_prefs->SetString(U("K"), U("one")));
    // Removes what the insert case left behind. Without this the check that the key is absent
    // would fail in the round after it.
    kivtest::Sqlite3(_file, "delete from CONFIG where Name = 'Absent';");
    KivUtf8String text;
    // Both keys are read before the other program writes, so the store has a present value and an
    // absence to keep, and either could be answered wrongly from memory afterwards.
    ASSERT_TRUE(_prefs->GetString(U("K"), text));
    ASSERT_FALSE(_prefs->GetString(U("Absent"), text));
    kivtest::Sqlite3(_file, c.sql);
    EXPECT_EQ(_prefs->GetString(U(c.key), text), c.expected != nullptr);
    // A key that is gone must also give an empty text, not the one read earlier.
    EXPECT_EQ(text.ToStdString(), c.expected ? c.expected : "");
    // Our own write after theirs is kept too.
    ASSERT_TRUE(_prefs->SetString(U("K"), U("ours")));
    EXPECT_TRUE(_prefs->GetString(U("K"), text));
    EXPECT_EQ(text.ToStdString(), "ours");
  }
}

// Within a read scope (one request) the file is looked at once: another program's commit
// is seen by the next scope, or at once outside any; our own writes at once in either.
TEST_F(UserPreferencesTest, ReadScopeLooksAtTheFileOnce) {
  KivUtf8String text;
  ASSERT_TRUE(_prefs->SetString(U("K"), U("one")));
  ASSERT_TRUE(_prefs->SetString(U("L"), U("first")));
  {
    UserPreferencesReadScope scope;
    // This first read inside the scope is the look at the file that the rest of the scope relies
    // on; the other program's commit comes after it.
    ASSERT_TRUE(_prefs->GetString(U("K"), text));
    kivtest::Sqlite3(_file, "update CONFIG set Value = 'two' where Name = 'K';");
    {
      UserPreferencesReadScope inner;  // part of the outer one
      EXPECT_EQ(UserPreferencesReadScope::Current(), UserPreferencesReadScope::Current());
      ASSERT_TRUE(_prefs->GetString(U("K"), text));
      // The file already says "two" here. An inner scope that looked again would return that, and
      // one request could see two states.
      EXPECT_EQ(text.ToStdString(), "one");
    }
    // Written after the other program's commit and inside the scope: the store's own write has to
    // show at once although the file is not looked at again.
    ASSERT_TRUE(_prefs->SetString(U("L"), U("second")));
    ASSERT_TRUE(_prefs->GetString(U("L"), text));
    EXPECT_EQ(text.ToStdString(), "second");
  }
  // 0 stands for no scope at all, so a real scope must never be numbered 0.
  EXPECT_EQ(UserPreferencesReadScope::Current(), 0u);
  {
    UserPreferencesReadScope scope;
    ASSERT_TRUE(_prefs->GetString(U("K"), text));
    EXPECT_EQ(text.ToStdString(), "two");
  }
  kivtest::Sqlite3(_file, "update CONFIG set Value = 'three' where Name = 'K';");
  ASSERT_TRUE(_prefs->GetString(U("K"), text));
  EXPECT_EQ(text.ToStdString(), "three");
  // Scopes of two threads are told apart: one thread's look does not stand for another's.
  uint64_t first = 0, second = 0;
  // Each thread is joined before the next starts, so its number can be read without a lock, and
  // the two scopes must differ even though they never exist at the same time.
  std::thread([&] { UserPreferencesReadScope scope; first = UserPreferencesReadScope::Current(); }).join();
  std::thread([&] { UserPreferencesReadScope scope; second = UserPreferencesReadScope::Current(); }).join();
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
}

// A write that fails leaves the value read before, from memory while the file is locked.
TEST_F(UserPreferencesTest, FailedWriteKeepsTheOldValue) {
  ASSERT_TRUE(_prefs->SetString(U("Account Name"), U("old")));
  // The trigger refuses one particular value, so the row stored before it is untouched and other
  // writes still pass.
  kivtest::Sqlite3(_file,
                   "create trigger refuse before insert on CONFIG when new.Value = 'refused' "
                   "begin select raise(abort, 'refused'); end;");
  KivUtf8String text;
  {
    kivtest::LogCapture log;
    EXPECT_FALSE(_prefs->SetString(U("Account Name"), U("refused")));
  }
  EXPECT_TRUE(_prefs->GetString(U("Account Name"), text));
  EXPECT_EQ(text.ToStdString(), "old");

  // Without a busy timeout the write below fails at once instead of waiting for a lock that this
  // same thread holds.
  _prefs->GetDatabase().SetBusyTimeout(0);
  kivtest::SqliteLockHolder exclusive(_file);
  ASSERT_TRUE(exclusive.Held());
  {
    kivtest::LogCapture log;
    EXPECT_FALSE(_prefs->SetString(U("Account Name"), U("new")));
  }
  EXPECT_TRUE(_prefs->GetString(U("Account Name"), text));
  EXPECT_EQ(text.ToStdString(), "old");
  // Released before Stored, which has to read the file itself.
  exclusive.Release();
  EXPECT_EQ(Stored("Account Name"), "old\n");
}

// A trigger may store another value than ours, or touch other rows: reads answer the file.
TEST_F(UserPreferencesTest, WritesRewrittenByTriggersReadAsStored) {
  ASSERT_TRUE(_prefs->SetString(U("Other"), U("before")));
  KivUtf8String text;
  // Read once so that "Other" is a kept value: the trigger changes it without the store ever
  // writing that key.
  ASSERT_TRUE(_prefs->GetString(U("Other"), text));
  kivtest::Sqlite3(_file,
                   "create trigger mangle after insert on CONFIG when new.Name = 'Test Value' begin "
                   "update CONFIG set Value = '654321' where Name = 'Test Value'; "
                   "update CONFIG set Value = 'after' where Name = 'Other'; end;");
  // The store hands over 123456, but the trigger leaves 654321 in the row. Keeping the number just
  // written as the known value would answer the first read below wrongly.
  ASSERT_TRUE(_prefs->SetInt(U("Test Value"), 123456));
  int32_t value = 0;
  EXPECT_TRUE(_prefs->GetInt(U("Test Value"), value));
  EXPECT_EQ(value, 654321);
  EXPECT_TRUE(_prefs->GetString(U("Other"), text));
  EXPECT_EQ(text.ToStdString(), "after");
}

// Readers on kept values while a writer moves one on: never a value older than one seen
// before, and the last one at the end.
TEST_F(UserPreferencesTest, ReadersWhileOneWrites) {
  constexpr int kLast = 40;
  ASSERT_TRUE(_prefs->SetInt(U("Counter"), 0));
  ASSERT_TRUE(_prefs->SetString(U("Fixed"), U("f")));
  std::atomic<bool> done{false};
  // One element per reader: each thread writes its own, and the main thread reads them after the
  // joins, so no lock is needed.
  std::vector<int> failures(3, 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      int32_t seen = 0;
      while (!done.load()) {
        int32_t value = -1;
        KivUtf8String text;
        // The value starts at -1, below anything written, and "seen" holds the previous result. A
        // reader that got 7 and then 6 counts a failure, while getting 7 twice is fine.
        if (!_prefs->GetInt(U("Counter"), value) || value < seen) ++failures[t];
        if (!_prefs->GetString(U("Fixed"), text) || text.ToStdString() != "f") ++failures[t];
        seen = value;
      }
      // The flag is set after the last write has returned, so a reader that has seen it must now
      // get 40, not merely something no older.
      int32_t last = -1;
      if (!_prefs->GetInt(U("Counter"), last) || last != kLast) ++failures[t];
    });
  }
  for (int i = 1; i <= kLast; ++i) ASSERT_TRUE(_prefs->SetInt(U("Counter"), i));
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures, std::vector<int>(3, 0));
}

// Unlike GetInt, GetBool overwrites its output when it finds nothing: the value goes in as true
// and comes back false. A caller cannot pass its default in through the output.
TEST_F(UserPreferencesTest, BooleansAndTheirDefaults) {
  bool value = true;
  EXPECT_FALSE(_prefs->GetBool(U("Absent"), value));
  EXPECT_FALSE(value);
  // Any nonzero number should count as true, so 2 is tried besides the 1 that SetBool writes.
  ASSERT_TRUE(_prefs->SetString(U("Two"), U("2")));
  EXPECT_TRUE(_prefs->GetBool(U("Two"), value));
  EXPECT_TRUE(value);
  ASSERT_TRUE(_prefs->SetBool(U("Flag"), true));
  EXPECT_EQ(Stored("Flag"), "1\n");
  ASSERT_TRUE(_prefs->SetBool(U("Flag"), false));
  EXPECT_TRUE(_prefs->GetBool(U("Flag"), value));
  EXPECT_FALSE(value);
  // 4294967296 is 2 to the power of 32 and is refused as out of range, as in GetInt. The output is
  // set to true first to show that it is reset.
  ASSERT_TRUE(_prefs->SetString(U("Huge"), U("4294967296")));
  value = true;
  EXPECT_FALSE(_prefs->GetBool(U("Huge"), value));
  EXPECT_FALSE(value);
}

TEST_F(UserPreferencesTest, TextsRoundTripUnchangedAndReplace) {
  // Each text serves as key and as value, so both must reach SQLite as data. The last one would
  // end a string literal and drop the table if it were pasted into the SQL, and the writes after
  // the loop need that table.
  const char* texts[] = {"it's \"quoted\"", "a|b", "Åsa ünïcødé 日本", "x'); drop table CONFIG; --"};
  for (const char* text : texts) {
    ASSERT_TRUE(_prefs->SetString(U(text), U(text)));
    KivUtf8String back;
    EXPECT_TRUE(_prefs->GetString(U(text), back));
    EXPECT_EQ(back.ToStdString(), text);
  }
  ASSERT_TRUE(_prefs->SetString(U("Name"), U("first")));
  ASSERT_TRUE(_prefs->SetString(U("Name"), U("second")));
  // The second write must replace the row: a second row under the same name would leave it open
  // which one a read returns.
  EXPECT_EQ(kivtest::Sqlite3(_file, "select count(*) from CONFIG where Name = 'Name';"), "1\n");
  KivUtf8String back;
  EXPECT_TRUE(_prefs->GetString(U("Name"), back));
  EXPECT_EQ(back.ToStdString(), "second");
  EXPECT_FALSE(_prefs->GetString(U("name"), back));  // keys are case-sensitive
  // A failed GetString clears the output, which still held "second" from the read before.
  EXPECT_TRUE(back.IsEmpty());
  ASSERT_TRUE(_prefs->SetString(U("Name"), U("")));
  // An empty text is reported as not found, the same answer as for a missing key.
  EXPECT_FALSE(_prefs->GetString(U("Name"), back));
}

TEST_F(UserPreferencesTest, InvalidStoredTextReadsAsEmpty) {
  // The byte FF cannot occur in UTF-8. The cast makes SQLite store the bytes as text without
  // checking them, which the store's own setter is not used for here.
  kivtest::Sqlite3(_file, "insert into CONFIG values ('Bad', cast(X'41FF42' as text));");
  kivtest::LogCapture log;
  KivUtf8String back(U("old"));
  EXPECT_FALSE(_prefs->GetString(U("Bad"), back));
  EXPECT_TRUE(back.IsEmpty());
  EXPECT_TRUE(log.Contains("Invalid UTF-8 string"));
}

TEST_F(UserPreferencesTest, PathListsKeepEmptyPiecesAndAppend) {
  std::vector<KivFilePath> paths = {KivFilePath(U("/a")), KivFilePath(), KivFilePath(U("/b"))};
  ASSERT_TRUE(_prefs->SetPathList(U("Music Folders"), paths));
  // Paths are joined with "|", and the empty path in the middle remains as two separators in a
  // row, so positions survive the round trip.
  EXPECT_EQ(Stored("Music Folders"), "/a||/b\n");
  Reopen();
  // The vector is not emptied by the read: one entry already there plus the three stored ones
  // makes four.
  std::vector<KivFilePath> back = {KivFilePath(U("/kept"))};
  EXPECT_TRUE(_prefs->GetPathList(U("Music Folders"), back));
  ASSERT_EQ(back.size(), 4U);
  EXPECT_EQ(back[0].ToStdString(), "/kept");
  EXPECT_EQ(back[1].ToStdString(), "/a");
  EXPECT_TRUE(back[2].IsEmpty());
  EXPECT_EQ(back[3].ToStdString(), "/b");

  // A separator at the end also opens a piece: "/a|" gives "/a" and an empty path.
  ASSERT_TRUE(_prefs->SetString(U("Trailing"), U("/a|")));
  back.clear();
  EXPECT_TRUE(_prefs->GetPathList(U("Trailing"), back));
  EXPECT_EQ(back.size(), 2U);

  ASSERT_TRUE(_prefs->SetPathList(U("Photo Folders"), {}));
  EXPECT_EQ(Stored("Photo Folders"), "\n");
  back = {KivFilePath(U("/kept"))};
  // An empty list is stored as an empty text and reads as not found, just like an absent key. The
  // caller's vector keeps what it had.
  EXPECT_FALSE(_prefs->GetPathList(U("Photo Folders"), back));
  EXPECT_EQ(back.size(), 1U);
  EXPECT_FALSE(_prefs->GetPathList(U("Absent"), back));
}

TEST_F(UserPreferencesTest, SecretsNeverReachTheFileOrTheLogInTheClear) {
  const std::string secret = "s3cr3t-Pässword";
  kivtest::LogCapture log(0);
  ASSERT_TRUE(_prefs->SetSecureString(U("Account Settings"), U(secret)));
  ASSERT_TRUE(_prefs->SetSecureString(U("Network Proxy Password"), U("proxy-pass")));
  // With a new store object the secrets have to be opened from the file and its key file, not
  // answered from kept values.
  Reopen();
  KivUtf8String back;
  EXPECT_TRUE(_prefs->GetSecureString(U("Account Settings"), back));
  EXPECT_EQ(back.ToStdString(), secret);
  EXPECT_TRUE(_prefs->GetSecureString(U("Network Proxy Password"), back));
  EXPECT_EQ(back.ToStdString(), "proxy-pass");

  std::string dump = kivtest::Sqlite3(_file, ".dump");
  EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
  EXPECT_EQ(dump.find("proxy-pass"), std::string::npos);
  // Guards the two searches above: without it a dump that lacked the secret rows would pass them
  // as well.
  EXPECT_NE(dump.find(UserPreferencesSqlite::SEALED_PREFIX), std::string::npos);
  // The raw bytes are searched too, since a dump shows live rows but not what remains in unused
  // parts of the file.
  EXPECT_EQ(kivtest::ReadFile(_file).find(secret), std::string::npos);
  EXPECT_EQ(log.Text().find(secret), std::string::npos);
  EXPECT_EQ(log.Text().find("proxy-pass"), std::string::npos);

  struct stat record;
  ASSERT_EQ(stat((_file + ".key").c_str(), &record), 0);
  // The mask keeps the permission bits: the key file is readable and writable for its owner and
  // for nobody else.
  EXPECT_EQ(record.st_mode & 0777, 0600U);
  EXPECT_EQ(record.st_size, 32);
}

TEST_F(UserPreferencesTest, SecretLeftInTheClearIsReadThenSealed) {
  ASSERT_TRUE(_prefs->SetString(U("Account Settings"), U("old-clear-pass")));
  KivUtf8String back;
  EXPECT_TRUE(_prefs->GetSecureString(U("Account Settings"), back));
  EXPECT_EQ(back.ToStdString(), "old-clear-pass");
  // No setter for secrets was called: reading the clear value both returned it and replaced the
  // row with a sealed one.
  EXPECT_EQ(kivtest::Sqlite3(_file, ".dump").find("old-clear-pass"), std::string::npos);
  Reopen();
  // Read by the new store, this time from the sealed row, which must give the same text as the
  // clear one did.
  EXPECT_TRUE(_prefs->GetSecureString(U("Account Settings"), back));
  EXPECT_EQ(back.ToStdString(), "old-clear-pass");
  EXPECT_FALSE(_prefs->GetSecureString(U("Absent"), back));
  EXPECT_TRUE(back.IsEmpty());
}

// A sealed value is tied to the name it was stored under and to the key file beside the database.
// When either does not match, the read fails, clears the output and logs, and does not return the
// stored bytes.
TEST_F(UserPreferencesTest, SealedValueOpensOnlyUnderItsKeyNameAndKeyFile) {
  ASSERT_TRUE(_prefs->SetSecureString(U("Account Settings"), U("pass")));
  // Copied to another name: refused, not handed out.
  kivtest::Sqlite3(_file,
                   "insert or replace into CONFIG select 'Network Proxy Password', Value from CONFIG "
                   "where Name = 'Account Settings';");
  kivtest::LogCapture log;
  KivUtf8String back;
  EXPECT_FALSE(_prefs->GetSecureString(U("Network Proxy Password"), back));
  EXPECT_TRUE(back.IsEmpty());
  EXPECT_EQ(log.Count("Secret preference <Network Proxy Password> cannot be decrypted"), 1);
  // Without its key file nothing can be read, and no new key is made by reading.
  Reopen();
  // The store was reopened first, so neither the secret nor the key can still be in its memory
  // when the file goes.
  ASSERT_EQ(unlink((_file + ".key").c_str()), 0);
  EXPECT_FALSE(_prefs->GetSecureString(U("Account Settings"), back));
  EXPECT_TRUE(log.Contains("is missing"));
  struct stat record;
  // A key made anew by a read could not open the existing values, so the file must still be
  // missing after the failed read.
  EXPECT_NE(stat((_file + ".key").c_str(), &record), 0);
}

TEST_F(UserPreferencesTest, UnusableKeyFileStoresNothing) {
  // A directory of that name can be neither read nor created as a key file, so sealing has to
  // fail.
  ASSERT_EQ(mkdir((_file + ".key").c_str(), 0700), 0);  // in the key's place
  kivtest::LogCapture log;
  EXPECT_FALSE(_prefs->SetSecureString(U("Account Settings"), U("pass")));
  EXPECT_TRUE(log.Contains("not stored: it cannot be sealed"));
  // Stored gives "" without a newline only when there is no row: the secret was written neither in
  // the clear nor as an empty value.
  EXPECT_EQ(Stored("Account Settings"), "");
}

TEST(UserPreferencesOpenTest, OpenStatusTellsWhatFailed) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("garbage.db"), std::string(4096, 'x')));
  // SQLite creates a missing file but not missing folders, so the second path gives no connection.
  // It does not look at a file's contents on opening, so the 4096 bytes of garbage are noticed at
  // the first statement, when the table is set up.
  struct Case {
    std::string path;
    int32_t status;
  } cases[] = {
      {dir.File("new.db"), UserPreferencesSqlite::OPEN_OK},
      {dir.File("missing/folder/prefs.db"), UserPreferencesSqlite::OPEN_NO_CONNECTION},
      {dir.File("garbage.db"), UserPreferencesSqlite::OPEN_NO_TABLE},
  };
  for (const auto& c : cases) {
    kivtest::LogCapture log;
    UserPreferencesSqlite prefs{KivFilePath(U(c.path))};
    EXPECT_EQ(prefs.GetOpenStatus(), c.status) << c.path;
    // Still answers, by failing.
    int32_t value = 5;
    if (c.status != 0) {
      EXPECT_FALSE(prefs.SetInt(U("Test Value"), 1));
      EXPECT_FALSE(prefs.GetInt(U("Test Value"), value));
      // The caller's value survives a store that never opened, so defaults still apply.
      EXPECT_EQ(value, 5);
    }
  }
}

TEST_F(UserPreferencesTest, ConcurrentAccessIsSerialised) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        KivUtf8String key = U("Key " + std::to_string(t));
        int32_t value = -1;
        // Each thread has a key of its own, so the number read back must be the one it just wrote,
        // whatever the other threads do in between.
        if (!_prefs->SetInt(key, i) || !_prefs->GetInt(key, value) || value != i) ++failures[t];
        if (t == 0 && !_prefs->SetSecureString(U("Account Settings"), U("p" + std::to_string(i)))) ++failures[t];
        KivUtf8String secret;
        // Thread 1 may read before thread 0 has written the first secret, so finding nothing is no
        // failure. A secret that is found must start with "p", as each one written does.
        if (t == 1 && _prefs->GetSecureString(U("Account Settings"), secret) && secret.ToStdString()[0] != 'p') ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
