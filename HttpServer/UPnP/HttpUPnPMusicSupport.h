// What the music objects share (HttpUPnPMusicObjects.h): the row each object answers from,
// the sub-rows of the group lists and of the songs-of containers, and the small steps every
// listing takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Client/CatalogueQuery.h"
#include "Core/Client/ClientCacheRows.h"
#include "HttpServer/UPnP/HttpUPnPMusicObjects.h"
#include "HttpServer/UPnP/UPnPContainers.h"
#include "UPnPKit/KivUpnpMediaObject.h"
#include "Xml/XFile.h"

class CatalogueView;
class XMusicProfile;

// One list of groups: its container, how it is browsed and how its children read.
struct UPnPMusicList {
  CatalogueField field;              // the grouped field
  std::string MusicGroupRow::*name;  // a row's group name
  UPnPContainerKind container;  // its id is the parent id of every child
  const char* childPrefix;      // "Artist/"
  const char* browseCriteria;
  bool readsCriteria;  // the composer list lists them all
  bool preCreate;      // a connection to the buddy before listing
  const char* browseTrace;
  const char* metadataTrace;
  const char* searchTrace;
};

// One songs-of container: its prefix's field and how its songs and metadata read.
struct UPnPSongSet {
  CatalogueField field;     // the field its key filters
  const char* itemBase;     // "GenreSong"
  UPnPContainerKind parent; // the list it is listed in
  const char* upnpClass;    // of its metadata, as the list writes it
  bool albumFields;         // the album's artist and name in its metadata
  const char* browseTrace;
  const char* metadataTrace;
};

// Whose child a song object names itself.
struct UPnPSongParent {
  enum class Rule { kOwnId, kAllMusic, kTag, kPlaylist } rule;
  const char* prefix = nullptr;  // "Artist/"
  std::optional<CatalogueField> field = std::nullopt;  // the group list's field; none: the tag itself
  std::string XMusic::*tag = nullptr;
};

// How one music object answers.
struct HttpUPnPMusicObject::Row {
  UPnPMusicKind kind;
  // How Browse lists the children: the fixed five lists of Music, through the object's own
  // search under browseCriteria, a group's songs, a playlist's songs, or not at all.
  enum class Browse { kNone, kMusicLists, kOwnSearch, kSongSet, kPlaylist } browse;
  // What the search lists: nothing (it fails), songs (All Music's: a group or playlist the
  // id names), a group list, every song, the playlists.
  enum class Items { kNone, kAllMusic, kGroups, kSongs, kPlaylists } items;
  // Search: fails, the document around the items, or that even when the items fail.
  enum class Search { kFails, kOwn, kOwnEvenOnFailure } search;
  const char* browseTrace = nullptr;  // info lines with the object id
  const char* metadataTrace = nullptr;
  const char* searchTrace = nullptr;     // with the container id and the criteria
  const char* browseCriteria = nullptr;  // kOwnSearch: the criteria a Browse searches with
  bool preCreate = false;                // a connection to the buddy before listing
  bool searched = true;                  // false: reached only by id, no class matches it
  const UPnPMusicList* list = nullptr;
  bool withArtistFields = false;  // each group listed also carries its artist, creator and genre
  const UPnPSongSet* set = nullptr;
  UPnPSongParent parent{UPnPSongParent::Rule::kOwnId};
};

namespace upnpmusic {

// Trims blanks, then double quotes and round brackets, at both ends.
std::string TrimName(std::string_view text);

KivUpnpMediaObject Container(std::string id, std::string parentId, std::string title, std::string upnpClass,
                             int64_t childCount);

// The count of the songs under the filters, then their page; result -1 when the count
// fails. With mayStream, a page of at least StreamedPageSongs() songs is not read: its
// songs are listed while the reply is sent (the query is kept for that).
struct SongPage {
  int result = 0;
  uint32_t totalMatches = 0;
  std::vector<XFile> files;
  bool streamed = false;
  uint32_t first = 0;  // of the listing, the page's first song
  uint32_t songs = 0;  // and its number of songs
  FieldFilters filters;
  CatalogueOrder order;  // none: the catalogue's order
};
SongPage CountAndList(CatalogueView& cache, int32_t peer, int32_t revision, const FieldFilters& filters,
                      const XMusicProfile& profile, const UPnPBrowseArguments& args, const CatalogueOrder& order,
                      bool mayStream = false);
uint32_t StreamedPageSongs();
// Tests set it to see both ways.
void SetStreamedPageSongs(uint32_t songs);

// The buddy's playlists (collection type 257).
constexpr int32_t kPlaylistCollection = 257;
int64_t PlaylistCount(CatalogueView& cache, int32_t peer, int32_t revision);
struct PlaylistRef {
  uint32_t listId = 0;  // 0: no such playlist
  uint32_t count = 0;   // its songs the profile offers
};
// "All" is every song (list 1); an unknown name is logged and answered as an empty list.
PlaylistRef FindPlaylist(CatalogueView& cache, int32_t peer, int32_t revision, const XMusicProfile& profile,
                         const std::string& name);
uint32_t PlaylistSongCount(CatalogueView& cache, int32_t peer, int32_t revision, const XMusicProfile& profile,
                           uint32_t listId);

}  // namespace upnpmusic
