// The paging clause of catalogue queries: positive numbers only, and it pages a real query.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Client/ClientCacheQueries.h"
#include "Xml/XPageRequest.h"
#include "tests/support/KivTestSupport.h"

namespace {

// " LIMIT n", " LIMIT n OFFSET m" or " LIMIT m,n" with positive decimal numbers, or
// nothing.
bool NumbersOnly(const std::string& clause) {
  // No clause at all means no paging, which counts as valid.
  if (clause.empty()) return true;
  const std::string limit = " LIMIT ";
  if (clause.compare(0, limit.size(), limit) != 0) return false;
  std::string rest = clause.substr(limit.size());
  // Both two-number forms are folded into "n|m" so that one loop can check them. Just the first
  // separator is replaced: "1,2,3" becomes "1|2,3", and the comma that remains is refused below.
  for (const char* separator : {" OFFSET ", ","}) {
    std::size_t at = rest.find(separator);
    if (at != std::string::npos) {
      rest = rest.substr(0, at) + "|" + rest.substr(at + std::strlen(separator));
      break;
    }
  }
  // At the start of a number the digit has to be 1 to 9, which refuses 0, "01" and "-1"; after
  // that 0 is allowed as well. The bar is accepted only after a digit and starts the next number,
  // so "10|20" passes.
  bool atStart = true;
  for (char c : rest) {
    if (c == '|' && !atStart) {
      atStart = true;
    } else if (c >= (atStart ? '1' : '0') && c <= '9') {
      atStart = false;
    } else {
      return false;
    }
  }
  // The text has to end inside a number, which refuses " LIMIT " and " LIMIT 1 OFFSET ".
  return !atStart;
}

// Tests the checker itself, since one that accepted everything would make the check in the paging
// test below worthless.
TEST(CatalogueLimitTest, NumbersOnlyCheckRefusesAnythingElse) {
  for (const char* bad : {" LIMIT ", " LIMIT 1;DROP TABLE t", " LIMIT -1", " LIMIT 01", " LIMIT 1 OFFSET ",
                          " LIMIT 1,2,3", " limit 1", " LIMIT 1 OFFSET 2 OFFSET 3"}) {
    EXPECT_FALSE(NumbersOnly(bad)) << bad;
  }
}

// The clause goes into SQL text: it must be numbers only and page a real query.
class CatalogueLimitSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLITE_OK, sqlite3_open(_dir.File("paging.db").c_str(), &_db));
    // Fills the table with the ids 1 to 30, so the expected pages can be read straight off the
    // numbers.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(_db,
                                      "CREATE TABLE t(id INTEGER PRIMARY KEY);"
                                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                      "FROM n WHERE i < 30) INSERT INTO t SELECT i FROM n;",
                                      nullptr, nullptr, nullptr));
  }
  void TearDown() override { sqlite3_close(_db); }

  // The ids the query returns with the clause; -1 alone when it does not prepare as one
  // statement.
  std::vector<int> Query(const std::string& clause) {
    const std::string sql = "SELECT id FROM t ORDER BY id" + clause;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    // A failed prepare leaves no statement to finalize, so returning at once leaks nothing.
    if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, &tail) != SQLITE_OK) return {-1};
    std::vector<int> ids;
    // SQLite compiles the first statement and points the tail at the rest. Text left over puts a
    // -1 in front of the ids, which no expected page contains.
    if (*tail != '\0') ids.push_back(-1);
    while (sqlite3_step(statement) == SQLITE_ROW) ids.push_back(sqlite3_column_int(statement, 0));
    // sqlite3_close refuses a connection that still has open statements, so each query has to
    // finalize its own before TearDown.
    sqlite3_finalize(statement);
    return ids;
  }

  // Both ends are included, so Ids(30, 30) is the single id 30.
  static std::vector<int> Ids(int first, int last) {
    std::vector<int> ids;
    for (int i = first; i <= last; ++i) ids.push_back(i);
    return ids;
  }

  kivtest::TempDir _dir;
  sqlite3* _db = nullptr;
};

TEST_F(CatalogueLimitSqlTest, ClauseHoldsNumbersOnlyAndPagesTheQuery) {
  struct Case {
    int32_t count, offset;
    const char* clause;
    std::vector<int> ids;
  };
  // A number that is zero or negative counts as not given. With an offset but no count the clause
  // takes the "m,n" form, offset first and the largest int as count: {0, 5} gives " LIMIT
  // 5,2147483647" and the ids 6 to 30.
  const Case cases[] = {
      {-1, 0, "", Ids(1, 30)},
      {10, 20, " LIMIT 10 OFFSET 20", Ids(21, 30)},
      {0, 5, " LIMIT 5,2147483647", Ids(6, 30)},
      {5, 0, " LIMIT 5", Ids(1, 5)},
      {5, -3, " LIMIT 5", Ids(1, 5)},
      {3, 29, " LIMIT 3 OFFSET 29", Ids(30, 30)},
      {0, 0, "", Ids(1, 30)},
      {INT_MIN, INT_MIN, "", Ids(1, 30)},
      {INT_MIN, 28, " LIMIT 28,2147483647", Ids(29, 30)},
      {INT_MAX, 0, " LIMIT 2147483647", Ids(1, 30)},
      {INT_MAX, INT_MAX, " LIMIT 2147483647 OFFSET 2147483647", {}},
      {-2147483647, INT_MAX, " LIMIT 2147483647,2147483647", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " " + std::to_string(c.offset));
    XPageRequest page(c.count, c.offset);
    CatalogueSql sql;
    AppendCatalogueLimit(sql, &page);
    const std::string clause = sql.Text();
    EXPECT_EQ(c.clause, clause);
    EXPECT_TRUE(NumbersOnly(clause));
    // Running the clause checks its meaning as well as its text, for instance that " LIMIT 3
    // OFFSET 29" yields just id 30.
    EXPECT_EQ(c.ids, Query(clause));
  }
  CatalogueSql sql("SELECT 1");
  // One query object goes through three calls. Neither a null page nor a default one changes the
  // text, so the last call appends to the bare "SELECT 1".
  AppendCatalogueLimit(sql, nullptr);
  EXPECT_EQ("SELECT 1", sql.Text());
  XPageRequest def;
  AppendCatalogueLimit(sql, &def);
  EXPECT_EQ("SELECT 1", sql.Text());
  XPageRequest two(2, 0);
  AppendCatalogueLimit(sql, &two);
  EXPECT_EQ("SELECT 1 LIMIT 2", sql.Text());
  // The numbers are written into the text and not bound, so the list of bound values stays empty.
  EXPECT_TRUE(sql.Values().empty());
}

}  // namespace
