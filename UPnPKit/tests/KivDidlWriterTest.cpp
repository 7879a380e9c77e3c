/*
 * Checks the DIDL-Lite text made from media objects, both as exact strings and through a real
 * reader. Three fixture objects, a track, a photo and a root container, are copied and changed by
 * the tests, then written under a filter that picks the optional fields and can also carry a byte
 * budget or ask for text escaped for a SOAP reply. The writer appends to the caller's string, so a
 * whole document is header, objects and footer in that order. The GUPnP-AV tests hand such a
 * document to a Python probe and compare what it prints.
 */
#include "UPnPKit/KivDidlWriter.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "UPnPKit/KivSoapEnvelope.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Fills every field the item tests expect to see, with markup characters in the title and album so
// that plain filter cases cover escaping too. Expected strings below repeat these values, so a
// change here must be made there as well.
KivUpnpMediaObject MusicTrack() {
  KivUpnpMediaObject song;
  song.id = "AllMusicSong/1234";
  song.parentId = "4";
  song.refId = "AllMusicSong/1234";
  song.title = "Love & \"Hate\"";
  song.creator = "Band";
  song.date = "1999-01-01";
  song.artist = "Band";
  song.album = "<Album>";
  song.genre = "Rock";
  song.albumArtUri = "http://192.168.1.20:8090/AlbumArt/7/1073743058.jpg";
  song.originalTrackNumber = 3;
  song.upnpClass = "object.item.audioItem.musicTrack";
  KivUpnpMediaResource res;
  res.uri = "http://192.168.1.20:8090/Play/7/1234.mp3";
  res.protocolInfo = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0";
  res.size = 2384000;
  res.durationSeconds = 149;
  res.bitrate = 16000;
  song.resources.push_back(res);
  return song;
}

// Creator, artist, refId, duration and bitrate stay unset, so the expected text under "*" also
// shows that unset fields leave no empty element or attribute behind.
KivUpnpMediaObject Photo() {
  KivUpnpMediaObject photo;
  photo.id = "AllPicturesPhoto/55";
  photo.parentId = "B";
  photo.title = "Beach";
  photo.date = "2009-03-02";
  photo.albumArtUri = "http://192.168.1.20:8090/View/7/55.jpg?imageSize=smallImage";
  photo.upnpClass = "object.item.imageItem.photo";
  KivUpnpMediaResource res;
  res.uri = "http://192.168.1.20:8090/View/7/55.jpg";
  res.protocolInfo = "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG";
  res.size = 5000000000;  // over 32 bits
  res.resolution = "1600x1200";
  photo.resources.push_back(res);
  return photo;
}

// The only container among the fixtures. Its child count, searchable flag and search classes are
// what the attribute filters of the container cases switch on and off.
KivUpnpMediaObject Root() {
  KivUpnpMediaObject root;
  root.isContainer = true;
  root.id = "0";
  root.parentId = "-1";
  root.title = "Root";
  root.upnpClass = "object.container";
  root.searchable = true;
  root.childCount = 2;
  root.searchClasses = {{"object.item.audioItem", true}, {"object.item.imageItem", true}};
  return root;
}

// Starts from an empty string, so the result is this one object without header or footer. A failed
// write is reported but does not stop the test; the comparison at the caller then shows what was
// written.
std::string Write(const KivUpnpMediaObject& object, const char* filter) {
  std::string out;
  EXPECT_EQ(0, KivDidlWriter::Write(object, KivDidlFilter(filter), out));
  return out;
}

// The id, parent, refID and title come with every filter, as does the class in kSongEnd, so each
// expected text is these two around the optional part.
const std::string kSongStart =
    "<item id=\"AllMusicSong/1234\" parentID=\"4\" restricted=\"1\" refID=\"AllMusicSong/1234\">"
    "<dc:title>Love &amp; &quot;Hate&quot;</dc:title>";
const std::string kSongEnd = "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>";
// Begins inside the protocolInfo value: the optional attributes of res stand before protocolInfo,
// so each case writes its own opening and joins this on.
const std::string kSongRes =
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0\">"
    "http://192.168.1.20:8090/Play/7/1234.mp3</res>";

