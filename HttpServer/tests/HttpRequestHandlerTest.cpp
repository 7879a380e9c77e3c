// The handler base: query readers, the playlist content types, and the Songs page, photo
// elements, Photos page and playlists built over a real catalogue store.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpServer/HttpRequestHandler.h"
#include "HttpServer/HttpServerBase.h"
#include "Xml/KivXmlElement.h"
#include "Xml/XMusicProfile.h"
#include "Xml/XPhotoProfile.h"

namespace {

// Builds the request a handler would get from a socket, without one. The target goes through the
// real URL parser, so escapes and odd queries reach the readers just as they are written in a
// test. The host and port matter to the pages that build links, such as PhotosPage, which passes
// myhost and 10243 and expects them back in every URL.
KivHttpRequest RequestFor(const std::string& target, const std::string& host = "127.0.0.1",
                          uint16_t port = 8087) {
  KivHttpRequest request;
  request._method = "GET";
  request._protocol = "HTTP/1.1";
  // EXPECT rather than ASSERT, because the fatal macros contain a bare return and do not compile
  // in a function that returns a value. A target that fails to parse is reported, and the test
  // runs on with the request as it is.
  EXPECT_EQ(request._url.SetFromTarget(target, host, port), 0);
  return request;
}

// One query string feeds all three readers, so the same raw value can be seen through each: big
// reads as INT_MAX through the signed reader and as UINT_MAX through the unsigned one.
TEST(HttpRequestHandlerQueryTest, Readers) {
  const KivHttpRequest request =
      RequestFor("/x?a=1&a=2&b=&c&q=x+y&p=%2B&n=12abc&z=abc&neg=-7&big=99999999999"
                 "&small=-99999999999&u=4294967296&um=-1&sp=+5&Case=1");
  // The first of two equal names wins (a is 1, not 2) and names are case-sensitive. An empty
  // value, a name without an equals sign and a missing name all read as an empty string, so this
  // reader cannot tell them apart. An encoded plus, %2B, ends up as a space, just as a bare plus
  // does.
  const struct {
    const char* name;
    const char* text;
  } texts[] = {{"a", "1"}, {"b", ""}, {"c", ""}, {"q", "x y"}, {"p", " "}, {"case", ""},
               {"Case", "1"}, {"missing", ""}};
  for (const auto& c : texts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpRequestHandler::GetQueryParameter(request, c.name), c.text);
  }
  // The fallback, 42 here, stands in for a missing name and for an empty value, but not for text
  // without digits: abc reads as 0. Digits are read up to the first other character, so 12abc is
  // 12. Values out of range stop at INT_MAX or INT_MIN. The plus in +5 has become a space by then,
  // and leading space is skipped.
  const struct {
    const char* name;
    int value;
  } ints[] = {{"n", 12},          {"z", 0},           {"neg", -7}, {"big", INT_MAX},
              {"small", INT_MIN}, {"missing", 42},    {"b", 42},   {"sp", 5}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpRequestHandler::GetQueryParameterInt(request, c.name, 42), c.value);
  }
  // 4294967296 is one more than a 32-bit unsigned can hold and reads as UINT_MAX instead of
  // wrapping to 0. A minus sign gives 0: -1 must not turn into 4294967295, which would pass for a
  // huge count.
  const struct {
    const char* name;
    unsigned value;
  } unsigneds[] = {{"n", 12}, {"u", UINT_MAX}, {"um", 0}, {"big", UINT_MAX}, {"missing", 9}};
  for (const auto& c : unsigneds) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpRequestHandler::GetQueryParameterUnsigned(request, c.name, 9), c.value);
  }
}

