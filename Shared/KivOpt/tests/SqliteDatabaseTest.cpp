/*
 * Checks how SqliteDatabase decides, on initialisation, whether to keep the file at a path,
 * recreate it or fail and leave it alone. Small subclasses answer the base class's questions and
 * count them, while a fixture supplies a temporary folder, a test clock and one file path. Tests
 * typically prepare a file, call InitializeDatabase() with a schema version, then compare the
 * object's state, the log and the file's contents as read by Sql(). A file proved to have another
 * version or a foreign content is replaced; one that is busy, damaged or a folder makes
 * initialisation fail and stays. The later tests cover failed builds, failed SCHEMA writes and the
 * signature stored in that table.
 */
#include "Shared/KivOpt/SqliteDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Shared/KivOpt/tests/KivSqliteShell.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr int64_t kStartMs = 1700000000000LL;  // 2023-11-14, in the clock's milliseconds

// A database with one table, recording what the base class asks of it.
class ItemsDatabase : public SqliteDatabase {
 public:
  // A kept file leads to one call here and a missing file to none, so the counter tells the two
  // paths apart. Answering true discards a file even when its version matches.
  bool MustResetDatabase(DatabaseHandle&, int32_t creationDate) override {
    ++mustResetCalls;
    askedCreationDate = creationDate;
    return resetAnswer;
  }
  bool PostInitializationProcessing(DatabaseHandle&, bool isNew) override {
    postInitIsNew = isNew;
    return postInitAnswer;
  }
  // Without "if not exists" this statement fails on a file that already has ITEMS. Opening a kept
  // file can therefore succeed only if the tables are not created again.
  bool InitializeTables(DatabaseHandle& handle) override {
    return handle.Execute("create table ITEMS (name text)", KIV_DB_WHERE);
  }

  int mustResetCalls = 0;
  int32_t askedCreationDate = 0;
  bool resetAnswer = false;
  // -1 means that PostInitializationProcessing() has not run. The hook stores 0 or 1, so a check
  // for 0 also proves that it was called.
  int postInitIsNew = -1;
  bool postInitAnswer = true;
};

// Overrides nothing, so its InitializeTables() step fails. That gives the tests a build that stops
// after SCHEMA exists but before the tables do.
class BareDatabase : public SqliteDatabase {};

// A database file of the given version holding one item.
void CreateFileWithItem(const std::string& file, int32_t version, const char* item) {
  ItemsDatabase db;
  ASSERT_TRUE(db.InitializeDatabase(KivUtf8String(file), version));
  DatabaseHandle handle(*db.GetDatabase());
  DatabaseStatement insert(handle, "insert into ITEMS values (?)");
  ASSERT_TRUE(insert.BindText(1, item));
  ASSERT_TRUE(insert.Execute(KIV_DB_WHERE));
}

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  SqliteDatabaseTest() : _clock(kStartMs), _file(_dir.File("catalogue.db")), _path(_file) {}

  // Reads the file by its path, not through the database object under test, so it shows what was
  // really stored. A row comes back as text with "|" between columns and a newline at its end,
  // such as "1700000000|1700003600\n".
  std::string Sql(const std::string& sql) { return kivtest::Sqlite3(_file, sql); }

  // Members are built in the order declared here: _file needs _dir, and _path needs _file. Moving
  // one above the member it depends on would use an object that is not yet constructed.
  kivtest::TempDir _dir;
  KivScopedTestClock _clock;
  std::string _file;
  KivUtf8String _path;
};

TEST_F(SqliteDatabaseTest, MissingFileIsCreated) {
  kivtest::LogCapture log(0);
  ItemsDatabase db;
  ASSERT_TRUE(db.InitializeDatabase(_path, 3));
  EXPECT_TRUE(db.IsInitialized());
  EXPECT_TRUE(db.IsNewDatabase());
  EXPECT_EQ(db.postInitIsNew, 1);
  EXPECT_EQ(db.mustResetCalls, 0);
  // The clock counts milliseconds and the stored dates are in seconds: 1700000000000 / 1000 =
  // 1700000000.
  EXPECT_EQ(db.GetCreationDate(), 1700000000);
  EXPECT_EQ(db.GetMaintenanceDate(), 1700000000);
  EXPECT_NE(db.GetDatabaseSignature(), 0);
  EXPECT_TRUE(log.Contains("database initialized with SCHEMA 3"));
  // SQLite keeps the text of the CREATE statement, so a change of spacing or column order in it
  // fails this comparison.
  EXPECT_EQ(Sql(".schema SCHEMA"),
            "CREATE TABLE SCHEMA ( SchemaVersion integer primary key not null, Signature integer, "
            "CreationDate integer, MaintenanceDate integer );\n");
  EXPECT_EQ(Sql("select SchemaVersion, Signature, CreationDate, MaintenanceDate from SCHEMA;"),
            "3|" + std::to_string(db.GetDatabaseSignature()) + "|1700000000|1700000000\n");
  DatabaseHandle handle(*db.GetDatabase());
  EXPECT_TRUE(handle.Execute("insert into ITEMS values ('x')"));
}

