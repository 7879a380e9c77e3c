/*
 * Checks the content-codes reply and the lookups by name and by code. The reply's size and first
 * dictionary are fixed byte for byte, while DmapReader reads back the whole reply for a row-by-row
 * comparison with DmapContentCodes(), so table and reply cannot drift apart unnoticed. A Perl
 * decoder then reads the same bytes, which guards against a mistake shared by the writer and the
 * tests' own reader. Adding a row to the table means new size constants here.
 */
#include "HttpServer/Daap/DmapContentCodes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "HttpServer/Daap/TagOutput.h"
#include "HttpServer/Daap/tests/DmapReader.h"
#include "tests/support/KivTestSupport.h"

namespace {

TEST(DmapContentCodesTest, ReplyBytes) {
  const std::string& reply = DmapContentCodesReply();
  // 8 (head) + 12 ("mstt") + 85 dictionaries of 38 bytes + 1,575 bytes of names.
  ASSERT_EQ(reply.size(), 4825u);
  EXPECT_EQ(&reply, &DmapContentCodesReply());  // built once
  std::vector<kivtest::DmapElement> top;
  kivtest::DmapReader reader;
  ASSERT_TRUE(reader.Read(reply, top)) << reader.Error();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].code, "mccr");
  // The explicit 4 keeps the leading NULs, at which the literal would otherwise end; 4817 is 4825
  // less the 8-byte head.
  EXPECT_EQ(std::string(reply.begin() + 4, reply.begin() + 8), std::string("\0\0\x12\xD1", 4));  // 4817
  ASSERT_EQ(top[0].children.size(), 86u);
  EXPECT_EQ(top[0].children[0].code, "mstt");
  EXPECT_EQ(top[0].children[0].Number(), 200u);
  // The first dictionary, byte for byte.
  const std::string first(reply.begin() + 20, reply.begin() + 20 + 49);
  // 0x29 is 41: 12 bytes for mcnm, 19 for mcna with its 11-letter name and 10 for mcty. The
  // literal is split after \x0b because the d of dmap would be taken as another hex digit.
  EXPECT_EQ(first, std::string("mdcl\0\0\0\x29"
                               "mcnm\0\0\0\4miid"
                               "mcna\0\0\0\x0b" "dmap.itemid"
                               "mcty\0\0\0\2\0\5",
                               49));
  const std::vector<ContentCode>& rows = DmapContentCodes();
  ASSERT_EQ(rows.size(), 85u);
  size_t nameBytes = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Child 0 is the status, so row i is child i + 1.
    const kivtest::DmapElement& dictionary = top[0].children[i + 1];
    EXPECT_EQ(dictionary.code, "mdcl");
    EXPECT_EQ(dictionary.ChildCodes(), (std::vector<std::string>{"mcnm", "mcna", "mcty"}));
    EXPECT_EQ(dictionary.Find("mcnm")->Number(), rows[i].code);
    EXPECT_EQ(dictionary.Find("mcna")->Text(), rows[i].name);
    EXPECT_EQ(dictionary.Find("mcty")->Number(), rows[i].type);
    nameBytes += dictionary.Find("mcna")->value.size();
  }
  EXPECT_EQ(nameBytes, 1575u);
  EXPECT_EQ(rows[83].code, DmapCode("aeNV"));
  EXPECT_EQ(rows[84].code, DmapCode("aeSP"));
}

TEST(DmapContentCodesTest, FindAndPop) {
  std::deque<uint32_t> codes;
  const std::string name = std::string("dmap.") + "itemid";  // other storage than the table's
  EXPECT_TRUE(findContentCode(name, codes));
  EXPECT_TRUE(findContentCode("daap.songalbumartist", codes));
  EXPECT_FALSE(findContentCode("dmap.itemID", codes));
  EXPECT_FALSE(findContentCode("", codes));
  EXPECT_EQ(codes.size(), 2u);
  // Codes come out in the order they were found; the two failed lookups added nothing, and an
  // empty queue gives 0.
  EXPECT_EQ(popContentCode(codes), DmapCode("miid"));
  EXPECT_EQ(popContentCode(codes), DmapCode("asaa"));
  EXPECT_EQ(popContentCode(codes), 0u);
  EXPECT_EQ(FindContentCodeByCode(DmapCode("mccr"))->type, kDmapContainer);
  EXPECT_EQ(FindContentCodeByCode(DmapCode("zzzz")), nullptr);
}

// An independent decoder (Net::DAAP::DMAP) reads the reply and packs the same bytes again.
TEST(DmapContentCodesTest, PerlDecoderReadsAndRepacksTheReply) {
  kivtest::TempDir dir;
  const std::string path = dir.File("content-codes");
  {
    // The stream's scope ends before the decoder is started, so the file is flushed and closed by
    // then.
    std::ofstream file(path, std::ios::binary);
    const std::string& reply = DmapContentCodesReply();
    file.write(reply.data(), static_cast<std::streamsize>(reply.size()));
  }
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("perl " + kivtest::SourceDir() + "/HttpServer/Daap/tests/dmap_check.pl " +
                                    path + " 2>&1",
                                &output),
            0)
      << output;
  EXPECT_NE(output.find("/dmap.contentcodesresponse/dmap.status = 200\n"), std::string::npos);
  EXPECT_NE(output.find("/dmap.contentcodesresponse/dmap.dictionary/dmap.contentcodesname = "
                        "com.apple.itunes.smart-playlist\n"),
            std::string::npos)
      << output.substr(0, 400);
  size_t dictionaries = 0;
  // Stepping past each hit keeps find from returning the same one again.
  for (size_t at = 0; (at = output.find("dmap.contentcodestype = ", at)) != std::string::npos; ++at) {
    ++dictionaries;
  }
  EXPECT_EQ(dictionaries, 85u);
}

}  // namespace