TEST(KivDidlWriterTest, MusicTrackPerFilter) {
  const std::string all =
      kSongStart +
      "<dc:creator>Band</dc:creator><dc:date>1999-01-01</dc:date><upnp:artist>Band</upnp:artist>"
      "<upnp:album>&lt;Album&gt;</upnp:album><upnp:genre>Rock</upnp:genre>"
      "<upnp:albumArtURI>http://192.168.1.20:8090/AlbumArt/7/1073743058.jpg</upnp:albumArtURI>"
      "<upnp:originalTrackNumber>3</upnp:originalTrackNumber>"
      "<res duration=\"00:02:29.000\" size=\"2384000\" bitrate=\"16000\" protocolInfo=\"" +
      kSongRes + kSongEnd;
  // An empty filter, and a list with "*" anywhere in it, mean everything. Naming res alone brings
  // only its protocolInfo, and naming one attribute of res brings the element with it. Names match
  // without regard to case or a blank after the comma, and the output keeps the writer's order,
  // not the filter's: "res@bitrate,res@duration" still gives duration first. Container fields and
  // unknown names add nothing to an item.
  const struct {
    const char* filter;
    std::string expected;
  } cases[] = {
      {"*", all},
      {"", all},
      {"dc:title,*", all},
      {"dc:title", kSongStart + kSongEnd},
      {"res", kSongStart + "<res protocolInfo=\"" + kSongRes + kSongEnd},
      {"res@size", kSongStart + "<res size=\"2384000\" protocolInfo=\"" + kSongRes + kSongEnd},
      {"res@protocolInfo", kSongStart + "<res protocolInfo=\"" + kSongRes + kSongEnd},
      {"res@bitrate,res@duration",
       kSongStart + "<res duration=\"00:02:29.000\" bitrate=\"16000\" protocolInfo=\"" + kSongRes +
           kSongEnd},
      {"dc:creator, UPNP:ALBUM,upnp:originalTrackNumber",
       kSongStart + "<dc:creator>Band</dc:creator><upnp:album>&lt;Album&gt;</upnp:album>"
                    "<upnp:originalTrackNumber>3</upnp:originalTrackNumber>" + kSongEnd},
      {"@childCount,upnp:searchClass,unknown:thing", kSongStart + kSongEnd},
  };
  for (const auto& entry : cases) EXPECT_EQ(entry.expected, Write(MusicTrack(), entry.filter)) << entry.filter;

  // Empty texts and a zero track number are left out; the title is always there.
  KivUpnpMediaObject bare = MusicTrack();
  bare.title.clear();
  bare.creator = bare.date = bare.album = bare.refId = "";
  bare.originalTrackNumber = 0;
  // Without resources there is no res element even under "*". The class is kept, because an object
  // without one is refused.
  bare.resources.clear();
  EXPECT_EQ("<item id=\"AllMusicSong/1234\" parentID=\"4\" restricted=\"1\"><dc:title></dc:title>"
            "<upnp:artist>Band</upnp:artist><upnp:genre>Rock</upnp:genre>"
            "<upnp:albumArtURI>http://192.168.1.20:8090/AlbumArt/7/1073743058.jpg</upnp:albumArtURI>" +
                kSongEnd,
            Write(bare, "*"));
}