TEST_F(SqliteDatabaseTest, FileOfTheCodesVersionIsKept) {
  int32_t signature;
  {
    ItemsDatabase db;
    ASSERT_TRUE(db.InitializeDatabase(_path, 3));
    signature = db.GetDatabaseSignature();
    DatabaseHandle handle(*db.GetDatabase());
    ASSERT_TRUE(handle.Execute("insert into ITEMS values ('kept')"));
  }
  // One day passes between the two starts. A creation date that is still 1700000000 must then come
  // from the file, since the clock would now give 1700086400.
  _clock.Advance(86400 * 1000);
  ItemsDatabase db;
  ASSERT_TRUE(db.InitializeDatabase(_path, 3));
  EXPECT_FALSE(db.IsNewDatabase());
  EXPECT_EQ(db.postInitIsNew, 0);
  EXPECT_EQ(db.mustResetCalls, 1);
  EXPECT_EQ(db.askedCreationDate, 1700000000);
  EXPECT_EQ(db.GetDatabaseSignature(), signature);
  EXPECT_EQ(Sql("select name from ITEMS;"), "kept\n");

  kivtest::LogCapture log(0);
  // A second call on an initialised object returns true and logs the misuse, even though it asks
  // for version 4 and the file was opened as 3.
  EXPECT_TRUE(db.InitializeDatabase(_path, 4));
  EXPECT_TRUE(log.Contains("SqliteDatabase: InitializeDatabase() invoked more than once"));
}

TEST_F(SqliteDatabaseTest, MaintenanceDateIsStoredAndReadBack) {
  {
    ItemsDatabase db;
    ASSERT_TRUE(db.InitializeDatabase(_path, 1));
    // An hour is 3600 * 1000 ms, so the maintenance date becomes 1700000000 + 3600 = 1700003600
    // while the creation date stays.
    _clock.Advance(3600 * 1000);
    DatabaseHandle handle(*db.GetDatabase());
    db.SetMaintenanceDate(handle);
    EXPECT_EQ(db.GetMaintenanceDate(), 1700003600);
  }
  EXPECT_EQ(Sql("select CreationDate, MaintenanceDate from SCHEMA;"), "1700000000|1700003600\n");
  ItemsDatabase db;
  ASSERT_TRUE(db.InitializeDatabase(_path, 1));
  EXPECT_EQ(db.GetCreationDate(), 1700000000);
  EXPECT_EQ(db.GetMaintenanceDate(), 1700003600);
}

