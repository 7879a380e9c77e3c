// The pure rules over outside text: path segments, play paths, the shutdown path, the
// cross-site test, the loopback test and the Accept negotiation.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpKit/KivUrl.h"
#include "HttpServer/HttpAppRequestRules.h"

namespace {

// One slash at the start and one at the end are dropped, and any other empty segment is kept. So
// "/Play/" has one segment, while "/Shutdown//" has two, the second empty. The play-path and
// shutdown rows further down depend on this.
TEST(HttpAppRequestRulesTest, SplitPath) {
  const struct {
    const char* path;
    std::vector<std::string> segments;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"/Play", {"Play"}},
      {"/Play/", {"Play"}},
      {"/Play/3/1234.mp3", {"Play", "3", "1234.mp3"}},
      {"/Play//5", {"Play", "", "5"}},
      {"/Shutdown//", {"Shutdown", ""}},
      {"Play/3", {"Play", "3"}},
      {"//", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HttpSplitPath(c.path), c.segments);
  }
}

// A name in a link's path never changes the path: no "/" and no dot segment (a browser
// takes "%2e" for a dot), and the server's decoding and set-name rule give it back.
TEST(HttpAppRequestRulesTest, NamesForPaths) {
  // Escaping the dots would not help with ".." because a browser reads "%2e" as a dot, so an
  // encoded slash is added: "..%2f" is no dot segment. After decoding, that slash is the trailing
  // one that splitting drops, and ".." comes back. "..." is no dot segment and stays as it is. A
  // percent sign in the name is itself escaped, so "%2e%2e" survives one decoding unchanged.
  const struct {
    const char* name;
    const char* encoded;
  } cases[] = {
      {"Night Day", "Night%20Day"},
      {"a/b", "a%2fb"},
      {"../../Shutdown", "..%2f..%2fShutdown"},
      {"..", "..%2f"},
      {".", ".%2f"},
      {"...", "..."},
      {"%2e%2e", "%252e%252e"},
      {".%2e", ".%252e"},
      {"/", "%2f"},
      {"//x", "%2f%2fx"},
      {"Where To?", "Where%20To%3f"},
      {"R&B+", "R&B+"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = HttpEncodeNameForPath(c.name);
    EXPECT_EQ(encoded, c.encoded);
    // As the song-set pages read it back: segments from the third on, joined by "/".
    const std::vector<std::string> segments = HttpSplitPath(KivUrl::PercentDecode("/Browse/Artist/" + encoded));
    std::string name;
    // Segments 0 and 1 are "Browse" and "Artist". For "//x" the rest are two empty segments and
    // "x", which join to "//x" again.
    for (size_t i = 2; i < segments.size(); ++i) name += (i > 2 ? "/" : "") + segments[i];
    // An empty last segment is dropped: "/" reads back as no name.
    EXPECT_EQ(name, std::string(c.name) == "/" ? "" : c.name);
  }
}

// A play path needs three segments, and further ones are ignored. Leading digits make the id, so
// "1234.mp3" reads as 1234, while text without them, "-5" included, reads as 0 and is still
// accepted. Only a number too wide for 32 bits is a bad id. "/Play/3/" is too short because its
// trailing slash adds no segment.
TEST(HttpAppRequestRulesTest, PlayPaths) {
  const struct {
    const char* path;
    HttpPlayPathStatus status;
    const char* kind;
    uint32_t peerId;
    uint32_t fileId;
  } cases[] = {
      {"/Play/3/1234.mp3", HttpPlayPathStatus::kOk, "Play", 3, 1234},
      {"/Play/3/1234", HttpPlayPathStatus::kOk, "Play", 3, 1234},
      {"/Play/3/abc", HttpPlayPathStatus::kOk, "Play", 3, 0},
      {"/View/x/7", HttpPlayPathStatus::kOk, "View", 0, 7},
      {"/Play/3/-5", HttpPlayPathStatus::kOk, "Play", 3, 0},
      {"/Play/4294967295/4294967295", HttpPlayPathStatus::kOk, "Play", 4294967295u, 4294967295u},
      {"/Play/3/1234/extra", HttpPlayPathStatus::kOk, "Play", 3, 1234},
      {"/Playlists/1/2", HttpPlayPathStatus::kOk, "Playlists", 1, 2},
      // Wider than 32 bits: never read modulo 2^32 (4294967297 would name peer 1).
      {"/Play/4294967297/5", HttpPlayPathStatus::kBadId, "", 0, 0},
      {"/Play/3/99999999999999999999999", HttpPlayPathStatus::kBadId, "", 0, 0},
      {"/Play/3", HttpPlayPathStatus::kTooShort, "", 0, 0},
      {"/Play/3/", HttpPlayPathStatus::kTooShort, "", 0, 0},
      {"/Playlists", HttpPlayPathStatus::kTooShort, "", 0, 0},
      {"", HttpPlayPathStatus::kTooShort, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh object for each row, so the empty kind and zero ids expected of refused paths show
    // that no half-read result is left behind, such as the valid 5 after a peer id that is too
    // wide.
    HttpPlayPath play;
    EXPECT_EQ(HttpReadPlayPath(c.path, play), c.status);
    EXPECT_EQ(play.kind, c.kind);
    EXPECT_EQ(play.peerId, c.peerId);
    EXPECT_EQ(play.fileId, c.fileId);
  }
}

// The first segment must be exactly "Shutdown", case included. A second one may only repeat it,
// which is why "/Shutdown//", whose second segment is empty, does not match.
TEST(HttpAppRequestRulesTest, ShutdownPaths) {
  const struct {
    const char* path;
    bool shutdown;
  } cases[] = {
      {"/Shutdown", true},          {"/Shutdown/", true},       {"/Shutdown/Shutdown", true},
      {"/Shutdown/Shutdown/", true}, {"/Shutdown/now", false},  {"/Shutdown/a/b", false},
      {"/Shutdownx", false},         {"/Shutdown//", false},     {"/shutdown", false},
      {"/", false},                  {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HttpIsShutdownPath(c.path), c.shutdown);
  }
}

// A request with none of the three headers passes, as scripts and players send none. Otherwise one
// header that points elsewhere is enough, even beside an Origin that matches. Origin must agree in
// scheme, host and port, so "localhost" fails although it usually means the same machine, and so
// do an empty value and "null". "Same-Site" is refused too, whatever its case, because another
// port or subdomain can count as the same site.
TEST(HttpAppRequestRulesTest, CrossSiteRequests) {
  const struct {
    std::vector<std::pair<const char*, const char*>> headers;
    bool crossSite;
  } cases[] = {
      {{}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "Same-Site"}}, true},
      {{{"Origin", "http://127.0.0.1:8087"}}, false},
      {{{"Origin", "http://127.0.0.1:8088"}}, true},
      {{{"Origin", "https://127.0.0.1:8087"}}, true},
      {{{"Origin", "http://localhost:8087"}}, true},
      {{{"Origin", "null"}}, true},
      {{{"Origin", ""}}, true},
      {{{"Origin", "http://evil.example"}}, true},
      {{{"Referer", "http://127.0.0.1:8087/Browse?x=1"}}, false},
      {{{"Referer", "http://127.0.0.1/Browse"}}, true},  // port 80
      {{{"Referer", "http://127.0.0.1.evil.example:8087/"}}, true},
      {{{"Origin", "http://127.0.0.1:8087"}, {"Referer", "http://evil.example/"}}, true},
      {{{"Origin", "http://127.0.0.1:8087"}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  for (const auto& c : cases) {
    KivHttpHeaders headers;
    std::string trace;
    for (const auto& [name, value] : c.headers) {
      headers.Add(name, value);
      trace += std::string(name) + ": " + value + "; ";
    }
    SCOPED_TRACE(trace);
    // Each row is judged against this one host and port. A Referer without a port means 80 for
    // http and therefore differs from 8087.
    EXPECT_EQ(HttpIsCrossSiteRequest(headers, "127.0.0.1", 8087), c.crossSite);
  }
}

TEST(HttpAppRequestRulesTest, LoopbackPeers) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},   {"127.5.6.7", true}, {"128.0.0.1", false},
               {"192.168.1.5", false}, {"0.0.0.0", false}, {"10.127.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // inet_pton returns 1 only when it could read the text, so a mistyped row stops the test
    // instead of checking a zero address.
    ASSERT_EQ(inet_pton(AF_INET, c.address, &address.sin_addr), 1);
    EXPECT_EQ(HttpIsLoopbackPeer(address), c.loopback);
  }
}

// HTML only for a client that prefers it to XML; players, scripts and curl keep the XML.
TEST(HttpAppRequestRulesTest, PrefersHtml) {
  const struct {
    const char* accept;  // null: no header
    bool html;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"*/*", false},
      {"text/*", false},
      {"text/xml", false},
      {"application/xml", false},
      {"text/html", true},
      {"TEXT/HTML", true},
      {"application/xhtml+xml", true},
      // Chromium's and Firefox's navigations.
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
       "application/signed-exchange;v=b3;q=0.7",
       true},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
      {"text/html, */*", true},
      {"*/*, text/html", true},
      {"text/html, text/xml", true},
      {"text/xml, text/html", false},
      {"text/xml;q=0.9, text/html;q=0.95", true},
      {"text/html;q=0.5, */*", false},
      {"text/html;q=0.5, text/*;q=0.4", true},
      {"text/html;q=0, */*", false},
      {"text/html;q=0", false},
      {"text/html;level=1;q=0.8, application/xml;q=0.7", true},
      {"text/html; q=1.0", true},
      {"text/html;q=1.5", false},
      {"text/html;q=abc", false},
      {"text/html;q=0.12345", false},
      {"text/htmlx, text/html-foo", false},
      {"text/html/xml", false},
      {";;,,  ,", false},
      {"text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept != nullptr ? c.accept : "(none)");
    // A missing header is a null pointer and must be kept apart here, because building a
    // std::string from null is undefined.
    if (c.accept == nullptr) {
      EXPECT_EQ(HttpPrefersHtml(nullptr), c.html);
      continue;
    }
    const std::string accept = c.accept;
    EXPECT_EQ(HttpPrefersHtml(&accept), c.html);
  }
  // Ranges past the 64th are not read: a header cannot make the server walk it at length.
  std::string many;
  // Fills the 64 places that are read with image types, so the "text/html" added next is the 65th.
  for (int i = 0; i < 64; ++i) many += "image/x-" + std::to_string(i) + ", ";
  many += "text/html";
  EXPECT_FALSE(HttpPrefersHtml(&many));
  // With "text/html" put in front of the same list it is the first range and counts. The
  // assignment yields the string itself, whose address is then passed on.
  EXPECT_TRUE(HttpPrefersHtml(&(many = "text/html, " + many)));
}

}  // namespace
