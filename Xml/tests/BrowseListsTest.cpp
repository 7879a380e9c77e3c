// Browse lists: attribute order and escaping, item forms, lenient reading, copying.
#include "Xml/BrowseLists.h"

#include <gtest/gtest.h>

#include "Xml/KivXmlDocument.h"
#include "Xml/tests/XmlLocalTestSupport.h"

namespace {

using xmllocaltest::ExpatList;
using xmllocaltest::Hex;
using xmllocaltest::kProlog;

// Writes obj, compares with the expected document, reads that document into a fresh
// object and checks that it writes the same bytes again.
template <class T>
void ExpectWrittenAndReadBack(const T& obj, const std::string& expected) {
  const char* tag = T::GetXmlElementName();
  EXPECT_EQ(kProlog + expected, KivXmlToString(obj, tag));
  T back;
  // A failed ASSERT leaves this helper but not the calling test, which goes on to its next list.
  ASSERT_TRUE(KivXmlFromString(kProlog + expected, back, tag));
  // Comparing the text again covers all written members without needing an equality operator: a
  // value lost in reading would change the output.
  EXPECT_EQ(kProlog + expected, KivXmlToString(back, tag));
}

// PeerId is assigned before Location but written after it: the order comes from the class, not
// from the assignments. Empty attributes are left out altogether, and an element without content
// still gets a separate end tag.
TEST(BrowseListsTest, SongsWritesOnlyItsNonEmptyAttributesInOrder) {
  Songs songs;
  songs.PeerId = "12";
  songs.Location = "den";
  EXPECT_EQ(kProlog + "<Songs Location=\"den\" PeerId=\"12\"></Songs>", KivXmlToString(songs, "Songs"));
  EXPECT_EQ(kProlog + "<Songs></Songs>", KivXmlToString(Songs(), "Songs"));
}

TEST(BrowseListsTest, EveryListWithAttributesAndOneItem) {
  {
    Songs songs;
    songs.Location = "den";
    songs.ScreenName = "alice";
    songs.PeerId = "12";
    songs.Container = "Jazz";
    songs.SearchTerm = "blue";
    SongItem song;
    song.DisplayTitle = "Blue in Green";
    song.Title = "blue in green";
    song.DisplayArtis = "Miles Davis";
    song.Artist = "davis miles";
    song.DisplayGenre = "Jazz";
    song.Genre = "jazz";
    song.DisplayAlbum = "Kind of Blue";
    song.Album = "kind of blue";
    song.TrackNumber = 3;
    // The largest unsigned 32-bit value, which would come out as -1 if it passed through a signed
    // 32-bit type.
    song.Size = 4294967295u;
    song.Id = 77;
    songs.Song.emplace().push_back(song);
    ExpectWrittenAndReadBack(
        songs,
        "<Songs Location=\"den\" ScreenName=\"alice\" PeerId=\"12\" Container=\"Jazz\" "
        "SearchTerm=\"blue\"><Song><DisplayTitle>Blue in Green</DisplayTitle>"
        "<Title>blue in green</Title><DisplayArtis>Miles Davis</DisplayArtis>"
        "<Artist>davis miles</Artist><DisplayGenre>Jazz</DisplayGenre><Genre>jazz</Genre>"
        "<DisplayAlbum>Kind of Blue</DisplayAlbum><Album>kind of blue</Album>"
        "<TrackNumber>3</TrackNumber><Size>4294967295</Size><Id>77</Id></Song></Songs>");
  }
  {
    Albums albums;
    albums.ScreenName = "alice";
    AlbumItem album;
    album.DisplayArtist = "Miles Davis";
    album.Artist = "davis miles";
    album.DisplayTitle = "Kind of Blue";
    album.Title = "kind of blue";
    album.Count = 5;
    albums.Album.emplace().push_back(album);
    ExpectWrittenAndReadBack(
        albums,
        "<Albums ScreenName=\"alice\"><Album><DisplayArtist>Miles Davis</DisplayArtist>"
        "<Artist>davis miles</Artist><DisplayTitle>Kind of Blue</DisplayTitle>"
        "<Title>kind of blue</Title><Count>5</Count></Album></Albums>");
  }
  {
    Containers containers;
    containers.Location = "den";
    containers.ScreenName = "alice";
    containers.PeerId = "3";
    // The braces fill the members by position: display name, name, count, container type.
    // Reordering the members of the item would silently swap the two names here.
    containers.Container.emplace().push_back({"Road Trip", "road trip", 12, "playlist"});
    ExpectWrittenAndReadBack(
        containers,
        "<Containers Location=\"den\" ScreenName=\"alice\" PeerId=\"3\"><Container>"
        "<DisplayName>Road Trip</DisplayName><Name>road trip</Name><Count>12</Count>"
        "<ContainerType>playlist</ContainerType></Container></Containers>");
  }
  {
    Artists artists;
    artists.PeerId = "3";
    artists.Artist.emplace().push_back({"The Band", "band", 2});
    // A count of zero is still written as an element, unlike an empty attribute, which disappears.
    artists.Artist->push_back({"Nico", "nico", 0});
    ExpectWrittenAndReadBack(
        artists,
        "<Artists PeerId=\"3\"><Artist><DisplayName>The Band</DisplayName><Name>band</Name>"
        "<Count>2</Count></Artist><Artist><DisplayName>Nico</DisplayName><Name>nico</Name>"
        "<Count>0</Count></Artist></Artists>");
  }
  {
    Genres genres;
    genres.Location = "den";
    genres.Genre.emplace().push_back({"Rock", "rock", 40});
    ExpectWrittenAndReadBack(genres,
                             "<Genres Location=\"den\"><Genre><DisplayName>Rock</DisplayName>"
                             "<Name>rock</Name><Count>40</Count></Genre></Genres>");
  }
}

TEST(BrowseListsTest, ElementNames) {
  EXPECT_STREQ("Containers", Containers::GetXmlElementName());
  EXPECT_STREQ("Albums", Albums::GetXmlElementName());
  EXPECT_STREQ("Artists", Artists::GetXmlElementName());
  EXPECT_STREQ("Genres", Genres::GetXmlElementName());
  EXPECT_STREQ("Songs", Songs::GetXmlElementName());
}

// A list that is absent and one that is present with no items produce the same document, so the
// difference does not survive a round trip. Reading creates the list when the first item arrives,
// and a document without items leaves it absent.
TEST(BrowseListsTest, AbsentAndEmptyListsWriteTheSameAndReadBackAbsent) {
  Genres absent;
  absent.Location = "den";
  Genres empty = absent;
  empty.Genre.emplace();
  const std::string expected = kProlog + "<Genres Location=\"den\"></Genres>";
  EXPECT_EQ(expected, KivXmlToString(absent, "Genres"));
  EXPECT_EQ(expected, KivXmlToString(empty, "Genres"));

  // An object the reader creates starts from its reset.
  Genres created;
  created.Genre.emplace().push_back({"x", "x", 1});
  // Without this reset the item added above would stay, because reading keeps what the object
  // already holds.
  created.soap_default();
  ASSERT_TRUE(KivXmlFromString(expected, created, "Genres"));
  EXPECT_FALSE(created.Genre.has_value());
  EXPECT_EQ("den", created.Location);
}

// The reset must drop the optional list itself and not just empty it, which the written text alone
// could not show. That is why has_value() is checked as well.
TEST(BrowseListsTest, ResetEmptiesAttributesAndDropsTheList) {
  Songs songs;
  songs.Location = songs.ScreenName = songs.PeerId = songs.Container = songs.SearchTerm = "x";
  songs.Song.emplace().resize(2);
  songs.soap_default();
  EXPECT_EQ(kProlog + "<Songs></Songs>", KivXmlToString(songs, "Songs"));
  EXPECT_FALSE(songs.Song.has_value());
}

// The item already held stays first and the two read items follow it, giving three. The unknown
// element between them is skipped and does not end the list.
TEST(BrowseListsTest, ReadingAppendsToItemsAlreadyHeld) {
  Artists artists;
  artists.Artist.emplace().push_back({"A", "a", 1});
  ASSERT_TRUE(KivXmlFromString(
      "<Artists><Artist><Name>b</Name></Artist><Other/><Artist><Count>3</Count></Artist></Artists>",
      artists, "Artists"));
  ASSERT_EQ(3u, artists.Artist->size());
  EXPECT_EQ("a", (*artists.Artist)[0].Name);
  EXPECT_EQ("b", (*artists.Artist)[1].Name);
  // Each item read starts from its defaults: this one has no Count and gets 0, and the next has no
  // Name and gets an empty text, not the "b" of its neighbour.
  EXPECT_EQ(0u, (*artists.Artist)[1].Count);
  EXPECT_EQ("", (*artists.Artist)[2].Name);
  EXPECT_EQ(3u, (*artists.Artist)[2].Count);
}

// The tag is matched exactly as it is spelled in the song item. DisplayArtist is therefore an
// unknown element inside a Song and is skipped, although the same tag is a real member of an album
// item.
TEST(BrowseListsTest, SongTakesDisplayArtisOnly) {
  Songs songs;
  ASSERT_TRUE(KivXmlFromString(
      "<Songs><Song><Id>9</Id><DisplayArtist>Full Name</DisplayArtist><Title>t</Title>"
      "<Id>10</Id></Song><Song><DisplayArtis>Short</DisplayArtis></Song></Songs>",
      songs, "Songs"));
  ASSERT_EQ(2u, songs.Song->size());
  EXPECT_EQ("", (*songs.Song)[0].DisplayArtis);
  EXPECT_EQ("t", (*songs.Song)[0].Title);
  EXPECT_EQ(9u, (*songs.Song)[0].Id);  // a repeat is skipped
  EXPECT_EQ("Short", (*songs.Song)[1].DisplayArtis);
}

TEST(BrowseListsTest, AttributesAreReadWhateverTheirPlaceAndForm) {
  struct Case {
    const char* document;
    const char* location;    // expected values; the object starts with "old" in each
    const char* screenName;
    const char* peerId;
    const char* container;
    const char* searchTerm;
  };
  const Case cases[] = {
      // any order, blanks around "=", single quotes
      {"<Songs SearchTerm='s' PeerId = \"7\" Location=\"l\" Container=\"c\" ScreenName=\"n\"></Songs>",
       "l", "n", "7", "c", "s"},
      // absent attributes leave the member, an empty one empties it
      {"<Songs Location=\"\" PeerId=\"8\"/>", "", "old", "8", "old", "old"},
      // prefixes are ignored; other attributes and xsi:type too
      {"<x:Songs xmlns:x=\"urn:a\" x:ScreenName=\"p\" xsi:type=\"Other\" Extra=\"1\"></x:Songs>",
       "old", "p", "old", "old", "old"},
      // references and entities decoded; blanks written raw become spaces
      {"<Songs Location=\"a&amp;b&lt;&quot;&#9;&#xA;&#233;\" SearchTerm=\"t\ta\nb\"></Songs>",
       "a&b<\"\t\n\xE9", "old", "old", "old", "t a b"},
      // raw UTF-8 is one byte per character, as in element text
      {"<Songs Location=\"\xC3\xA9t\xC3\xA9\"></Songs>", "\xE9t\xE9", "old", "old", "old", "old"},
      // the first of a repeated attribute
      {"<Songs PeerId=\"1\" PeerId=\"2\"></Songs>", "old", "old", "1", "old", "old"},
      // another writer's forms: an attribute without a value, an unquoted value
      {"<Songs Location PeerId=9 SearchTerm=\"s\"></Songs>", "old", "old", "9", "old", "s"},
      // names are matched whole and with their case
      {"<Songs location=\"l\" PeerIdX=\"1\" XPeerId=\"2\"></Songs>", "old", "old", "old", "old", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Songs songs;
    // Starting from "old" tells an untouched member from an emptied one: an absent attribute
    // leaves "old", while Location="" gives an empty text.
    songs.Location = songs.ScreenName = songs.PeerId = songs.Container = songs.SearchTerm = "old";
    ASSERT_TRUE(KivXmlFromString(c.document, songs, "Songs"));
    EXPECT_EQ(c.location, songs.Location);
    EXPECT_EQ(c.screenName, songs.ScreenName);
    EXPECT_EQ(c.peerId, songs.PeerId);
    EXPECT_EQ(c.container, songs.Container);
    EXPECT_EQ(c.searchTerm, songs.SearchTerm);
  }
}

// In the first document the quote never closes, so the value runs on through the end tag to the
// end of the input. In the second the value is complete but the start tag has no closing bracket.
// Both must make the read return false, not yield a partly filled object.
TEST(BrowseListsTest, MalformedAttributesFailTheRead) {
  const char* documents[] = {
      "<Songs Location=\"open></Songs>",
      "<Songs Location=\"a\"",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    Songs songs;
    EXPECT_FALSE(KivXmlFromString(document, songs, "Songs"));
  }
}

TEST(BrowseListsTest, CopyAndAssignmentAreDeep) {
  Genres three;
  three.ScreenName = "alice";
  three.Genre.emplace();
  for (const char* name : {"Rock", "Jazz", "Folk"}) three.Genre->push_back({name, name, 1});
  Genres five;
  // Holds more items than the source, so the assignment has to shrink the list from five to three,
  // not just overwrite its front.
  five.Genre = std::vector<GenreItem>(5);
  five = three;
  Genres copy(three);
  (*three.Genre)[0].Name = "changed";
  // The source is changed after both copies were made. If a copy shared storage with it, the
  // checks below would see two items and the name "changed".
  three.Genre->pop_back();
  for (const Genres* g : {&five, &copy}) {
    ASSERT_EQ(3u, g->Genre->size());
    EXPECT_EQ("Rock", (*g->Genre)[0].Name);
    EXPECT_EQ("Jazz", (*g->Genre)[1].Name);
    EXPECT_EQ("Folk", (*g->Genre)[2].Name);
    EXPECT_EQ("alice", g->ScreenName);
  }
  Genres none;
  // Assigning an absent list has to remove the three items held so far; the self-assignment after
  // it must then leave the list absent.
  five = none;
  EXPECT_FALSE(five.Genre.has_value());
  five = five;
  EXPECT_FALSE(five.Genre.has_value());
}

// Catalogue texts end up in attributes: nothing in them may end the value, add markup
// or be changed by a parser's normalisation.
TEST(BrowseListsTest, HostileAttributeTextStaysWellFormedAndReadsBack) {
  Songs songs;
  // Tries to close the quote and the tag and to add a song of its own; the count of one song at
  // the end shows that it stayed text.
  songs.Location = "\"/><Song><Id>1</Id></Song><x a=\"";
  // Holds text that already looks like references. Its ampersands must be escaped again, or
  // "&amp;" would read back as "&" and "&#0;" as a reference XML does not allow.
  songs.ScreenName = "a&b<c>d'e&amp;&#0;]]><!--";
  // A parser turns raw tabs and line ends in an attribute into spaces, so these must be written as
  // character references to survive. The trailing space checks that the value is not trimmed.
  songs.PeerId = "tab\there line\nfeed\r\nend ";
  // The high bytes do not form valid UTF-8 as a whole, and 0x01 has no form in XML 1.0.
  songs.Container = "\xC3\xA9\xFF\x80 \x01 latin";
  songs.SearchTerm = "<?pi?><![CDATA[x]]>\"'";
  songs.Song.emplace().push_back({});
  (*songs.Song)[0].Title = "\"/></Song></Songs><Songs>";
  const std::string document = KivXmlToString(songs, "Songs");
  // The line feed search starts after the prolog, while the tab and carriage return searches cover
  // the whole document.
  EXPECT_EQ(std::string::npos, document.find('\n', kProlog.size()));
  EXPECT_EQ(std::string::npos, document.find('\t'));
  EXPECT_EQ(std::string::npos, document.find('\r'));
  // The default text mode writes bytes from 0x80 up as numeric references, so the document is pure
  // ASCII.
  for (char c : document) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);

  // Control bytes that XML 1.0 cannot carry are written as spaces, so expat reads the
  // whole document.
  Songs checked = songs;
  // The space and the five control bytes 0x01, 0x02, 0x0B, 0x0C and 0x1F become six spaces in a
  // row. 0x7F is allowed in XML 1.0 and stays as it is.
  checked.Container = "\xC3\xA9\xFF\x80 \x01\x02\x0B\x0C\x1F\x7F latin";
  const std::string checkedDocument = KivXmlToString(checked, "Songs");
  EXPECT_NE(std::string::npos,
            checkedDocument.find("Container=\"&#195;&#169;&#255;&#128;      \x7F latin\""))
      << checkedDocument;
  // Sets the member to the value a parser should see, so that the expected listing can be built
  // from it.
  checked.Container = "\xC3\xA9\xFF\x80      \x7F latin";
  // The listing gives one line per element, starting with its depth: 0 for the root, 1 for the
  // song and 2 for its members.
  std::string expected = "0 Songs Location=" + Hex(checked.Location) +
                         " ScreenName=" + Hex(checked.ScreenName) + " PeerId=" + Hex(checked.PeerId) +
                         " Container=" + Hex(checked.Container) +
                         " SearchTerm=" + Hex(checked.SearchTerm) + "\n" + "1 Song\n";
  // The eight text members are listed even when empty, since empty elements are written while
  // empty attributes are not. Title is the one that was given text.
  for (const char* field : {"DisplayTitle", "Title", "DisplayArtis", "Artist", "DisplayGenre", "Genre",
                            "DisplayAlbum", "Album"}) {
    expected += std::string("2 ") + field + " text=" +
                (std::string(field) == "Title" ? Hex((*checked.Song)[0].Title) : "") + "\n";
  }
  expected += "2 TrackNumber text=" + Hex("0") + "\n2 Size text=" + Hex("0") + "\n2 Id text=" + Hex("0") + "\n";
  EXPECT_EQ(expected, ExpatList(checkedDocument));

  Songs back;
  ASSERT_TRUE(KivXmlFromString(document, back, "Songs"));
  EXPECT_EQ(songs.Location, back.Location);
  EXPECT_EQ(songs.ScreenName, back.ScreenName);
  EXPECT_EQ(songs.PeerId, back.PeerId);
  EXPECT_EQ("\xC3\xA9\xFF\x80   latin", back.Container);  // the 0x01 became a space
  EXPECT_EQ(songs.SearchTerm, back.SearchTerm);
  // One song means that neither the markup in the attributes nor the end tags in the title were
  // taken as structure.
  ASSERT_EQ(1u, back.Song->size());
  EXPECT_EQ((*songs.Song)[0].Title, (*back.Song)[0].Title);
}

// Bytes 0x01 to 0x1F other than tab, line feed and carriage return have no XML 1.0 form
// at all: an attribute writes them as spaces, so that a player's parser still takes the
// document. Every other byte reads back as it was, in both text modes.
TEST(BrowseListsTest, EveryByteOfAnAttributeReadsBack) {
  Songs songs;
  std::string expected;
  // Starts at 1 because a NUL would end the text. Of the 255 bytes, 28 are control bytes that come
  // back as spaces: the 31 below 0x20 less tab, line feed and carriage return.
  for (int c = 1; c < 256; ++c) {
    songs.SearchTerm.push_back(static_cast<char>(c));
    const bool carried = c >= 0x20 || c == 0x09 || c == 0x0A || c == 0x0D;
    expected.push_back(carried ? static_cast<char>(c) : ' ');
  }
  // Doubling the text gives 510 bytes and puts each byte in two places, with the second run
  // starting straight after 0xFF.
  songs.Container = songs.SearchTerm + songs.SearchTerm;
  for (KivXmlTextMode mode : {KivXmlTextMode::Default, KivXmlTextMode::Utf8}) {
    const std::string document = KivXmlToString(songs, "Songs", mode);
    Songs back;
    // The reader has to use the writer's mode, since UTF-8 mode writes high bytes raw and the
    // default mode writes them as references.
    ASSERT_TRUE(KivXmlFromString(document, back, "Songs", KivXmlReadOptions{.mode = mode}));
    EXPECT_EQ(Hex(expected), Hex(back.SearchTerm));
    EXPECT_EQ(Hex(expected + expected), Hex(back.Container));
  }
  // Written in the default text mode, the document is one that expat reads whole.
  const std::string listed = ExpatList(KivXmlToString(songs, "Songs"));
  EXPECT_NE(std::string::npos, listed.find(" SearchTerm=" + Hex(expected) + " ")) << listed;
}

TEST(BrowseListsTest, AttributeTextEndsAtItsFirstNul) {
  Artists artists;
  // The explicit length keeps the bytes after the NUL: 3 for "den", 1 for the NUL and 9 for the
  // markup make 13. Without it the string would stop at "den" and the test would prove nothing.
  artists.Location = std::string("den\0\"><evil/>", 13);
  EXPECT_EQ(kProlog + "<Artists Location=\"den\"></Artists>", KivXmlToString(artists, "Artists"));
  // Empty up to its NUL: no attribute at all, as for an empty text.
  artists.Location = std::string("\0den", 4);
  EXPECT_EQ(kProlog + "<Artists></Artists>", KivXmlToString(artists, "Artists"));
}

// The default mode writes one reference per byte, not per character: 0xC3 becomes 195 and 0xA9
// becomes 169. UTF-8 mode leaves both bytes raw, but tab and quote are escaped in either mode
// because they would otherwise be normalised or end the value.
TEST(BrowseListsTest, Utf8ModeKeepsHighBytesInAttributes) {
  Albums albums;
  albums.ScreenName = "Ren\xC3\xA9\t\"";
  EXPECT_EQ(kProlog + "<Albums ScreenName=\"Ren\xC3\xA9&#x9;&quot;\"></Albums>",
            KivXmlToString(albums, "Albums", KivXmlTextMode::Utf8));
  EXPECT_EQ(kProlog + "<Albums ScreenName=\"Ren&#195;&#169;&#x9;&quot;\"></Albums>",
            KivXmlToString(albums, "Albums"));
  Albums back;
  ASSERT_TRUE(KivXmlFromString(KivXmlToString(albums, "Albums", KivXmlTextMode::Utf8), back,
                               "Albums", KivXmlReadOptions{.mode = KivXmlTextMode::Utf8}));
  EXPECT_EQ(albums.ScreenName, back.ScreenName);
}

TEST(BrowseListsTest, GzipDocumentCarriesTheAttributes) {
  Containers containers;
  containers.Location = "den & \"attic\"";
  containers.Container.emplace().push_back({"A", "a", 1, "folder"});
  std::string zipped;
  // The description and the object are passed separately, so both must belong to the same class.
  // The last argument asks for gzip output.
  ASSERT_TRUE(KivXmlWriteDocument(zipped, Containers::XmlInfo(), &containers, "Containers",
                                  KivXmlTextMode::Default, true));
  Containers back;
  // No option mentions compression here: the reader recognises the gzip form from the bytes
  // themselves.
  ASSERT_TRUE(KivXmlFromString(zipped, back, "Containers"));
  EXPECT_EQ(containers.Location, back.Location);
  // Comparing the plain text of both objects also covers the item, which the location check above
  // does not.
  EXPECT_EQ(KivXmlToString(containers, "Containers"), KivXmlToString(back, "Containers"));
}

}  // namespace
