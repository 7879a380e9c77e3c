#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivOpt/Database.h"
#include "Shared/KivOpt/DatabaseBlob.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/tests/KivSqliteShell.h"
#include "tests/support/KivTestSupport.h"

namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() : _file(_dir.File("test.db")), _pool(KivUtf8String(_file)) {}

  void Exec(const char* sql) {
    DatabaseHandle handle(_pool);
    ASSERT_TRUE(handle.Execute(sql, KIV_DB_WHERE)) << sql;
  }

  kivtest::TempDir _dir;
  std::string _file;
  Database _pool;
};

TEST_F(DatabaseTest, PoolReusesTheConnectionThatWaitedLongest) {
  sqlite3* first;
  {
    DatabaseHandle handle(_pool);
    ASSERT_TRUE(handle.IsValid());
    first = handle.GetConnection();
  }
  for (int i = 0; i < 2; ++i) {
    DatabaseHandle handle(_pool);
    EXPECT_EQ(handle.GetConnection(), first);
  }
  sqlite3* releasedFirst;
  {
    auto a = std::make_unique<DatabaseHandle>(_pool);
    DatabaseHandle b(_pool);
    EXPECT_NE(a->GetConnection(), b.GetConnection());
    releasedFirst = a->GetConnection();
    a.reset();
  }
  DatabaseHandle next(_pool);
  EXPECT_EQ(next.GetConnection(), releasedFirst);
  EXPECT_TRUE(_pool.TestConnection());
}

// Counting allocations takes one process-wide mutex in every SQLite allocation, which the
// readers of a server queue on: the pools' connections allocate without it.
TEST_F(DatabaseTest, ConnectionsAllocateWithoutTheProcessWideCount) {
  Exec("create table t (n integer, s text)");
  Exec("with recursive c(n) as (select 1 union all select n + 1 from c where n < 2000) "
       "insert into t select n, hex(randomblob(40)) from c");
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.Query("select s from t order by s"));
  int rows = 0;
  while (handle.Next(KIV_DB_WHERE)) ++rows;
  EXPECT_EQ(rows, 2000);
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

