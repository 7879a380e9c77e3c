/*
 * Builds a tree of found tracks and answers queries from it. AddSong is the one writer: it creates
 * the missing artist, buddy and album levels on its way down and raises a counter for each level
 * it creates. The queries walk the same maps, so their results come out in key order, and an
 * unknown artist or buddy yields an empty list.
 */
#include "Core/Client/SearchResult.h"

#include "Xml/XFile.h"

void SearchResult::AddSong(const Peer& peer, const std::string& canonicalArtist, const std::string& canonicalName,
                           std::unique_ptr<XFile> file) {
  if (!file) return;
  // A file without music data is still added, with an empty artist text and under the empty album
  // name.
  const XMusic* music = file->music ? &*file->music : nullptr;
  auto [artist, newArtist] = _artists.try_emplace(canonicalArtist);
  if (newArtist) {
    artist->second.artistText = music ? music->artist : std::string();
    ++_artistCount;
  }
  auto [buddy, newBuddy] = artist->second.peers.try_emplace(peer);
  // This counts artist and buddy pairs: one buddy with two artists adds 2. Albums are likewise
  // counted anew under each pair.
  if (newBuddy) ++_artistPeerCount;
  auto [album, newAlbum] = buddy->second.albums.try_emplace(music ? music->album : std::string());
  if (newAlbum) ++_albumCount;
  album->second.push_back(file->id);
  // A later track of the same name stands for the name.
  buddy->second.tracks[canonicalName] = file->id;
  ++_trackCount;
}

std::vector<SearchResult::Artist> SearchResult::GetArtists() const {
  std::vector<Artist> artists;
  artists.reserve(_artists.size());
  for (const auto& [canonical, entry] : _artists) artists.emplace_back(canonical, entry.artistText);
  return artists;
}

std::vector<SearchResult::LetterGroup> SearchResult::GetArtistsByLetter() const {
  std::vector<LetterGroup> groups(27);
  for (int i = 0; i < 26; ++i) groups[i].letter = static_cast<char>('A' + i);
  groups[26].letter = '#';
  for (const auto& [canonical, entry] : _artists) {
    // The unsigned cast keeps bytes above 127 positive; they match neither letter range and stay
    // in group 26, as does the 0 used for an empty name. A name starting with 'c' or 'C' goes to
    // group 2.
    const unsigned char first = canonical.empty() ? 0 : static_cast<unsigned char>(canonical[0]);
    size_t group = 26;
    if (first >= 'a' && first <= 'z') group = first - 'a';
    if (first >= 'A' && first <= 'Z') group = first - 'A';
    groups[group].artists.emplace_back(canonical, entry.artistText);
  }
  return groups;
}

std::vector<Peer> SearchResult::GetPeersOfArtist(const std::string& canonicalArtist) const {
  std::vector<Peer> peers;
  const auto artist = _artists.find(canonicalArtist);
  if (artist == _artists.end()) return peers;
  for (const auto& entry : artist->second.peers) peers.push_back(entry.first);
  return peers;
}

// The pointer leads into the maps; std::map nodes do not move, so adding songs later leaves it
// valid.
const SearchResult::PeerEntry* SearchResult::FindPeer(const std::string& canonicalArtist, const Peer& peer) const {
  const auto artist = _artists.find(canonicalArtist);
  if (artist == _artists.end()) return nullptr;
  const auto buddy = artist->second.peers.find(peer);
  return buddy == artist->second.peers.end() ? nullptr : &buddy->second;
}

std::vector<std::string> SearchResult::GetAlbums(const std::string& canonicalArtist, const Peer& peer) const {
  std::vector<std::string> albums;
  if (const PeerEntry* entry = FindPeer(canonicalArtist, peer)) {
    for (const auto& album : entry->albums) albums.push_back(album.first);
  }
  return albums;
}

std::vector<uint32_t> SearchResult::GetSongIds(const std::string& canonicalArtist, const Peer& peer,
                                               const std::string* album) const {
  std::vector<uint32_t> ids;
  const PeerEntry* entry = FindPeer(canonicalArtist, peer);
  if (!entry) return ids;
  if (album) {
    const auto found = entry->albums.find(*album);
    if (found != entry->albums.end()) ids = found->second;
    // An unknown album gives an empty list rather than falling back to all tracks.
    return ids;
  }
  for (const auto& track : entry->tracks) ids.push_back(track.second);
  return ids;
}
