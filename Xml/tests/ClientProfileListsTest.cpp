// The client profile lists and the favourites: files read and written, entries starting
// from their reset values, and broken files that change nothing.
#include "Xml/ClientProfileLists.h"

#include <gtest/gtest.h>

#include <string>

#include "Xml/Favorites.h"
#include "Xml/tests/XmlCommandsTestSupport.h"

namespace {

using xmlcommandstest::FilePath;

// A profile list as it is shipped: indented, each entry typed with its class.
const char kMusicClients[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<MusicClients>\n"
    "  <profiles xsi:type=\"XMusicProfile\">\n"
    "    <isDefault>true</isDefault>\n"
    "    <profileName></profileName>\n"
    "    <fileFormatsSupported>FILETYPE-MP3</fileFormatsSupported>\n"
    "    <requestedBitRate>128</requestedBitRate>\n"
    "  </profiles>\n"
    "  <profiles xsi:type=\"XMusicProfile\">\n"
    "    <profileName>iTunes</profileName>\n"
    "    <playerName>iTunes</playerName>\n"
    "    <fileFormatsSupported>FILETYPE-M4A</fileFormatsSupported>\n"
    "    <fileFormatsSupported>FILETYPE-MP3</fileFormatsSupported>\n"
    "    <transcodeFudgeFactor>-3</transcodeFudgeFactor>\n"
    "    <vbrSupported>true</vbrSupported>\n"
    "  </profiles>\n"
    "  <!-- a player that is read as a music profile whatever its type says -->\n"
    "  <profiles xsi:type=\"XPhotoProfile\"><profileName>Winamp</profileName>\n"
    "    <maxWidth>640</maxWidth><twoByteHack>1</twoByteHack></profiles>\n"
    "</MusicClients>\n";

TEST(ClientProfileListsTest, MusicClientsFileGivesItsProfilesInOrder) {
  kivtest::TempDir dir;
  // The text uses the xsi prefix without declaring it, and the read still has to succeed, so the
  // reader must not insist on namespace declarations.
  kivtest::WriteFile(dir.File("MusicClients.xml"), kMusicClients);
  MusicClients clients;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(clients.ReadFromFile(FilePath(dir.File("MusicClients.xml"))), 1);
    ASSERT_EQ(clients.profiles.size(), 3u);  // replaced, not appended
  }
  const XMusicProfile& first = clients.profiles[0];
  EXPECT_TRUE(first.isDefault);
  EXPECT_EQ(first.requestedBitRate, 128u);
  // FILETYPE-MP3 in the file stands for the constant FILETYPE_MP3: the file spells the names with
  // hyphens where the code has underscores.
  EXPECT_EQ(first.fileFormatsSupported, (std::vector<XFileType>{FILETYPE_MP3}));
  const XMusicProfile& second = clients.profiles[1];
  EXPECT_EQ(second.profileName, "iTunes");
  // Repeated elements fill the vector in file order, so M4A stays ahead of MP3.
  EXPECT_EQ(second.fileFormatsSupported,
            (std::vector<XFileType>{FILETYPE_M4A, FILETYPE_MP3}));
  // This member is signed and must keep its minus sign.
  EXPECT_EQ(second.transcodeFudgeFactor, -3);
  EXPECT_TRUE(second.vbrSupported);
  EXPECT_EQ(clients.profiles[2].profileName, "Winamp");
  // The file gives 1 here and the word true for the other switches; both spellings are accepted
  // for a boolean.
  EXPECT_TRUE(clients.profiles[2].twoByteHack);
  // The entry is typed as a photo profile in the file, yet it answers with the music bit, because
  // the list decides the class of its entries.
  EXPECT_EQ(clients.profiles[2].GetMediaType(), 1);
}

// An entry starts from the reset values: a photo profile without "imageSize" is a small
// image profile, not the large one a constructed profile would be.
TEST(ClientProfileListsTest, PhotoAndVideoEntriesStartFromResetValues) {
  kivtest::TempDir dir;
  // The first entry leaves out imageSize and the second gives it, so the two show the reset value
  // and a value taken from the file side by side.
  kivtest::WriteFile(dir.File("PhotoClients.xml"),
                     "<PhotoClients><profiles><profileName>TV</profileName>"
                     "<maxWidth>1920</maxWidth></profiles>"
                     "<profiles><imageSize>XPHOTO-MEDIUM-IMAGE</imageSize>"
                     "<fileFormatsSupported>FILETYPE-JPEG</fileFormatsSupported></profiles>"
                     "</PhotoClients>");
  PhotoClients photo;
  ASSERT_EQ(photo.ReadFromFile(FilePath(dir.File("PhotoClients.xml"))), 1);
  ASSERT_EQ(photo.profiles.size(), 2u);
  // This pins the constructor's value as the contrast. If it were small as well, the next check
  // could not tell a reset entry from a constructed one.
  EXPECT_EQ(XPhotoProfile().imageSize, XPHOTO_LARGE_IMAGE);
  EXPECT_EQ(photo.profiles[0].imageSize, XPHOTO_SMALL_IMAGE);
  EXPECT_EQ(photo.profiles[0].maxWidth, 1920u);
  EXPECT_EQ(photo.profiles[1].imageSize, XPHOTO_MEDIUM_IMAGE);

  // The video list is read through the same steps with its own root name; a text member and a
  // number member stand for the rest.
  kivtest::WriteFile(dir.File("VideoClients.xml"),
                     "<VideoClients><profiles><videoCodec>h264</videoCodec>"
                     "<segmentDuration>10</segmentDuration></profiles></VideoClients>");
  VideoClients video;
  ASSERT_EQ(video.ReadFromFile(FilePath(dir.File("VideoClients.xml"))), 1);
  ASSERT_EQ(video.profiles.size(), 1u);
  EXPECT_EQ(video.profiles[0].videoCodec, "h264");
  EXPECT_EQ(video.profiles[0].segmentDuration, 10u);
}

TEST(ClientProfileListsTest, EmptyListDocument) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("m.xml"), "<MusicClients/>");
  MusicClients clients;
  // Two entries are put in first, because an empty result would prove nothing on a list that was
  // empty already. A root without children is a valid document: it returns 1 and empties the list,
  // unlike a broken file, which returns -2 and leaves it.
  clients.profiles.resize(2);
  ASSERT_EQ(clients.ReadFromFile(FilePath(dir.File("m.xml"))), 1);
  EXPECT_TRUE(clients.profiles.empty());
}