// The pool has a ceiling: a handle asked for past it waits for one to come back, at most
// the busy time-out, and never opens another connection.
TEST_F(DatabaseTest, HandlesPastTheCeilingWaitBoundedForAReturnedOne) {
  KivScopedTestClock clock;
  kivtest::LogCapture log(0);
  _pool.SetPoolLimits(4, 1, 30000);
  _pool.SetBusyTimeout(2000);
  std::vector<std::unique_ptr<DatabaseHandle>> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(std::make_unique<DatabaseHandle>(_pool));
  sqlite3* returned = handles.back()->GetConnection();

  std::unique_ptr<DatabaseHandle> waited;
  std::thread waiter([&] { waited = std::make_unique<DatabaseHandle>(_pool); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(_pool.GetOpenConnectionCount(), 4u);
  handles.pop_back();
  waiter.join();
  ASSERT_TRUE(waited->IsValid());
  EXPECT_EQ(waited->GetConnection(), returned);

  // Nothing comes back: the wait ends at the time-out with no connection.
  std::unique_ptr<DatabaseHandle> refused;
  std::thread late([&] { refused = std::make_unique<DatabaseHandle>(_pool); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(2000);
  late.join();
  EXPECT_FALSE(refused->IsValid());
  EXPECT_EQ(_pool.GetOpenConnectionCount(), 4u);
  EXPECT_TRUE(log.Contains("SqliteDatabase: no connection came back within 2000 ms (4 in use)"));
}

// A burst's connections close once a whole idle interval went by without a handle needing
// them, down to the floor; those a steady load keeps using stay.
TEST_F(DatabaseTest, IdleConnectionsCloseDownToTheFloor) {
  KivScopedTestClock clock;
  _pool.SetPoolLimits(32, 2, 30000);
  Exec("create table t (n)");
  {
    std::vector<std::unique_ptr<DatabaseHandle>> burst;
    for (int i = 0; i < 12; ++i) burst.push_back(std::make_unique<DatabaseHandle>(_pool));
  }
  EXPECT_EQ(_pool.GetOpenConnectionCount(), 12u);
  // The interval the burst happened in needed them all.
  clock.Advance(30000);
  EXPECT_EQ(_pool.CloseIdleConnections(), 0u);
  // Through the next one three at a time were in use: nine were not needed, down to three.
  {
    std::vector<std::unique_ptr<DatabaseHandle>> steady;
    for (int i = 0; i < 3; ++i) steady.push_back(std::make_unique<DatabaseHandle>(_pool));
  }
  clock.Advance(29999);
  EXPECT_EQ(_pool.CloseIdleConnections(), 0u);
  clock.Advance(1);
  EXPECT_EQ(_pool.CloseIdleConnections(), 9u);
  EXPECT_EQ(_pool.GetOpenConnectionCount(), 3u);
  // Left alone, the pool goes to its floor and stays there; what is left still works.
  clock.Advance(30000);
  EXPECT_EQ(_pool.CloseIdleConnections(), 1u);
  clock.Advance(30000);
  EXPECT_EQ(_pool.CloseIdleConnections(), 0u);
  EXPECT_EQ(_pool.GetOpenConnectionCount(), 2u);
  DatabaseHandle handle(_pool);
  EXPECT_EQ(handle.QueryInt("select count(*) from t"), 0);
}

TEST_F(DatabaseTest, ReleasingAForeignConnectionFails) {
  kivtest::LogCapture log(0);
  sqlite3* foreign = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &foreign), SQLITE_OK);
  sqlite3* kept = foreign;
  EXPECT_FALSE(_pool.ReleaseHandle(foreign));
  EXPECT_EQ(foreign, kept);
  sqlite3* none = nullptr;
  EXPECT_FALSE(_pool.ReleaseHandle(none));
  EXPECT_TRUE(log.Contains("<adoptedHandleIfNoError != NULL>"));
  sqlite3_close(foreign);
}

TEST_F(DatabaseTest, UnopenableFileGivesAnInvalidHandle) {
  kivtest::LogCapture log(0);
  Database pool(KivUtf8String(_dir.File("missing-folder/test.db")));
  DatabaseHandle handle(pool);
  EXPECT_FALSE(handle.IsValid());
  EXPECT_FALSE(handle.Execute("create table t (a)"));
  EXPECT_FALSE(handle.Query("select 1"));
  EXPECT_EQ(handle.QueryInt("select 1"), -1);
  EXPECT_FALSE(pool.TestConnection());
  EXPECT_TRUE(log.Contains("SqliteDatabase: GetHandle() failed to connect - unable to open database file"));
  EXPECT_TRUE(log.Contains("Received NULL handle from GetHandle(), trying tp open DB file"));
  EXPECT_TRUE(log.Contains("DatabaseStatement::DatabaseStatement: error: handle is null"));
  EXPECT_EQ(handle.GetChanges(), 0);
  EXPECT_EQ(handle.GetLastInsertRowId(), 0);
  EXPECT_TRUE(log.Contains("Assertion failure <_handle>"));
}

TEST_F(DatabaseTest, QueriesReadColumnsByName) {
  Exec("create table t (name text, n integer, big integer, x real, b blob)");
  {
    DatabaseHandle handle(_pool);
    ASSERT_TRUE(handle.Execute("insert into t values ('one', 1, 5000000000, 1.5, x'00ff')"));
    EXPECT_EQ(handle.GetLastInsertRowId(), 1);
    EXPECT_EQ(handle.GetChanges(), 1);
    ASSERT_TRUE(handle.Execute("insert into t values (NULL, NULL, NULL, NULL, NULL)"));
    ASSERT_TRUE(handle.Query("select * from t order by rowid"));
    EXPECT_FALSE(handle.Query("select 2"));  // one query at a time; the first goes on
    ASSERT_TRUE(handle.Next(KIV_DB_WHERE));
    EXPECT_STREQ(handle.GetText("name"), "one");
    EXPECT_EQ(handle.GetInt("n"), 1);
    EXPECT_EQ(handle.GetInt64("big"), 5000000000LL);
    EXPECT_DOUBLE_EQ(handle.GetDouble("x"), 1.5);
    const void* data;
    int32_t size;
    ASSERT_TRUE(handle.GetBlob("b", &data, &size));
    ASSERT_EQ(size, 2);
    EXPECT_EQ(static_cast<const unsigned char*>(data)[1], 0xff);
    EXPECT_FALSE(handle.IsNull("name"));
    ASSERT_TRUE(handle.Next(KIV_DB_WHERE));
    EXPECT_STREQ(handle.GetText("name"), "");
    EXPECT_TRUE(handle.IsNull("name"));
    EXPECT_EQ(handle.GetInt("n"), 0);
    EXPECT_FALSE(handle.Next(KIV_DB_WHERE));
    handle.EndQuery();
    EXPECT_TRUE(handle.Query("select 2"));
  }
}

TEST_F(DatabaseTest, UnknownColumnsAndMissingRows) {
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.Query("select 1 as a, 2 as a, 3 as b"));
  ASSERT_TRUE(handle.Next());
  EXPECT_EQ(handle.GetQuery()->getColumnIndex("a", true), 1);  // the later of two alike
  EXPECT_EQ(handle.GetInt("a"), 2);
  kivtest::LogCapture log(0);
  EXPECT_TRUE(handle.IsNull("nope"));
  EXPECT_EQ(log.Count("unknown column"), 0);
  EXPECT_TRUE(handle.IsNull("nope", true));
  EXPECT_EQ(handle.GetInt("B"), 0);  // names are case-sensitive
  EXPECT_EQ(log.Count("DatabaseQuery::getColumnIndex(): unknown column <"), 2);
  handle.EndQuery();
  log.Clear();
  EXPECT_EQ(handle.GetInt("a"), 0);
  handle.EndQuery();
  EXPECT_FALSE(handle.Next());
  EXPECT_EQ(log.Count("Assertion failure <_query.get()>"), 3);
  DatabaseQuery noRowYet(handle, "select 1 as a");
  EXPECT_EQ(noRowYet.GetInt("a"), 0);
  EXPECT_EQ(noRowYet.GetColumnInt(0), 0);
  EXPECT_GE(log.Count("Assertion failure <_hasRow>"), 2);
}

// A column's null is told by place: a value, a null, no row, no such column.
TEST_F(DatabaseTest, ColumnsByPlaceTellTheirNulls) {
  DatabaseHandle handle(_pool);
  DatabaseQuery query(handle, "select 0, null, '' union all select null, 7, 'x'");
  kivtest::LogCapture log(0);
  EXPECT_TRUE(query.IsColumnNull(0));  // no row yet
  ASSERT_TRUE(query.Next());
  EXPECT_FALSE(query.IsColumnNull(0));
  EXPECT_TRUE(query.IsColumnNull(1));
  EXPECT_FALSE(query.IsColumnNull(2));
  EXPECT_TRUE(query.IsColumnNull(3));
  ASSERT_TRUE(query.Next());
  EXPECT_TRUE(query.IsColumnNull(0));
  EXPECT_FALSE(query.IsColumnNull(1));
  EXPECT_TRUE(query.IsColumnNull(-1));
  EXPECT_EQ(log.Count("Assertion failure <index >= 0>"), 1);
  EXPECT_FALSE(query.Next());
  EXPECT_TRUE(query.IsColumnNull(1));
}

// A list of columns is placed once per statement, each list apart; a walk then reads by
// place: whole bytes (NULs kept), numbers, nulls; a column the result lacks is -1.
TEST_F(DatabaseTest, ColumnListsArePlacedOncePerStatement) {
  DatabaseHandle handle(_pool);
  DatabaseQuery query(handle, "select 1 as a, x'610062' as t, 2 as a, 2.5 as r union all select 4, null, 5, null");
  static constexpr const char* kList[] = {"a", "missing", "t", "r"};
  static constexpr const char* kOther[] = {"r"};
  ASSERT_TRUE(query.Next());
  const std::span<const int32_t> places = query.ColumnPlaces(kList);
  EXPECT_EQ(std::vector<int32_t>(places.begin(), places.end()), (std::vector<int32_t>{2, -1, 1, 3}));
  EXPECT_EQ(query.ColumnPlaces(kOther)[0], 3);
  EXPECT_EQ(query.ColumnPlaces(kList).data(), places.data());  // kept, not placed again
  EXPECT_EQ(query.GetColumnInt(places[0]), 2);
  EXPECT_EQ(query.GetColumnBytes(places[2]), std::string_view("a\0b", 3));
  EXPECT_DOUBLE_EQ(query.GetColumnDouble(places[3]), 2.5);
  ASSERT_TRUE(query.Next());
  EXPECT_EQ(query.GetColumnInt64(places[0]), 5);
  EXPECT_TRUE(query.GetColumnBytes(places[2]).empty());
  EXPECT_TRUE(query.IsColumnNull(places[3]));
  EXPECT_DOUBLE_EQ(query.GetColumnDouble(places[3]), 0.0);
  EXPECT_FALSE(query.Next());
  EXPECT_TRUE(query.GetColumnBytes(places[2]).empty());  // no row
}

// The places stay with the statement on its connection: the next run of the same text
// finds them kept, and a schema change that alters the result places the list anew.
TEST_F(DatabaseTest, ColumnPlacesAreKeptWithTheStatement) {
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.Execute("create table kept (a, b)"));
  ASSERT_TRUE(handle.Execute("insert into kept values (1, 2)"));
  static constexpr const char* kList[] = {"b", "c"};
  const int32_t* first = nullptr;
  {
    DatabaseQuery query(handle, "select * from kept");
    ASSERT_TRUE(query.Next());
    first = query.ColumnPlaces(kList).data();
    EXPECT_EQ(query.ColumnPlaces(kList)[1], -1);
  }
  {
    DatabaseQuery query(handle, "select * from kept");
    ASSERT_TRUE(query.Next());
    EXPECT_EQ(query.ColumnPlaces(kList).data(), first);
    EXPECT_EQ(query.GetColumnInt(query.ColumnPlaces(kList)[0]), 2);
  }
  ASSERT_TRUE(handle.Execute("alter table kept add column c default 3"));
  DatabaseQuery query(handle, "select * from kept");
  ASSERT_TRUE(query.Next());
  const std::span<const int32_t> places = query.ColumnPlaces(kList);
  ASSERT_EQ(places[1], 2);
  EXPECT_EQ(query.GetColumnInt(places[1]), 3);
}