TEST(KivDidlWriterTest, PhotoAndRootContainerPerFilter) {
  const std::string photoStart =
      "<item id=\"AllPicturesPhoto/55\" parentID=\"B\" restricted=\"1\"><dc:title>Beach</dc:title>";
  const std::string photoEnd = "<upnp:class>object.item.imageItem.photo</upnp:class></item>";
  const std::string photoRes =
      "protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\">"
      "http://192.168.1.20:8090/View/7/55.jpg</res>";
  // Left open without its ">", so that a case can put searchable and childCount between this and
  // rootBody, which closes the tag.
  const std::string rootStart = "<container id=\"0\" parentID=\"-1\" restricted=\"1\"";
  const std::string rootBody = "><dc:title>Root</dc:title>";
  const std::string searchClasses =
      "<upnp:searchClass includeDerived=\"1\">object.item.audioItem</upnp:searchClass>"
      "<upnp:searchClass includeDerived=\"1\">object.item.imageItem</upnp:searchClass>";
  const std::string rootEnd = "<upnp:class>object.container</upnp:class></container>";
  // The photo cases show a size above 32 bits and a resolution. The root cases show that a
  // container attribute can be asked for as "@name" or "container@name", in any case, and that
  // neither it nor the search classes appear under a filter naming only the title.
  const struct {
    KivUpnpMediaObject object;
    const char* filter;
    std::string expected;
  } cases[] = {
      {Photo(), "*",
       photoStart +
           "<dc:date>2009-03-02</dc:date><upnp:albumArtURI>"
           "http://192.168.1.20:8090/View/7/55.jpg?imageSize=smallImage</upnp:albumArtURI>"
           "<res size=\"5000000000\" resolution=\"1600x1200\" " + photoRes + photoEnd},
      {Photo(), "dc:title", photoStart + photoEnd},
      {Photo(), "res@resolution", photoStart + "<res resolution=\"1600x1200\" " + photoRes + photoEnd},
      {Root(), "*", rootStart + " searchable=\"1\" childCount=\"2\"" + rootBody + searchClasses + rootEnd},
      {Root(), "dc:title", rootStart + rootBody + rootEnd},
      {Root(), "@childcount", rootStart + " childCount=\"2\"" + rootBody + rootEnd},
      {Root(), "container@childCount", rootStart + " childCount=\"2\"" + rootBody + rootEnd},
      {Root(), "container@searchable,upnp:searchClass",
       rootStart + " searchable=\"1\"" + rootBody + searchClasses + rootEnd},
      {Root(), "@Searchable", rootStart + " searchable=\"1\"" + rootBody + rootEnd},
  };
  for (const auto& entry : cases) {
    // The id is printed along with the filter because the photo and the root share filters such as
    // "*".
    EXPECT_EQ(entry.expected, Write(entry.object, entry.filter)) << entry.object.id << " " << entry.filter;
  }
  // A container that is not searchable says so.
  KivUpnpMediaObject artists = Root();
  artists.searchable = false;
  EXPECT_NE(std::string::npos, Write(artists, "@searchable").find(" searchable=\"0\""));
}

TEST(KivDidlWriterTest, DurationsAndRefusals) {
  // Hours have at least two digits and no upper limit: 360000 / 3600 is 100, written
  // "100:00:00.000". 3599 is the last second before the hour turns, and a negative length is
  // written as zero.
  const struct {
    int64_t seconds;
    const char* text;
  } durations[] = {{0, "00:00:00.000"},       {149, "00:02:29.000"},  {3599, "00:59:59.000"},
                   {360000, "100:00:00.000"}, {-5, "00:00:00.000"}};
  for (const auto& entry : durations) EXPECT_EQ(entry.text, KivDidlWriter::FormatDuration(entry.seconds));
  // Text already in the output shows that a refused object leaves it alone. An id and a class are
  // both required, and lacking either gives -1 even under "*".
  std::string out = "kept";
  KivUpnpMediaObject noId = MusicTrack();
  noId.id.clear();
  EXPECT_EQ(-1, KivDidlWriter::Write(noId, KivDidlFilter("*"), out));
  KivUpnpMediaObject noClass = MusicTrack();
  noClass.upnpClass.clear();
  EXPECT_EQ(-1, KivDidlWriter::Write(noClass, KivDidlFilter("*"), out));
  EXPECT_EQ("kept", out);
}

