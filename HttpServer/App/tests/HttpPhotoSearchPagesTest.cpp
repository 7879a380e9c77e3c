// The photo pages and the search over hand-made buddies in a real catalogue store: golden
// documents, the date windows on the test clock, the search query's rules, and hostile
// paths, numbers and values.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/ClientCacheQueries.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpServer/App/HttpBrowsePhotosRequestHandler.h"
#include "HttpServer/App/HttpSearchQuery.h"
#include "HttpServer/App/tests/BrowsePagesTestSupport.h"
#include "Shared/KivOpt/KivCanonicalize.h"

namespace {

using browsetest::ForeignLinks;
using browsetest::Id;
using browsetest::ReadFile;
using browsetest::Reply;
using browsetest::Transform;
using browsetest::Transformed;
using clientcachetest::TrackFile;

// Photo dates and test clock readings are handled in seconds here, so offsets such as now - 6 *
// kDay are whole days.
constexpr int64_t kDay = 86400;

// Builds one photo record. The id given here is what PhotoIds later reads back from a page. The
// date is narrowed to 32 unsigned bits, so a negative time would wrap; zero is accepted and stands
// for the oldest possible date. path is taken by value and moved into the record.
XFile Photo(uint32_t id, std::vector<std::string> path, int64_t taken, const std::string& title = "") {
  XFile file = clientcachetest::PhotoFile(id, static_cast<uint32_t>(taken));
  file.displayPath = std::move(path);
  file.GetPhoto()->title = title;
  return file;
}

// Trips (one photo) → 2009 (seven photos) → Rome (one); Trips → 2010 (one); Home (one).
std::vector<XFile> PhotoTree() {
  // The title holds an ampersand and angle brackets, so pages listing photo 10 also exercise
  // escaping.
  std::vector<XFile> files = {Photo(10, {"Trips"}, clientcachetest::kNow, "Harbour & <Sea>")};
  // Ids 11 to 17, taken one second apart. Seven photos are two more than the count=5 used in the
  // paging cases, which leaves a short second page of 16 and 17.
  for (uint32_t i = 0; i < 7; ++i) files.push_back(Photo(11 + i, {"Trips", "2009"}, 1250000000 + i));
  files.push_back(Photo(20, {"Trips", "2009", "Rome"}, 1250000100));
  files.push_back(Photo(21, {"Trips", "2010"}, 1280000000));
  // Date 0 is the epoch itself, an edge case for pages that list the photo without a date window.
  files.push_back(Photo(30, {"Home"}, 0));
  return files;
}

// The photo ids of a Photos document, in order.
std::string PhotoIds(const std::string& body) {
  // Each id is followed by a semicolon, so "1;2;" cannot be confused with "12;", and an empty
  // string means the page lists no photo. The mark includes the opening quote, so neither the
  // Photos root nor a PhotoFolder element matches it.
  std::string ids;
  const std::string mark = "<Photo Id=\"";
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    ids += body.substr(from, body.find('"', from) - from) + ";";
  }
  return ids;
}

// Collects the folder names in document order, in the form PhotoIds uses. From each PhotoFolder
// element it takes the next DisplayName, so it relies on every folder having one. The 13 is the
// length of the DisplayName opening tag. The name ends at the next angle bracket and comes back
// still escaped.
std::string FolderNames(const std::string& body) {
  std::string names;
  const std::string mark = "<PhotoFolder>";
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    const size_t from = body.find("<DisplayName>", at) + 13;
    names += body.substr(from, body.find('<', from) - from) + ";";
  }
  return names;
}

// Joins the text of one element kind, in document order. The closing tag is built from the opening
// one by skipping its first character, so open must be a full tag with its brackets and no
// attributes. The text is returned as it stands in the XML, entities included.
std::string JoinedTitles(const std::string& body, const char* open = "<DisplayTitle>") {
  std::string titles;
  const std::string close = std::string("</") + (open + 1);
  for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    const size_t from = at + std::strlen(open);
    titles += body.substr(from, body.find(close, from) - from) + ";";
  }
  return titles;
}

// Documents python's parser must take, checked by one interpreter.
class WellFormedDocuments {
 public:
  // The directory must exist already. File names are numbered from zero for this object alone, so
  // two objects on one directory would overwrite each other's documents.
  explicit WellFormedDocuments(std::string dir) : _dir(std::move(dir)) {}
  void Add(const std::string& body) {
    const std::string file = _dir + "/document" + std::to_string(_count++) + ".xml";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // parser opens it. Binary mode keeps the body's bytes and line ends as the server sent them.
    std::ofstream(file, std::ios::binary) << body;
    // The paths go to the shell unquoted with a space before each, so the directory name must not
    // hold spaces or shell characters.
    _files += " " + file;
  }
  // The files it refused, with the parser's reason.
  std::string Refused() const {
    // Runs the parser once over everything added so far. The exception is caught per file, so one
    // bad document does not hide the next. An empty result means that nothing was refused.
    // Standard error is joined to the output, so a failure of the interpreter itself also shows up
    // as text instead of looking like success.
    std::string output;
    kivtest::RunCommand("python3 -c 'import sys, xml.etree.ElementTree as E\n"
                        "for f in sys.argv[1:]:\n"
                        "  try: E.parse(f)\n"
                        "  except Exception as e: print(f, e)'" + _files + " 2>&1",
                        &output);
    return output;
  }

 private:
  std::string _dir;
  // The argument list for the shell, starting with a space because it is appended directly after
  // the quoted script.
  std::string _files;
  int _count = 0;
};