// A walk's loop stops on its end and on a failed step alike: only StepFailed tells them apart.
TEST_F(DatabaseTest, AWalkCutShortByAnErrorIsToldFromItsEnd) {
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.Execute("create table numbers (n integer)"));
  ASSERT_TRUE(handle.Execute("insert into numbers values (1), (2), (-9223372036854775808), (4)"));
  kivtest::LogCapture log(0);
  const struct {
    const char* sql;
    int rows;
    bool failed;
  } cases[] = {
      {"select n from numbers order by rowid", 4, false},
      {"select abs(n) from numbers order by rowid", 2, true},  // integer overflow on the third
      {"select n from numbers where n > 100", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    DatabaseQuery query(handle, c.sql);
    ASSERT_TRUE(query.IsValid());
    EXPECT_FALSE(query.StepFailed());
    int rows = 0;
    while (query.Next(KIV_DB_WHERE)) ++rows;
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(query.StepFailed(), c.failed);
    query.Reset();
    EXPECT_FALSE(query.StepFailed());
  }
  // A walk its reader stops is no failure.
  DatabaseQuery query(handle, "select n from numbers");
  ASSERT_TRUE(query.Next());
  EXPECT_FALSE(query.StepFailed());
  EXPECT_TRUE(log.Contains("integer overflow"));  // the failure is logged
}

// A statement that did not prepare refuses every use with false or a default.
TEST_F(DatabaseTest, StatementThatDidNotPrepare) {
  DatabaseHandle handle(_pool);
  kivtest::LogCapture log(0);
  DatabaseQuery query(handle, "select from nowhere");
  EXPECT_FALSE(query.IsValid());
  EXPECT_FALSE(query.BindInt(1, 1));
  EXPECT_FALSE(query.BindText(1, "x"));
  EXPECT_FALSE(query.Next(KIV_DB_WHERE));
  EXPECT_FALSE(query.Execute(KIV_DB_WHERE));
  EXPECT_FALSE(query.Reset());
  EXPECT_EQ(query.getColumnIndex("a", true), -1);
  EXPECT_STREQ(query.GetText("a"), "");
  EXPECT_TRUE(query.IsNull("a"));
  EXPECT_EQ(log.Count("Assertion failure <_stmt>"), 9);  // one at the prepare, one per use
  EXPECT_EQ(handle.GetLastError(), SQLITE_ERROR);
}