// A bounded Result: the first object goes whatever its size; the page ends before the
// object that would go past the bound, and every later one is refused too (a shorter one
// would skip the refused one), each refusal leaving the text as it was.
TEST(KivDidlWriterTest, BudgetEndsThePageBeforeTheObjectPastTheBound) {
  KivUpnpMediaObject track = MusicTrack();
  // The size of one unchanged track is measured here and the bounds are multiples of it, so the
  // cases hold if the fixture's text changes.
  std::string one;
  ASSERT_EQ(0, KivDidlWriter::Write(track, KivDidlFilter("*"), one));
  // In the third case two tracks fit and leave one.size() + 100 bytes. The track with 500 more
  // does not fit; the last one would, yet it must be refused, so 2 are written. In the second case
  // three tracks fill the bound exactly and only the fourth is refused. Each added 'x' costs one
  // byte, since it needs no escaping.
  const struct {
    const char* what;
    uint64_t bound;
    std::vector<size_t> titleLengths;
    size_t written;
  } cases[] = {
      {"the first alone, above the bound", 10, {5000, 1}, 1},
      {"exactly at the bound", 3 * one.size(), {0, 0, 0, 0}, 3},
      {"a long one ends the page, a short one after it is refused", 3 * one.size() + 100, {0, 0, 500, 0}, 2},
      {"no bound reached", 100 * one.size(), {0, 0, 0}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KivDidlFilter filter("*");
    // The budget carries its count from one write to the next, so each case needs a new one. The
    // test keeps its own pointer to read the totals afterwards.
    auto budget = std::make_shared<KivDidlBudget>(c.bound);
    filter.SetBudget(budget);
    std::string out;
    size_t written = 0;
    for (const size_t extra : c.titleLengths) {
      KivUpnpMediaObject object = track;
      object.title += std::string(extra, 'x');
      const std::string before = out;
      const int rc = KivDidlWriter::Write(object, filter, out);
      // The loop goes on after a refusal instead of stopping, because the objects that follow must
      // be refused as well.
      if (rc == KivDidlWriter::kResultFull) {
        EXPECT_EQ(before, out);
        continue;
      }
      ASSERT_EQ(0, rc);
      // The budget has counted this object already, while written has not, hence the minus one.
      EXPECT_EQ(written, budget->GetItems() - 1);
      ++written;
    }
    EXPECT_EQ(c.written, written);
    // The output began empty and held only these objects, so the bytes charged must equal its
    // length; a refused object must not be charged. The budget reads as full exactly when
    // something was refused.
    EXPECT_EQ(out.size(), budget->GetUsedBytes());
    EXPECT_EQ(c.written < c.titleLengths.size(), budget->IsFull());
  }
}

// Titles a buddy's tags can hold. Written by the writer, GUPnP-AV reads every one back;
// escaped with the five entities alone, the control byte or the broken UTF-8 cost the
// reader the title (libxml2 refuses the character).
struct ProbeObject {
  std::string id;
  // As the probe prints it, with JSON escapes left in place, so expected values are spelled with
  // them: a carriage return is a backslash and an r. A null title is left empty.
  std::string title;
};

// Writes the document to a temporary file, runs the probe on it and picks ids and titles out of
// the printed JSON by plain text search. The exit status goes to the caller, who has to check it.
// Fields other than these two can be looked up in raw.
std::vector<ProbeObject> ReadWithGupnpAv(const std::string& document, int* status,
                                         std::string* raw = nullptr) {
  kivtest::TempDir dir;
  const std::string file = dir.File("didl.xml");
  EXPECT_TRUE(kivtest::WriteFile(file, document));
  std::string output;
  *status = kivtest::RunCommand("/usr/bin/python3 " + kivtest::SourceDir() +
                                    "/UPnPKit/tests/upnp_probe.py --didl " + file + " 2>/dev/null",
                                &output);
  if (raw != nullptr) *raw = output;
  std::vector<ProbeObject> objects;
  size_t at = 0;
  while ((at = output.find("\"id\": \"", at)) != std::string::npos) {
    // Skips the 7 characters of the pattern to reach the id itself. The opening quote in the
    // pattern keeps parentID and refID from matching.
    at += 7;
    ProbeObject object;
    object.id = output.substr(at, output.find('"', at) - at);
    // Relies on the probe printing an object's title after its id. The pattern is 9 characters
    // long, so the value starts at title + 9, and the text of a quoted one at title + 10.
    const size_t title = output.find("\"title\": ", at);
    // Titles here hold no JSON escapes but \" and \ufffd.
    if (output.compare(title + 9, 4, "null") != 0) {
      const size_t start = title + 10;
      // A quote after a backslash belongs to the title, so the scan passes it and stops at the
      // closing one.
      size_t end = start;
      while (output[end] != '"' || output[end - 1] == '\\') ++end;
      object.title = output.substr(start, end - start);
    }
    // Objects with a null title are kept too, so that positions in the list still match the order
    // of the document.
    objects.push_back(object);
  }
  return objects;
}

// A NUL in a buddy's text would end every player's parse of the whole Result.
TEST(KivDidlWriterTest, NulBytesAreWrittenAsSpaces) {
  KivUpnpMediaObject photo = Photo();
  // The length is given because a string built from the literal alone would end at the NUL. The
  // parent id below needs 8 for the same reason: seven characters and the NUL.
  photo.title = std::string("a\0b", 3);
  photo.parentId = std::string("Folder/\0", 8);
  std::string out;
  ASSERT_EQ(0, KivDidlWriter::Write(photo, KivDidlFilter("*"), out));
  EXPECT_EQ(out.find('\0'), std::string::npos);
  EXPECT_NE(out.find("<dc:title>a b</dc:title>"), std::string::npos);
  EXPECT_NE(out.find("parentID=\"Folder/ \""), std::string::npos);
}

TEST(KivDidlWriterTest, EscapesAtEveryPosition) {
  // Covers a special character first, last, next to another and alone. A control byte XML forbids
  // becomes a space and a broken UTF-8 byte becomes U+FFFD. Those XML allows become numeric
  // references: C2 85 is U+0085, so "&#133;". C2 A0 is U+00A0, just past the control range, and
  // stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"&start", "&amp;start"},
      {"end'", "end&apos;"},
      {"<>&\"'", "&lt;&gt;&amp;&quot;&apos;"},
      {std::string("\0a\0", 3), " a "},
      {"a\x01&\xFF<b", "a &amp;\xEF\xBF\xBD&lt;b"},
      // Every control character a document may hold, as a reference.
      {"a\rb\nc\td\x7F", "a&#13;b&#10;c&#9;d&#127;"},
      {"\xC2\x85\xC2\x9F\xC2\xA0", "&#133;&#159;\xC2\xA0"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) {
    // The leading "x" shows that escaping appends to the output and does not replace it.
    std::string out = "x";
    KivDidlWriter::AppendEscaped(text, out);
    EXPECT_EQ(out, "x" + escaped) << text;
  }
}

// A Result written escaped for the reply makes the very reply the reply's own escaping of
// the plain document makes: every text of every object, each character that is escaped or
// made safe, in attributes and in element text alike.
TEST(KivDidlWriterTest, ResultEscapedForTheReplyMatchesTheReplyOfThePlainDocument) {
  // Texts that look escaped already, such as "&amp;", must be escaped once more like any other, or
  // the reader would get back a different text. The empty one runs the fixtures nearly as they
  // are, with some fields blank.
  const std::string texts[] = {
      "&",
      "<",
      ">",
      "\"",
      "'",
      "<>&\"'",
      "&amp;",
      "&#9;",
      "]]>",
      std::string("a\0b", 3),
      "\x01\x08\x0B\x0C\x1F",
      "a\tb\nc\rd\x7F",
      "\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0",
      "Beyonc\xC3\xA9 \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xB5",
      "\xFF\xC3(\xE2\x82",         // broken UTF-8
      "\xEF\xBF\xBE\xEF\xBF\xBF",  // the two non-characters
      "\xED\xA0\x80",              // a surrogate
      "",
  };
  const std::string service = "urn:schemas-upnp-org:service:ContentDirectory:1";
  // The two filters select the same fields and differ only in the escaping, so any difference
  // between the replies comes from that.
  KivDidlFilter escapedFilter("*");
  escapedFilter.SetEscapedForEnvelope(true);
  const KivDidlFilter plainFilter("*");
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    KivUpnpMediaObject song = MusicTrack();
    KivUpnpMediaObject photo = Photo();
    KivUpnpMediaObject root = Root();
    for (KivUpnpMediaObject* object : {&song, &photo, &root}) {
      // The text is put at the end of some fields, at the front of others, stands alone in some
      // and is doubled in genre, so that each one meets markup, other text and itself at its
      // edges.
      object->id += text;
      object->parentId = text + object->parentId;
      object->title += text;
      object->creator = text;
      object->date += text;
      object->artist = text + "x";
      object->album = text;
      object->genre = text + text;
      object->albumArtUri += text;
      for (KivUpnpMediaResource& res : object->resources) {
        res.uri += text;
        res.protocolInfo += text;
        res.resolution = text;
      }
      for (KivUpnpSearchClass& searchClass : object->searchClasses) searchClass.upnpClass += text;
    }
    song.refId += text;
    song.upnpClass += text;
    std::string plain = KivDidlWriter::kHeader;
    // Header and footer are markup of the Result as well, so they must come in the same form as
    // the objects between them.
    std::string escaped(KivDidlWriter::Header(escapedFilter));
    for (const KivUpnpMediaObject* object : {&song, &photo, &root}) {
      ASSERT_EQ(0, KivDidlWriter::Write(*object, plainFilter, plain));
      ASSERT_EQ(0, KivDidlWriter::Write(*object, escapedFilter, escaped));
    }
    plain += KivDidlWriter::kFooter;
    escaped += KivDidlWriter::Footer(escapedFilter);
    // Here the reply does all the escaping. Count carries the same text as an ordinary output, to
    // show that its treatment does not depend on how Result was made.
    const std::string reply = KivSoapEnvelope::WriteResponse(service, "Browse", {{"Result", plain}, {"Count", text}});
    // The flags go by output: Result is marked as escaped and goes in as it is, while Count is
    // still escaped by the reply.
    EXPECT_EQ(reply,
              KivSoapEnvelope::WriteResponse(service, "Browse", {{"Result", escaped}, {"Count", text}}, {true, false}));
    // The streamed road: the same reply around an escaped output sent apart.
    std::string before;
    std::string after;
    // Output 0, the Result, is given empty because its text is not passed in: before must end and
    // after must begin exactly where that text belongs.
    KivSoapEnvelope::WriteResponseAround(service, "Browse", {{"Result", ""}, {"Count", text}}, 0, before, after,
                                         {true, false});
    EXPECT_EQ(reply, before + escaped + after);
  }
  // The plain road is untouched: a DIDL reader still gets markup.
  EXPECT_EQ(Write(Root(), "dc:title").rfind("<container id=\"0\"", 0), 0u);
  EXPECT_EQ(std::string(KivDidlWriter::Header(plainFilter)), KivDidlWriter::kHeader);
  EXPECT_EQ(std::string(KivDidlWriter::Footer(plainFilter)), KivDidlWriter::kFooter);
}