TEST(HttpRequestHandlerQueryTest, PlaylistContentTypes) {
  // The format value is matched by exact case, and whatever is not pls or m3u here, PLS and no
  // format included, falls back to XSPF. The file extension follows the format that was chosen,
  // not the text that was asked for. A ctype value replaces the XSPF media type, and the charset
  // is still added after it.
  const struct {
    const char* query;
    const char* type;
    const char* disposition;
  } cases[] = {
      {"format=pls", "audio/x-scpls; charset=\"utf-8\"",
       "attachment; filename=\"Rock & Roll.pls\"; filename*=UTF-8''Rock%20&%20Roll.pls"},
      {"format=m3u", "audio/x-mpegurl; charset=\"utf-8\"",
       "attachment; filename=\"Rock & Roll.m3u\"; filename*=UTF-8''Rock%20&%20Roll.m3u"},
      {"format=xspf", "text/xspf+xml; charset=\"utf-8\"",
       "attachment; filename=\"Rock & Roll.xspf\"; filename*=UTF-8''Rock%20&%20Roll.xspf"},
      {"", "text/xspf+xml; charset=\"utf-8\"", "attachment; filename=\"Rock & Roll.xspf\"; filename*=UTF-8''Rock%20&%20Roll.xspf"},
      {"format=PLS", "text/xspf+xml; charset=\"utf-8\"",
       "attachment; filename=\"Rock & Roll.xspf\"; filename*=UTF-8''Rock%20&%20Roll.xspf"},
      // An encoded plus reads as a space like any other, and goes out as a plus.
      {"format=xspf&ctype=application/xspf%2Bxml", "application/xspf+xml; charset=\"utf-8\"",
       "attachment; filename=\"Rock & Roll.xspf\"; filename*=UTF-8''Rock%20&%20Roll.xspf"},
      {"format=xspf&ctype=application/xspf+xml", "application/xspf+xml; charset=\"utf-8\"",
       "attachment; filename=\"Rock & Roll.xspf\"; filename*=UTF-8''Rock%20&%20Roll.xspf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    KivHttpResponse response(200, "OK", "HTTP/1.1");
    // The row with an empty query gives the target "/p?", a URL with a question mark and nothing
    // after it, which must behave like one without parameters.
    HttpRequestHandler::SetPlaylistContentType(RequestFor(std::string("/p?") + c.query), response, "Rock & Roll");
    EXPECT_EQ(response.GetEntity().GetContentType(), c.type);
    EXPECT_EQ(response.GetEntity().GetContentEncoding(), "");
    EXPECT_EQ(response.GetEntity().GetContentDisposition(), c.disposition);
  }
}

// A playlist is a download named after its list; no byte of the name can end the header's
// value, add a parameter or name a folder.
TEST(HttpRequestHandlerQueryTest, PlaylistDownloadNames) {
  // 98 letters and two characters of two bytes each make 102 bytes. The 100-byte limit has room
  // for the letters and the first é, 98 + 2, and the second é is dropped whole.
  const std::string longName = std::string(98, 'a') + "\xc3\xa9\xc3\xa9";
  // The header carries the name twice. The plain filename turns every byte outside ASCII, and each
  // character that could act as a delimiter, into an underscore, so the two bytes of é become two
  // underscores. The filename* form keeps such characters percent-encoded. Slashes, backslashes
  // and control bytes become underscores in both, since a decoded %2F would name a folder again.
  const struct {
    // A std::string rather than a char pointer, because one name holds a NUL byte. Its row passes
    // the length, 19, so that the y after the NUL is part of the test.
    std::string name;
    // Null marks the row whose expected text is put together at run time; it is compared after the
    // loop. The byte check below still covers it.
    const char* disposition;
  } cases[] = {
      {"", "attachment; filename=\"playlist.m3u\"; filename*=UTF-8''playlist.m3u"},
      {"All Songs", "attachment; filename=\"All Songs.m3u\"; filename*=UTF-8''All%20Songs.m3u"},
      {"Zo\xc3\xa9", "attachment; filename=\"Zo__.m3u\"; filename*=UTF-8''Zo%C3%A9.m3u"},
      {"Where To?", "attachment; filename=\"Where To_.m3u\"; filename*=UTF-8''Where%20To%3F.m3u"},
      {"Night/Day", "attachment; filename=\"Night_Day.m3u\"; filename*=UTF-8''Night_Day.m3u"},
      {"../../etc\\x", "attachment; filename=\".._.._etc_x.m3u\"; filename*=UTF-8''.._.._etc_x.m3u"},
      {"a\"; filename=evil.exe", "attachment; filename=\"a__ filename_evil.exe.m3u\"; "
                                 "filename*=UTF-8''a%22%3B%20filename%3Devil.exe.m3u"},
      {std::string("cr\r\nSet-Cookie: x\0y", 19), "attachment; filename=\"cr__Set-Cookie_ x_y.m3u\"; "
                                                  "filename*=UTF-8''cr__Set-Cookie%3A%20x_y.m3u"},
      // Cut to 100 bytes, never inside a character.
      {longName, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disposition = HttpRequestHandler::PlaylistDisposition(c.name, ".m3u");
    if (c.disposition != nullptr) {
      EXPECT_EQ(disposition, c.disposition);
    }
    // Holds whether char is signed or not: a byte of 0x80 or more is negative in the first case
    // and fails the lower bound, and in the second it fails the upper one.
    for (char b : disposition) EXPECT_TRUE(b >= 0x20 && b < 0x7F) << disposition;
  }
  // The limit applies to the name before the extension is added. Both forms are made from the same
  // cut name: the one é left shows up as two underscores in the first and as %C3%A9 in the second.
  EXPECT_EQ(HttpRequestHandler::PlaylistDisposition(longName, ".pls"),
            "attachment; filename=\"" + std::string(98, 'a') + "__.pls\"; filename*=UTF-8''" + std::string(98, 'a') +
                "%C3%A9.pls");
}

// A photo the profile does not list goes out as JPEG; optional fields only when set.
TEST(HttpRequestHandlerQueryTest, PhotoElements) {
  XPhotoProfile profile;
  profile.profileName = "PLAYSTATION 3";
  // Only JPEG is listed, so the PNG photo added below gets links ending in .jpg while its display
  // name stays "a b.png".
  profile.fileFormatsSupported = {FILETYPE_JPEG};
  std::vector<XFile> files;
  // The second number is the date taken; the two -1 values are latitude and longitude, not set.
  // Photo 5 must therefore come out without either element, and without a title.
  files.push_back(clientcachetest::PhotoFile(5, 1234, -1, -1, "a b.png"));
  files.back().fileType = FILETYPE_PNG;
  // Just one coordinate is set here. That is enough for both elements to be written, so the page
  // shows a Longitude of -1 next to the Latitude of 4512.
  files.push_back(clientcachetest::PhotoFile(6, 99, 4512, -1));
  files.back().GetPhoto()->title = "Sea & <sky>";
  files.push_back(clientcachetest::TrackFile(7, "A", "B", "C"));  // no photo
  files.push_back(XFile({"Photos"}, "Folder", 0, 0, 0, true));      // a folder
  KivXmlElement root("Photos");
  // A negative peer id goes into the links as its unsigned 32-bit value: 2^32 - 3 is 4294967293.
  // The track and the folder at the end of the list must leave no element behind.
  HttpRequestHandler::AddPhotoElements(-3, files, profile, "host.local", 8087, root, true);
  std::string text;
  root.Serialize(text);
  // Two layers of escaping meet in the links: the space in the profile name becomes %20 as part of
  // the URL, and the ampersand between parameters becomes &amp;amp; as part of the XML. The title
  // gets the XML layer alone.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Photos>\n"
            "  <Photo Id=\"5\">\n"
            "    <LargeImageURL>http://host.local:8087/View/4294967293/5.jpg?clientProfile=PLAYSTATION%203&amp;imageSize=largeImage</LargeImageURL>\n"
            "    <MediumImageURL>http://host.local:8087/View/4294967293/5.jpg?clientProfile=PLAYSTATION%203&amp;imageSize=mediumImage</MediumImageURL>\n"
            "    <SmallImageURL>http://host.local:8087/View/4294967293/5.jpg?clientProfile=PLAYSTATION%203&amp;imageSize=smallImage</SmallImageURL>\n"
            "    <DisplayName>a b.png</DisplayName>\n"
            "    <Width>640</Width>\n"
            "    <Height>480</Height>\n"
            "    <DateTaken>1234</DateTaken>\n"
            "  </Photo>\n"
            "  <Photo Id=\"6\">\n"
            "    <LargeImageURL>http://host.local:8087/View/4294967293/6.jpg?clientProfile=PLAYSTATION%203&amp;imageSize=largeImage</LargeImageURL>\n"
            "    <MediumImageURL>http://host.local:8087/View/4294967293/6.jpg?clientProfile=PLAYSTATION%203&amp;imageSize=mediumImage</MediumImageURL>\n"
            "    <SmallImageURL>http://host.local:8087/View/4294967293/6.jpg?clientProfile=PLAYSTATION%203&amp;imageSize=smallImage</SmallImageURL>\n"
            "    <DisplayName>IMG_6.jpg</DisplayName>\n"
            "    <Width>640</Width>\n"
            "    <Height>480</Height>\n"
            "    <DateTaken>99</DateTaken>\n"
            "    <Title>Sea &amp; &lt;sky&gt;</Title>\n"
            "    <Latitude>4512</Latitude>\n"
            "    <Longitude>-1</Longitude>\n"
            "  </Photo>\n"
            "</Photos>\n");
}

// Puts a handler on top of the catalogue store of the base fixture. Tests fill the store with
// Apply, take the peer id it returns and call the handler's Build methods directly. The server is
// there to lead the handler to the store; no test here initializes it, so no port is opened.
class HttpRequestHandlerCatalogueTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    // The base has to run first: it sets up _cache, whose pointer goes into the server settings on
    // the next line.
    HandMadeCatalogueTest::SetUp();
    _server = std::make_unique<HttpServerBase>(HttpServerBaseSettings{.clientCache = _cache.get()});
    _handler = std::make_unique<Builder>(_server.get());
  }
  void TearDown() override {
    // The handler was built with a raw pointer to the server, so it goes first and is never left
    // pointing at a destroyed one.
    _handler.reset();
    _server.reset();
  }

  // Gives the tests an object on which to call the Build methods. They bypass SetupResponse, so
  // the override returns 0 and leaves the response untouched.
  class Builder : public HttpRequestHandler {
   public:
    using HttpRequestHandler::HttpRequestHandler;
    int SetupResponse(const KivHttpRequest&, const KivHttpRequestContext&,
                      KivHttpResponse&) override {
      return 0;
    }
  };

  // A song, a photo and a song whose text would break lines or markup.
  std::vector<XFile> MixedList() {
    // A new list on each call, with the same content, so a test can store one copy and pass
    // another. The photo sits between the songs on purpose: with it in the middle, a playlist
    // shows whether entries are numbered by place in the list or by song.
    std::vector<XFile> files;
    files.push_back(clientcachetest::TrackFile(11, "The Band", "Rock & Roll", "Live %", FILETYPE_MP3, 3));
    files.back().GetMusic()->genre = "Rock";
    // Milliseconds, chosen not to be whole seconds: the PLS and M3U lists cut 185500 to 185, and
    // the 999 of the last song to 0, while XSPF keeps both as they are.
    files.back().GetMusic()->stoptime = 185500;
    files.push_back(clientcachetest::PhotoFile(12, 5));
    // The artist holds a line break followed by what looks like a PLS entry. Written as it stands,
    // it would add a File2 line of its own to the list, in the very slot the photo leaves empty.
    files.push_back(clientcachetest::TrackFile(13, "Evil\r\nFile2=http://evil.example/x", "Two\nLines",
                                               "<b>", FILETYPE_M4A, 1));
    files.back().GetMusic()->stoptime = 999;
    return files;
  }

  std::unique_ptr<HttpServerBase> _server;
  std::unique_ptr<Builder> _handler;
};