TEST_F(DatabaseTest, QueryIntTellsAFailureFromAZero) {
  Exec("create table t (a integer)");
  Exec("insert into t values (7)");
  Exec("insert into t values (8)");
  DatabaseHandle handle(_pool);
  kivtest::LogCapture log(0);
  EXPECT_EQ(handle.QueryInt("select count(*) from t"), 2);
  EXPECT_EQ(handle.QueryInt("select count(* from t"), -1);
  EXPECT_EQ(handle.QueryInt("select a from t where a > 100"), 0);
  int32_t value = 99;
  EXPECT_TRUE(handle.QueryInt("select max(a) from t", &value));
  EXPECT_EQ(value, 8);
  EXPECT_TRUE(handle.QueryInt("select a from t where a > 100", &value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(handle.QueryInt("select count(* from t", &value));
  // A step that fails (here: the function fails at run time) is an error, not a 0.
  EXPECT_EQ(handle.QueryInt("select CANONIZE(NULL)"), 0);
  EXPECT_FALSE(handle.QueryInt("select CANONIZE(NULL)", &value));
  EXPECT_EQ(handle.GetLastError(), SQLITE_ERROR);
  EXPECT_TRUE(log.Contains("SQL function LumivastCanonicalize() called with invalid arguments."));
}

// SEARCHLIKE: LIKE's "%" and "_" on texts whose letters are folded to one case.
TEST_F(DatabaseTest, SearchLikeIgnoresTheCaseOfEveryLetter) {
  DatabaseHandle handle(_pool);
  const struct {
    const char* text;
    const char* pattern;
    int matches;
  } cases[] = {
      {"Björk", "%BJÖRK%", 1},       {"Björk", "%bjork%", 1},       {"Bjork", "%BJÖ%", 1},
      {"Глинка", "%глин%", 1},       {"глинка", "ГЛИНКА", 1},       {"Глинка", "%глинки%", 0},
      {"Ελένη", "%ΕΛΈΝΗ%", 1},       {"AC/DC", "ac/dc", 1},         {"AC/DC", "ac/d", 0},
      {"Jóga", "J_ga", 1},           {"Жаворонок", "_аворонок", 1}, {"Жаворонок", "__воронок", 1},
      {"Жаворонок", "_воронок", 0},  {"100% Band", "%0_b%", 0},     {"100% Band", "%0% b%", 1},
      {"", "%", 1},                  {"", "_", 0},                  {"abc", "", 0},
      {"aaab", "%a%a%b", 1},         {"aaab", "%a%a%a%a%b", 0},     {"x", "%%%%x%%", 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(handle.Query("select SEARCHLIKE(?, ?) as m"));
    ASSERT_TRUE(handle.GetQuery()->BindText(1, c.text));
    ASSERT_TRUE(handle.GetQuery()->BindText(2, c.pattern));
    ASSERT_TRUE(handle.Next(KIV_DB_WHERE));
    EXPECT_EQ(handle.GetInt("m"), c.matches) << c.text << " " << c.pattern;
    handle.EndQuery();
  }
  EXPECT_EQ(handle.QueryInt("select SEARCHLIKE(NULL, '%') is null"), 1);
  EXPECT_EQ(handle.QueryInt("select SEARCHLIKE('x', NULL) is null"), 1);
  // Malformed UTF-8 is matched as its bytes.
  EXPECT_EQ(handle.QueryInt("select SEARCHLIKE(cast(x'41ff42' as text), '%' || cast(x'ff' as text) || '%')"), 1);
}

TEST_F(DatabaseTest, StatementCountSeesEveryConnectionButNotTriggerLines) {
  Exec("create table t (a integer)");
  Exec("create table log (a integer)");
  Exec("create trigger copy after insert on t begin insert into log values (new.a); end");
  _pool.CountStatements();  // the connection opened above counts from its next use
  EXPECT_EQ(_pool.GetStatementCount(), 0u);
  // The synchronous mode is set once, when a connection opens, before it counts; the
  // trigger's line is not counted.
  Exec("insert into t values (1)");
  EXPECT_EQ(_pool.GetStatementCount(), 1u);
  {
    DatabaseHandle a(_pool);
    DatabaseHandle b(_pool);  // a second connection, new to the pool
    EXPECT_EQ(a.QueryInt("select count(*) from t"), 1);
    EXPECT_EQ(b.QueryInt("select count(*) from log"), 1);
  }
  EXPECT_EQ(_pool.GetStatementCount(), 3u);
}

// A reader on another connection may read the file as it was before a writer's commit
// while the writer's rows already moved the count: the commit moves it again. A
// transaction that wrote nothing counted (a read, or a table left out) moves it not.
TEST_F(DatabaseTest, WriteCountMovesAgainWhenAWritingTransactionEnds) {
  Exec("create table t (a integer)");
  Exec("create table quiet (a integer)");
  _pool.CountWrites([](const char* table) { return std::string(table) != "quiet"; });
  DatabaseHandle handle(_pool);
  const uint64_t start = _pool.GetWriteCount();
  ASSERT_TRUE(handle.BeginTransaction());
  ASSERT_TRUE(handle.Execute("insert into t values (1), (2)", KIV_DB_WHERE));
  EXPECT_EQ(_pool.GetWriteCount(), start + 2);
  ASSERT_TRUE(handle.CommitTransaction());
  EXPECT_EQ(_pool.GetWriteCount(), start + 3);
  ASSERT_TRUE(handle.BeginTransaction());
  EXPECT_EQ(handle.QueryInt("select count(*) from t"), 2);
  ASSERT_TRUE(handle.Execute("insert into quiet values (1)", KIV_DB_WHERE));
  ASSERT_TRUE(handle.CommitTransaction());
  EXPECT_EQ(_pool.GetWriteCount(), start + 3);
  ASSERT_TRUE(handle.BeginTransaction());
  ASSERT_TRUE(handle.Execute("insert into t values (3)", KIV_DB_WHERE));
  handle.RollbackTransaction();
  EXPECT_EQ(_pool.GetWriteCount(), start + 5);
  ASSERT_TRUE(handle.Execute("delete from t where a > 0", KIV_DB_WHERE));  // autocommit: rows, then commit
  EXPECT_EQ(_pool.GetWriteCount(), start + 8);
}

// The data version as a read transaction sees it moves with every commit that read can
// see, of this connection, another one or another process, and only with those: a reader
// may tell from it that the file is the one it read before.
TEST_F(DatabaseTest, DataVersionMovesWithEveryCommitAReadSees) {
  {
    DatabaseHandle handle(_pool);
    ASSERT_TRUE(handle.Query("pragma journal_mode=wal") && handle.Next(KIV_DB_WHERE));
    EXPECT_STREQ(handle.GetText("journal_mode"), "wal");
  }
  Exec("create table t (a integer)");
  DatabaseHandle reader(_pool);
  DatabaseHandle other(_pool);
  ASSERT_NE(reader.GetConnection(), other.GetConnection());
  // The version in a read transaction begun now.
  const auto versionRead = [&](DatabaseHandle& handle) {
    uint32_t version = 0;
    EXPECT_TRUE(handle.BeginTransaction());
    EXPECT_EQ(handle.QueryInt("select count(*) from t"), handle.QueryInt("select count(*) from t"));
    EXPECT_TRUE(handle.DataVersion(&version));
    EXPECT_TRUE(handle.CommitTransaction());
    return version;
  };
  const struct {
    const char* what;
    std::function<void()> change;
    bool moves;
  } kSteps[] = {
      {"nothing", [] {}, false},
      {"a read on the other connection", [&] { EXPECT_EQ(versionRead(other), versionRead(other)); }, false},
      {"a commit on the other connection", [&] { EXPECT_TRUE(other.Execute("insert into t values (1)")); }, true},
      {"a commit of its own", [&] { EXPECT_TRUE(reader.Execute("insert into t values (2)")); }, true},
      {"an index made on its own connection", [&] { EXPECT_TRUE(reader.Execute("create index ta on t (a)")); }, true},
      {"a commit by another program", [&] { kivtest::Sqlite3(_file, "insert into t values (3);"); }, true},
      {"a rolled back write", [&] {
         EXPECT_TRUE(other.BeginTransaction());
         EXPECT_TRUE(other.Execute("insert into t values (4)"));
         other.RollbackTransaction();
       }, false},
  };
  uint32_t last = versionRead(reader);
  for (const auto& step : kSteps) {
    step.change();
    const uint32_t now = versionRead(reader);
    EXPECT_EQ(now != last, step.moves) << step.what;
    last = now;
  }
  EXPECT_EQ(reader.QueryInt("select count(*) from t"), 3);

  // Inside a read transaction it is the snapshot's: a commit made meanwhile shows at the next.
  ASSERT_TRUE(reader.BeginTransaction());
  EXPECT_EQ(reader.QueryInt("select count(*) from t"), 3);
  uint32_t inside = 0;
  ASSERT_TRUE(reader.DataVersion(&inside));
  ASSERT_TRUE(other.Execute("insert into t values (5)"));
  uint32_t still = 0;
  ASSERT_TRUE(reader.DataVersion(&still));
  EXPECT_EQ(still, inside);
  EXPECT_EQ(reader.QueryInt("select count(*) from t"), 3);
  ASSERT_TRUE(reader.CommitTransaction());
  EXPECT_NE(versionRead(reader), inside);
}

// What a holder keeps with a connection comes back with that connection, to whichever
// handle holds it next; a new connection has nothing.
TEST_F(DatabaseTest, HolderWordsStayWithTheirConnection) {
  EXPECT_EQ(Database::HolderWords(nullptr), nullptr);
  sqlite3* first = nullptr;
  {
    DatabaseHandle handle(_pool);
    first = handle.GetConnection();
    uint64_t* words = Database::HolderWords(handle.GetConnectionState());
    ASSERT_NE(words, nullptr);
    for (size_t i = 0; i < Database::kHolderWords; ++i) EXPECT_EQ(words[i], 0u);
    words[0] = 7;
    words[Database::kHolderWords - 1] = 9;
  }
  DatabaseHandle again(_pool);
  ASSERT_EQ(again.GetConnection(), first);
  const uint64_t* words = Database::HolderWords(again.GetConnectionState());
  EXPECT_EQ(words[0], 7u);
  EXPECT_EQ(words[Database::kHolderWords - 1], 9u);
  DatabaseHandle second(_pool);
  const uint64_t* fresh = Database::HolderWords(second.GetConnectionState());
  for (size_t i = 0; i < Database::kHolderWords; ++i) EXPECT_EQ(fresh[i], 0u);
}

// A query run again on its connection is not prepared again: its statement is kept,
// reset and unbound; the same text twice at once gets two statements, one of them kept.
TEST_F(DatabaseTest, AStatementRunAgainOnItsConnectionIsKeptPrepared) {
  Exec("create table t (a integer)");
  Exec("insert into t values (1), (2)");
  DatabaseHandle handle(_pool);
  sqlite3* connection = handle.GetConnection();
  auto prepared = [&] {
    std::set<sqlite3_stmt*> statements;
    for (sqlite3_stmt* s = sqlite3_next_stmt(connection, nullptr); s; s = sqlite3_next_stmt(connection, s))
      statements.insert(s);
    return statements;
  };
  const std::set<sqlite3_stmt*> before = prepared();
  const char* sql = "select count(*) from t where a = ? or ? is null";
  auto run = [&](int bound) {
    DatabaseQuery query(handle, sql);
    if (bound != 0) {
      EXPECT_TRUE(query.BindInt(1, bound) && query.BindInt(2, bound));
    }
    EXPECT_TRUE(query.Next(KIV_DB_WHERE));
    return query.GetColumnInt(0);
  };
  EXPECT_EQ(run(2), 1);
  const std::set<sqlite3_stmt*> kept = prepared();
  EXPECT_EQ(kept.size(), before.size() + 1);
  EXPECT_EQ(run(0), 2);  // the bindings went with the first run
  EXPECT_EQ(prepared(), kept);
  {
    DatabaseQuery a(handle, sql);
    DatabaseQuery b(handle, sql);
    ASSERT_TRUE(a.Next(KIV_DB_WHERE) && b.Next(KIV_DB_WHERE));
    EXPECT_EQ(a.GetColumnInt(0), 2);
    EXPECT_EQ(b.GetColumnInt(0), 2);
  }
  EXPECT_EQ(prepared().size(), kept.size());
  // A statement kept across a change of the schema reads the new one.
  ASSERT_TRUE(handle.Execute("alter table t add column b integer default 7", KIV_DB_WHERE));
  for (int round = 0; round < 2; ++round) {
    DatabaseQuery query(handle, "select * from t");
    ASSERT_TRUE(query.Next(KIV_DB_WHERE));
    EXPECT_EQ(query.GetInt("b"), 7);
  }
}

TEST_F(DatabaseTest, BoundParametersKeepOutsideTextOutOfTheSql) {
  Exec("create table artists (name text, plays integer)");
  const char* hostile = "O'Brien'); drop table artists; --";
  {
    DatabaseHandle handle(_pool);
    DatabaseStatement insert(handle, "insert into artists values (?, ?)");
    ASSERT_TRUE(insert.BindText(1, hostile));
    ASSERT_TRUE(insert.BindInt(2, 3));
    ASSERT_TRUE(insert.Execute(KIV_DB_WHERE));
    ASSERT_TRUE(insert.Reset());
    ASSERT_TRUE(insert.BindText(1, "Plain"));
    ASSERT_TRUE(insert.BindNull(2));
    ASSERT_TRUE(insert.Execute(KIV_DB_WHERE));
    kivtest::LogCapture log(0);
    EXPECT_FALSE(insert.BindInt(1, 1));  // not reset after its run
    EXPECT_TRUE(log.Contains("Database Error: database misuse (???:0)"));
    ASSERT_TRUE(insert.Reset());
    EXPECT_FALSE(insert.BindInt(3, 1));  // no such parameter
    EXPECT_TRUE(log.Contains("Database Error: unknown return code 25  (???:0)"));
  }
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.Query("select name, plays from artists where name = ?"));
  ASSERT_TRUE(handle.GetQuery()->BindText(1, hostile));
  ASSERT_TRUE(handle.Next(KIV_DB_WHERE));
  EXPECT_STREQ(handle.GetText("name"), hostile);
  EXPECT_EQ(handle.GetInt("plays"), 3);
  EXPECT_FALSE(handle.Next(KIV_DB_WHERE));
  handle.EndQuery();
  EXPECT_EQ(handle.QueryInt("select count(*) from artists"), 2);

  DatabaseQuery query(handle, "select plays from artists where name = ?");
  ASSERT_TRUE(query.BindText(1, "Plain"));
  ASSERT_TRUE(query.Next());
  EXPECT_TRUE(query.IsNull("plays"));
}

// Between two runs of a bound query there is no row to read.
TEST_F(DatabaseTest, BoundQueryRunsAgainWithNewParameters) {
  Exec("create table t (name text, n integer)");
  Exec("insert into t values ('a', 1), ('b', 2)");
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.Query("select n from t where name = ?"));
  DatabaseQuery* query = handle.GetQuery();
  ASSERT_TRUE(query->BindText(1, "a"));
  ASSERT_TRUE(handle.Next());
  EXPECT_EQ(handle.GetInt("n"), 1);
  ASSERT_TRUE(query->Reset());
  EXPECT_FALSE(query->HasRow());
  kivtest::LogCapture log(0);
  EXPECT_EQ(handle.GetInt("n"), 0);
  EXPECT_TRUE(handle.IsNull("n"));
  EXPECT_EQ(log.Count("Assertion failure <_hasRow>"), 2);
  ASSERT_TRUE(query->BindText(1, "b"));
  ASSERT_TRUE(handle.Next());
  EXPECT_EQ(handle.GetInt("n"), 2);
  EXPECT_FALSE(handle.Next());
}

TEST_F(DatabaseTest, BlobsRoundTrip) {
  Exec("create table t (b blob)");
  const unsigned char bytes[] = {0, 1, 2, 0, 255};
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.ExecuteWithBlob("insert into t values (?)", bytes, sizeof bytes));
  ASSERT_TRUE(handle.Query("select b from t"));
  ASSERT_TRUE(handle.Next());
  const void* data;
  int32_t size;
  ASSERT_TRUE(handle.GetBlob("b", &data, &size));
  ASSERT_EQ(size, 5);
  EXPECT_EQ(std::string(static_cast<const char*>(data), 5), std::string(reinterpret_cast<const char*>(bytes), 5));
}