TEST(ClientProfileListsTest, UnreadableFilesLeaveTheList) {
  kivtest::TempDir dir;
  kivtest::LogCapture log;
  MusicClients clients;
  clients.profiles.resize(1);
  clients.profiles[0].profileName = "kept";
  EXPECT_EQ(clients.ReadFromFile(FilePath(dir.File("absent.xml"))), 0);
  // The first text is a sound document for another list, so the root name has to be checked. The
  // next two have a value that does not fit its member: a word for a number and a file type that
  // does not exist. The fourth holds a complete entry but never closes the root, so an entry read
  // before the error must not reach the list.
  const char* const broken[] = {
      "<PhotoClients><profiles><maxWidth>1</maxWidth></profiles></PhotoClients>",
      "<MusicClients><profiles><requestedBitRate>fast</requestedBitRate></profiles>"
      "</MusicClients>",
      "<MusicClients><profiles><fileFormatsSupported>FILETYPE-NONE-SUCH"
      "</fileFormatsSupported></profiles></MusicClients>",
      "<MusicClients><profiles><isDefault>true</isDefault></profiles>",
      "\xEF\xBB\xBF\x00\x01",
  };
  // One list goes through all the broken files, so each read must leave the kept entry for the
  // next check.
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    kivtest::WriteFile(dir.File("bad.xml"), text);
    EXPECT_EQ(clients.ReadFromFile(FilePath(dir.File("bad.xml"))), -2);
    ASSERT_EQ(clients.profiles.size(), 1u);
    EXPECT_EQ(clients.profiles[0].profileName, "kept");
  }
}