// Apply, Get, ExpectGolden, the temporary directory and the settable clock are inherited from
// BrowsePagesTest; this class adds the one buddy that several tests share.
class HttpPhotoPagesTest : public browsetest::BrowsePagesTest {
 protected:
  // Stores PhotoTree under a new buddy and returns "peerId=N" with no leading separator, so a
  // target must end in a question mark or an ampersand before this is appended.
  std::string Carol() { return "peerId=" + Id(Apply("carol", "home", PhotoTree())); }
};

// The four pages cover the flat list, the folder root, a folder with both subfolders and a photo
// of its own, and a folder whose seven photos do not fit in count=5.
TEST_F(HttpPhotoPagesTest, PagesMatchTheirGoldens) {
  const std::string p = Carol();
  const struct {
    std::string target;
    const char* golden;
  } pages[] = {
      {"/Browse/Container/All%20Photos?" + p, "Photos.xml"},
      {"/Browse/Photos?" + p, "PhotoFolderTop.xml"},
      {"/Browse/Photos/Trips?" + p, "PhotoFolder.xml"},
      {"/Browse/Photos/Trips/2009?count=5&" + p, "PhotoFolderPaged.xml"},
  };
  for (const auto& page : pages) ExpectGolden(page.target, page.golden);
}

TEST_F(HttpPhotoPagesTest, FoldersPhotosAndPaging) {
  const std::string p = Carol();
  // Targets end where the peerId can be appended. For 2009, count=5 gives 11 to 15 and start=5
  // gives the remaining 16 and 17, with Rome listed on both pages. In the flat list start=2 skips
  // 10 and 11, so count=3 gives 12, 13 and 14. With count=0 there is no paging and start=9 has no
  // effect: eleven photos come back.
  const struct {
    std::string target;
    const char* folders;
    const char* photos;
  } cases[] = {
      {"/Browse/Photos?", "Trips;Home;", ""},
      {"/Browse/Photos/?", "Trips;Home;", ""},
      {"/Browse/Photos/Trips?", "2009;2010;", "10;"},
      // count pages the photos, never the folders.
      {"/Browse/Photos/Trips/2009?count=5&", "Rome;", "11;12;13;14;15;"},
      {"/Browse/Photos/Trips/2009?count=5&start=5&", "Rome;", "16;17;"},
      {"/Browse/Photos/Trips/2009/Rome?", "", "20;"},
      // Exact names: no other case, no pattern.
      {"/Browse/Photos/trips?", "", ""},
      {"/Browse/Photos/Trip%25?", "", ""},
      {"/Browse/Photos/Tr_ps?", "", ""},
      {"/Browse/Photos/Nowhere?", "", ""},
      {"/Browse/Container/All%20Photos?count=3&start=2&", "", "12;13;14;"},
      {"/Browse/Container/All%20Photos?count=0&start=9&", "", "10;11;12;13;14;15;16;17;20;21;30;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = Get(c.target + p);
    // A folder name that matches nothing is still a 200 with empty lists, unlike a missing peerId,
    // which is a 404.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.type, "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(FolderNames(reply.body), c.folders);
    EXPECT_EQ(PhotoIds(reply.body), c.photos);
  }
  // The stylesheet of each kind of page.
  EXPECT_NE(Get("/Browse/Photos/Trips?" + p).body.find("href=\"/Styles/PhotoFolder.xsl\"?>\r\n<Photos "),
            std::string::npos);
  // Both kinds of page have a Photos root and differ in the stylesheet they name. The searched
  // text runs across the line end, so it also pins that the root element follows the instruction
  // directly.
  EXPECT_NE(Get("/Browse/Container/All%20Photos?" + p).body.find("href=\"/Styles/Photos.xsl\"?>\r\n<Photos "),
            std::string::npos);
  // A caller that asks for format=xml gets the document without the stylesheet instruction.
  EXPECT_EQ(Get("/Browse/Container/All%20Photos?format=xml&" + p).body.find("xml-stylesheet"), std::string::npos);
}

// GIF photos (and other types the default profile does not list) show wherever JPEGs do:
// the photo list, the folders and their counts, each offered as a JPEG URL.
TEST_F(HttpPhotoPagesTest, GifPhotosShowLikeJpegs) {
  // Scans holds a single photo of another type, so its presence in the folder list shows that a
  // folder is kept even when it has no JPEG.
  std::vector<XFile> files = {Photo(40, {"Gifs"}, 1250000000), Photo(41, {"Gifs"}, 1250000100),
                              Photo(42, {"Gifs", "Anim"}, 1250000200), Photo(43, {"Scans"}, 1250000300)};
  for (XFile& file : files) file.fileType = FILETYPE_GIF;
  // This has to come after the loop, which would set the type back to GIF, and before the next
  // push_back, which would make back() the JPEG.
  files.back().fileType = FILETYPE_TIFF;
  files.push_back(Photo(44, {"Gifs"}, 1250000400));  // a JPEG beside them
  // The prefix "peerId=" is seven characters long, so p.substr(7) below is the bare id that the
  // /View/ path needs.
  const std::string p = "peerId=" + Id(Apply("gus", "home", files));
  EXPECT_EQ(PhotoIds(Get("/Browse/Container/All%20Photos?" + p).body), "40;41;42;43;44;");
  EXPECT_EQ(FolderNames(Get("/Browse/Photos?" + p).body), "Gifs;Scans;");
  const Reply gifs = Get("/Browse/Photos/Gifs?" + p);
  EXPECT_EQ(FolderNames(gifs.body), "Anim;");
  // Photo 42 lies one level deeper in Anim, so it is missing here although the flat list shows it.
  EXPECT_EQ(PhotoIds(gifs.body), "40;41;44;");
  // The default profile lists JPEG and PNG: the others' URLs are of the JPEG it sends.
  EXPECT_NE(gifs.body.find("/View/" + p.substr(7) + "/40.jpg?clientProfile=Default&amp;imageSize=smallImage"),
            std::string::npos)
      << gifs.body;
}

TEST_F(HttpPhotoPagesTest, PeerIdMissingOrZeroIsNotFound) {
  // A buddy with photos is present, so the refusals below cannot be put down to an empty
  // catalogue.
  Carol();
  for (const char* target : {"/Browse/Container/All%20Photos", "/Browse/Photos?peerId=0", "/Browse/Photos/Trips?peerId=x",
                             "/Search?peerId=0&song=a", "/Search?song=a"}) {
    SCOPED_TRACE(target);
    // A fresh capture for each target, so each request has to log its own message. A peerId that
    // is not a number is treated like zero or a missing one.
    kivtest::LogCapture log;
    const Reply reply = Get(target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.protocol, "HTTP/1.0");
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(log.Contains("No peerId parameter specified"));
  }
}

// An id that is well formed but belongs to nobody passes the peerId check, so the reply is a page
// with an empty name and location plus a log line, not a 404.
TEST_F(HttpPhotoPagesTest, UnknownPeerGivesAnEmptyPage) {
  kivtest::LogCapture log;
  EXPECT_EQ(Get("/Browse/Photos/Trips?peerId=77&format=xml").body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Photos PeerId=\"77\" ScreenName=\"\" Location=\"\"></Photos>\n");
  EXPECT_TRUE(log.Contains("No buddy with id 77 for the page header")) << log.Text();
}

TEST(PhotoWindowCutoffTest, CalendarArithmeticAsSqlite) {
  // The cutoff is a calendar date in UTC without a time of day, and kNone gives an empty text.
  // 1700000000 falls on 2023-11-14, so a week back is 2023-11-07. 1711886400 is 2024-03-31: a
  // month back would be 31 February, two days past the 29 of that leap year, which carries to 2
  // March. In 2023 February has 28 days, so the same step gives 3 March.
  const struct {
    int64_t now;
    PhotoDateWindow window;
    const char* cutoff;
  } cases[] = {
      {1700000000, PhotoDateWindow::kWeek, "2023-11-07"},
      {1700000000, PhotoDateWindow::kMonth, "2023-10-14"},
      {1700000000, PhotoDateWindow::kYear, "2022-11-14"},
      {1700000000, PhotoDateWindow::kNone, ""},
      // 31 March less a month: 31 February, carried into March.
      {1711886400, PhotoDateWindow::kMonth, "2024-03-02"},
      {1680264000, PhotoDateWindow::kMonth, "2023-03-03"},
      // 29 February less a year.
      {1709193600, PhotoDateWindow::kYear, "2023-03-01"},
      // Across a year's start.
      {1704153600, PhotoDateWindow::kWeek, "2023-12-26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(PhotoWindowCutoff(c.now, c.window), c.cutoff);
  }
  // SQLite's own modifiers agree.
  std::string sqlite;
  // Ties the three overflowing dates in the table to the real sqlite3 tool, which must be
  // installed to run this test. It joins columns with a vertical bar and ends the row with a
  // newline, as the expected text does.
  ASSERT_EQ(kivtest::RunCommand("sqlite3 :memory: \"select date(1711886400, 'unixepoch', '-1 month'), "
                                "date(1680264000, 'unixepoch', '-1 month'), date(1709193600, 'unixepoch', '-1 year')\"",
                                &sqlite),
            0);
  EXPECT_EQ(sqlite, "2024-03-02|2023-03-03|2023-03-01\n");
}

// The filter compares with the column's collation: the texts must still order as dates.
TEST(PhotoWindowCutoffTest, CatalogueCollationOrdersDates) {
  // Listed in ascending order, with neighbours that differ at a year, month or day boundary, such
  // as 2024-03-09 and 2024-03-10 where the day gains a leading 1.
  const char* dates[] = {"1970-01-01", "2009-12-31", "2010-01-01", "2023-03-03", "2024-02-29",
                         "2024-03-01", "2024-03-09", "2024-03-10", "2024-10-01", "2024-11-30"};
  for (size_t i = 0; i + 1 < std::size(dates); ++i) {
    SCOPED_TRACE(dates[i]);
    // Both directions and equality are checked because the date window depends on the boundary day
    // comparing as equal. The 10 is the length of a date text.
    EXPECT_LT(CompareCanonical(dates[i], 10, dates[i + 1], 10), 0);
    EXPECT_GT(CompareCanonical(dates[i + 1], 10, dates[i], 10), 0);
    EXPECT_EQ(CompareCanonical(dates[i], 10, dates[i], 10), 0);
  }
}

TEST_F(HttpPhotoPagesTest, DateWindowsOnTheTestClock) {
  const int64_t now = clientcachetest::kNow;
  // Photo 3 is exactly seven days old, so its date equals the one-week cutoff, and the expected
  // lists leave it out: a photo must be dated later than the cutoff day. Photo 6, dated zero,
  // appears only when no window is in force.
  const std::string recent =
      "peerId=" + Id(Apply("dora", "home",
                           {Photo(1, {"A"}, now), Photo(2, {"A"}, now - 6 * kDay), Photo(3, {"A"}, now - 7 * kDay),
                            Photo(4, {"A"}, now - 20 * kDay), Photo(5, {"A"}, now - 200 * kDay), Photo(6, {"A"}, 0)}));
  // Around 2 and 3 March, 2023 and 2024.
  const std::string march =
      "peerId=" + Id(Apply("ed", "home",
                           {Photo(7, {"B"}, 1709380800), Photo(8, {"B"}, 1709424000), Photo(9, {"B"}, 1677844800),
                            Photo(10, {"B"}, 1677888000), Photo(11, {"B"}, 1677625200), Photo(12, {"B"}, 1677628800)}));
  // A window is switched on by a positive number, even one too large for 32 bits; zero, a negative
  // number, an empty value and a word leave it off. With several on, the narrowest wins in
  // whatever order they come. Paging counts after the window: LastWeek leaves 1 and 2, and start=1
  // then gives 2. There is no upper limit: at the 2023 clock, photos 7 and 8 from March 2024 are
  // listed too.
  const struct {
    int64_t clock;  // seconds
    // Points at one of the two strings above, which outlive the table.
    const std::string* buddy;
    const char* query;
    const char* ids;
  } cases[] = {
      {now, &recent, "LastWeek=1", "1;2;"},
      {now, &recent, "LastMonth=1", "1;2;3;4;"},
      {now, &recent, "LastYear=1", "1;2;3;4;5;"},
      {now, &recent, "LastMonth=1&LastWeek=0", "1;2;3;4;"},
      {now, &recent, "LastWeek=1&LastYear=1", "1;2;"},
      {now, &recent, "LastYear=1&LastWeek=1", "1;2;"},
      {now, &recent, "LastWeek=yes", "1;2;3;4;5;6;"},
      {now, &recent, "LastWeek=-1&LastMonth=0&LastYear=", "1;2;3;4;5;6;"},
      {now, &recent, "LastWeek=99999999999", "1;2;"},
      {now, &recent, "LastWeek=1&count=1&start=1", "2;"},
      // A day later the week has moved on by one photo.
      {now + kDay, &recent, "LastWeek=1", "1;"},
      // 31 March 2024 less a month is 2 March; 2023's is 3 March.
      {1711886400, &march, "LastMonth=1", "8;"},
      {1680264000, &march, "LastMonth=1", "7;8;10;"},
      // 29 February 2024 less a year is 1 March 2023.
      {1709193600, &march, "LastYear=1", "7;8;9;10;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.clock) + " " + c.query);
    // The clock takes milliseconds while the table is in seconds. It has to be set before the
    // request, since the cutoff is worked out from the time of the request.
    _clock.Clock().Set(c.clock * 1000);
    const Reply reply = Get(std::string("/Browse/Container/All%20Photos?") + c.query + "&" + *c.buddy);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(PhotoIds(reply.body), c.ids);
  }
}

TEST_F(HttpPhotoPagesTest, HostilePathsAndNumbers) {
  const std::string p = Carol();
  // With 4000 short segments added, the path is 8014 bytes long.
  std::string deep = "/Browse/Photos";
  for (int i = 0; i < 4000; ++i) deep += "/a";
  // These cover parent-directory names, zero bytes, empty segments, invalid UTF-8, a path that
  // merely starts like the folder page, and numbers that are negative, too large or not numbers.
  // The reply is expected to be an ordinary 200 page in each case.
  const std::string targets[] = {
      "/Browse/Photos/..?", "/Browse/Photos/Trips/%2e%2e/Trips?", "/Browse/Photos/%00?", "/Browse/Photos/Trips%00?",
      "/Browse/Photos//Trips?", "/Browse/Photos/Trips//2009?", "/Browse/Photos/%ff%fe?", deep + "?",
      "/Browse/PhotosX?", "/Browse/Photos/Trips?count=-5&start=-99999999999&",
      "/Browse/Photos/Trips/2009?count=99999999999&start=99999999999&",
      "/Browse/Container/All%20Photos?start=x&count=y&LastMonth=-99999999999&",
      "/Browse/Container/All%20Photos?LastYear=%00&LastWeek=1e9&"};
  WellFormedDocuments documents(_dir.Path());
  for (const std::string& target : targets) {
    // Shortened so that a failure on the long path does not print thousands of characters.
    SCOPED_TRACE(target.substr(0, 80));
    const Reply reply = Get(target + p);
    EXPECT_EQ(reply.status, 200);
    documents.Add(reply.body);
  }
  EXPECT_EQ(documents.Refused(), "");
  // None of them leaves the tree.
  EXPECT_EQ(PhotoIds(Get("/Browse/Photos/..?" + p).body), "");
  // If the dots were resolved, this would be the Trips folder and list 2009 and 2010. They are
  // matched as a plain folder name instead, and no folder is called that.
  EXPECT_EQ(FolderNames(Get("/Browse/Photos/Trips/%2e%2e/Trips?" + p).body), "");
}

// Hostile photo texts stay text in the document and in the HTML of both stylesheets.
TEST_F(HttpPhotoPagesTest, StylesheetsApply) {
  std::vector<XFile> files = PhotoTree();
  // Two folder levels and the title carry markup or a script URL, so they reach folder names,
  // links and captions alike.
  XFile hostile = Photo(40, {"<script>alert(1)</script>", "javascript:alert(1)"}, 5, "<script>alert(2)</script>");
  XPhoto& photo = *hostile.GetPhoto();
  photo.tags = "\"><img src=x onerror=alert(3)>";
  photo.comments = "javascript:alert(4)";
  photo.cameraMaker = "a&b<c>";
  // These bytes are not valid UTF-8, and the control character in the location is not allowed in
  // XML 1.0. Written through unchanged, either would make the parser refuse the document.
  photo.cameraModel = "bad\xff\xfe";
  photo.location = "ctl\x01";
  files.push_back(hostile);
  // The buddy's name and location are hostile as well, because they are written into the
  // attributes of the root element.
  const std::string p = "peerId=" + Id(Apply("<b>eve</b>", "\"home\"", files));
  const struct {
    std::string target;
    const char* stylesheet;
  } pages[] = {
      {"/Browse/Container/All%20Photos?format=xml&" + p, "Photos.xsl"},
      {"/Browse/Container/All%20Photos?LastWeek=1&format=xml&count=5&start=0&" + p, "Photos.xsl"},
      {"/Browse/Photos?format=xml&" + p, "PhotoFolder.xsl"},
      {"/Browse/Photos/Trips?format=xml&" + p, "PhotoFolder.xsl"},
      {"/Browse/Photos/%3cscript%3ealert(1)%3c/script%3e?format=xml&" + p, "PhotoFolder.xsl"},
      {"/Browse/Photos/Trips/2009?format=xml&count=5&" + p, "PhotoFolder.xsl"},
  };
  WellFormedDocuments documents(_dir.Path());
  for (const auto& page : pages) {
    SCOPED_TRACE(page.target);
    const Reply reply = Get(page.target);
    documents.Add(reply.body);
    const Transformed html = Transform(_dir.Path(), page.stylesheet, reply.body);
    EXPECT_EQ(html.status, 0) << html.html;
    EXPECT_NE(html.html.find("<html"), std::string::npos);
    EXPECT_EQ(ForeignLinks(html.html), "");
    // The searched text starts with a literal angle bracket, so an escaped copy shown as text does
    // not match; a match would mean live markup.
    EXPECT_EQ(html.html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(html.html.find("<img src=x"), std::string::npos);
  }
  EXPECT_EQ(documents.Refused(), "");
  // The folder names and the photo as the pages show them.
  const Transformed all = Transform(_dir.Path(), "Photos.xsl", Get("/Browse/Container/All%20Photos?" + p).body);
  EXPECT_NE(all.html.find("src=\"/View/"), std::string::npos) << all.html;
  EXPECT_NE(all.html.find("LastMonth=1"), std::string::npos) << all.html;
  const Transformed top = Transform(_dir.Path(), "PhotoFolder.xsl", Get("/Browse/Photos?" + p).body);
  EXPECT_NE(top.html.find("href=\"/Browse/Photos/Trips?peerId="), std::string::npos) << top.html;
  // Shows that the hostile folder name does reach the page in escaped form, so the absence checks
  // above do not pass merely because the name was dropped.
  EXPECT_NE(top.html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << top.html;
}

// ---- Search ----

TEST(SearchQueryTest, Rules) {
  // The last recognised field sets both the order and the term; the others just filter. In
  // "artist=night&song=day" that is song, so the order is MusicName and the term is day. Field
  // names are matched exactly and before decoding, so "Song" and "so%6eg" are ignored. A repeated
  // field keeps its last value, and a second equals sign after the name voids the field. Broken
  // escapes stay as typed: "%zz%41" becomes "%zzA".
  const struct {
    const char* raw;
    bool found;
    const char* order;
    // A std::string, not a C string, so that the expected term can hold an embedded zero byte.
    std::string term;
    std::vector<std::pair<std::string, std::string>> filters;
  } cases[] = {
      {"", false, nullptr, "", {}},
      {"&", false, nullptr, "", {}},
      {"peerId=3", false, nullptr, "", {}},
      {"song=", false, nullptr, "", {}},
      {"song", false, nullptr, "", {}},
      {"song=a=b", false, nullptr, "", {}},
      {"song=a=", false, nullptr, "", {}},
      {"Song=a&ARTIST=b", false, nullptr, "", {}},
      {"so%6eg=a", false, nullptr, "", {}},
      {"=song=a", true, "MusicName", "a", {{"MusicName", "a"}}},
      {"&song=a&", true, "MusicName", "a", {{"MusicName", "a"}}},
      {"artist=night&song=day", true, "MusicName", "day", {{"MusicArtist", "night"}, {"MusicName", "day"}}},
      {"song=day&artist=night", true, "MusicArtist, MusicAlbum, MusicTrackNumber", "night",
       {{"MusicArtist", "night"}, {"MusicName", "day"}}},
      {"album=x&album=best", true, "MusicAlbum, MusicTrackNumber", "best", {{"MusicAlbum", "best"}}},
      // The last recognised field decides, not the last field.
      {"album=x&Artist=y&song", true, "MusicAlbum, MusicTrackNumber", "x", {{"MusicAlbum", "x"}}},
      {"song=C%2B%2B", true, "MusicName", "C++", {{"MusicName", "C++"}}},
      {"song=rock+roll", true, "MusicName", "rock roll", {{"MusicName", "rock roll"}}},
      {"song=100%25", true, "MusicName", "100%", {{"MusicName", "100%"}}},
      {"song=100%", true, "MusicName", "100%", {{"MusicName", "100%"}}},
      {"song=%4", true, "MusicName", "%4", {{"MusicName", "%4"}}},
      {"song=%zz%41", true, "MusicName", "%zzA", {{"MusicName", "%zzA"}}},
      {"song=a%00b", true, "MusicName", std::string("a\0b", 3), {{"MusicName", std::string("a\0b", 3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto query = ParseSearchQuery(c.raw);
    // An assertion that stops the test, because the optional is dereferenced below.
    ASSERT_EQ(query.has_value(), c.found);
    // The cases without a query have a null order, which must not reach the string comparison.
    if (!c.found) continue;
    std::string order;
    EXPECT_TRUE(CatalogueOrderText(query->order, order));
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(query->term, c.term);
    std::vector<std::pair<std::string, std::string>> filters;
    for (const auto& [field, filter] : query->filters) {
      EXPECT_EQ(filter.op, FILTER_CONTAINS);
      filters.emplace_back(CatalogueColumn(field), filter.value);
    }
    // The sequence is compared too: artist comes before song in the expected filters whichever way
    // round the query names them.
    EXPECT_EQ(filters, c.filters);
  }
  // An empty field is counted as the assertion, and skipped.
  kivtest::LogCapture log;
  EXPECT_TRUE(ParseSearchQuery("song=a&&album=b").has_value());
  EXPECT_TRUE(log.Contains("Search query: an empty field is skipped"));
}

// Songs to find: artists containing "night" in either case, titles with "+", quotes, digits.
std::vector<XFile> SearchSongs() {
  std::vector<XFile> files;
  uint32_t id = 0;
  // Ids run from 1 in the order of the calls, matching the numbers at the line ends below; the
  // playlist tests rely on them in their URLs.
  auto add = [&](const std::string& artist, const std::string& name, const std::string& album, uint16_t track) {
    files.push_back(TrackFile(++id, artist, name, album, FILETYPE_MP3, track));
    // The length in milliseconds is a thousand times the id, so a playlist's seconds equal the
    // song's id: song 5 gives EXTINF:5.
    files.back().GetMusic()->stoptime = 1000 * id;
  };
  // Dawn is track 2 and is added before Daybreak, track 1, so a result in track order cannot come
  // from insertion order.
  add("Night Riders", "Dawn", "Best Of Night", 2);      // 1
  add("Night Riders", "Daybreak", "Best Of Night", 1);  // 2
  add("Midnight", "Sunday", "Best Hits", 3);            // 3
  add("Midnight", "1000 Miles", "Best Hits", 1);        // 4
  add("Coder", "C++ Blues", "Best Code", 1);            // 5
  add("Coder", "Rock Roll Tonight", "Best Code", 2);    // 6
  add("Coder", "O'Brien's Song", "Other", 1);           // 7
  add("Coder", "Daan", "Other", 2);                     // 8
  return files;
}

class HttpSearchTest : public browsetest::BrowsePagesTest {
 protected:
  // Has to run before _ann is used, as it sets the id that the expected headers and playlist URLs
  // are built from.
  std::string Ann() {
    _ann = Apply("ann", "home", SearchSongs());
    return "peerId=" + Id(_ann);
  }
  int32_t _ann = 0;
};

TEST_F(HttpSearchTest, Table) {
  const std::string p = Ann();
  // Ordering by artist puts Midnight before Night Riders, so "song=day&artist=night" gives Sunday
  // and then Daybreak; with song last the titles sort by name and the two swap. For album=best the
  // order is album, then track: C++ Blues, Rock Roll Tonight, 1000 Miles and so on, so start=1
  // with count=2 gives the second and third. Negative paging values return all six matches, and a
  // start beyond the end returns none.
  const struct {
    std::string query;
    const char* titles;
  } cases[] = {
      // Artist, album, track number.
      {"artist=night", "1000 Miles;Sunday;Daybreak;Dawn;"},
      {"artist=NIGHT", "1000 Miles;Sunday;Daybreak;Dawn;"},
      // Both filters; the last field orders.
      {"artist=night&song=day", "Daybreak;Sunday;"},
      {"song=day&artist=night", "Sunday;Daybreak;"},
      {"song=C%2B%2B", "C++ Blues;"},
      {"song=rock+roll", "Rock Roll Tonight;"},
      // "%" and "_" keep their pattern meaning.
      {"song=100%25", "1000 Miles;"},
      {"song=D_wn", "Dawn;"},
      {"song=Da_n", "Daan;Dawn;"},
      {"song=O'Brien", "O'Brien's Song;"},
      {"song=%27%3B%20drop%20table%20XFILES%3B%20--", ""},
      {"song=x&song=Dawn", "Dawn;"},
      {"song=Dawn&&x", "Dawn;"},
      {"album=best&count=2&start=1", "Rock Roll Tonight;1000 Miles;"},
      {"song=%ff%fe", ""},
      {"album=best&count=-1&start=-5", "C++ Blues;Rock Roll Tonight;1000 Miles;Sunday;Daybreak;Dawn;"},
      {"album=best&count=99999999999&start=99999999999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = Get("/Search?" + p + "&" + c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(JoinedTitles(reply.body), c.titles);
    // The text stops at the opening quote of SearchTerm because the term differs from case to
    // case.
    EXPECT_NE(reply.body.find("<Songs PeerId=\"" + Id(_ann) + "\" ScreenName=\"ann\" Location=\"home\" "
                              "DisplayContainer=\"Search Songs\" Container=\"Search%20Songs\" SearchTerm=\""),
              std::string::npos)
        << reply.body;
  }
  // The quote searched for titles: the catalogue is still whole.
  EXPECT_EQ(JoinedTitles(Get("/Search?" + p + "&song=%25").body), "1000 Miles;C++ Blues;Daan;Dawn;Daybreak;O'Brien's Song;"
                                                             "Rock Roll Tonight;Sunday;");
}

TEST_F(HttpSearchTest, RefusalsFormatsAndPlaylists) {
  const std::string p = Ann();
  // A query is refused when it has no recognised field with a value or when its format is not
  // known. Both field names and formats are case-sensitive, hence the 404 for "Artist" and "HTML".
  const struct {
    std::string query;
    int status;
  } refusals[] = {
      {"Artist=night", 404}, {"album=best&format=json", 404}, {"album=best&format=HTML", 404}, {"song=", 404},
      {"", 404},             {"song&artist", 404},            {"album=best&format=xml", 200},  {"album=best&format=html", 200},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.query);
    const Reply reply = Get("/Search?" + p + "&" + c.query);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(reply.protocol, "HTTP/1.0");
      EXPECT_EQ(reply.body, "");
    }
  }
  // The stylesheet only for html and no format.
  EXPECT_NE(Get("/Search?" + p + "&song=Dawn").body.find("href=\"/Styles/Songs.xsl\"?>\r\n<Songs "), std::string::npos);
  EXPECT_EQ(Get("/Search?" + p + "&song=Dawn&format=xml").body.find("xml-stylesheet"), std::string::npos);

  // Six songs match, so count=5 shows that paging applies to playlists as well.
  const Reply m3u = Get("/Search?" + p + "&album=best&format=m3u&count=5");
  EXPECT_EQ(m3u.type, "audio/x-mpegurl; charset=\"utf-8\"");
  // A download named after what was searched.
  EXPECT_EQ(m3u.disposition, "attachment; filename=\"best.m3u\"; filename*=UTF-8''best.m3u");
  size_t entries = 0;
  for (size_t at = m3u.body.find("#EXTINF:"); at != std::string::npos; at = m3u.body.find("#EXTINF:", at + 1)) ++entries;
  EXPECT_EQ(entries, 5u) << m3u.body;
  // rfind with position 0 can match only at the start, so this checks the beginning of the
  // playlist. Album order puts C++ Blues first; it is song 5, which gives both the five seconds
  // and 5.mp3.
  EXPECT_EQ(m3u.body.rfind("#EXTM3U\r\n#EXTINF:5,Coder - C++ Blues\r\nhttp://127.0.0.1:8087/Play/" + Id(_ann) + "/5.mp3\r\n", 0),
            0u)
      << m3u.body;
  const Reply pls = Get("/Search?" + p + "&song=Dawn&format=pls");
  EXPECT_EQ(pls.type, "audio/x-scpls; charset=\"utf-8\"");
  // Dawn is song 1, so its length is one second. The title here is the song name alone, without
  // the artist that the m3u entry carries.
  EXPECT_EQ(pls.body, "[playlist]\r\nNumberOfEntries=1\r\n\r\nFile1=http://127.0.0.1:8087/Play/" + Id(_ann) +
                          "/1.mp3\r\nTitle1=Dawn\r\nLength1=1\r\n\r\nVersion=2\r\n");
  const Reply xspf = Get("/Search?" + p + "&song=Dawn&format=xspf");
  EXPECT_EQ(xspf.type, "text/xspf+xml; charset=\"utf-8\"");
  EXPECT_NE(xspf.body.find("<title>Dawn</title>"), std::string::npos) << xspf.body;
  // No match: an empty page, an empty playlist.
  EXPECT_EQ(JoinedTitles(Get("/Search?" + p + "&song=zzz").body), "");
  EXPECT_EQ(Get("/Search?" + p + "&song=zzz&format=m3u").body, "#EXTM3U\r\n");
  // Shuffled: the same songs.
  const Reply shuffled = Get("/Search?" + p + "&album=best&shuffle=1");
  std::string titles = JoinedTitles(shuffled.body);
  // The order is random, so just the number of titles is checked. None of the six contains a
  // semicolon itself, so each one adds exactly one.
  EXPECT_EQ(std::count(titles.begin(), titles.end(), ';'), 6);
}

TEST_F(HttpSearchTest, HostileValuesAreBoundAndWrittenAsText) {
  const std::string p = Ann();
  // Repeats four characters up to 8192, which decode to 2048 pairs of a percent sign and an
  // underscore. Both act as wildcards in the search, so this makes a very long pattern.
  std::string wild;
  while (wild.size() < 8192) wild += "%25_";
  const std::string queries[] = {"song=" + wild, "artist=" + wild + "&album=" + wild, "song=%00%00",
                                 "song=%ff%fe%fd", "song=%3Cscript%3Ealert(1)%3C/script%3E",
                                 "song=%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E",
                                 "song=%27%3B%20drop%20table%20XFILES%3B%20--"};
  WellFormedDocuments documents(_dir.Path());
  for (const std::string& query : queries) {
    SCOPED_TRACE(query.substr(0, 60));
    const Reply reply = Get("/Search?" + p + "&" + query);
    EXPECT_EQ(reply.status, 200);
    documents.Add(reply.body);
    const Transformed html = Transform(_dir.Path(), "Songs.xsl", reply.body);
    // The long search term is echoed in the page, so the failure message is cut short.
    EXPECT_EQ(html.status, 0) << html.html.substr(0, 2000);
    EXPECT_EQ(ForeignLinks(html.html), "");
    EXPECT_EQ(html.html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(html.html.find("<img src=x"), std::string::npos);
  }
  EXPECT_EQ(documents.Refused(), "");
  const Reply script = Get("/Search?" + p + "&song=%3Cscript%3E");
  // The term is escaped once in the attribute; the checks that follow show it as text in the
  // transformed page too.
  EXPECT_NE(script.body.find("SearchTerm=\"&lt;script&gt;\""), std::string::npos) << script.body;
  const Transformed html = Transform(_dir.Path(), "Songs.xsl", script.body);
  EXPECT_NE(html.html.find("Search Songs"), std::string::npos) << html.html;
  EXPECT_NE(html.html.find("&lt;script&gt;"), std::string::npos) << html.html;
  // Everything still there.
  EXPECT_EQ(JoinedTitles(Get("/Search?" + p + "&artist=Coder").body), "C++ Blues;Rock Roll Tonight;O'Brien's Song;Daan;");
}

// The page a browser gets after a search: each box holds what was searched in it, the
// title says which fields were searched, and hostile terms stay text in both.
TEST_F(HttpSearchTest, BrowserPageKeepsTheSearch) {
  const std::string p = Ann();
  // Swaps in a server on the same cache, so Ann's songs stay available, but with the web directory
  // of the source tree, which holds the files for the finished page.
  _server = std::make_unique<HttpAppServer>(_cache.get(), 0, browsetest::SourceDir() + "/HttpServer/App/web");
  // The boxes' values as the page writes them, quotes included.
  const struct {
    std::string query;
    // Fields are named in the order song, artist, album, whatever their order in the query. Angle
    // brackets are escaped here while a double quote stays as it is.
    const char* title;
    // The surrounding quotes belong to the expectation because they vary: a value with a double
    // quote is written in single quotes, and one with both kinds goes in double quotes with the
    // inner one as an entity.
    const char* song;
    const char* artist;
    const char* album;
    // The fields keep the query's order but are encoded afresh: a plus becomes %20, a bracket %28
    // and lower-case hex turns to capitals. The bytes are those of the request, so %FF survives
    // here although the page shows a replacement character for it.
    const char* link;  // the search as the page's links carry it
  } cases[] = {
      {"artist=night", "Search Artist: night", "\"\"", "\"night\"", "\"\"", "artist=night"},
      {"song=day&artist=night", "Search Song: day, Artist: night", "\"day\"", "\"night\"", "\"\"",
       "song=day&artist=night"},
      {"album=best+of&artist=N%C3%AFght", "Search Artist: N\xc3\xafght, Album: best of", "\"\"", "\"N\xc3\xafght\"",
       "\"best of\"", "album=best%20of&artist=N%C3%AFght"},
      {"song=%22%3E%3Cscript%3Ealert(1)%3C/script%3E", "Search Song: \"&gt;&lt;script&gt;alert(1)&lt;/script&gt;",
       "'\"&gt;&lt;script&gt;alert(1)&lt;/script&gt;'", "\"\"", "\"\"",
       "song=%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E"},
      {"song=%27%20or%20%221", "Search Song: ' or \"1", "\"' or &quot;1\"", "\"\"", "\"\"", "song=%27%20or%20%221"},
      {"artist=%ff%01x", "Search Artist: \xef\xbf\xbd x", "\"\"", "\"\xef\xbf\xbd x\"", "\"\"", "artist=%FF%01x"},
      // Paging and format fields are the links' own.
      {"count=5&artist=night&start=5", "Search Artist: night", "\"\"", "\"night\"", "\"\"",
       "artist=night"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The browser's Accept value makes the server answer with finished HTML instead of the XML
    // document that the tests above read.
    const Reply reply = Get("/Search?" + p + "&" + c.query, "", browsetest::kBrowserAccept);
    ASSERT_EQ(reply.type, "text/html; charset=utf-8") << reply.body;
    const std::string& html = reply.body;
    EXPECT_NE(html.find("<span class=\"title\">" + std::string(c.title) + "</span>"), std::string::npos) << html;
    EXPECT_NE(html.find("name=\"song\" placeholder=\"Song\" value=" + std::string(c.song) + ">"), std::string::npos)
        << html;
    EXPECT_NE(html.find("name=\"artist\" placeholder=\"Artist\" value=" + std::string(c.artist) + ">"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("name=\"album\" placeholder=\"Album\" value=" + std::string(c.album) + ">"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(ForeignLinks(html), "");
    // Previous, Next and the playlists search again, before any script runs.
    std::string link = c.link;
    // Escapes the separators as they appear inside an HTML attribute: "song=day&artist=night" gets
    // "amp;" after its ampersand. The inserted text holds no ampersand, so the scan moves on and
    // ends.
    for (size_t at = link.find('&'); at != std::string::npos; at = link.find('&', at + 1)) link.insert(at + 1, "amp;");
    const std::string search = "/Search?" + p + "&amp;" + link;
    // The closing quote is part of the first two links and of the playlist link, so nothing may
    // follow the last parameter. The page size is 100 even for the case that asked for count=5 and
    // start=5, since those fields are dropped and written anew.
    for (const std::string& href : {search + "&amp;count=100&amp;start=0\"", search + "&amp;count=100&amp;start=100\"",
                                    "/Search?" + p + "&amp;format=m3u&amp;" + link + "\""}) {
      EXPECT_NE(html.find("href=\"" + href), std::string::npos) << href << "\n" << html;
    }
  }
  // Another page of the buddy: empty boxes.
  const Reply library = Get("/Browse/Containers?" + p, "", browsetest::kBrowserAccept);
  // A page reached without a search must not carry over a term from the searches made just before.
  EXPECT_NE(library.body.find("name=\"artist\" placeholder=\"Artist\" value=\"\""), std::string::npos) << library.body;
}

}  // namespace