// Values read in place: pieces at any offset of a value over many overflow pages, row after
// row on one handle; rows that are missing or hold no bytes, and pieces outside the value,
// are refused with a log line; a write to the open row spoils the handle.
TEST_F(DatabaseTest, BlobsReadInPlace) {
  Exec("create table t (id integer primary key, b blob)");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.ExecuteWithBlob("insert into t values (1, ?)", big.data(), static_cast<int32_t>(big.size())));
  ASSERT_TRUE(handle.ExecuteWithBlob("insert into t values (2, ?)", "abc", 3));
  ASSERT_TRUE(handle.Execute("insert into t values (3, null)"));
  ASSERT_TRUE(handle.Execute("insert into t values (4, zeroblob(0))"));

  DatabaseBlob blob(handle, "t", "b");
  ASSERT_TRUE(blob.Open(1));
  ASSERT_EQ(blob.GetSize(), 300000);
  const struct {
    int32_t offset;
    int32_t size;
  } pieces[] = {{0, 1}, {4000, 200}, {4095, 2}, {131071, 131072}, {299999, 1}, {0, 300000}, {300000, 0}};
  for (const auto& piece : pieces) {
    std::string out(static_cast<size_t>(piece.size), '\xee');
    ASSERT_TRUE(blob.Read(out.data(), piece.size, piece.offset)) << piece.offset;
    EXPECT_TRUE(out == big.substr(static_cast<size_t>(piece.offset), static_cast<size_t>(piece.size))) << piece.offset;
  }
  // The next row through the same handle.
  ASSERT_TRUE(blob.Open(2));
  char small[3];
  ASSERT_TRUE(blob.Read(small, 3, 0));
  EXPECT_EQ(std::string(small, 3), "abc");
  ASSERT_TRUE(blob.Open(4));
  EXPECT_EQ(blob.GetSize(), 0);

  kivtest::LogCapture log;
  const struct {
    int32_t offset;
    int32_t size;
  } outside[] = {{0, 4}, {1, 3}, {3, 1}, {-1, 1}, {0, -1}, {INT32_MAX, 1}};
  ASSERT_TRUE(blob.Open(2));
  for (const auto& piece : outside) {
    char out[8];
    EXPECT_FALSE(blob.Read(out, piece.size, piece.offset)) << piece.offset << " " << piece.size;
  }
  EXPECT_EQ(log.Count("are outside t.b of row 2"), 6);
  // A missing row and a NULL value: no handle, nothing read.
  for (const int64_t row : {int64_t{3}, int64_t{99}}) {
    EXPECT_FALSE(blob.Open(row)) << row;
    EXPECT_FALSE(blob.IsOpen());
    EXPECT_EQ(blob.GetSize(), 0);
  }
  EXPECT_EQ(log.Count("cannot open t.b of row"), 2);
  // Opened afresh after a failure; a write to the open row ends the handle.
  ASSERT_TRUE(blob.Open(1));
  ASSERT_TRUE(handle.Execute("update t set b = x'00' where id = 1"));
  char out[4];
  EXPECT_FALSE(blob.Read(out, 1, 0));
  EXPECT_FALSE(blob.IsOpen());
  EXPECT_TRUE(log.Contains("reading t.b of row 1 failed"));
  // A closed handle lets the connection write and end its reads.
  ASSERT_TRUE(blob.Open(2));
  blob.Close();
  EXPECT_TRUE(handle.Execute("delete from t where id = 2"));
}