TEST(FavoritesTest, PathsAroundThePeerKeepTheirOrder) {
  kivtest::TempDir dir;
  // The paths stand before and after the peer and the title, and must still end up in one vector
  // in file order. Of the two titles the first counts. The empty items element at the end is an
  // entry too, which makes the size 2.
  kivtest::WriteFile(dir.File("f.xml"),
                     "<Favorites><items><displayPath>Music</displayPath>"
                     "<peer><screenName>bob</screenName><location>Den</location></peer>"
                     "<displayPath>Jazz</displayPath><title>So What</title>"
                     "<displayPath>Miles</displayPath><title>ignored</title></items>"
                     "<items/></Favorites>");
  Favorites favorites;
  ASSERT_EQ(favorites.ReadFromFile(FilePath(dir.File("f.xml"))), 1);
  ASSERT_EQ(favorites.items.size(), 2u);
  EXPECT_EQ(favorites.items[0].displayPath,
            (std::vector<std::string>{"Music", "Jazz", "Miles"}));
  // The arguments of Peer are the screen name and then the location.
  EXPECT_EQ(favorites.items[0].peer, Peer("bob", "Den"));
  EXPECT_EQ(favorites.items[0].title, "So What");
  EXPECT_TRUE(favorites.items[1].displayPath.empty());
}

TEST(FavoritesTest, WrittenAndReadBack) {
  kivtest::TempDir dir;
  Favorites favorites;
  favorites.items.resize(2);
  favorites.items[0].peer = Peer("ann", "Office");
  favorites.items[0].displayPath = {"Photos", "2024"};
  favorites.items[0].displayName = "Trip & co";
  favorites.items[1].peer = Peer("bob", "Den");
  favorites.items[1].displayPath = {"Music", "Jazz"};
  favorites.items[1].title = "So What";
  favorites.items[1].author = "Miles";
  // The first item has no title or author and the second no displayName, so the file shows how
  // unset text is written.
  ASSERT_TRUE(favorites.WriteToFile(FilePath(dir.File("Favorites.xml"))));
  const std::string written = kivtest::ReadFile(dir.File("Favorites.xml"));
  EXPECT_EQ(written.substr(written.size() - 2), "\n\n");
  // The members come in a fixed order: peer, paths, displayName, title, author. Empty text is
  // still written as an element with no content. Leaves gives the text after parsing, so the
  // ampersand appears here as itself.
  EXPECT_EQ(xmlcommandstest::Leaves(written),
            "Favorites/items/peer/screenName=\"ann\"\n"
            "Favorites/items/peer/location=\"Office\"\n"
            "Favorites/items/displayPath=\"Photos\"\n"
            "Favorites/items/displayPath=\"2024\"\n"
            "Favorites/items/displayName=\"Trip & co\"\n"
            "Favorites/items/title=\"\"\n"
            "Favorites/items/author=\"\"\n"
            "Favorites/items/peer/screenName=\"bob\"\n"
            "Favorites/items/peer/location=\"Den\"\n"
            "Favorites/items/displayPath=\"Music\"\n"
            "Favorites/items/displayPath=\"Jazz\"\n"
            "Favorites/items/displayName=\"\"\n"
            "Favorites/items/title=\"So What\"\n"
            "Favorites/items/author=\"Miles\"\n");
  // No entry carries a type attribute.
  EXPECT_EQ(written.find("xsi:type"), std::string::npos);

  Favorites back;
  ASSERT_EQ(back.ReadFromFile(FilePath(dir.File("Favorites.xml"))), 1);
  ASSERT_EQ(back.items.size(), 2u);
  // Each item gets back its own two paths; paths that ran on from one item to the next would give
  // four here.
  EXPECT_EQ(back.items[0].displayPath, (std::vector<std::string>{"Photos", "2024"}));
  EXPECT_EQ(back.items[0].displayName, "Trip & co");
  EXPECT_EQ(back.items[1].displayPath, (std::vector<std::string>{"Music", "Jazz"}));
  EXPECT_EQ(back.items[1].author, "Miles");

  kivtest::LogCapture log;
  EXPECT_FALSE(favorites.WriteToFile(FilePath(dir.File("none/Favorites.xml"))));
  // The item is opened but never finished, so the read must fail and back must keep its two items.
  kivtest::WriteFile(dir.File("bad.xml"), "<Favorites><items><peer>");
  EXPECT_EQ(back.ReadFromFile(FilePath(dir.File("bad.xml"))), -2);
  EXPECT_EQ(back.items.size(), 2u);
}

TEST(FavoritesTest, ResetEmptiesAnItem) {
  FavoriteItem item;
  // Members of three kinds are set first, a record, a list and a text, so that the reset has
  // something to clear in each.
  item.peer = Peer("a", "b");
  item.displayPath = {"x"};
  item.title = "t";
  item.soap_default();
  EXPECT_EQ(item.peer, Peer());
  EXPECT_TRUE(item.displayPath.empty());
  EXPECT_EQ(item.title, "");
}

}  // namespace
