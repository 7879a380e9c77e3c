// The photo object ids a player sends back, the photo dates, and the pager of a listing
// of subfolders followed by photos.
#include "HttpServer/UPnP/UPnPPhotoIds.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

TEST(UPnPPhotoIdsTest, FolderIds) {
  // The longest id that is accepted, with exactly kUPnPMaxFolderDepth names. The table uses it
  // once as it is and once with one name more, which is refused.
  const std::string deepest = [] {
    std::string id = "Folder";
    for (size_t i = 0; i < kUPnPMaxFolderDepth; ++i) id += "/d";
    return id;
  }();
  // A name may hold a NUL or broken UTF-8, but an empty name, a | or another prefix refuses the
  // whole id. The prefix is matched with its case.
  const struct {
    std::string id;
    bool read;
    Names names;
  } cases[] = {
      {"Folder/Trips", true, {"Trips"}},
      {"Folder/Trips/2009/Rome", true, {"Trips", "2009", "Rome"}},
      {"Folder/..", true, {".."}},  // a name like any other: it is only ever bound
      {"Folder/100%/_", true, {"100%", "_"}},
      {std::string("Folder/a\0b", 10), true, {std::string("a\0b", 3)}},
      {"Folder/\xff\xfe", true, {"\xff\xfe"}},
      {deepest, true, Names(kUPnPMaxFolderDepth, "d")},
      {deepest + "/d", false, {}},
      {"Folder", false, {}},
      {"Folder/", false, {}},
      {"Folder//x", false, {}},
      {"Folder/x/", false, {}},
      {"Folder/a|b", false, {}},
      {"Folders/x", false, {}},
      {"folder/x", false, {}},
      {"FolderPhoto/12", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40));
    // The left-over name shows that a refusal empties the list instead of leaving the caller's old
    // names in it.
    Names names = {"left over"};
    EXPECT_EQ(ReadUPnPFolderId(c.id, names), c.read);
    EXPECT_EQ(names, c.names);
    if (c.read) {
      // Making the id again from the names must give the same text, so an accepted id has one
      // spelling.
      EXPECT_EQ(MakeUPnPFolderId(names), c.id);
    }
  }
  // 4,000 segments stop at the limit.
  std::string huge = "Folder";
  for (int i = 0; i < 4000; ++i) huge += "/x";
  Names names;
  EXPECT_FALSE(ReadUPnPFolderId(huge, names));
  EXPECT_TRUE(names.empty());

  // A top folder's parent is the fixed object 16; a deeper folder's is its own path without the
  // last name.
  EXPECT_EQ(MakeUPnPFolderParentId({"Trips"}), "16");
  EXPECT_EQ(MakeUPnPFolderParentId({"Trips", "2009"}), "Folder/Trips");
  EXPECT_EQ(MakeUPnPFolderParentId({"Trips", "2009", "Rome"}), "Folder/Trips/2009");
}

TEST(UPnPPhotoIdsTest, MonthAndPhotoIds) {
  // A month is taken as four digits, a hyphen and 01 to 12, with nothing after it. A refusal
  // empties the month.
  const struct {
    const char* id;
    const char* month;  // null: refused
  } months[] = {
      {"Timeline/2009-03", "2009-03"}, {"Timeline/1970-01", "1970-01"}, {"Timeline/2009-3", nullptr},
      {"Timeline/2009-13", nullptr},   {"Timeline/2009-00", nullptr},   {"Timeline/2009-03/x", nullptr},
      {"Timeline/2009_03", nullptr},   {"Timeline/", nullptr},          {"Timeline", nullptr},
      {"Timelines", nullptr},          {"Timeline/%", nullptr},         {"Timeline/2009-03'", nullptr},
      {"TimelinePhoto/12", nullptr},
  };
  for (const auto& c : months) {
    SCOPED_TRACE(c.id);
    std::string month = "x";
    EXPECT_EQ(ReadUPnPMonthId(c.id, month), c.month != nullptr);
    EXPECT_EQ(month, c.month ? c.month : "");
  }

  // The number must be in plain decimal form and fit 32 bits, so each photo has a single id:
  // 4294967295 passes and 4294967296 is refused, not wrapped.
  const struct {
    const char* id;
    bool read;
    uint32_t fileId;
  } photos[] = {
      {"FolderPhoto/12", true, 12},
      {"FolderPhoto/0", true, 0},
      {"FolderPhoto/4294967295", true, UINT32_MAX},
      {"FolderPhoto/4294967296", false, 0},
      {"FolderPhoto/99999999999999999999", false, 0},
      {"FolderPhoto/", false, 0},
      {"FolderPhoto", false, 0},
      {"FolderPhoto/12x", false, 0},
      {"FolderPhoto/012", false, 0},  // a second id of photo 12
      {"FolderPhoto/00", false, 0},
      {"FolderPhoto/-1", false, 0},
      {"FolderPhoto/ 12", false, 0},
      {"FolderPhotos/12", false, 0},
      {"FolderPhoto12", false, 0},
      {"Folder/12", false, 0},
  };
  for (const auto& c : photos) {
    SCOPED_TRACE(c.id);
    // A refusal sets the id to 0, which is also a valid id, so callers have to go by the return
    // value.
    uint32_t fileId = 7;
    EXPECT_EQ(ReadUPnPPhotoItemId(c.id, kUPnPFolderPhotoPrefix, fileId), c.read);
    EXPECT_EQ(fileId, c.fileId);
  }
}