TEST_F(DatabaseTest, ErrorTextsAndConstraintViolation) {
  Exec("create table t (a integer primary key not null)");
  Exec("insert into t values (1)");
  DatabaseHandle handle(_pool);
  kivtest::LogCapture log(0);
  int line = __LINE__ + 1;
  EXPECT_FALSE(handle.Execute("insert into t values (1)", line, "caller.cpp"));
  EXPECT_EQ(handle.GetLastError(), SQLITE_CONSTRAINT);
  EXPECT_TRUE(log.Contains("Database Error: Constraint Violation (caller.cpp:" + std::to_string(line) + ")"));
  EXPECT_TRUE(log.Contains("Database Error Detail: sql error 1555: <UNIQUE constraint failed: t.a>"));
  EXPECT_FALSE(handle.Execute("insert into nowhere values (1)"));
  EXPECT_TRUE(log.Contains("Database Error: sql error 1: <no such table: nowhere> (???:0)"));
  EXPECT_TRUE(log.Contains("prepare query <insert into nowhere values (1)> failed with error 1"));
  EXPECT_FALSE(handle.Execute("   "));
  EXPECT_TRUE(log.Contains("prepare query <   > failed or is empty"));
  EXPECT_FALSE(handle.Execute("select 1"));  // a row is not the end
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {SQLITE_BUSY, "Database Error: database busy (f.cpp:7)"},
      {SQLITE_IOERR, "Database Error: disk I/O error occurred - Try running with extended_result_codes.(f.cpp:7)"},
      {SQLITE_IOERR_READ, "Database Error: disk I/O error occurred, extended code: 266. (f.cpp:7)"},
      {SQLITE_MISUSE, "Database Error: database misuse (f.cpp:7)"},
      {SQLITE_CORRUPT, "Database Error: unknown return code 11  (f.cpp:7)"},
  };
  for (const Case& c : cases) {
    handle.ReportError(c.code, 7, "f.cpp");
    EXPECT_EQ(handle.GetLastError(), c.code & 0xFF);
    EXPECT_TRUE(log.Contains(c.text)) << c.text;
  }
  log.Clear();
  handle.ReportError(SQLITE_DONE, 7, "f.cpp");
  handle.ReportError(SQLITE_ROW, 7, "f.cpp");
  handle.ReportError(SQLITE_OK, 7, "f.cpp");
  EXPECT_EQ(log.Count("Database Error"), 0);
}

