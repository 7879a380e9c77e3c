// Events, playlist lists and paging of the local interface.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "Xml/HttpXPlayLists.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/PeerClientDpapLimitEvent.h"
#include "Xml/PeerClientMusicEvent.h"
#include "Xml/XPageRequest.h"
#include "Xml/XmlMessageBuffer.h"
#include "Xml/tests/XmlLocalTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using xmllocaltest::ExpectWrittenAndParsed;
using xmllocaltest::kProlog;
using xmllocaltest::RoundTrip;

// Comparing the whole text fixes the element order and shows that empty strings are written as
// empty elements. The 2 for channels and kind comes from construction, not from a reset.
TEST(PeerClientMusicEventTest, DefaultEventWritesACompleteMusicPart) {
  EXPECT_EQ(
      kProlog +
          "<PeerClientMusicEvent xsi:type=\"PeerClientMusicEvent\"><xml-message-name>"
          "PeerClientMusicEvent</xml-message-name><peerName></peerName>"
          "<music xsi:type=\"XMusic\"><xml-message-name>XMusic</xml-message-name>"
          "<transcodingtype>XFILE-NO-TRANSCODING</transcodingtype><channels>2</channels>"
          "<kind>2</kind><name></name><album></album><artist></artist><albumartist>"
          "</albumartist><composer></composer><comment></comment><genre></genre><year>0</year>"
          "<time>0</time><starttime>0</starttime><stoptime>0</stoptime><trackcount>0"
          "</trackcount><tracknumber>0</tracknumber><disccount>0</disccount><discnumber>0"
          "</discnumber><compilation>0</compilation><bitrate>0</bitrate><samplerate>0"
          "</samplerate><bpm>0</bpm><albumartsize>0</albumartsize><albumarttype>"
          "FILETYPE-UNKNOWN</albumarttype></music></PeerClientMusicEvent>",
      KivXmlToString(PeerClientMusicEvent()));
}

TEST(PeerClientMusicEventTest, TravelsWithoutTheAlbumArtBytes) {
  XMusic music;
  music.name = "So What";
  music.artist = "Miles Davis";
  music.stoptime = 562000;
  // The length is explicit because the bytes contain a NUL, which would otherwise cut the art to
  // three bytes.
  music.SetAlbumArt(std::string("\xFF\xD8\xFF\0art", 7));
  PeerClientMusicEvent event("alice", music);
  auto back = RoundTrip(event);
  ASSERT_TRUE(back);
  EXPECT_EQ("alice", back->peerName);
  EXPECT_EQ("So What", back->music.name);
  EXPECT_EQ(562000u, back->music.stoptime);
  EXPECT_EQ("", back->music.GetAlbumArt());
  // The copy holds no art, yet both texts match, so no written value may be computed from the art
  // bytes themselves.
  EXPECT_EQ(KivXmlToString(event), KivXmlToString(*back));

  // A document without a music element keeps the constructor's music part; a reset event
  // holds the music part's reset values.
  PeerClientMusicEvent bare;
  // The document lacks a music element, so channels must still be the constructor's 2 after the
  // read.
  ASSERT_TRUE(KivXmlFromString("<PeerClientMusicEvent><n/><peerName>bob</peerName>"
                               "</PeerClientMusicEvent>", bare));
  EXPECT_EQ(2u, bare.music.channels);
  bare.soap_default();
  EXPECT_EQ(0u, bare.music.channels);
  EXPECT_EQ(0u, bare.music.kind);
}

TEST(PeerClientDpapLimitEventTest, CountsStartAtZeroAndResetToZero) {
  PeerClientDpapLimitEvent event;
  EXPECT_EQ(0, event.numberOfAlbums);
  EXPECT_EQ(0, event.maxNumberOfAlbums);
  event.peerName = "bob";
  event.numberOfAlbums = 120;
  // A negative maximum shows that the count is signed and keeps its sign through writing and
  // reading.
  event.maxNumberOfAlbums = -70;
  auto back = ExpectWrittenAndParsed(
      event,
      "<PeerClientDpapLimitEvent xsi:type=\"PeerClientDpapLimitEvent\"><xml-message-name>"
      "PeerClientDpapLimitEvent</xml-message-name><peerName>bob</peerName><numberOfAlbums>120"
      "</numberOfAlbums><maxNumberOfAlbums>-70</maxNumberOfAlbums></PeerClientDpapLimitEvent>");
  ASSERT_TRUE(back);
  EXPECT_EQ(-70, back->maxNumberOfAlbums);

  // Read as an object the reader creates: reset first, so absent counts are 0.
  event.soap_default();
  // The object held 120 and -70 before the reset; without it those values could remain, since this
  // document has neither count.
  ASSERT_TRUE(KivXmlFromString("<PeerClientDpapLimitEvent><n>x</n><peerName>carol</peerName>"
                               "</PeerClientDpapLimitEvent>", event));
  EXPECT_EQ("carol", event.peerName);
  EXPECT_EQ(0, event.numberOfAlbums);
  EXPECT_EQ(0, event.maxNumberOfAlbums);
}