// 1235952000 is 14305 × 86400, so one second less falls on the day before. UINT32_MAX would turn
// negative, and so land before 1970, if it passed through a signed 32-bit time.
TEST(UPnPPhotoIdsTest, DatesInUtc) {
  EXPECT_EQ(UPnPDateOf(1235952000), "2009-03-02");  // midnight UTC
  EXPECT_EQ(UPnPDateOf(1235951999), "2009-03-01");
  EXPECT_EQ(UPnPMonthOf(1235952000), "2009-03");
  EXPECT_EQ(UPnPMonthOf(0), "1970-01");
  EXPECT_EQ(UPnPDateOf(UINT32_MAX), "2106-02-07");
}

TEST(UPnPPhotoIdsTest, PagerOfSubfoldersThenPhotos) {
  // The total includes the subfolders. They are taken off before the photos are windowed: start 10
  // with 3 subfolders gives offset 10 - 3 = 7, and start 20 gives 17 with 25 - 17 = 8 left. The
  // photo count stops at INT32_MAX, and leading is cut to total when it is larger.
  const struct {
    uint64_t start, count, leading, total;
    UPnPListPage expected;
  } cases[] = {
      // 3 subfolders and 25 photos in pages of 10.
      {0, 10, 3, 28, {0, 3, 0, 7}},
      {10, 10, 3, 28, {3, 3, 7, 10}},
      {20, 10, 3, 28, {3, 3, 17, 8}},
      {30, 10, 3, 28, {3, 3, 0, 0}},
      {0, 0, 3, 28, {0, 3, 0, 25}},   // count 0: to the end
      {1, 1, 3, 28, {1, 2, 0, 0}},    // inside the subfolders: no photo fetched
      {2, 2, 3, 28, {2, 3, 0, 1}},
      {0, 2, 0, 0, {0, 0, 0, 0}},
      {UINT32_MAX, UINT32_MAX, 3, 28, {3, 3, 0, 0}},
      {27, UINT32_MAX, 3, 28, {3, 3, 24, 1}},
      {0, UINT32_MAX, 0, UINT32_MAX, {0, 0, 0, INT32_MAX}},
      {uint64_t{INT32_MAX} + 5, 10, 0, UINT32_MAX, {0, 0, 0, 0}},  // past a catalogue page
      {5, 10, 40, 3, {3, 3, 0, 0}},  // more leading than in all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count) + " of " + std::to_string(c.total));
    const UPnPListPage page = PageUPnPList(c.start, c.count, c.leading, c.total);
    EXPECT_EQ(page.firstLeading, c.expected.firstLeading);
    EXPECT_EQ(page.endLeading, c.expected.endLeading);
    EXPECT_EQ(page.restOffset, c.expected.restOffset);
    EXPECT_EQ(page.restCount, c.expected.restCount);
    // Never more than asked for.
    if (c.count != 0) {
      // Count 0 is left out above because it means no limit.
      EXPECT_LE(page.endLeading - page.firstLeading + static_cast<uint64_t>(page.restCount), c.count);
    }
  }
}

}  // namespace