TEST_F(DatabaseTest, Transactions) {
  Exec("create table t (a integer)");
  {
    DatabaseHandle handle(_pool);
    kivtest::LogCapture log(0);
    EXPECT_FALSE(handle.CommitTransaction());
    EXPECT_TRUE(log.Contains("CommitTransaction(): out of context"));
    handle.RollbackTransaction();
    EXPECT_TRUE(log.Contains("RollbackTransaction(): out of context"));
    ASSERT_TRUE(handle.BeginTransaction());
    ASSERT_TRUE(handle.Execute("insert into t values (1)"));
    EXPECT_FALSE(handle.BeginTransaction());
    EXPECT_TRUE(log.Contains("BeginTransaction(): nested transaction error"));
    EXPECT_TRUE(handle.CommitTransaction());
    EXPECT_FALSE(handle.InTransaction());
  }
  {
    DatabaseHandle handle(_pool);
    ASSERT_TRUE(handle.BeginTransaction());
    ASSERT_TRUE(handle.Execute("insert into t values (2)"));
    ASSERT_TRUE(handle.Query("select a from t"));
    ASSERT_TRUE(handle.Next());  // a current query is dropped before the rollback
  }
  {
    DatabaseHandle handle(_pool);
    ASSERT_TRUE(handle.BeginTransaction());
    ASSERT_TRUE(handle.Execute("insert into t values (3)"));
    handle.RollbackTransaction();
  }
  EXPECT_EQ(kivtest::Sqlite3(_file, "select group_concat(a) from t;"), "1\n");
}

// The transaction statements themselves can fail; the handle never stays in a transaction.
TEST_F(DatabaseTest, TransactionStatementFailures) {
  Exec("create table t (a integer)");
  _pool.SetBusyTimeout(0);
  kivtest::LogCapture log(0);
  DatabaseHandle handle(_pool);
  {  // A reader in another process keeps the commit from writing: the insert is undone.
    kivtest::SqliteLockHolder reader(_file, "BEGIN; select count(*) from t;");
    ASSERT_TRUE(reader.Held());
    ASSERT_TRUE(handle.BeginTransaction());
    ASSERT_TRUE(handle.Execute("insert into t values (1)"));
    EXPECT_FALSE(handle.CommitTransaction());
    EXPECT_TRUE(log.Contains("Database Error: database busy"));
    EXPECT_TRUE(log.Contains("CommitTransaction(): SQL error on COMMIT TRANSACTION, rolling back"));
    EXPECT_FALSE(handle.InTransaction());
    EXPECT_NE(sqlite3_get_autocommit(handle.GetConnection()), 0);
  }
  EXPECT_EQ(handle.QueryInt("select count(*) from t"), 0);
  ASSERT_TRUE(handle.BeginTransaction());
  ASSERT_TRUE(handle.Execute("insert into t values (2)"));
  EXPECT_TRUE(handle.CommitTransaction());

  ASSERT_TRUE(handle.Execute("BEGIN"));  // opened behind the handle's back
  EXPECT_FALSE(handle.BeginTransaction());
  EXPECT_TRUE(log.Contains("BeginTransaction(): SQL error on BEGIN TRANSACTION"));
  EXPECT_FALSE(handle.InTransaction());
  ASSERT_TRUE(handle.Execute("ROLLBACK"));

  ASSERT_TRUE(handle.BeginTransaction());
  ASSERT_TRUE(handle.Execute("ROLLBACK"));  // ended behind its back
  handle.RollbackTransaction();
  EXPECT_TRUE(log.Contains("RollbackTransaction(): SQL error on ROLLBACK TRANSACTION"));
  EXPECT_FALSE(handle.InTransaction());
  EXPECT_EQ(kivtest::Sqlite3(_file, "select group_concat(a) from t;"), "2\n");
}

// A transaction begun in plain SQL ends with its handle too: the connection's next user
// neither sees its writes nor keeps the file locked.
TEST_F(DatabaseTest, PlainSqlTransactionEndsWithTheHandle) {
  Exec("create table t (a integer)");
  kivtest::LogCapture log(0);
  sqlite3* connection;
  {
    DatabaseHandle handle(_pool);
    connection = handle.GetConnection();
    ASSERT_TRUE(handle.Execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(handle.Execute("insert into t values (9)"));
  }
  EXPECT_TRUE(log.Contains("DatabaseHandle: connection given back inside a transaction, rolled back"));
  DatabaseHandle next(_pool);
  ASSERT_EQ(next.GetConnection(), connection);
  EXPECT_NE(sqlite3_get_autocommit(connection), 0);
  EXPECT_EQ(next.QueryInt("select count(*) from t"), 0);
  EXPECT_EQ(kivtest::Sqlite3(_file, "insert into t values (1); select count(*) from t;"), "1\n");
}

TEST_F(DatabaseTest, CollationSortsThroughSqlite) {
  Exec("create table songs (title text)");
  const char* inserted[] = {"\xE2\x82\xAC uro", "Track 10", "", "The Zebra", "Track 9",
                            "apple", "\xC3\x89lan", "Quiet Hours, The", "\xE6\x97\xA5", "Beta",
                            "NULL"};
  {
    DatabaseHandle handle(_pool);
    DatabaseStatement insert(handle, "insert into songs values (?)");
    for (const char* title : inserted) {
      ASSERT_TRUE(insert.Reset());
      ASSERT_TRUE(std::string(title) == "NULL" ? insert.BindNull(1) : insert.BindText(1, title));
      ASSERT_TRUE(insert.Execute());
    }
  }
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.Query("select title from songs order by title collate LUMIVAST, rowid"));
  std::vector<std::string> order;
  while (handle.Next(KIV_DB_WHERE)) order.push_back(handle.IsNull("title") ? "NULL" : handle.GetText("title"));
  handle.EndQuery();
  const std::vector<std::string> expected = {
      "NULL", "", "apple", "Beta", "\xC3\x89lan", "Quiet Hours, The", "Track 9", "Track 10",
      "The Zebra", "\xE2\x82\xAC uro", "\xE6\x97\xA5"};
  EXPECT_EQ(order, expected);

  ASSERT_TRUE(handle.Query("select CANONIZE(title) as c from songs where title = ?"));
  ASSERT_TRUE(handle.GetQuery()->BindText(1, "Quiet Hours, The"));
  ASSERT_TRUE(handle.Next());
  EXPECT_STREQ(handle.GetText("c"), "quiet hours");
  handle.EndQuery();
  ASSERT_TRUE(handle.Query("select CANONIZE(?) as c"));
  ASSERT_TRUE(handle.GetQuery()->BindText(1, "\xE2\x82\xAC uro"));
  ASSERT_TRUE(handle.Next());
  EXPECT_STREQ(handle.GetText("c"), "\xE2\x82\xAC uro");  // not canonicalisable: unchanged
  handle.EndQuery();
  EXPECT_EQ(handle.QueryInt("select count(*) from songs where title = 'the quiet hours' collate LUMIVAST"), 1);
}