TEST_F(HttpRequestHandlerCatalogueTest, SongsPage) {
  const int32_t peer = Apply("alice", "home", MixedList());
  // The store hands out the peer id, so the expected text has to be built from it instead of
  // holding a fixed number.
  const std::string id = HttpRequestHandler::PeerIdText(peer);
  // Each text appears twice. The Display form has XML escaping only; its partner is
  // percent-encoded first and XML-escaped after, which is why the ampersand, left alone by the
  // first step, still becomes an entity. The photo between the songs has no element.
  EXPECT_EQ(_handler->BuildSongListXml(peer, MixedList(), "All Songs", "r&r"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Songs PeerId=\"" + id + "\" ScreenName=\"alice\" Location=\"home\" "
            "DisplayContainer=\"All Songs\" Container=\"All%20Songs\" SearchTerm=\"r&amp;r\">\n"
            "  <Song>\n"
            "    <DisplayTitle>Rock &amp; Roll</DisplayTitle>\n"
            "    <Title>Rock%20&amp;%20Roll</Title>\n"
            "    <DisplayArtist>The Band</DisplayArtist>\n"
            "    <Artist>The%20Band</Artist>\n"
            "    <DisplayGenre>Rock</DisplayGenre>\n"
            "    <Genre>Rock</Genre>\n"
            "    <DisplayAlbum>Live %</DisplayAlbum>\n"
            "    <Album>Live%20%25</Album>\n"
            "    <TrackNumber>3</TrackNumber>\n"
            "    <Size>4096</Size>\n"
            "    <Id>11</Id>\n"
            "  </Song>\n"
            "  <Song>\n"
            "    <DisplayTitle>Two&#xA;Lines</DisplayTitle>\n"
            "    <Title>Two%0aLines</Title>\n"
            "    <DisplayArtist>Evil&#xD;&#xA;File2=http://evil.example/x</DisplayArtist>\n"
            "    <Artist>Evil%0d%0aFile2=http:%2f%2fevil.example%2fx</Artist>\n"
            "    <DisplayGenre></DisplayGenre>\n"
            "    <Genre></Genre>\n"
            "    <DisplayAlbum>&lt;b&gt;</DisplayAlbum>\n"
            "    <Album>%3cb%3e</Album>\n"
            "    <TrackNumber>1</TrackNumber>\n"
            "    <Size>4096</Size>\n"
            "    <Id>13</Id>\n"
            "  </Song>\n"
            "</Songs>\n");
  // An unknown buddy: empty names, and the failed lookup is logged.
  kivtest::LogCapture log;
  // Null for the container and the search term leaves their attributes out altogether, whereas an
  // unknown peer keeps ScreenName and Location as empty attributes. The log capture has to exist
  // before this call to see its message.
  const std::string unknown = _handler->BuildSongListXml(77, std::vector<XFile>{}, nullptr, nullptr);
  EXPECT_EQ(unknown,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Songs PeerId=\"77\" ScreenName=\"\" Location=\"\"></Songs>\n");
  EXPECT_TRUE(log.Contains("No buddy with id 77 for the page header"));
}

TEST_F(HttpRequestHandlerCatalogueTest, PhotosPage) {
  const int32_t peer = Apply("alice", "home", MixedList());
  std::vector<XFile> folders;
  // The folder's path has two parts and its name repeats the last one. The link carries the name
  // percent-encoded, Summer%202024, and DisplayName shows it plain.
  folders.push_back(XFile({"Photos", "Summer 2024"}, "Summer 2024", 0, 0, 0, true));
  std::vector<XFile> photos;
  photos.push_back(clientcachetest::PhotoFile(12, 5));
  // Host and port of the links come from the request, not from the server, so a client gets back
  // the address by which it reached the page. Folders are written before photos. This request
  // names no client, and the photo links carry the profile Default.
  const std::string text = _handler->BuildPhotoFolderXml(
      RequestFor("/Browse/Photos/Photos", "myhost", 10243), peer, photos, folders, "Photos");
  const std::string id = HttpRequestHandler::PeerIdText(peer);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Photos PeerId=\"" + id + "\" ScreenName=\"alice\" Location=\"home\" "
            "DisplayContainer=\"Photos\" Container=\"Photos\">\n"
            "  <PhotoFolder>\n"
            "    <URL>http://myhost:10243/Browse/Photos/Photos/Summer%202024</URL>\n"
            "    <DisplayName>Summer 2024</DisplayName>\n"
            "  </PhotoFolder>\n"
            "  <Photo Id=\"12\">\n"
            "    <LargeImageURL>http://myhost:10243/View/" + id + "/12.jpg?clientProfile=Default&amp;imageSize=largeImage</LargeImageURL>\n"
            "    <MediumImageURL>http://myhost:10243/View/" + id + "/12.jpg?clientProfile=Default&amp;imageSize=mediumImage</MediumImageURL>\n"
            "    <SmallImageURL>http://myhost:10243/View/" + id + "/12.jpg?clientProfile=Default&amp;imageSize=smallImage</SmallImageURL>\n"
            "    <DisplayName>IMG_12.jpg</DisplayName>\n"
            "    <Width>640</Width>\n"
            "    <Height>480</Height>\n"
            "    <DateTaken>5</DateTaken>\n"
            "  </Photo>\n"
            "</Photos>\n");
}

