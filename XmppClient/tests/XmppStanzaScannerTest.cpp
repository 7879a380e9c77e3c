// The bounded walker: depth and stanza size as the library's parser would count them, and
// the same answer however the stream is cut.
#include <gtest/gtest.h>

#include <string>

#include "XmppClient/XmppStanzaScanner.h"

namespace {

// Opens the stream element without closing it. Depth is counted from inside the stream, so it is 0
// after this header and a stanza's own element is level 1.
const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='x' from='localhost' version='1.0'>";

// Balanced, so it adds exactly this many levels and ends back where it began. Placed straight
// after the header, its outermost element is itself the stanza.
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

// The limit counts the stanza's tags as well: 3 bytes of start tag, the limit less 7 of text and 4
// bytes of end tag make exactly the limit and pass. Oversized markup gives kStanzaTooLarge within
// a stanza or its start tag, but kMarkupTooLarge in the stream header, where no stanza is open. A
// second header between stanzas restarts the stream at depth 0; inside one it is an ordinary
// level.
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
      {"huge header", "<stream:stream x='" + big + "'>", XmppStanzaScanner::kMarkupTooLarge, 0},
      {"end tag of another element", kHeader + "<a><b></a>", XmppStanzaScanner::kNotWellFormed, 0},
      {"end tag with space", kHeader + "<a><b:c></b:c ></a >", XmppStanzaScanner::kOk, 0},
      {"huge comment inside a stanza", kHeader + "<a><!--" + big + "-->",
       XmppStanzaScanner::kStanzaTooLarge, 0},
  };
}

