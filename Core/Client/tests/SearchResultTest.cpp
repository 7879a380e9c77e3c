// The result trees of the searches on their own: grouping, counters and letter groups.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Core/Client/PhotoSearchResult.h"
#include "Core/Client/SearchResult.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "Xml/XFile.h"

namespace {

using clientcachetest::TrackFile;

// The file goes on the heap because AddSong is handed a unique_ptr. The title is always "t", so
// tests tell tracks apart by id and by the song name they pass to AddSong.
std::unique_ptr<XFile> Track(uint32_t id, const std::string& artist, const std::string& album) {
  return std::make_unique<XFile>(TrackFile(id, artist, "t", album));
}

// Ids keep the order they came in, so comparisons check order as well as content; an empty list
// gives "".
std::string JoinIds(const std::vector<uint32_t>& ids) {
  std::string text;
  for (uint32_t id : ids) text += std::to_string(id) + ";";
  return text;
}

TEST(PhotoSearchResultTest, GroupsByBuddyInKeyOrder) {
  PhotoSearchResult result;
  result.AddPhoto(Peer("zed", "a"), 5);
  // "Amy" arrives second yet must be listed first, while photo ids within a buddy stay as added: 5
  // before 3.
  result.AddPhoto(Peer("Amy", "b"), 9);
  result.AddPhoto(Peer("zed", "a"), 3);
  result.AddPhoto(Peer("amy", "b"), 1);  // another key: byte order puts "Amy" first
  EXPECT_EQ(result.GetPeerCount(), 3);
  EXPECT_EQ(result.GetPhotoCount(), 4);
  const std::vector<Peer> peers = result.GetPeers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].screenName, "Amy");
  EXPECT_EQ(peers[1].screenName, "amy");
  EXPECT_EQ(peers[2].screenName, "zed");
  EXPECT_EQ(JoinIds(result.GetPhotoIds(Peer("zed", "a"))), "5;3;");
  EXPECT_EQ(JoinIds(result.GetPhotoIds(Peer("nobody", "x"))), "");
}

TEST(SearchResultTest, TreeAndCounters) {
  SearchResult result;
  const Peer bob("bob", "home");
  const Peer ann("ann", "work");
  // The grouping key is passed apart from the track, whose own artist field supplies the spelling
  // to show. Ids 10 and 11 share one song name on different albums.
  result.AddSong(bob, "quiet hours", "song", Track(10, "The Quiet Hours", "First"));
  result.AddSong(bob, "quiet hours", "song", Track(11, "Quiet Hours", "Second"));
  result.AddSong(bob, "quiet hours", "other", Track(12, "Quiet Hours", "Second"));
  result.AddSong(ann, "quiet hours", "song", Track(20, "Quiet Hours", "First"));
  result.AddSong(ann, "abba", "x", Track(30, "ABBA", "Gold"));
  result.AddSong(bob, "abba", "x", nullptr);  // nothing to add
  // The null track leaves no trace: artist and buddy pairs are quiet hours with bob, quiet hours
  // with ann, and abba with ann. Albums count per pair, so "First" counts twice: 2 + 1 + 1 = 4.
  EXPECT_EQ(result.GetArtistCount(), 2);
  EXPECT_EQ(result.GetArtistPeerCount(), 3);
  EXPECT_EQ(result.GetAlbumCount(), 4);
  EXPECT_EQ(result.GetTrackCount(), 5);

  const auto artists = result.GetArtists();
  ASSERT_EQ(artists.size(), 2u);
  EXPECT_EQ(artists[0], SearchResult::Artist("abba", "ABBA"));
  EXPECT_EQ(artists[1], SearchResult::Artist("quiet hours", "The Quiet Hours"));  // the first spelling

  const auto peers = result.GetPeersOfArtist("quiet hours");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].screenName, "ann");
  EXPECT_EQ(peers[1].screenName, "bob");
  EXPECT_TRUE(result.GetPeersOfArtist("absent").empty());

  const auto albums = result.GetAlbums("quiet hours", bob);
  EXPECT_EQ(albums, (std::vector<std::string>{"First", "Second"}));
  const std::string second = "Second";
  EXPECT_EQ(JoinIds(result.GetSongIds("quiet hours", bob, &second)), "11;12;");
  // Without an album: one id per name, the later one for "song".
  EXPECT_EQ(JoinIds(result.GetSongIds("quiet hours", bob, nullptr)), "12;11;");
  const std::string none = "None";
  for (const auto& [artist, peer, album] : std::vector<std::tuple<std::string, Peer, const std::string*>>{
           {"absent", bob, nullptr}, {"absent", bob, &second}, {"abba", bob, nullptr}, {"quiet hours", bob, &none}}) {
    EXPECT_TRUE(result.GetSongIds(artist, peer, album).empty());
    // Albums are checked only on rows without an album, since "quiet hours" of bob does have
    // albums and its row would fail here.
    EXPECT_TRUE(album || result.GetAlbums(artist, peer).empty());
  }
}

TEST(SearchResultTest, LetterGroups) {
  SearchResult result;
  const Peer bob("bob", "home");
  uint32_t id = 1;
  // The literal is split after \xa9 because the "d" of "dith" would otherwise be read as another
  // hex digit.
  for (const char* artist : {"abba", "Aqua", "zz top", "1990s", "", "\xc3\xa9" "dith", "_under", "Beck"}) {
    result.AddSong(bob, artist, "t", Track(id++, artist, "a"));
  }
  const auto groups = result.GetArtistsByLetter();
  // Letters without artists keep their group, so a position maps directly to a letter: 26 plus
  // "#".
  ASSERT_EQ(groups.size(), 27u);
  std::string text;
  for (const auto& group : groups) {
    if (group.artists.empty()) continue;
    text += group.letter;
    text += ":";
    for (const auto& artist : group.artists) text += artist.first + ",";
    text += " ";
  }
  // Letters ignore case, but artists inside a group sort by bytes, so "Aqua" (0x41) precedes
  // "abba" (0x61). The empty name, digits, underscore and non-ASCII starts all land in "#".
  EXPECT_EQ(text, "A:Aqua,abba, B:Beck, Z:zz top, #:,1990s,_under,\xc3\xa9" "dith, ");
  EXPECT_EQ(groups[0].letter, 'A');
  EXPECT_EQ(groups[25].letter, 'Z');
  EXPECT_EQ(groups[26].letter, '#');
}

}  // namespace