// Ids are made of catalogue names: a tab, line feed or carriage return in an attribute must
// come back from GUPnP-AV as it was, not as the space a parser makes of a raw one.
TEST(KivDidlWriterTest, GupnpAvReadsBlanksInIdsBack) {
  KivUpnpMediaObject song = MusicTrack();
  song.id = "ArtistSong/a\tb/1";
  song.parentId = "Artist/a\tb\nc\rd";
  song.refId = "AllMusicSong/\r1\t";
  const std::string item = Write(song, "*");
  // Checks the written references first, so that a failure here points to the writer and not to
  // the probe.
  EXPECT_NE(item.find("id=\"ArtistSong/a&#9;b/1\" parentID=\"Artist/a&#9;b&#10;c&#13;d\""), std::string::npos)
      << item;
  int status = -1;
  std::string raw;
  ReadWithGupnpAv(std::string(KivDidlWriter::kHeader) + item + KivDidlWriter::kFooter, &status, &raw);
  ASSERT_EQ(0, status) << raw;
  // Searched in the raw output because ProbeObject holds neither parentID nor refID. The doubled
  // backslashes match the JSON escapes the probe prints.
  for (const char* field : {"\"id\": \"ArtistSong/a\\tb/1\"", "\"parentID\": \"Artist/a\\tb\\nc\\rd\"",
                            "\"refID\": \"AllMusicSong/\\r1\\t\""}) {
    EXPECT_NE(std::string::npos, raw.find(field)) << field << "\n" << raw;
  }
}

