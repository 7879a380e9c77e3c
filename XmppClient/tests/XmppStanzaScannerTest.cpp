// The bounded walker: depth and stanza size as the library's parser would count them, and
// the same answer however the stream is cut.
#include <gtest/gtest.h>

#include <string>

#include "XmppClient/XmppStanzaScanner.h"

namespace {

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='x' from='localhost' version='1.0'>";

std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e>";
  for (int i = 0; i < depth; ++i) text += "</e>";
  return text;
}

struct Case {
  const char* name;
  std::string input;
  XmppStanzaScanner::Result result;
  int depth;  // after the input, when it passed
};

std::vector<Case> Cases() {
  const std::string big(XmppStanzaScanner::kMaxStanzaBytes, 'a');
  return {
      {"stream and stanza", kHeader + "<presence from='a@b/c'><show>away</show></presence>",
       XmppStanzaScanner::kOk, 0},
      {"open stanza", kHeader + "<message><body>hi", XmppStanzaScanner::kOk, 2},
      {"stream end", kHeader + "<iq/></stream:stream>", XmppStanzaScanner::kOk, 0},
      {"restarted stream", kHeader + "<proceed/>" + kHeader + "<a></a>",
       XmppStanzaScanner::kOk, 0},
      {"32 levels", kHeader + Nested(32), XmppStanzaScanner::kOk, 0},
      {"33 levels", kHeader + Nested(33), XmppStanzaScanner::kTooDeep, 0},
      {"empty elements add no level",
       kHeader + "<a>" + std::string(40, ' ') + "<b/><b /><c x='1'/></a>", XmppStanzaScanner::kOk, 0},
      {"quoted markup", kHeader + "<a x='/>' y=\"<b>\">", XmppStanzaScanner::kOk, 1},
      {"comment and CDATA hold no elements",
       kHeader + "<a><!-- <b><c> --><![CDATA[<d><e>]]><?pi <f>?></a>", XmppStanzaScanner::kOk, 0},
      {"header inside a stanza is an element", kHeader + "<a><stream:stream>",
       XmppStanzaScanner::kOk, 2},
      {"stanza at the limit", kHeader + "<a>" + big.substr(0, big.size() - 7) + "</a>",
       XmppStanzaScanner::kOk, 0},
      {"stanza over the limit", kHeader + "<a>" + big + "</a>", XmppStanzaScanner::kStanzaTooLarge, 0},
      {"one huge start tag", kHeader + "<a x='" + big + "'>", XmppStanzaScanner::kStanzaTooLarge, 0},
      {"huge header", "<stream:stream x='" + big + "'>", XmppStanzaScanner::kStanzaTooLarge, 0},
      {"huge comment inside a stanza", kHeader + "<a><!--" + big + "-->",
       XmppStanzaScanner::kStanzaTooLarge, 0},
  };
}

XmppStanzaScanner::Result ScanInPieces(const std::string& input, size_t piece, int& depth) {
  XmppStanzaScanner scanner;
  XmppStanzaScanner::Result result = XmppStanzaScanner::kOk;
  for (size_t at = 0; at < input.size() && result == XmppStanzaScanner::kOk; at += piece) {
    result = scanner.Scan(input.data() + at, std::min(piece, input.size() - at));
  }
  depth = scanner.Depth();
  return result;
}

TEST(XmppStanzaScannerTest, CaseTable) {
  for (const Case& c : Cases()) {
    // Small inputs cut at every size; the large ones at a few.
    const size_t pieces[] = {1, 2, 3, 7, 64, 4096, c.input.size()};
    for (size_t piece : pieces) {
      if (piece < 64 && c.input.size() > 100000) {
        continue;
      }
      int depth = -1;
      EXPECT_EQ(ScanInPieces(c.input, piece, depth), c.result) << c.name << " piece " << piece;
      if (c.result == XmppStanzaScanner::kOk) {
        EXPECT_EQ(depth, c.depth) << c.name << " piece " << piece;
      }
    }
  }
}

TEST(XmppStanzaScannerTest, WhitespaceBetweenStanzasNeverAddsUp) {
  XmppStanzaScanner scanner;
  ASSERT_EQ(scanner.Scan(kHeader.data(), kHeader.size()), XmppStanzaScanner::kOk);
  const std::string pings(1 << 20, ' ');
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(scanner.Scan(pings.data(), pings.size()), XmppStanzaScanner::kOk);
    ASSERT_EQ(scanner.Scan("<a/>", 4), XmppStanzaScanner::kOk);
  }
  EXPECT_EQ(scanner.StanzaBytes(), 0u);
}

TEST(XmppStanzaScannerTest, FaultStaysUntilReset) {
  XmppStanzaScanner scanner;
  const std::string deep = Nested(40);
  EXPECT_EQ(scanner.Scan(deep.data(), deep.size()), XmppStanzaScanner::kTooDeep);
  EXPECT_EQ(scanner.Scan("<a/>", 4), XmppStanzaScanner::kTooDeep);
  scanner.Reset();
  EXPECT_EQ(scanner.Scan("<a/>", 4), XmppStanzaScanner::kOk);
  EXPECT_STREQ(XmppStanzaScanner::ResultText(XmppStanzaScanner::kTooDeep), "elements nested deeper than 32");
}

}  // namespace