// One scanner takes all the pieces, so a tag, a quote or a comment cut in two must be carried over
// between calls. Scanning ends at the first fault. The piece must not be 0, or the loop would
// never advance.
XmppStanzaScanner::Result ScanInPieces(const std::string& input, size_t piece, int& depth) {
  XmppStanzaScanner scanner;
  XmppStanzaScanner::Result result = XmppStanzaScanner::kOk;
  for (size_t at = 0; at < input.size() && result == XmppStanzaScanner::kOk; at += piece) {
    // The last piece is usually shorter; without the minimum the scanner would read past the end
    // of the input.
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
      // Pieces of a few bytes would mean a huge number of calls for the inputs built around the
      // size limit, so those are cut at 64 bytes and up.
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

// Servers and clients may send bare spaces to keep a connection open. Here 6 MiB of them pass with
// a small stanza after each MiB, and neither the spaces nor the finished stanzas may stay in the
// count.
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
  // No header is needed for this: on a fresh scanner the 40 levels count as a stanza, and the 33rd
  // is the fault.
  const std::string deep = Nested(40);
  EXPECT_EQ(scanner.Scan(deep.data(), deep.size()), XmppStanzaScanner::kTooDeep);
  // The same four bytes pass after Reset, so the answer here comes from the remembered fault and
  // not from the input.
  EXPECT_EQ(scanner.Scan("<a/>", 4), XmppStanzaScanner::kTooDeep);
  scanner.Reset();
  EXPECT_EQ(scanner.Scan("<a/>", 4), XmppStanzaScanner::kOk);
  EXPECT_STREQ(XmppStanzaScanner::ResultText(XmppStanzaScanner::kTooDeep), "elements nested deeper than 32");
}

// The client's path: what the parser is given, for streams cut anywhere.
struct FilterCase {
  const char* name;
  std::string input;
  // Whole stanzas only: Filter holds one back until its end tag has come, as it can still turn out
  // too deep or too large.
  std::string passed;  // what goes on to the parser
  uint64_t skipped;
  XmppStanzaScanner::Result result;
  std::string from;  // the last skipped stanza's sender
};

// Depth and size faults cost one stanza and the result stays kOk, whereas a wrong end tag or an
// oversized header ends the stream. End tags are still matched while skipping: in the row with 33
// levels inside "a", the stanza is already counted as skipped when the wrong end tag breaks the
// stream.
std::vector<FilterCase> FilterCases() {
  const std::string big(XmppStanzaScanner::kMaxStanzaBytes, 'a');
  // The message is itself a level, so this reaches 41. The sender is taken from the start tag,
  // which comes before the stanza is known to be too deep.
  const std::string deep = "<message from='m@x/r' to='b@x'>" + Nested(40) + "</message>";
  const std::string after = "<message><body>after</body></message>";
  return {
      {"plain stanzas", kHeader + " <a/>\n<b x='>'>t</b>", kHeader + " <a/>\n<b x='>'>t</b>", 0,
       XmppStanzaScanner::kOk, ""},
      {"a deep stanza is left out, the rest goes on", kHeader + "<a/>" + deep + " " + after,
       kHeader + "<a/> " + after, 1, XmppStanzaScanner::kOk, "m@x/r"},
      {"two deep ones in a row", kHeader + deep + deep + after, kHeader + after, 2, XmppStanzaScanner::kOk, "m@x/r"},
      {"a hundred levels", kHeader + "<message from=\"d@x\">" + Nested(100) + "</message>" + after,
       kHeader + after, 1, XmppStanzaScanner::kOk, "d@x"},
      {"the last allowed depth goes on", kHeader + Nested(32) + after, kHeader + Nested(32) + after, 0,
       XmppStanzaScanner::kOk, ""},
      {"a large stanza is left out", kHeader + "<iq from='big@x'>" + big + "</iq>" + after, kHeader + after, 1,
       XmppStanzaScanner::kOk, "big@x"},
      {"a large start tag is left out", kHeader + "<iq x='" + big + "'/>" + after, kHeader + after, 1,
       XmppStanzaScanner::kOk, ""},
      {"an unfinished stanza is held back", kHeader + after + "<message><body>hal", kHeader + after, 0,
       XmppStanzaScanner::kOk, ""},
      {"the stream's end goes on", kHeader + after + "</stream:stream>", kHeader + after + "</stream:stream>", 0,
       XmppStanzaScanner::kOk, ""},
      {"a broken end tag breaks the stream", kHeader + "<a><b></a>" + after, kHeader, 0,
       XmppStanzaScanner::kNotWellFormed, ""},
      {"a broken end tag inside a skipped stanza", kHeader + "<a>" + Nested(33) + "</b>" + after, kHeader, 1,
       XmppStanzaScanner::kNotWellFormed, ""},
      {"a huge header breaks the stream", "<stream:stream x='" + big + "'>", "", 0, XmppStanzaScanner::kMarkupTooLarge,
       ""},
  };
}

TEST(XmppStanzaScannerTest, FilterCaseTable) {
  for (const FilterCase& c : FilterCases()) {
    const size_t pieces[] = {1, 3, 64, 4096, c.input.size()};
    for (size_t piece : pieces) {
      if (piece < 64 && c.input.size() > 100000) continue;
      XmppStanzaScanner scanner;
      std::string passed;
      XmppStanzaScanner::Result result = XmppStanzaScanner::kOk;
      for (size_t at = 0; at < c.input.size() && result == XmppStanzaScanner::kOk; at += piece) {
        // Filter appends to the string, so it gathers the output of all the pieces.
        result = scanner.Filter(c.input.data() + at, std::min(piece, c.input.size() - at), passed);
      }
      EXPECT_EQ(result, c.result) << c.name << " piece " << piece;
      if (c.result == XmppStanzaScanner::kOk) {
        EXPECT_EQ(passed, c.passed) << c.name << " piece " << piece;
      } else {
        // Nothing from the broken part on.
        EXPECT_EQ(c.passed.compare(0, passed.size(), passed), 0) << c.name << " piece " << piece;
      }
      EXPECT_EQ(scanner.Skipped(), c.skipped) << c.name << " piece " << piece;
      if (c.skipped > 0) EXPECT_EQ(scanner.LastSkipFrom(), c.from) << c.name << " piece " << piece;
      // What passed is within the bounds.
      XmppStanzaScanner check;
      // A second, fresh scanner reads the output as one stream. This also shows that leaving a
      // stanza out doesn't leave half a tag behind.
      EXPECT_EQ(check.Scan(passed.data(), passed.size()), XmppStanzaScanner::kOk) << c.name << " piece " << piece;
    }
  }
}

TEST(XmppStanzaScannerTest, SkippedStanzaGivesItsMemoryBack) {
  XmppStanzaScanner scanner;
  std::string passed;
  const std::string open = kHeader + "<iq>";
  ASSERT_EQ(scanner.Filter(open.data(), open.size(), passed), XmppStanzaScanner::kOk);
  const std::string chunk(64 * 1024, 'a');
  // Feeds one stanza that never ends to more than twice the limit. It is counted as skipped once
  // the limit is passed, long before its end tag, and must be counted just once.
  for (size_t fed = 0; fed <= 2 * XmppStanzaScanner::kMaxStanzaBytes; fed += chunk.size()) {
    ASSERT_EQ(scanner.Filter(chunk.data(), chunk.size(), passed), XmppStanzaScanner::kOk);
    // Held bytes stop at the bound (one piece over at most), and go back once it is passed.
    ASSERT_LE(scanner.HeldBytes(), XmppStanzaScanner::kMaxStanzaBytes + chunk.size());
    if (scanner.Skipped() > 0) ASSERT_EQ(scanner.HeldBytes(), 0u);
  }
  EXPECT_EQ(scanner.Skipped(), 1u);
  EXPECT_EQ(passed, kHeader);
  // The end tag closes the skipped stanza and is dropped with it; the next stanza in the same call
  // goes on as usual. The length is written by hand: 5 bytes and 4 make 9.
  ASSERT_EQ(scanner.Filter("</iq><a/>", 9, passed), XmppStanzaScanner::kOk);
  EXPECT_EQ(passed, kHeader + "<a/>");
}

}  // namespace
