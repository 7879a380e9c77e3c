// What the music objects share (HttpUPnPMusicObjects.h): the tables of the group lists and
// of the songs-of containers, and the small steps every listing takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Client/ClientCacheQueries.h"
#include "HttpServer/HttpUPnPExtension.h"
#include "UPnPKit/KivUpnpMediaObject.h"

class ClientCache;
class KivUpnpAction;
class XFile;
class XMusicProfile;

enum class UPnPMusicListKind { kArtists, kAlbums, kGenres, kComposers };

// One list of groups: its canonical id, how it is browsed and how its children read.
struct UPnPMusicList {
  UPnPMusicListKind kind;
  const char* id;           // "6": the parent id of every child
  const char* title;
  const char* childPrefix;  // "Artist/"
  const char* browseCriteria;
  bool readsCriteria;  // the composer list lists them all
  bool preCreate;      // a connection to the buddy before listing
  const char* browseTrace;
  const char* metadataTrace;
  const char* searchTrace;
};

// One songs-of container: its prefix's field and how its songs and metadata read.
struct UPnPSongSet {
  const char* column;       // the field its key filters
  const char* itemBase;     // "GenreSong"
  const char* parentId;     // "5": the list it is listed in
  const char* upnpClass;    // of its metadata, as the list writes it
  bool albumFields;         // the album's artist and name in its metadata
  const char* browseTrace;
  const char* metadataTrace;
};

namespace upnpmusic {

// Trims blanks, then double quotes and round brackets, at both ends.
std::string TrimName(std::string_view text);

KivUpnpMediaObject Container(std::string id, std::string parentId, std::string title, std::string upnpClass,
                             int64_t childCount);
// A search answered through the object's own SearchItems: the document, then the two
// numbers. A failure of SearchItems is returned, unless evenOnFailure: then what was
// written before it is sent.
int AnswerSearch(HttpUPnPExtension& object, KivUpnpAction& action, const std::string& containerId,
                 const std::string& criteria, const UPnPBrowseArguments& args, bool evenOnFailure);
// A document of one object: 1 and 1.
int AnswerOne(const HttpUPnPExtension& object, KivUpnpAction& action, const UPnPBrowseArguments& args,
              const KivUpnpMediaObject& only);

// The count of the songs under the filters, then their page; -1 when the count fails.
int CountAndList(ClientCache& cache, int32_t peer, int32_t revision, const FieldFilters& filters,
                 const XMusicProfile& profile, const UPnPBrowseArguments& args, const char* order,
                 std::vector<XFile>& files, uint32_t& totalMatches);

// The buddy's playlists (collection type 257).
constexpr int32_t kPlaylistCollection = 257;
int64_t PlaylistCount(ClientCache& cache, int32_t peer, int32_t revision);
struct PlaylistRef {
  uint32_t listId = 0;  // 0: no such playlist
  uint32_t count = 0;   // its songs the profile offers
};
// "All" is every song (list 1); an unknown name is logged and answered as an empty list.
PlaylistRef FindPlaylist(ClientCache& cache, int32_t peer, int32_t revision, const XMusicProfile& profile,
                         const std::string& name);
uint32_t PlaylistSongCount(ClientCache& cache, int32_t peer, int32_t revision, const XMusicProfile& profile,
                           uint32_t listId);

// The children of a group list under the criteria; with artist fields each also carries
// its artist, creator and genre.
struct GroupListing {
  ClientCache& cache;
  int32_t peer;
  int32_t revision;
  const XMusicProfile& profile;
  const std::string& upnpClass;
};
int WriteGroups(const GroupListing& on, const UPnPMusicList& list, bool withArtistFields, std::string& didl,
                const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                uint32_t& totalMatches);
const UPnPMusicList& ArtistsList();

}  // namespace upnpmusic