// One list in three formats. PLS numbers entries by their place in the list: it reports 3 entries
// but writes File1 and File3, the photo being number 2. M3U and XSPF have no numbers, so there the
// photo just leaves no trace.
TEST_F(HttpRequestHandlerCatalogueTest, Playlists) {
  const int32_t peer = Apply("alice", "home", MixedList());
  const XMusicProfile* profile = _cache->GetXMusicProfile(nullptr);
  // Fatal, because the profile is dereferenced in every call below.
  ASSERT_NE(profile, nullptr);
  const std::string base = "http://127.0.0.1:8087/Play/" + HttpRequestHandler::PeerIdText(peer) + "/";
  // Entries of other kinds keep their numbers; the M4A song is transcoded to MP3; text that
  // would start a line of its own stays on its line.
  EXPECT_EQ(_handler->BuildPlaylist(RequestFor("/p?format=pls"), *profile, peer, MixedList()),
            "[playlist]\r\nNumberOfEntries=3\r\n\r\n"
            "File1=" + base + "11.mp3\r\nTitle1=Rock & Roll\r\nLength1=185\r\n\r\n"
            "File3=" + base + "13.mp3\r\nTitle3=Two Lines\r\nLength3=0\r\n\r\n"
            "Version=2\r\n");
  // The line break in the artist becomes two spaces, one for the carriage return and one for the
  // line feed. In this format a break would end the #EXTINF line, and the rest would be read as a
  // location.
  EXPECT_EQ(_handler->BuildPlaylist(RequestFor("/p?format=m3u"), *profile, peer, MixedList()),
            "#EXTM3U\r\n"
            "#EXTINF:185,The Band - Rock & Roll\r\n" + base + "11.mp3\r\n"
            "#EXTINF:0,Evil  File2=http://evil.example/x - Two Lines\r\n" + base + "13.mp3\r\n");
  // XSPF has no need to flatten text: line breaks survive as character references. Durations stay
  // in milliseconds here, 185500 and 999.
  EXPECT_EQ(_handler->BuildPlaylist(RequestFor("/p?format=xspf"), *profile, peer, MixedList()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">\n"
            "  <trackList>\n"
            "    <track>\n"
            "      <title>Rock &amp; Roll</title>\n"
            "      <location>" + base + "11.mp3</location>\n"
            "      <creator>The Band</creator>\n"
            "      <album>Live %</album>\n"
            "      <duration>185500</duration>\n"
            "      <trackNum>3</trackNum>\n"
            "    </track>\n"
            "    <track>\n"
            "      <title>Two&#xA;Lines</title>\n"
            "      <location>" + base + "13.mp3</location>\n"
            "      <creator>Evil&#xD;&#xA;File2=http://evil.example/x</creator>\n"
            "      <album>&lt;b&gt;</album>\n"
            "      <duration>999</duration>\n"
            "      <trackNum>1</trackNum>\n"
            "    </track>\n"
            "  </trackList>\n"
            "</playlist>\n");
}

// Whatever a buddy's names hold, every page and list stays a document xmllint accepts.
TEST_F(HttpRequestHandlerCatalogueTest, HostileNamesKeepDocumentsWellFormed) {
  // Each string attacks well-formedness in its own way: control characters that XML 1.0 forbids
  // even as references, bytes that are not UTF-8, the end of a CDATA section with the start of a
  // comment, a tag with a ready-made entity, the noncharacter U+FFFE in valid UTF-8, and plain
  // white space.
  const std::string hostile[] = {"a\x01b\x1f", "\xff\xfe bad UTF-8 \xc3", "]]><!--", "<x a=\"1\">&amp;",
                                 "\xef\xbf\xbe", "tab\tcr\rlf\n"};
  std::vector<XFile> songs, photos, folders;
  for (size_t i = 0; i < std::size(hostile); ++i) {
    const std::string& name = hostile[i];
    // Songs start at id 20 and photos at 40, so no two entries share an id. The same string fills
    // every text field, so each one passes through each place where a page writes text.
    songs.push_back(clientcachetest::TrackFile(static_cast<uint32_t>(20 + i), name, name, name));
    songs.back().GetMusic()->genre = name;
    photos.push_back(clientcachetest::PhotoFile(static_cast<uint32_t>(40 + i), 1, -1, -1, name));
    photos.back().GetPhoto()->title = name;
    photos.back().GetPhoto()->cameraMaker = name;
    folders.push_back(XFile({name}, name, 0, 0, 0, true));
  }
  // The buddy's own names are hostile too, because the page header writes them as attributes,
  // where quoting rules differ from those for element text. Just the songs are stored; photos and
  // folders are handed straight to the page builder.
  const int32_t peer = Apply(hostile[0], hostile[2], songs);
  const XMusicProfile* profile = _cache->GetXMusicProfile(nullptr);
  const std::string documents[] = {
      _handler->BuildSongListXml(peer, songs, hostile[2].c_str(), hostile[1].c_str()),
      _handler->BuildPhotoFolderXml(RequestFor("/Browse/Photos"), peer, photos, folders,
                                    hostile[3].c_str()),
      _handler->BuildPlaylist(RequestFor("/p?format=xspf"), *profile, peer, songs),
  };
  for (const std::string& document : documents) {
    const std::string file = _dir.File("page.xml");
    // The stream is a temporary and closes at the end of this statement, so the whole document is
    // on disk before xmllint opens it. Each round overwrites the same file.
    std::ofstream(file, std::ios::binary) << document;
    std::string output;
    // xmllint ends with a nonzero code when the document is not well formed. Its messages go to
    // standard error, and the redirect brings them into the failure text next to the document
    // itself.
    EXPECT_EQ(kivtest::RunCommand("xmllint --noout " + file + " 2>&1", &output), 0)
        << output << document;
  }
}

}  // namespace
