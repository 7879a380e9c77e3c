// A buddy's music in the content directory: the Music container and its lists (All Music,
// Artists, Albums, Genres, Composers), the songs-of containers ("Artist/<name>" ...), the
// song objects, the playlists and the (empty) videos. One engine answers for all of them
// from a row that says how each lists its children (HttpUPnPMusicObjects.cpp); the object
// table names the row of each registered object.
//
// One id, one answer: a listed child carries the canonical id of its parent ("6", not the
// "Artists" or "100" that was browsed), the id its own metadata names, and a name is all
// the text after its prefix, "/" included ("Artist/AC/DC").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HttpServer/UPnP/HttpUPnPExtension.h"

class XFile;

// The music objects, one row each.
enum class UPnPMusicKind {
  kMusic,          // "1": its five lists
  kAllMusic,       // "4": every song, or a group's or playlist's when the id names one
  kArtists,        // the four lists of groups
  kAlbums,
  kGenres,
  kComposers,
  kGenreSongs,     // "Genre/<name>" ...: the songs of one group
  kArtistSongs,    // also searched: the artist list again, each artist with its genre
  kAlbumSongs,
  kComposerSongs,  // the composer list's children; reached only by id
  kSong,           // one song by id; browsed or searched, every song
  kAllMusicSong,
  kArtistSong,     // parent from the song's tag
  kAlbumSong,
  kGenreSong,
  kComposerSong,   // listed under "Composer/<name>"; reached only by id
  kPlaylistSong,   // "PlaylistSong/<playlist>/<file id>"
  kPlaylists,      // "13": one container per playlist
  kPlaylist,       // "Playlist/<name>": its songs ("All": every song)
  kVideos,         // "2": no videos; searched, the empty result
};

// Objects appended to a DIDL-Lite text (no document frame), the two numbers and the result.
struct UPnPMusicAnswer {
  int result = 0;
  std::string didl;
  uint32_t numberReturned = 0;
  uint32_t totalMatches = 0;
  // A long page: its items (the document's frame included) listed while the reply is sent,
  // didl left empty.
  KivUpnpValueSource listing;
  std::shared_ptr<KivUpnpValueMeasure> listingMeasure;

  static UPnPMusicAnswer Failure(int result) {
    UPnPMusicAnswer answer;
    answer.result = result;
    return answer;
  }
};

class HttpUPnPMusicObject : public HttpUPnPExtension {
 public:
  struct Row;
  HttpUPnPMusicObject(const Setup& setup, const Row& row) : HttpUPnPExtension(setup), _row(row) {}

  bool MatchesClass(const std::string& classText, bool partial) const override;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
                  const UPnPBrowseArguments& args, uint32_t& numberReturned, uint32_t& totalMatches) override;

 private:
  // The children the row's search lists under the criteria.
  UPnPMusicAnswer searchItems(const KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
                              const UPnPBrowseArguments& args) const;
  // The document around searchItems; a failure is returned unless evenOnFailure.
  int answerSearch(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
                   const UPnPBrowseArguments& args, bool evenOnFailure);
  int answerOne(KivUpnpAction& action, const UPnPBrowseArguments& args, const KivUpnpMediaObject& only) const;
  int answerItems(KivUpnpAction& action, const UPnPMusicAnswer& answer) const;

  int browseMusic(KivUpnpAction& action, const UPnPBrowseArguments& args) const;
  int browseSongSet(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) const;
  int browsePlaylist(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) const;
  int groupsMetaData(KivUpnpAction& action, const UPnPBrowseArguments& args) const;
  int songSetMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) const;
  int songMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) const;
  int playlistMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) const;

  UPnPMusicAnswer allMusicItems(const KivUpnpAction& action, const std::string& containerId,
                                const std::string& criteria, const UPnPBrowseArguments& args) const;
  // The songs of the playlist (list id, its song count) as "PlaylistSong/<name>/<file id>".
  UPnPMusicAnswer playlistItems(const KivUpnpAction& action, const std::string& containerId, const std::string& name,
                                uint32_t listId, uint32_t count, const UPnPBrowseArguments& args) const;
  UPnPMusicAnswer groupItems(const KivUpnpAction& action, const std::string& criteria,
                             const UPnPBrowseArguments& args) const;
  UPnPMusicAnswer songItems(const KivUpnpAction& action, const std::string& criteria,
                            const UPnPBrowseArguments& args) const;
  UPnPMusicAnswer playlistContainers(const KivUpnpAction& action, const UPnPBrowseArguments& args) const;
  // A page of CountAndList as the answer's items: a streamed page becomes its listing.
  void addSongPage(const KivUpnpAction& action, const upnpmusic::SongPage& page, std::string_view parentId,
                   std::string_view idBase, const UPnPBrowseArguments& args, bool appendFileId, bool withRefId,
                   UPnPMusicAnswer& answer) const;
  // The songs as items appended to the answer (AddMusicItems).
  void addSongs(const KivUpnpAction& action, std::span<const XFile> files, std::string_view parentId,
                std::string_view idBase, const UPnPBrowseArguments& args, bool appendFileId, bool withRefId,
                UPnPMusicAnswer& answer) const;

  // A song's own id read: its file id (none when it names none) and its parent.
  std::optional<uint32_t> fileIdOf(const std::string& objectId) const;
  std::string parentOf(const KivUpnpAction& action, const std::string& objectId, const XFile& song) const;

  const Row& _row;
};

std::unique_ptr<HttpUPnPExtension> MakeUPnPMusicObject(const HttpUPnPExtension::Setup& setup, UPnPMusicKind kind);

template <UPnPMusicKind kKind>
std::unique_ptr<HttpUPnPExtension> MakeUPnPMusicObject(const HttpUPnPExtension::Setup& setup) {
  return MakeUPnPMusicObject(setup, kKind);
}