// Files that are shown to be of another version or not one of the system's databases.
TEST_F(SqliteDatabaseTest, OtherFilesAreRecreated) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"older version", [](const std::string& f) { CreateFileWithItem(f, 2, "old"); }},
      {"newer version", [](const std::string& f) { CreateFileWithItem(f, 4, "new"); }},
      {"no SCHEMA table",
       [](const std::string& f) { kivtest::Sqlite3(f, "create table ITEMS (name text); insert into ITEMS values ('old');"); }},
      {"SCHEMA without a row",
       [](const std::string& f) {
         kivtest::Sqlite3(f, "create table SCHEMA (SchemaVersion integer); create table ITEMS (name "
                             "text); insert into ITEMS values ('old');");
       }},
      {"empty file", [](const std::string& f) { kivtest::WriteFile(f, ""); }},
      {"not a database", [](const std::string& f) { kivtest::WriteFile(f, std::string(4096, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the database built by the previous case, as the makers create their tables in a
    // fresh file. In the first pass there is nothing to remove and the result is ignored.
    unlink(_file.c_str());
    c.make(_file);
    kivtest::LogCapture log(0);
    ItemsDatabase db;
    ASSERT_TRUE(db.InitializeDatabase(_path, 3));
    EXPECT_TRUE(db.IsNewDatabase());
    EXPECT_TRUE(log.Contains("need to be unlinked"));
    // A count of 0 says two things: the table exists again, and the item of the old file is gone.
    EXPECT_EQ(Sql("select count(*) from ITEMS;"), "0\n");
    EXPECT_EQ(Sql("select SchemaVersion from SCHEMA;"), "3\n");
  }
}

TEST_F(SqliteDatabaseTest, SubclassCanAskForAReset) {
  CreateFileWithItem(_file, 3, "old");
  ItemsDatabase db;
  // Must be set before InitializeDatabase(), which asks the question while it runs. The version
  // matches here, so this answer alone causes the reset.
  db.resetAnswer = true;
  ASSERT_TRUE(db.InitializeDatabase(_path, 3));
  EXPECT_EQ(db.mustResetCalls, 1);
  EXPECT_TRUE(db.IsNewDatabase());
  EXPECT_EQ(Sql("select count(*) from ITEMS;"), "0\n");
}

// A recreated file (or a missing one) starts without the journals of the file it
// replaces: a real write-ahead log with uncommitted-to-file rows, and stale leftovers.
TEST_F(SqliteDatabaseTest, JournalsGoWithARecreatedFile) {
  const std::string journals[] = {_file + "-wal", _file + "-shm", _file + "-journal"};
  CreateFileWithItem(_file, 2, "old");
  {
    // Keep a copy of a live log holding a row that only the log has.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(_file.c_str(), &db), SQLITE_OK);
    // With automatic checkpoints off, the inserted row stays in the log and is not moved to the
    // main file while the connection is open.
    ASSERT_EQ(sqlite3_exec(db, "pragma journal_mode=wal; pragma wal_autocheckpoint=0; "
                               "insert into ITEMS values ('only in the log');",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    // Closing the last connection checkpoints the log and deletes it. The copy is therefore taken
    // before the close and put back after it, which leaves a real log beside the file.
    ASSERT_EQ(kivtest::RunCommand("cp " + journals[0] + " " + _dir.File("wal.copy")), 0);
    sqlite3_close(db);
    ASSERT_EQ(kivtest::RunCommand("cp " + _dir.File("wal.copy") + " " + journals[0]), 0);
    ASSERT_TRUE(kivtest::WriteFile(journals[1], std::string(32768, '\0')));
    ASSERT_TRUE(kivtest::WriteFile(journals[2], std::string(512, 'j')));
  }
  // The first pass replaces the version 2 file with its journals. The second deletes the file
  // which that pass built and leaves only stale journals at the path.
  for (bool mainFileMissing : {false, true}) {
    SCOPED_TRACE(mainFileMissing);
    if (mainFileMissing) {
      unlink(_file.c_str());
      for (const auto& journal : journals) ASSERT_TRUE(kivtest::WriteFile(journal, "stale"));
    }
    ItemsDatabase db;
    ASSERT_TRUE(db.InitializeDatabase(_path, 3));
    EXPECT_TRUE(db.IsNewDatabase());
    // The database is still open here, so the new build must not have left a journal of its own
    // either.
    for (const auto& journal : journals) EXPECT_NE(access(journal.c_str(), F_OK), 0) << journal;
    EXPECT_EQ(Sql("select count(*) from ITEMS;"), "0\n");
    EXPECT_EQ(Sql("select SchemaVersion from SCHEMA;"), "3\n");
  }
}

// A file that cannot be read now is a user's catalogue: the initialisation fails and the
// file stays as it is.
TEST_F(SqliteDatabaseTest, BusyFileIsReportedAndKept) {
  CreateFileWithItem(_file, 3, "precious");
  {
    kivtest::SqliteLockHolder lock(_file);
    ASSERT_TRUE(lock.Held());
    kivtest::LogCapture log(0);
    ItemsDatabase db;
    // With no waiting time the lock is reported at once. It has to be set before
    // InitializeDatabase(), which makes the first read. Error 5 in the log is SQLITE_BUSY.
    db.SetBusyTimeout(0);
    EXPECT_FALSE(db.InitializeDatabase(_path, 3));
    EXPECT_FALSE(db.IsInitialized());
    EXPECT_TRUE(log.Contains("Database Error: database busy"));
    EXPECT_TRUE(log.Contains("INIT FAILURE: cannot read the schema, file kept (error 5)"));
    EXPECT_FALSE(log.Contains("need to be unlinked"));
  }
  EXPECT_EQ(Sql("select name from ITEMS;"), "precious\n");
  ItemsDatabase db;
  EXPECT_TRUE(db.InitializeDatabase(_path, 3));  // once the lock is gone
  EXPECT_FALSE(db.IsNewDatabase());
}

TEST_F(SqliteDatabaseTest, CorruptFileIsReportedAndKept) {
  {
    ItemsDatabase db;
    ASSERT_TRUE(db.InitializeDatabase(_path, 3));
  }
  // Keep the header (so it is an SQLite file) and spoil the schema page after it.
  std::string bytes = kivtest::ReadFile(_file);
  ASSERT_GT(bytes.size(), 200u);
  // The SQLite header takes the first 100 bytes, so writing starts after it. The size check above
  // ensures that at least 100 bytes are spoiled.
  for (std::size_t i = 100; i < bytes.size() && i < 4096; ++i) bytes[i] = '\xA5';
  ASSERT_TRUE(kivtest::WriteFile(_file, bytes));
  kivtest::LogCapture log(0);
  ItemsDatabase db;
  EXPECT_FALSE(db.InitializeDatabase(_path, 3));
  EXPECT_FALSE(log.Contains("need to be unlinked"));
  EXPECT_EQ(kivtest::ReadFile(_file), bytes);
}

// Something that is not a file at the path is left alone.
TEST_F(SqliteDatabaseTest, FolderAtThePathIsReportedAndKept) {
  ASSERT_EQ(mkdir(_file.c_str(), 0700), 0);
  kivtest::LogCapture log(0);
  ItemsDatabase db;
  EXPECT_FALSE(db.InitializeDatabase(_path, 3));
  EXPECT_TRUE(log.Contains("SqliteDatabase <" + _file +
                           "> INIT FAILURE: cannot open the file to check its schema"));
  EXPECT_FALSE(log.Contains("need to be unlinked"));
  struct stat info;
  ASSERT_EQ(stat(_file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(SqliteDatabaseTest, ZeroOrMissingSignatureFailsVerification) {
  for (const char* value : {"0", "NULL"}) {
    SCOPED_TRACE(value);
    unlink(_file.c_str());
    {
      ItemsDatabase db;
      ASSERT_TRUE(db.InitializeDatabase(_path, 3));
    }
    // The version still matches, so the file passes that test and fails on its signature. NULL has
    // to end in the same "signature is 0" failure as a stored 0.
    Sql(std::string("update SCHEMA set Signature = ") + value + ";");
    kivtest::LogCapture log(0);
    ItemsDatabase db;
    EXPECT_FALSE(db.InitializeDatabase(_path, 3));
    EXPECT_TRUE(log.Contains("INIT FAILURE: : cannot verify schema version or signature is 0"));
    EXPECT_TRUE(log.Contains("Assertion failure <_databaseSignature != 0>"));
    EXPECT_EQ(Sql("select count(*) from ITEMS;"), "0\n");  // kept
  }
}

TEST_F(SqliteDatabaseTest, InitialisationFailures) {
  kivtest::LogCapture log(0);
  {
    BareDatabase db;
    EXPECT_FALSE(db.InitializeDatabase(KivUtf8String(""), 1));
    EXPECT_TRUE(log.Contains("SqliteDatabase init FAILURE: database file specification is empty"));
  }
  {
    BareDatabase db;
    EXPECT_FALSE(db.InitializeDatabase(_path, 1));
    EXPECT_TRUE(log.Contains("INIT FAILURE: InitializeTables() failed"));
  }
  // Whatever the failed build left, the next block starts without a file and so reaches
  // PostInitializationProcessing() through a new build.
  unlink(_file.c_str());
  {
    ItemsDatabase db;
    db.postInitAnswer = false;
    EXPECT_FALSE(db.InitializeDatabase(_path, 1));
    EXPECT_FALSE(db.IsInitialized());
    EXPECT_TRUE(log.Contains("INIT FAILURE: PostInitializationProcessing() failed"));
  }
  {
    BareDatabase db;
    // SQLite creates a missing file but not missing folders, so the connection itself fails.
    EXPECT_FALSE(db.InitializeDatabase(KivUtf8String(_dir.File("no/such/folder.db")), 1));
    EXPECT_TRUE(log.Contains("INIT FAILURE: cannot not connected - exiting"));
  }
}

// A new file whose build fails is removed, so that the next start builds it whole instead
// of keeping its SCHEMA row without the tables; a file that was built keeps.
TEST_F(SqliteDatabaseTest, FileWhoseBuildFailsIsRemoved) {
  kivtest::LogCapture log(0);
  for (bool hadOldVersion : {false, true}) {
    SCOPED_TRACE(hadOldVersion);
    unlink(_file.c_str());
    if (hadOldVersion) CreateFileWithItem(_file, 2, "old");
    BareDatabase failing;  // creates SCHEMA, then cannot create its tables
    EXPECT_FALSE(failing.InitializeDatabase(_path, 3));
    EXPECT_NE(access(_file.c_str(), F_OK), 0);
    EXPECT_TRUE(log.Contains("incomplete new file removed"));
    ItemsDatabase db;
    ASSERT_TRUE(db.InitializeDatabase(_path, 3));
    EXPECT_TRUE(db.IsNewDatabase());
    DatabaseHandle handle(*db.GetDatabase());
    EXPECT_TRUE(handle.Execute("insert into ITEMS values ('x')"));
  }
  unlink(_file.c_str());
  {
    ItemsDatabase db;
    // This failure comes after the tables were built, so the file is complete and stays. The next
    // start finds it and does not report a new database.
    db.postInitAnswer = false;
    EXPECT_FALSE(db.InitializeDatabase(_path, 3));
  }
  ItemsDatabase db;
  ASSERT_TRUE(db.InitializeDatabase(_path, 3));
  EXPECT_FALSE(db.IsNewDatabase());
}

// Writes of the SCHEMA row that fail (the file locked by another process) are reported;
// a failed signature keeps the one the file still holds.
TEST_F(SqliteDatabaseTest, FailedSchemaWritesAreReported) {
  ItemsDatabase db;
  db.SetBusyTimeout(0);
  ASSERT_TRUE(db.InitializeDatabase(_path, 3));
  const int32_t signature = db.GetDatabaseSignature();
  DatabaseHandle handle(*db.GetDatabase());
  // Taken only after InitializeDatabase(), whose own writes need the file unlocked.
  kivtest::SqliteLockHolder lock(_file);
  ASSERT_TRUE(lock.Held());
  kivtest::LogCapture log(0);
  // If the write went through, the maintenance date would read 1700000005, so the 1700000000 found
  // at the end proves that nothing was stored.
  _clock.Advance(5000);
  EXPECT_FALSE(db.GenerateSignature(handle));
  EXPECT_EQ(db.GetDatabaseSignature(), signature);
  db.SetMaintenanceDate(handle);
  EXPECT_TRUE(log.Contains("SqliteDatabase <" + _file + ">: fail to set maintenance date"));
  // One message for the signature and one for the maintenance date.
  EXPECT_EQ(log.Count("Database Error: database busy"), 2);
  lock.Release();
  EXPECT_EQ(Sql("select Signature, MaintenanceDate from SCHEMA;"),
            std::to_string(signature) + "|1700000000\n");
}

class ScriptedRandom : public KivSignatureRandom {
 public:
  // Hands out the four values in turn and then starts over.
  long Draw() override { return kDraws[_draw++ % 4]; }

 private:
  static constexpr long kDraws[] = {0, 0, 0x12345, 0x7};
  int _draw = 0;
};

TEST_F(SqliteDatabaseTest, SignatureIsNeverZero) {
  ScriptedRandom scripted;
  {
    KivScopedSeam<KivSignatureRandom> seam(&scripted);
    ItemsDatabase db;
    ASSERT_TRUE(db.InitializeDatabase(_path, 1));
    // The first two draws would give signature 0 and are discarded. Of 0x12345 the low 16 bits,
    // 0x2345, are kept, and 0x7 fills the upper half: 0x70000 | 0x2345 = 0x72345.
    EXPECT_EQ(db.GetDatabaseSignature(), (0x7 << 16) | 0x2345);
  }
  ItemsDatabase again;
  EXPECT_TRUE(again.InitializeDatabase(_path, 1));  // and a later start accepts it
}

// Signatures depend on the clock: two files built in the same millisecond share one, and a single
// millisecond more gives another. They cannot tell apart files made at the same instant.
TEST_F(SqliteDatabaseTest, SignaturesOfOneMillisecondAreEqual) {
  ItemsDatabase a;
  ItemsDatabase b;
  ASSERT_TRUE(a.InitializeDatabase(_path, 1));
  ASSERT_TRUE(b.InitializeDatabase(KivUtf8String(_dir.File("other.db")), 1));
  EXPECT_EQ(a.GetDatabaseSignature(), b.GetDatabaseSignature());
  _clock.Advance(1);
  DatabaseHandle handle(*b.GetDatabase());
  ASSERT_TRUE(b.GenerateSignature(handle));
  EXPECT_NE(a.GetDatabaseSignature(), b.GetDatabaseSignature());
  // Sql() reads the file of a, which shows that a new signature for b left it untouched.
  EXPECT_EQ(Sql("select Signature from SCHEMA;"), std::to_string(a.GetDatabaseSignature()) + "\n");
}

}  // namespace