// A parser reads a raw carriage return (and CR LF) in element text as a line feed: titles
// holding them, tabs and line feeds come back from GUPnP-AV as they were written.
TEST(KivDidlWriterTest, GupnpAvReadsControlCharactersInTextBack) {
  // Each pair is the title as given and as the probe prints it in JSON. "a\r\nb" must keep both
  // characters, and a lone "\r" must not vanish.
  const std::pair<std::string, std::string> titles[] = {
      {"a\rb", "a\\rb"}, {"a\r\nb", "a\\r\\nb"}, {"a\nb\tc", "a\\nb\\tc"}, {"\r", "\\r"}};
  std::string written = KivDidlWriter::kHeader;
  for (size_t i = 0; i < std::size(titles); ++i) {
    KivUpnpMediaObject song = MusicTrack();
    song.id = "t" + std::to_string(i);
    song.title = titles[i].first;
    song.artist = titles[i].first;
    ASSERT_EQ(0, KivDidlWriter::Write(song, KivDidlFilter("*"), written));
  }
  written += KivDidlWriter::kFooter;
  // Holds for the whole document, since the artist has the same text as the title: each carriage
  // return has to be written as a reference.
  EXPECT_EQ(written.find('\r'), std::string::npos);
  int status = -1;
  std::string raw;
  const std::vector<ProbeObject> read = ReadWithGupnpAv(written, &status, &raw);
  ASSERT_EQ(0, status) << raw;
  // Has to stop the test on a mismatch, because the loop below indexes read by the positions of
  // titles.
  ASSERT_EQ(read.size(), std::size(titles));
  for (size_t i = 0; i < std::size(titles); ++i) EXPECT_EQ(read[i].title, titles[i].second) << i;
}

