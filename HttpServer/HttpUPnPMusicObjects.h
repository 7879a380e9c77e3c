// A buddy's music in the content directory: the Music container and its lists (All Music,
// Artists, Albums, Genres, Composers), the songs-of containers ("Artist/<name>" ...), the
// song objects, the playlists and the (empty) videos.
//
// One id, one answer: a listed child carries the canonical id of its parent ("6", not the
// "Artists" or "100" that was browsed), the id its own metadata names, and a name is all
// the text after its prefix, "/" included ("Artist/AC/DC").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HttpServer/HttpUPnPExtension.h"
#include "Xml/XFile.h"

// "Music" ("1"): its five lists.
class HttpUPnPMusicContainer : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                     const UPnPBrowseArguments& args) override;
};

// "All Music" ("4"): every song, or an artist's, album's, genre's or playlist's when the
// container id names one.
class HttpUPnPAllMusicContainer : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                     const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;

 private:
  int PlaylistItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                    const std::string& name, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                    uint32_t& totalMatches);
};

// The four lists of groups (artists, albums, genres, composers): one engine, one row each.
struct UPnPMusicList;
class HttpUPnPMusicListContainer : public HttpUPnPExtension {
 public:
  HttpUPnPMusicListContainer(const Setup& setup, const UPnPMusicList& list);
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                     const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;

 protected:
  const UPnPMusicList& _list;
};

class HttpUPnPArtistContainer : public HttpUPnPMusicListContainer {
 public:
  explicit HttpUPnPArtistContainer(const Setup& setup);
};
class HttpUPnPAlbumContainer : public HttpUPnPMusicListContainer {
 public:
  explicit HttpUPnPAlbumContainer(const Setup& setup);
};
class HttpUPnPGenreContainer : public HttpUPnPMusicListContainer {
 public:
  explicit HttpUPnPGenreContainer(const Setup& setup);
};
class HttpUPnPComposersContainer : public HttpUPnPMusicListContainer {
 public:
  explicit HttpUPnPComposersContainer(const Setup& setup);
};

// The songs of one genre, artist, album or composer ("Genre/<name>" ...).
struct UPnPSongSet;
class HttpUPnPSongSetContainer : public HttpUPnPExtension {
 public:
  HttpUPnPSongSetContainer(const Setup& setup, const UPnPSongSet& set);
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                     const UPnPBrowseArguments& args) override;

 protected:
  const UPnPSongSet& _songSet;
};

// Browsed only: searched, it fails.
class HttpUPnPGenreSongsContainer : public HttpUPnPSongSetContainer {
 public:
  explicit HttpUPnPGenreSongsContainer(const Setup& setup);
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;

 protected:
  HttpUPnPGenreSongsContainer(const Setup& setup, const UPnPSongSet& set);
};

// Also searched: the artist list again, each artist with its genre.
class HttpUPnPArtistSongsContainer : public HttpUPnPSongSetContainer {
 public:
  explicit HttpUPnPArtistSongsContainer(const Setup& setup);
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;
};

class HttpUPnPAlbumSongsContainer : public HttpUPnPSongSetContainer {
 public:
  explicit HttpUPnPAlbumSongsContainer(const Setup& setup);
};

// "Composer/<name>": the composer list's children. Reached only by id.
class HttpUPnPComposerSongsContainer : public HttpUPnPGenreSongsContainer {
 public:
  explicit HttpUPnPComposerSongsContainer(const Setup& setup);
  bool MatchesClass(const std::string& classText, bool partial) const override;
};

// One song by id ("AllMusicSong/<file id>" ...); browsed or searched, every song.
class HttpUPnPSongs : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                     const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;

 protected:
  // The parent id a song's metadata names.
  virtual std::string ParentOf(const KivUpnpAction& action, const std::string& objectId, const XFile& song) const;
  // The file id the requested id names; false when it names none.
  virtual bool FileIdOf(const std::string& objectId, uint32_t& fileId) const;
};

// Songs whose parent is a songs-of container: "<prefix>/" and the name of the group the
// song's tag falls in, as the group list names it (column: the tag's; null: the tag itself).
class HttpUPnPTaggedSong : public HttpUPnPSongs {
 public:
  HttpUPnPTaggedSong(const Setup& setup, const char* parentPrefix, const char* column, std::string XMusic::*tag);

 protected:
  std::string ParentOf(const KivUpnpAction& action, const std::string& objectId, const XFile& song) const override;

 private:
  const char* const _parentPrefix;
  const char* const _column;
  std::string XMusic::*const _tag;
};

class HttpUPnPAllMusicSong : public HttpUPnPSongs {
 public:
  using HttpUPnPSongs::HttpUPnPSongs;

 protected:
  std::string ParentOf(const KivUpnpAction& action, const std::string& objectId, const XFile& song) const override;
};
class HttpUPnPAlbumSong : public HttpUPnPTaggedSong {
 public:
  explicit HttpUPnPAlbumSong(const Setup& setup);
};
class HttpUPnPArtistSong : public HttpUPnPTaggedSong {
 public:
  explicit HttpUPnPArtistSong(const Setup& setup);
};
class HttpUPnPGenreSong : public HttpUPnPTaggedSong {
 public:
  explicit HttpUPnPGenreSong(const Setup& setup);
};
// "ComposerSong/<file id>": listed under "Composer/<name>". Reached only by id.
class HttpUPnPComposerSong : public HttpUPnPTaggedSong {
 public:
  explicit HttpUPnPComposerSong(const Setup& setup);
  bool MatchesClass(const std::string& classText, bool partial) const override;
};

// "PlaylistSong/<playlist>/<file id>".
class HttpUPnPPlaylistSong : public HttpUPnPSongs {
 public:
  using HttpUPnPSongs::HttpUPnPSongs;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                     const UPnPBrowseArguments& args) override;

 protected:
  std::string ParentOf(const KivUpnpAction& action, const std::string& objectId, const XFile& song) const override;
  bool FileIdOf(const std::string& objectId, uint32_t& fileId) const override;
};

// "All Playlists" ("13"): one container per playlist.
class HttpUPnPPlaylistContainer : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                     const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;
};

// "Playlist/<name>": its songs ("All": every song).
class HttpUPnPPlaylistItems : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                     const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
};

// "Video" ("2"): no videos; searched, the empty result.
class HttpUPnPVideos : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
};