TEST_F(DatabaseTest, GroupingByCanonicalNameJoinsSpellings) {
  Exec("create table tracks (artist text)");
  Exec("insert into tracks values ('The Quiet Hours'), ('Quiet Hours, The'), ('quiet hours'), "
       "('Rock and Roll Band'), ('Rock & Roll Band')");
  EXPECT_EQ(kivtest::Sqlite3(_file, "select count(*) from tracks;"), "5\n");
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.Query("select CANONIZE(artist) as name, count(*) as n from tracks group by "
                           "CANONIZE(artist) order by name"));
  ASSERT_TRUE(handle.Next());
  EXPECT_STREQ(handle.GetText("name"), "quiet hours");
  EXPECT_EQ(handle.GetInt("n"), 3);
  ASSERT_TRUE(handle.Next());
  EXPECT_STREQ(handle.GetText("name"), "rock & roll band");
  EXPECT_EQ(handle.GetInt("n"), 2);
  EXPECT_FALSE(handle.Next());
}

void AddOne(sqlite3_context* context, int, sqlite3_value** argv) {
  sqlite3_result_int(context, sqlite3_value_int(argv[0]) + 1);
}

TEST_F(DatabaseTest, FurtherFunctions) {
  DatabaseHandle handle(_pool);
  ASSERT_TRUE(handle.CreateFunction("ADDONE", 1, AddOne));
  EXPECT_EQ(handle.QueryInt("select ADDONE(41)"), 42);
  kivtest::LogCapture log(0);
  EXPECT_FALSE(handle.CreateFunction("BAD", 1000, AddOne));
  EXPECT_TRUE(log.Contains("DatabaseHandle::CreateFunction(): create function failed with error"));
}

TEST_F(DatabaseTest, LockedFileFailsAtOnceWithoutBusyTimeout) {
  Exec("create table t (a integer)");
  kivtest::SqliteLockHolder lock(_file);
  ASSERT_TRUE(lock.Held());
  _pool.SetBusyTimeout(0);
  kivtest::LogCapture log(0);
  DatabaseHandle handle(_pool);
  int32_t value;
  EXPECT_FALSE(handle.QueryInt("select count(*) from t", &value));
  EXPECT_EQ(handle.GetLastError(), SQLITE_BUSY);
  EXPECT_TRUE(log.Contains("Database Error: database busy"));
}

// Writers on several threads share one pool: no connection is handed to two handles at
// once, and every insert lands, the connections waiting for each other's locks.
TEST_F(DatabaseTest, ConcurrentWritersShareThePool) {
  Exec("create table t (thread integer, i integer)");
  constexpr int kThreads = 6;
  constexpr int kRows = 40;
  KivMutex inUseMutex;
  std::set<sqlite3*> inUse;
  std::atomic<int> shared{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        DatabaseHandle handle(_pool);
        {
          KivMutexLock lock(inUseMutex);
          if (!inUse.insert(handle.GetConnection()).second) ++shared;
        }
        DatabaseStatement insert(handle, "insert into t values (?, ?)");
        if (!insert.BindInt(1, t) || !insert.BindInt(2, i) || !insert.Execute(KIV_DB_WHERE)) ++failures;
        KivMutexLock lock(inUseMutex);
        inUse.erase(handle.GetConnection());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(kivtest::Sqlite3(_file, "select count(*), count(distinct thread * 1000 + i) from t;"),
            std::to_string(kThreads * kRows) + "|" + std::to_string(kThreads * kRows) + "\n");
}

// The wait is real time: a lock is held by another program or thread, so a test clock that
// stands still neither ends the wait early nor makes it last for ever.
TEST_F(DatabaseTest, BusyWaitIsRealTimeUnderATestClock) {
  Exec("create table t (a integer)");
  Exec("insert into t values (5)");
  kivtest::LogCapture log(0);
  KivScopedTestClock clock;
  constexpr uint32_t kTimeoutMs = 300;
  _pool.SetBusyTimeout(kTimeoutMs);
  auto runQuery = [&](std::atomic<int>* result) {
    DatabaseHandle handle(_pool);
    int32_t value = -1;
    *result = handle.QueryInt("select a from t", &value) ? value : -2;
  };
  {  // The lock is held past the time-out: the reader gives up after it, the clock unmoved.
    kivtest::SqliteLockHolder lock(_file);
    ASSERT_TRUE(lock.Held());
    std::atomic<int> result{-1};
    const auto start = std::chrono::steady_clock::now();
    std::thread reader(runQuery, &result);
    reader.join();
    // The handler counts whole milliseconds of the monotonic clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs - 10));
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(log.Contains("Database Error: database busy"));
  }
  {  // The lock goes away during the wait: the reader goes on, the clock unmoved.
    _pool.SetBusyTimeout(60000);
    kivtest::SqliteLockHolder lock(_file);
    ASSERT_TRUE(lock.Held());
    const uint64_t waitsBefore = _pool.GetBusyWaitCount();
    std::atomic<int> result{-1};
    std::thread reader(runQuery, &result);
    while (_pool.GetBusyWaitCount() == waitsBefore) std::this_thread::yield();
    EXPECT_EQ(result, -1);  // still waiting
    const auto released = std::chrono::steady_clock::now();
    lock.Release();
    reader.join();
    EXPECT_EQ(result, 5);
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(10));
  }
}

}  // namespace
