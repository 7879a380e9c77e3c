// Music a search found, as a tree: artist (by canonical name, byte order) → buddy (key
// order) → albums (album text → track ids in the order added) and tracks (canonical track
// name → the id added last under that name). Lists handed out are copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Xml/Peer.h"

class XFile;

class SearchResult {
 public:
  // (canonical artist, artist text as the first track under it spelt it).
  using Artist = std::pair<std::string, std::string>;
  struct LetterGroup {
    char letter = '#';
    std::vector<Artist> artists;
  };

  virtual ~SearchResult() = default;

  // Files the track under its artist and buddy; the file is only read.
  void AddSong(const Peer& peer, const std::string& canonicalArtist, const std::string& canonicalName,
               std::unique_ptr<XFile> file);

  std::vector<Artist> GetArtists() const;
  // 'A' to 'Z', then '#' for every other first character (and the empty name); all 27
  // present, letters of either case in their letter's group.
  std::vector<LetterGroup> GetArtistsByLetter() const;
  std::vector<Peer> GetPeersOfArtist(const std::string& canonicalArtist) const;
  std::vector<std::string> GetAlbums(const std::string& canonicalArtist, const Peer& peer) const;
  // The album's ids in the order added; without an album (null) one id per canonical
  // track name, in the order of the names.
  std::vector<uint32_t> GetSongIds(const std::string& canonicalArtist, const Peer& peer,
                                   const std::string* album) const;

  int32_t GetArtistCount() const { return _artistCount; }
  int32_t GetArtistPeerCount() const { return _artistPeerCount; }
  int32_t GetAlbumCount() const { return _albumCount; }
  int32_t GetTrackCount() const { return _trackCount; }

 private:
  struct PeerEntry {
    std::map<std::string, std::vector<uint32_t>> albums;
    std::map<std::string, uint32_t> tracks;
  };
  struct ArtistEntry {
    std::string artistText;
    std::map<Peer, PeerEntry, PeerKeyLessFn> peers;
  };

  const PeerEntry* FindPeer(const std::string& canonicalArtist, const Peer& peer) const;

  std::map<std::string, ArtistEntry> _artists;
  int32_t _artistCount = 0;
  int32_t _artistPeerCount = 0;
  int32_t _albumCount = 0;
  int32_t _trackCount = 0;
};
