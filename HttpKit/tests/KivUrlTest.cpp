/*
 * Checks how URL text is taken apart and put back together, through tables of inputs and expected
 * parts. A whole URL and a request target both fill a KivUrl, which decodes the path but leaves
 * the query encoded; KivUrlQuery then splits such a query and decodes its names and values.
 * Escaping for output and splitting a host with an optional port are checked apart from these. The
 * tests share no state, and each table row starts from fresh objects.
 */
#include <gtest/gtest.h>

#include "HttpKit/KivUrl.h"
#include "HttpKit/KivUrlQuery.h"

namespace {

TEST(KivUrlTest, SchemesAndIds) {
  struct Case {
    const char* text;
    // 0 accepts any well-formed scheme, even one without an id of its own such as dpap; another
    // value refuses a URL whose scheme differs.
    int expected;  // scheme id asked for
    int result;
    // 0 is also the id of a valid but unlisted scheme, so it does not signal failure; the result
    // does.
    int schemeId;
    const char* scheme;
    const char* host;
    // Without a port in the text this is 80, for daap as well as http. Port 0 and 65536 are
    // refused rather than wrapped or replaced by the default.
    int port;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"daap://h:3689/update?session-id=1&revision-number=5", 0, 0, 2, "daap", "h", 3689,
       "/update", "session-id=1&revision-number=5"},
      {"DAAP://h/x", 0, 0, 2, "daap", "h", 80, "/x", ""},
      {"dpap://h:3689/update?x=1", 0, 0, 0, "dpap", "h", 3689, "/update", "x=1"},
      {"http://10.0.0.1:8087/Browse/My%20Songs?q=a%20b", 0, 0, 1, "http", "10.0.0.1", 8087,
       "/Browse/My Songs", "q=a%20b"},
      {"HTTP://host", 0, 0, 1, "http", "host", 80, "/", ""},
      {"svn+ssh.x-y://h/", 0, 0, 0, "svn+ssh.x-y", "h", 80, "/", ""},
      // Only a URL of the expected scheme is parsed.
      {"dpap://h/x", kKivUrlSchemeDaap, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"daap://h/x", kKivUrlSchemeHttp, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"daap://h/x", kKivUrlSchemeDaap, 0, 2, "daap", "h", 80, "/x", ""},
      // Invalid scheme characters, missing parts, bad ports.
      {"da_ap://h/", 0, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"da ap://h/", 0, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"://h/", 0, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"/no/scheme", 0, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"http:/h", 0, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"http://:80/", 0, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"http://h:0/", 0, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"http://h:65536/", 0, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"http://h:8a/", 0, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"http://h\r\nX: y/", 0, kKivHttpInvalidSyntax, 0, "", "", 0, "", ""},
      {"http://[::1]:81/p", 0, 0, 1, "http", "[::1]", 81, "/p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KivUrl url;
    ASSERT_EQ(url.Parse(c.text, c.expected), c.result);
    EXPECT_EQ(url.IsValid(), c.result == 0);
    // A refused row has no parts to compare; its remaining columns only fill the table.
    if (c.result != 0) continue;
    EXPECT_EQ(url.GetSchemeId(), c.schemeId);
    EXPECT_EQ(url.GetScheme(), c.scheme);
    EXPECT_EQ(url.GetHost(), c.host);
    EXPECT_EQ(url.GetPort(), c.port);
    EXPECT_EQ(url.GetPath(), c.path);
    EXPECT_EQ(url.GetQuery(), c.query);
  }
}

TEST(KivUrlTest, TargetDecodesPathOnly) {
  KivUrl url;
  ASSERT_EQ(url.SetFromTarget("/a%2Fb%00c%zz%4?x=%20+y#f", "h", 81), 0);
  // The explicit length keeps the bytes after the decoded NUL in the comparison. "%2F" becomes a
  // slash, while "%zz" and the cut-off "%4" are no valid escapes and stay as written: 11 bytes in
  // all.
  EXPECT_EQ(url.GetPath(), std::string("/a/b\0c%zz%4", 11));
  // Still encoded, so that an escaped & inside a value can later be told from a separator.
  EXPECT_EQ(url.GetQuery(), "x=%20+y");
  EXPECT_EQ(url.GetFragment(), "f");
  EXPECT_EQ(url.GetSchemeId(), kKivUrlSchemeHttp);
  EXPECT_EQ(url.SetFromTarget("noslash", "h", 81), kKivHttpInvalidSyntax);
  EXPECT_EQ(url.SetFromTarget("", "h", 81), kKivHttpInvalidSyntax);
}

TEST(KivUrlQueryTest, Fields) {
  // Fields are split before they are decoded: "n%61me=v%26w" is one field, "name" with the value
  // "v&w". Of two fields with the same name the first wins, and the empty piece in "&&" is
  // skipped.
  KivUrlQuery query("a=1&a=2&b=&c&=d&q=x+y&e=%2B&n%61me=v%26w&&z=%");
  ASSERT_NE(query.GetField("a"), nullptr);
  EXPECT_EQ(*query.GetField("a"), "1");
  // An empty value reads like a missing field: null, not an empty string.
  EXPECT_EQ(query.GetField("b"), nullptr);
  EXPECT_EQ(query.GetField("c"), nullptr);
  EXPECT_EQ(query.GetField(""), nullptr);
  EXPECT_EQ(*query.GetField("q"), "x y");
  EXPECT_EQ(*query.GetField("e"), " ");  // an encoded plus ends up as a space too
  EXPECT_EQ(*query.GetField("name"), "v&w");
  EXPECT_EQ(*query.GetField("z"), "%");
  EXPECT_EQ(query.GetField("A"), nullptr);
}

TEST(KivUrlTest, PercentEncode) {
  struct Case {
    const char* text;
    bool forQuery;
    // Leaves a % as it is, so text that is already escaped is not escaped twice: "a%20b c" gives
    // "a%20b%20c", where false turns "a%b" into "a%25b".
    bool keepPercent;
    // Escapes use lowercase hex, one per byte, so a two-byte UTF-8 character gives two: "%c3%a9".
    const char* encoded;
  };
  const Case cases[] = {
      {"Rock & Roll", false, false, "Rock%20&%20Roll"},
      {"a%b", false, false, "a%25b"},
      {"a%20b c", false, true, "a%20b%20c"},
      {"x?y", false, false, "x%3fy"},
      {"x?y", true, true, "x?y"},
      {" !\"#<>[\\]^`{|}~", false, false, "%20%21%22%23%3c%3e%5b%5c%5d%5e%60%7b%7c%7d~"},
      {"\x01\x7f\xc3\xa9", false, false, "%01%7f%c3%a9"},
      {"/View/1/2.jpg", false, false, "/View/1/2.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KivUrl::PercentEncode(c.text, c.forQuery, c.keepPercent), c.encoded);
  }
}

TEST(KivUrlTest, HostHeader) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // A missing port takes the default, but a colon with nothing after it is an error. Brackets stay
  // part of the host and must hold a valid address, so "[zz]" fails.
  const Case cases[] = {
      {"example", true, "example", 80},     {"example:81", true, "example", 81},
      {"10.0.0.1:8087", true, "10.0.0.1", 8087}, {"", false, "", 0},
      {"a b", false, "", 0},                {"a:", false, "", 0},
      {"a:99999", false, "", 0},            {":80", false, "", 0},
      {"a/b", false, "", 0},                {"[::1]", true, "[::1]", 80},
      {"[zz]", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    // Starts at 0 so that an 80 found afterwards must have come from the call.
    uint16_t port = 0;
    ASSERT_EQ(KivParseHostPort(c.text, 80, host, port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace
