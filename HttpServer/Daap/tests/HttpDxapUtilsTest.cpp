/*
 * Pins how the DMAP query parsers turn request text into bit masks and id lists, mostly through
 * tables of input and expected result. A comma-separated list of field names becomes a mask added
 * to the one passed in, and unknown names are skipped without an error. Id lists and path numbers
 * are stricter: they report failure when the text is malformed or a number does not fit in 32
 * bits.
 */
#include "HttpServer/Daap/HttpDxapUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Goes through DmapMetaBit, so the cases give bit numbers and do not depend on where each one lies
// in the mask.
uint64_t Bits(std::initializer_list<int> bits) {
  uint64_t mask = 0;
  for (int bit : bits) mask |= DmapMetaBit(bit);
  return mask;
}

TEST(DmapMetaQuery, NamesAndBitsAreDistinct) {
  std::set<std::string> names;
  std::set<int> bits;
  for (const DmapMetaName& row : DmapMetaNames()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_TRUE(bits.insert(row.bit).second) << row.bit;
  }
  // With 49 distinct bits, a lowest of 1 and a highest of 49, the table must use 1 to 49 without a
  // gap.
  EXPECT_EQ(names.size(), 49u);
  EXPECT_EQ(*bits.begin(), 1);
  EXPECT_EQ(*bits.rbegin(), 49);
}

TEST(DmapMetaQuery, Cases) {
  struct Case {
    const char* text;
    uint64_t mask;
  };
  // Names match whole and by case, and blanks are not trimmed, so "dmap.itemid " with its trailing
  // blank is unknown.
  const Case cases[] = {
      {",dmap.itemid,,daap.songalbumartist,", Bits({1, 36})},
      {"dmap.itemid,dmap.itemname,daap.songtime", Bits({1, 2, 26})},
      {"dmap.itemid", Bits({1})},
      {"", 0},
      {",", 0},
      {",,,,", 0},
      {"DMAP.ITEMID,Dmap.ItemName", 0},
      {"dmap.itemid,dmap.itemid,dmap.itemid", Bits({1})},
      {"dmap.itemid ,daap.songx, dmap.itemname", 0},
      {"dmap.itemiddmap.itemname", 0},
      {"dpap.imagelargefilesize,com.apple.itunes.norm-volume", Bits({49, 33})},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDmapMetaQuery(0, c.text), c.mask) << c.text;
  // The mask passed in stays.
  EXPECT_EQ(ParseDmapMetaQuery(Bits({60}), "dmap.itemid"), Bits({1, 60}));
}

TEST(DmapMetaQuery, LongListsOfUnknownNames) {
  std::string text;
  while (text.size() < 8192) text += "daap.nothing,";
  EXPECT_EQ(ParseDmapMetaQuery(0, text), 0u);
  // A known name behind more than 8192 characters must still count, so the list may not be cut
  // short.
  text += "daap.songyear";
  EXPECT_EQ(ParseDmapMetaQuery(0, text), Bits({30}));
  EXPECT_EQ(ParseDmapMetaQuery(0, std::string(8192, 'x')), 0u);
}

TEST(DmapIdsQuery, Cases) {
  struct Case {
    const char* text;
    int result;
    std::vector<uint32_t> ids;
  };
  // Ids read before a bad term stay in the list, as {5} beside -1 shows. Without an opening
  // bracket only the first term is read, so 6 is left out. 4294967297 must fail, since cut to 32
  // bits it would pass as 1.
  const Case cases[] = {
      {"('dmap.itemid:5','dmap.itemid:7')", 0, {5, 7}},
      {"'dmap.itemid:12'", 0, {12}},
      {"('dmap.itemid:5',dmap.itemid:7)", -1, {5}},
      {"(,'dmap.itemid:5')", 0, {5}},
      {"()", 0, {}},
      {"('dmap.itemid:4294967295')", 0, {4294967295u}},
      {"('dmap.itemid:4294967296')", -1, {}},
      {"'dmap.itemid:4294967297'", -1, {}},
      {"('dmap.itemid:1','dmap.itemid:99999999999999999999999')", -1, {1}},
      {"('dmap.itemid:')", -1, {}},
      {"('dmap.itemname:5')", -1, {}},
      {"('dmap.itemid:5'", -1, {}},
      {"'dmap.itemid:5','dmap.itemid:6')", 0, {5}},
      {"dmap.itemid:5", -1, {}},
      {"", -1, {}},
      {"(')", -1, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> ids;
    EXPECT_EQ(ParseDmapIdsQuery(ids, c.text), c.result) << c.text;
    EXPECT_EQ(ids, c.ids) << c.text;
  }
  std::vector<uint32_t> ids;
  EXPECT_EQ(ParseDmapIdsQuery(ids, nullptr), -1);
  EXPECT_TRUE(ids.empty());
}

TEST(DmapIdsQuery, HundredsOfTerms) {
  std::string text = "(";
  for (uint32_t id = 1; id <= 500; ++id) text += (id > 1 ? ",'dmap.itemid:" : "'dmap.itemid:") + std::to_string(id) + "'";
  text += ")";
  std::vector<uint32_t> ids;
  ASSERT_EQ(ParseDmapIdsQuery(ids, text.c_str()), 0);
  ASSERT_EQ(ids.size(), 500u);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 500u);
}

TEST(DmapId, PathNumbers) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t id;
  };
  const Case cases[] = {
      {"1", true, 1},       {"42.mp3", true, 42},      {"4294967295", true, 4294967295u},
      {"4294967296", false, 0}, {"4294967297", false, 0}, {"", false, 0},
      {"x1", false, 0},     {"-1", false, 0},          {"0001", true, 1},
  };
  for (const Case& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(ReadDmapId(c.text, id), c.ok) << c.text;
    // On failure the value of id is left open, so only the result is checked.
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
}

}  // namespace
