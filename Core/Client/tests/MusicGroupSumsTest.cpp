// The group sums of a walk's rows: where groups end in each grouping's order, the smallest
// spellings and texts beside them in byte order, distinct albums, each filter's own sums,
// and a walk stopped by its reader.
#include "Core/Client/MusicGroupSums.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Client/MusicGroupTables.h"

namespace {

struct Row {
  const char* key;
  const char* other;
  const char* album;
  uint64_t passes;
};

// "filter:name/other/tracks/albums|" for each group, as they end.
std::string Sums(MusicSameGroup same, size_t filters, const std::vector<Row>& rows, size_t stopAfter = 1000) {
  std::string text;
  size_t groups = 0;
  MusicGroupSums sums(same, true, true, filters, [&](size_t filter, const GroupTotals& totals) {
    text += std::to_string(filter) + ":" + totals.name + "/" + totals.other + "/" + std::to_string(totals.tracks) +
            "/" + std::to_string(totals.albums) + "|";
    return ++groups < stopAfter;
  });
  for (const Row& row : rows) {
    if (!sums.Add(row.key, row.other, row.album, row.passes)) return text + "stopped";
  }
  return sums.End() ? text : text + "stopped";
}

TEST(MusicGroupSumsTest, GroupsEndWhereTheKeyLeavesTheGrouping) {
  const std::vector<Row> rows = {
      {"rock", "b", "x", 1}, {"Rock", "a", "y", 1}, {"ROCK", nullptr, "x", 1}, {"Rocks", "c", nullptr, 1},
      {"The Band", "g", "z", 1}, {"Band, The", "f", "z", 1}, {"band", nullptr, nullptr, 1},
  };
  const struct {
    const char* order;
    MusicSameGroup same;
    const char* expected;
  } cases[] = {
      {"bytes", MusicSameBytes,
       "0:rock/b/1/1|0:Rock/a/1/1|0:ROCK//1/1|0:Rocks/c/1/0|0:The Band/g/1/1|0:Band, The/f/1/1|0:band//1/0|"},
      {"nocase", MusicSameNoCase, "0:ROCK/a/3/2|0:Rocks/c/1/0|0:The Band/g/1/1|0:Band, The/f/1/1|0:band//1/0|"},
      // "The Band", "Band, The" and "band" are one canonical form.
      {"canonical", MusicSameCanonical, "0:ROCK/a/3/2|0:Rocks/c/1/0|0:Band, The/f/3/1|"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sums(c.same, 1, rows), c.expected) << c.order;
  // NOCASE folds ASCII letters only.
  EXPECT_FALSE(MusicSameNoCase("@", "`"));
  EXPECT_FALSE(MusicSameNoCase("\xc3\x89mile", "\xc3\xa9mile"));
  EXPECT_TRUE(MusicSameNoCase("aBc", "AbC"));
  EXPECT_FALSE(MusicSameNoCase("abc", "abcd"));
  EXPECT_EQ(Sums(MusicSameBytes, 1, {{nullptr, nullptr, nullptr, 1}, {"", "o", "a", 1}}), "0:/o/2/1|");
}

TEST(MusicGroupSumsTest, EachFilterSumsTheRowsItTakes) {
  const std::vector<Row> rows = {
      {"Jazz", "z", "one", 0b011}, {"jazz", "a", "two", 0b001}, {"JAZZ", "m", "one", 0b111},
      {"Pop", "p", "p", 0b001},    {"pop", "q", "q", 0b000},
  };
  // Filter 2 takes one Jazz row; nothing of Pop: no sum of it. A row no filter takes counts nowhere.
  EXPECT_EQ(Sums(MusicSameNoCase, 3, rows),
            "0:JAZZ/a/3/2|1:JAZZ/m/2/1|2:JAZZ/m/1/1|0:Pop/p/1/1|");
  // Bits past the filters kept are ignored.
  EXPECT_EQ(Sums(MusicSameNoCase, 1, {{"x", "o", "a", 0b110}, {"x", "p", "b", 0b1}}), "0:x/p/1/1|");
}

// A reader that skips groups turns their albums off, and on again for the first it keeps.
TEST(MusicGroupSumsTest, GroupsAReaderSkipsCountNoAlbums) {
  const std::vector<Row> rows = {{"a", "", "x", 1}, {"a", "", "y", 1}, {"b", "", "x", 1},
                                 {"b", "", "y", 1}, {"c", "", "x", 1}, {"c", "", "y", 1}};
  std::string text;
  int ended = 0;
  MusicGroupSums sums(MusicSameBytes, false, true, 1, [&](size_t, const GroupTotals& totals) {
    text += totals.name + "/" + std::to_string(totals.tracks) + "/" + std::to_string(totals.albums) + "|";
    sums.CountAlbums(++ended >= 1);
    return true;
  });
  sums.CountAlbums(false);
  for (const Row& row : rows) ASSERT_TRUE(sums.Add(row.key, row.other, row.album, row.passes));
  ASSERT_TRUE(sums.End());
  EXPECT_EQ(text, "a/2/0|b/2/2|c/2/2|");
}

TEST(MusicGroupSumsTest, AWalkStopsWhenItsReaderHasEnough) {
  const std::vector<Row> rows = {{"a", "", "", 1}, {"b", "", "", 1}, {"c", "", "", 1}};
  EXPECT_EQ(Sums(MusicSameBytes, 1, rows, 2), "0:a//1/1|0:b//1/1|stopped");
  EXPECT_EQ(Sums(MusicSameBytes, 1, rows, 3), "0:a//1/1|0:b//1/1|0:c//1/1|stopped");
  EXPECT_EQ(Sums(MusicSameBytes, 1, {}), "");
}

// The writer tests each row in C++; the readers' walks test it in SQL. Both agree on every
// edge SQLite has: shifts by negative counts and past 63, negative masks, nulls.
TEST(MusicProfileTestTest, AgreesWithTheStatementsTest) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const std::string sql = "select coalesce(" + MusicProfileTestSql("?1", "?2") +
                          ", 0) from ( select ?3 as FileType, ?4 as MusicBitRate, ?5 as TranscodingType )";
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
  const int64_t kNull = INT64_MIN;  // stands for a null below
  const int64_t masks[] = {0, 1 << 5, (1 << 5) | (1 << 4), int64_t{1} << 62, -1, INT64_MIN, 0x5555555555555555};
  const int64_t fileTypes[] = {0, 1, 4, 5, 62, 63, 64, 65, 200, -1, -5, -63, -64, -70, INT64_MIN, INT64_MAX};
  const int64_t bitRates[] = {kNull, 0, 128, 160, 161, 320, -1};
  const int64_t transcodings[] = {kNull, 0, 9, 10, 11};
  const int64_t thresholds[] = {0, 160, 4294967295};
  int checked = 0;
  for (int64_t mask : masks) {
    for (int64_t fileType : fileTypes) {
      for (int64_t bitRate : bitRates) {
        for (int64_t transcoding : transcodings) {
          for (int64_t threshold : thresholds) {
            sqlite3_reset(statement);
            sqlite3_bind_int64(statement, 1, mask);
            sqlite3_bind_int64(statement, 2, threshold);
            sqlite3_bind_int64(statement, 3, fileType);
            if (bitRate == kNull) sqlite3_bind_null(statement, 4); else sqlite3_bind_int64(statement, 4, bitRate);
            if (transcoding == kNull) sqlite3_bind_null(statement, 5);
            else sqlite3_bind_int64(statement, 5, transcoding);
            ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
            const bool expected = sqlite3_column_int64(statement, 0) != 0;
            EXPECT_EQ(MusicProfileTest(mask, threshold, fileType, bitRate == kNull ? nullptr : &bitRate,
                                       transcoding == kNull ? nullptr : &transcoding),
                      expected)
                << "mask " << mask << " type " << fileType << " rate " << bitRate << " transcoding " << transcoding
                << " threshold " << threshold;
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 10000);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

}  // namespace
