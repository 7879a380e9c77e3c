// The reply reader on whole streams, each also cut at every byte position and fed one piece
// at a time: the replies and the final state never depend on how the bytes arrived.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/SmtpClient/SmtpReplyReader.h"

namespace {

// Each case pairs a byte stream with the replies it must yield and the answer the reader must end
// on. ReadPieces feeds the stream to a fresh reader and drains it after each piece, so the replies
// of a cut run can be compared as one list with the same expectation as the uncut run. The
// parameterized test drives that over the table, while a separate test keeps one reader through an
// error and a Reset.
struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> replies;  // "code|last line|line count" in order
  int end;                           // what Next answers once they are taken
  std::string errorLine;             // reply._lastLine with kMalformed
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Describe(const SmtpReply& reply) {
  return std::to_string(reply._code) + "|" + reply._lastLine + "|" + std::to_string(reply._lineCount);
}

// Feeds the stream in pieces cut at the given positions, taking replies as they complete.
std::vector<std::string> ReadPieces(const std::string& stream, const std::vector<size_t>& cuts,
                             int& end, std::string& errorLine) {
  SmtpReplyReader reader;
  std::vector<std::string> replies;
  size_t from = 0;
  // The stream's size closes the list, so empty cuts mean one Append of everything. Cuts must
  // ascend and stay within the stream, because to - from is unsigned. A cut at 3 in the 11 bytes
  // of "220 ready\r\n" gives pieces of 3 and 8 bytes.
  std::vector<size_t> points = cuts;
  points.push_back(stream.size());
  for (size_t to : points) {
    reader.Append(stream.data() + from, to - from);
    from = to;
    SmtpReply reply;
    int result;
    while ((result = reader.Next(reply)) == SmtpReplyReader::kReply) replies.push_back(Describe(reply));
    // Both outputs are overwritten after each piece, so the caller sees the state after the last
    // one. An error met in an early piece must therefore be answered again by the later Next
    // calls.
    end = result;
    errorLine = reply._lastLine;
  }
  return replies;
}

const std::string kEhlo =
    "250-mail.test\r\n250-SIZE 33554432\r\n250-8BITMIME\r\n250-AUTH LOGIN PLAIN\r\n250 HELP\r\n";

std::vector<Case> Cases() {
  // EndlessLine and ExactlyAtTheCap sit on either side of the limit. The 6 subtracted in the
  // latter is "250 " plus CR LF, which makes the whole stream exactly kMaxReplySize bytes and
  // still a valid reply.
  return {
      {"Single", "220 ready\r\n", {"220|220 ready|1"}, SmtpReplyReader::kNeedMore, ""},
      {"MultiLine", kEhlo, {"250|250 HELP|5"}, SmtpReplyReader::kNeedMore, ""},
      {"CodeAlone", "250-a\r\n250\r\n", {"250|250|2"}, SmtpReplyReader::kNeedMore, ""},
      {"BareLineFeeds", "250-a\n250 b\n", {"250|250 b|2"}, SmtpReplyReader::kNeedMore, ""},
      {"TwoAtOnce", "250 ok\r\n354 go\r\n", {"250|250 ok|1", "354|354 go|1"},
       SmtpReplyReader::kNeedMore, ""},
      {"Unfinished", "250-a\r\n250-b\r\n250 c", {}, SmtpReplyReader::kNeedMore, ""},
      {"GarbageCode", "2x0 no\r\n", {}, SmtpReplyReader::kMalformed, "2x0 no"},
      {"NoCode", "hello\r\n", {}, SmtpReplyReader::kMalformed, "hello"},
      {"CodeOutOfRange", "999 what\r\n", {}, SmtpReplyReader::kMalformed, "999 what"},
      {"BadSeparator", "250_ok\r\n", {}, SmtpReplyReader::kMalformed, "250_ok"},
      {"ShortLine", "25\r\n", {}, SmtpReplyReader::kMalformed, "25"},
      {"EmptyLine", "\r\n", {}, SmtpReplyReader::kMalformed, ""},
      {"MixedCodes", "250-a\r\n251 b\r\n", {}, SmtpReplyReader::kMalformed, "251 b"},
      {"ErrorAfterReply", "220 hi\r\n250-a\r\n334 b\r\n", {"220|220 hi|1"},
       SmtpReplyReader::kMalformed, "334 b"},
      {"LongMultiLine", [] {
         std::string s;
         // Each line is 4 + 60 + 2 = 66 bytes, so the stream has 40 * 66 + 9 = 2649 bytes. That is
         // above 2000, so it is cut only at 1, 998 and 1995.
         for (int i = 0; i < 40; ++i) s += "250-" + std::string(60, 'a' + i % 26) + "\r\n";
         return s + "250 end\r\n";
       }(), {"250|250 end|41"}, SmtpReplyReader::kNeedMore, ""},
      {"EndlessMultiLine", [] {
         std::string s;
         while (s.size() <= SmtpReplyReader::kMaxReplySize) s += "250-more\r\n";
         return s;
       }(), {}, SmtpReplyReader::kTooLong, ""},
      {"EndlessLine", std::string("250 ") + std::string(SmtpReplyReader::kMaxReplySize, 'x'), {},
       SmtpReplyReader::kTooLong, ""},
      {"ExactlyAtTheCap", "250 " + std::string(SmtpReplyReader::kMaxReplySize - 6, 'y') + "\r\n",
       {"250|250 " + std::string(SmtpReplyReader::kMaxReplySize - 6, 'y') + "|1"},
       SmtpReplyReader::kNeedMore, ""},
  };
}

class SmtpReplyReaderTest : public testing::TestWithParam<Case> {};

TEST_P(SmtpReplyReaderTest, SameRepliesWhateverThePieces) {
  const Case& c = GetParam();
  int end = -1;
  std::string errorLine;
  EXPECT_EQ(ReadPieces(c.stream, {}, end, errorLine), c.replies);
  EXPECT_EQ(end, c.end);
  if (end == SmtpReplyReader::kMalformed) {
    EXPECT_EQ(errorLine, c.errorLine);
  }
  // Every cut of a short stream; a long one at a sample of places.
  const size_t step = c.stream.size() > 2000 ? 997 : 1;
  // Starting at 1 and stopping before the size keeps both pieces non-empty. The two bytes of
  // EmptyLine get one cut, between CR and LF.
  for (size_t cut = 1; cut < c.stream.size(); cut += step) {
    EXPECT_EQ(ReadPieces(c.stream, {cut}, end, errorLine), c.replies) << "cut at " << cut;
    EXPECT_EQ(end, c.end) << "cut at " << cut;
  }
  if (c.stream.size() < 2000) {
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.stream.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(ReadPieces(c.stream, everyByte, end, errorLine), c.replies);
    EXPECT_EQ(end, c.end);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, SmtpReplyReaderTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(SmtpReplyReaderErrors, AnErrorStaysUntilReset) {
  SmtpReplyReader reader;
  reader.Append("oops\r\n", 6);
  SmtpReply reply;
  ASSERT_EQ(reader.Next(reply), SmtpReplyReader::kMalformed);
  reader.Append("250 ok\r\n", 8);
  // A good reply after the bad line must not bring the reader back, and the reply still names the
  // line that failed first.
  EXPECT_EQ(reader.Next(reply), SmtpReplyReader::kMalformed);
  EXPECT_EQ(reply._lastLine, "oops");
  reader.Reset();
  reader.Append("250 ok\r\n", 8);
  ASSERT_EQ(reader.Next(reply), SmtpReplyReader::kReply);
  EXPECT_EQ(reply._code, 250);
  // Nothing may be left over, neither from before the Reset nor from the reply just taken.
  EXPECT_EQ(reader.Pending(), 0u);
}

}  // namespace