TEST(HttpXPlayListsTest, TwoPlaylistsAndNone) {
  HttpXPlayLists lists;
  // The root element and message name are HttpPlayLists while the type attribute says
  // HttpXPlayLists, so the two spellings must not be merged.
  const std::string noList =
      "<HttpPlayLists xsi:type=\"HttpXPlayLists\"><xml-message-name>HttpPlayLists"
      "</xml-message-name></HttpPlayLists>";
  EXPECT_EQ(kProlog + noList, KivXmlToString(lists));
  // A present but empty list writes the same text as an absent one, so a reader of the document
  // cannot tell them apart.
  lists.playlists.emplace();
  EXPECT_EQ(kProlog + noList, KivXmlToString(lists));
  lists.playlists->emplace_back(4, "Road Trip");
  lists.playlists->emplace_back(9, "R&B <live>");
  // Each playlist is a repeated playlists element directly under the root, without a wrapper
  // around the group. The type attribute spells HttpXPlayList and the message name HttpXPlaylist.
  const std::string root =
      "<HttpPlayLists xsi:type=\"HttpXPlayLists\"><xml-message-name>HttpPlayLists"
      "</xml-message-name><playlists xsi:type=\"HttpXPlayList\"><xml-message-name>"
      "HttpXPlaylist</xml-message-name><id>4</id><name>Road Trip</name></playlists>"
      "<playlists xsi:type=\"HttpXPlayList\"><xml-message-name>HttpXPlaylist"
      "</xml-message-name><id>9</id><name>R&amp;B &lt;live&gt;</name></playlists>"
      "</HttpPlayLists>";
  auto back = ExpectWrittenAndParsed(lists, root);
  ASSERT_TRUE(back);
  ASSERT_EQ(2u, back->playlists->size());
  EXPECT_STREQ("HttpXPlaylist", (*back->playlists)[1].GetXmlMessageName());
  EXPECT_EQ("R&B <live>", (*back->playlists)[1].name);

  HttpXPlayLists copy(lists);
  lists.playlists->clear();
  // The copy owns its list: clearing the original afterwards leaves both playlists in the copy's
  // text.
  EXPECT_EQ(kProlog + root, KivXmlToString(copy));
  HttpXPlayLists none;
  HttpXPlayLists copyOfNone(none);
  // Copying an absent list must leave it absent instead of creating an empty one.
  EXPECT_FALSE(copyOfNone.playlists.has_value());
}

TEST(HttpXPlayListsTest, OnePlaylistAloneIsRootedUnderItsElementName) {
  // 4294967295 is the largest unsigned 32-bit value; a signed id would come out as -1.
  auto back = ExpectWrittenAndParsed(
      HttpXPlayList(4294967295u, "All"),
      "<HttpXPlaylist xsi:type=\"HttpXPlayList\"><xml-message-name>HttpXPlaylist"
      "</xml-message-name><id>4294967295</id><name>All</name></HttpXPlaylist>");
  ASSERT_TRUE(back);
  EXPECT_EQ(4294967295u, back->id);
  HttpXPlayList other;
  // Root names are case-sensitive. The type's spelling, with a capital L, is refused where the
  // element name HttpXPlaylist is expected.
  EXPECT_FALSE(KivXmlFromString("<HttpXPlayList><n/><id>1</id></HttpXPlayList>", other));
}

TEST(XPageRequestTest, XmlFormIsEmptyAndReadingChangesNothing) {
  XPageRequest page;
  // A new request has count -1, but soap_default() sets 0, so a constructed object and a reset one
  // are not interchangeable.
  EXPECT_EQ(-1, page.GetCount());
  EXPECT_EQ(0, page.GetOffset());
  XPageRequest tenFromTwenty(10, 20);
  // The caller supplies the root name. Count 10 and offset 20 do not appear in the text, so paging
  // values cannot be carried by this form.
  EXPECT_EQ(kProlog + "<paging></paging>", KivXmlToString(tenFromTwenty, "paging"));
  // The count and offset elements are skipped like the unknown nested x, and the object keeps 10
  // and 20.
  ASSERT_TRUE(KivXmlFromString("<paging><count>5</count><offset>7</offset><x><y/></x></paging>",
                               tenFromTwenty, "paging"));
  EXPECT_EQ(10, tenFromTwenty.GetCount());
  EXPECT_EQ(20, tenFromTwenty.GetOffset());
  tenFromTwenty.soap_default();
  EXPECT_EQ(0, tenFromTwenty.GetCount());
  EXPECT_EQ(0, tenFromTwenty.GetOffset());
  ASSERT_TRUE(KivXmlFromString("<paging><count>5</count></paging>", tenFromTwenty, "paging"));
  EXPECT_EQ(0, tenFromTwenty.GetCount());
  // Skipped content must still be well formed: the unclosed count element makes the read fail
  // although its value would not be used.
  EXPECT_FALSE(KivXmlFromString("<paging><count>5</paging>", tenFromTwenty, "paging"));
}

}  // namespace