TEST(KivDidlWriterTest, GupnpAvReadsEveryTitleAndField) {
  // The second text is what the probe should print: control bytes and NUL come back as spaces, the
  // broken byte as the JSON escape of U+FFFD, and markup characters unchanged apart from JSON's
  // own quoting.
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"\x01start", " start"},          {"esc\x1b[31m", "esc [31m"},
      {"caf\xff", "caf\\ufffd"},        {"end]]>", "end]]>"},
      {"Tom & Jerry", "Tom & Jerry"},   {"\"quoted\" 'single'", "\\\"quoted\\\" 'single'"},
      {std::string("nul\0in", 6), "nul in"}};
  std::string written = KivDidlWriter::kHeader;
  // A second document with the same titles, escaped by hand with the five entities only, is the
  // counterpart that shows what the writer's further replacements are needed for.
  std::string fiveEntitiesOnly = KivDidlWriter::kHeader;
  for (size_t i = 0; i < titles.size(); ++i) {
    KivUpnpMediaObject song = MusicTrack();
    song.id = "t" + std::to_string(i);
    song.title = titles[i].first;
    ASSERT_EQ(0, KivDidlWriter::Write(song, KivDidlFilter("*"), written));
    fiveEntitiesOnly += "<item id=\"" + song.id + "\" parentID=\"4\" restricted=\"1\"><dc:title>";
    for (char c : song.title) {
      switch (c) {
        case '&': fiveEntitiesOnly += "&amp;"; break;
        case '<': fiveEntitiesOnly += "&lt;"; break;
        case '>': fiveEntitiesOnly += "&gt;"; break;
        case '"': fiveEntitiesOnly += "&quot;"; break;
        case '\'': fiveEntitiesOnly += "&apos;"; break;
        // Control bytes, NUL and broken UTF-8 pass through raw here; that is the difference from
        // the writer.
        default: fiveEntitiesOnly += c;
      }
    }
    fiveEntitiesOnly += "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class></item>";
  }
  // The photo and the root follow the titles, so they are the last two objects read. The empty
  // filter stands for everything, which is why the photo's size and date are expected below.
  ASSERT_EQ(0, KivDidlWriter::Write(Photo(), KivDidlFilter(""), written));
  ASSERT_EQ(0, KivDidlWriter::Write(Root(), KivDidlFilter("*"), written));
  written += KivDidlWriter::kFooter;
  fiveEntitiesOnly += KivDidlWriter::kFooter;

  int status = -1;
  std::string raw;
  const std::vector<ProbeObject> read = ReadWithGupnpAv(written, &status, &raw);
  ASSERT_EQ(0, status);
  // 9 objects are the 7 titles plus the photo and the root. The reader splits "1600x1200" into
  // width and height and turns "00:02:29.000" back into 149 seconds, so these check that the
  // written forms are understood and not merely present.
  for (const char* field :
       {"{\"event\": \"didl\", \"objects\": 9}", "\"size\": 5000000000", "\"width\": 1600",
        "\"height\": 1200", "\"duration\": 149", "\"bitrate\": 16000", "\"childCount\": 2",
        "\"searchClasses\": [\"object.item.audioItem\", \"object.item.imageItem\"]",
        "\"searchable\": true", "\"refID\": \"AllMusicSong/1234\"", "\"track\": 3",
        "\"protocolInfo\": \"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\"",
        "\"album\": \"<Album>\"", "\"date\": \"2009-03-02\""}) {
    EXPECT_NE(std::string::npos, raw.find(field)) << field;
  }
  ASSERT_EQ(titles.size() + 2, read.size());
  for (size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(titles[i].second, read[i].title) << i;
  EXPECT_EQ("Beach", read[titles.size()].title);
  EXPECT_EQ("Root", read[titles.size() + 1].title);

  // The status is not checked for this document, as the reader may fail on it. It may also return
  // fewer objects, so the loop below is bounded by both sizes.
  const std::vector<ProbeObject> unsafe = ReadWithGupnpAv(fiveEntitiesOnly, &status);
  size_t intact = 0;
  // Each comparison adds 1 when the title survived. At least one of the 7 must be lost, otherwise
  // the five entities would have been enough.
  for (size_t i = 0; i < unsafe.size() && i < titles.size(); ++i) intact += unsafe[i].title == titles[i].second;
  EXPECT_LT(intact, titles.size());
}

}  // namespace
