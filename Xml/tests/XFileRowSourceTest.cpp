// A catalogue row read through the column table: each column found by its name wherever the
// statement put it, numbers in 64 bits, texts whole or up to a NUL, and a column the
// statement lacks read as NULL (logged only when every column is expected).
#include "Xml/XFileRowSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/KivTestSupport.h"

namespace {

// A statement's row: its columns by name, with their values (the database's row stands in
// its place in the libraries above).
class FakeRow {
 public:
  struct Column {
    std::string name;
    int64_t integer = 0;
    double real = 0;
    std::string text;
    bool null = false;
  };
  explicit FakeRow(std::vector<Column> columns) : _columns(std::move(columns)) {}

  std::span<const int32_t> ColumnPlaces(std::span<const char* const> names) {
    _places.clear();
    for (const char* name : names) {
      const auto found =
          std::find_if(_columns.begin(), _columns.end(), [&](const Column& c) { return c.name == name; });
      _places.push_back(found == _columns.end() ? -1 : static_cast<int32_t>(found - _columns.begin()));
    }
    return _places;
  }
  int64_t GetColumnInt64(int32_t place) { return _columns.at(static_cast<size_t>(place)).integer; }
  double GetColumnDouble(int32_t place) { return _columns.at(static_cast<size_t>(place)).real; }
  std::string_view GetColumnBytes(int32_t place) { return _columns.at(static_cast<size_t>(place)).text; }
  bool IsColumnNull(int32_t place) { return _columns.at(static_cast<size_t>(place)).null; }

 private:
  std::vector<Column> _columns;
  std::vector<int32_t> _places;
};

size_t Slot(std::string_view name) {
  const auto names = XFileColumnNames();
  const auto found = std::find(names.begin(), names.end(), name);
  EXPECT_NE(found, names.end()) << name;
  return static_cast<size_t>(found - names.begin());
}

TEST(XFileRowSourceTest, ColumnsByPlaceTextsAndMissingColumns) {
  using Source = XFileRowSource<FakeRow>;
  const struct {
    Source::Texts texts;
    bool allColumns;
    std::string_view name;
    bool logged;  // the missing columns
  } cases[] = {
      {Source::Texts::kWhole, true, std::string_view("kept\0cut", 8), true},
      {Source::Texts::kUpToNul, true, "kept", true},
      {Source::Texts::kUpToNul, false, "kept", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.texts) * 2 + c.allColumns);
    kivtest::LogCapture log;
    // Another order than the table's, and a NULL column.
    FakeRow row({{"VideoAspectRatio", 0, 1.75, "", false},
                 {"DisplayName", 0, 0, "", true},
                 {"MusicName", 0, 0, std::string("kept\0cut", 8), false},
                 {"Size", 5000000000LL, 0, "", false}});
    Source source(row, "Reader", c.texts, c.allColumns);
    EXPECT_EQ(source.Integer(Slot("Size")), 5000000000LL);
    EXPECT_EQ(source.Text(Slot("MusicName")), c.name);
    EXPECT_EQ(source.Real(Slot("VideoAspectRatio")), 1.75);
    EXPECT_FALSE(source.IsNull(Slot("Size")));
    EXPECT_TRUE(source.IsNull(Slot("DisplayName")));
    // Absent from the statement: NULL, 0 and "".
    EXPECT_TRUE(source.IsNull(Slot("MusicAlbum")));
    EXPECT_EQ(source.Text(Slot("MusicAlbum")), "");
    EXPECT_EQ(source.Integer(Slot("FileType")), 0);
    EXPECT_EQ(log.Contains("Reader(): no column <MusicAlbum> in the row"), c.logged) << log.Text();
    EXPECT_EQ(log.Contains("Reader(): no column <FileType> in the row"), c.logged) << log.Text();
    EXPECT_FALSE(log.Contains("<Size>")) << log.Text();
  }
}

}  // namespace
