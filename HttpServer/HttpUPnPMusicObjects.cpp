// The Music container, All Music and the four lists of groups.
#include "HttpServer/HttpUPnPMusicObjects.h"

#include <functional>
#include <memory>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "HttpServer/HttpUPnPMusicSupport.h"
#include "HttpServer/UPnPMusicItems.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "UPnPKit/KivUpnpAction.h"
#include "Xml/XMusicProfile.h"

using namespace upnpmusic;

// ---- Music ("1") ----

int HttpUPnPMusicContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                           const UPnPBrowseArguments& args) {
  KIV_INFO("Music Container Browse Meta Data (%s)", KivEscapedForLog(objectId, 1024).c_str());
  // The 5 is the number of rows in the children table of Browse below; a row added there must
  // change it here, in the loop bound and in the reported total.
  return AnswerOne(*this, action, args, Container("1", "0", "Music", "object.container", 5));
}

int HttpUPnPMusicContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                   const UPnPBrowseArguments& args) {
  KIV_INFO("Music Container Browse (%s)", KivEscapedForLog(objectId, 1024).c_str());
  const XMusicProfile& profile = GetMusicProfile(action);
  ClientCache& cache = *_clientCache;
  const int32_t peer = _peerServerId;
  // Read once, so that the counts of all children written in one answer are asked for at the same
  // revision.
  const int32_t revision = GetRevision();
  // The counting query of a child runs only when the child is written.
  const struct {
    const char* title;
    const char* id;
    // The lambdas capture locals by reference, which holds only because the table does not outlive
    // this call.
    std::function<int64_t()> count;
  } children[] = {
      {"Albums", "7", [&] { return int64_t{cache.GetAlbumsCount(peer, {}, revision, profile)}; }},
      {"Artists", "6", [&] { return int64_t{cache.GetArtistsCount(peer, {}, revision, profile)}; }},
      {"Genres", "5", [&] { return int64_t{cache.GetGenresCount(peer, revision, profile)}; }},
      {"All Music", "4", [&] { return int64_t{cache.GetXFilesCountNoFilter(1, peer, -1, revision, profile)}; }},
      {"All Playlists", "13", [&] { return PlaylistCount(cache, peer, revision); }},
  };
  std::string didl;
  OpenDocument(didl);
  uint32_t written = 0;
  // Start 3 with a requested count of 1 skips Albums, Artists and Genres, writes All Music and
  // stops. A requested count of 0 means no limit, and a start of 5 or more gives an empty
  // document.
  for (int32_t index = 0; index < 5; ++index) {
    if (index < args.startingIndex) continue;
    if (args.requestedCount != 0 && static_cast<int64_t>(written) >= args.requestedCount) break;
    const auto& child = children[index];
    if (KivDidlWriter::Write(Container(child.id, "1", child.title, "object.container", child.count()), args.filter,
                             didl) != 0) {
      // A failed write gives up the whole answer: didl is local and SetBrowseResult is not
      // reached, so no partial list goes out.
      return -1;
    }
    ++written;
  }
  CloseDocument(didl);
  // The total stays 5 however few were written, which tells a paging client that there is more to
  // ask for.
  return SetBrowseResult(action, didl, written, 5);
}

// ---- All Music ("4") ----

int HttpUPnPAllMusicContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                      const UPnPBrowseArguments& args) {
  KIV_INFO("Song List Browse (%s)", KivEscapedForLog(objectId, 1024).c_str());
  // Browsing is a search for audio items. The id travels along through Search and AnswerSearch to
  // SearchItems, so an id that names an artist or a playlist narrows the result here too.
  return Search(action, objectId, "object.item.audioItem", args);
}

int HttpUPnPAllMusicContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                              const UPnPBrowseArguments& args) {
  KIV_INFO("All Songs Container Browse Meta Data (%s)", KivEscapedForLog(objectId, 1024).c_str());
  const int32_t count =
      _clientCache->GetXFilesCount(1, _peerServerId, -1, GetRevision(), {}, GetMusicProfile(action));
  return AnswerOne(*this, action, args, Container("4", "1", "All Music", "object.container", count));
}

int HttpUPnPAllMusicContainer::Search(KivUpnpAction& action, const std::string& containerId,
                                      const std::string& criteria, const UPnPBrowseArguments& args) {
  KIV_INFO("All Music Container Search (%s : %s)", KivEscapedForLog(containerId, 1024).c_str(),
           KivEscapedForLog(criteria, 1024).c_str());
  // What was written before a failure is still sent.
  return AnswerSearch(*this, action, containerId, criteria, args, true);
}

// Collects filters from the criteria first and from the container id second, then either hands
// over to PlaylistItems or counts and lists the matching songs. It only appends to didl;
// AnswerSearch opens and closes the document around it.
int HttpUPnPAllMusicContainer::SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                                           const std::string& criteria, const UPnPBrowseArguments& args,
                                           uint32_t& numberReturned, uint32_t& totalMatches) {
  // Zeroed before anything can fail, because Search above has AnswerSearch send these numbers even
  // when this method returns an error.
  numberReturned = 0;
  totalMatches = 0;
  FieldFilters filters;
  bool refIdFlag = false;
  if (!criteria.empty()) BuildSearchFilter(criteria, filters, refIdFlag);

  // "<kind>/<name>": the name is all the rest, "/" included.
  std::string_view id = containerId;
  // "/Artist/AC/DC" loses its first slash and splits at the next one into kind "Artist" and rest
  // "AC/DC". The views point into containerId, so nothing is copied until a name is needed.
  if (!id.empty() && id.front() == '/') id.remove_prefix(1);
  const size_t slash = id.find('/');
  if (slash != std::string_view::npos) {
    const std::string kind = TrimName(id.substr(0, slash));
    const std::string_view rest = id.substr(slash + 1);
    static constexpr struct {
      const char* kind;
      const char* column;
    } kKinds[] = {{"Artist", "MusicArtist"}, {"Album", "MusicAlbum"}, {"Genre", "MusicGenre"}};
    // The assignment replaces a filter the criteria set on the same column, so the id wins;
    // filters on other columns stay and narrow the result further. An id without a slash, such as
    // "4", leaves the criteria's filters as they are.
    for (const auto& k : kKinds) {
      if (kind == k.kind) filters[k.column] = FieldFilter{FILTER_EQUALS, TrimName(rest)};
    }
    // The playlist itself selects the songs, so the filters gathered so far play no part in this
    // branch. The name is passed on untrimmed, unlike the group names above.
    if (kind == "Playlist") {
      return PlaylistItems(didl, action, containerId, std::string(rest), args, numberReturned, totalMatches);
    }
  }
  const XMusicProfile& profile = GetMusicProfile(action);
  std::vector<XFile> files;
  // totalMatches gets the count of all matching songs, while files gets just the page that args
  // asks for.
  if (CountAndList(*_clientCache, _peerServerId, GetRevision(), filters, profile, args, args.SortOrder(), files,
                   totalMatches) != 0) {
    return -1;
  }
  return AddMusicItems(action, files, "4", "AllMusicSong", didl, args, numberReturned, true, refIdFlag);
}

int HttpUPnPAllMusicContainer::PlaylistItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                                             const std::string& name, const UPnPBrowseArguments& args,
                                             uint32_t& numberReturned, uint32_t& totalMatches) {
  const XMusicProfile& profile = GetMusicProfile(action);
  // An unknown name comes back with listId 0 and an error in the log, not as a failure, so the
  // code below runs for it as well.
  const PlaylistRef playlist = FindPlaylist(*_clientCache, _peerServerId, GetRevision(), profile, name);
  totalMatches = playlist.count;
  std::vector<XFile> files;
  if (!_clientCache->GetXFilesInPlaylist(1, _peerServerId, files, playlist.listId, GetRevision(), profile,
                                         args.Page())) {
    // Logged but not returned as an error: whatever files holds at this point is what gets
    // written.
    KIV_ERROR("Assertion failure <%s>", "playlistExists");
  }
  // Songs are named under "PlaylistSong/" and the playlist name because the same song can be in
  // several playlists; with the name in the id, a later metadata request can tell which one it was
  // listed in.
  return AddMusicItems(action, files, containerId, "PlaylistSong/" + name, didl, args, numberReturned, true, true);
}

// ---- Artists, Albums, Genres, Composers ----

namespace {

// Gives the four kinds one row type, so WriteGroups needs a single loop. Three of the cache calls
// already return MusicGroupRow vectors, which are passed on; genres have a type of their own and
// are converted after the switch.
std::unique_ptr<std::vector<MusicGroupRow>> Groups(ClientCache& cache, UPnPMusicListKind kind, int32_t peer,
                                                   const FieldFilters& filters, int32_t revision,
                                                   const XMusicProfile& profile, const XPageRequest* page) {
  switch (kind) {
    case UPnPMusicListKind::kArtists:
      return cache.GetArtists(peer, filters, revision, profile, page);
    case UPnPMusicListKind::kAlbums:
      return cache.GetAlbums(peer, filters, revision, profile, page);
    case UPnPMusicListKind::kComposers:
      return cache.GetComposers(peer, filters, revision, profile, page);
    case UPnPMusicListKind::kGenres:
      break;
  }
  auto rows = std::make_unique<std::vector<MusicGroupRow>>();
  const auto genres = cache.GetGenres(peer, filters, revision, profile, page);
  for (GenreCount& genre : *genres) {
    MusicGroupRow& row = rows->emplace_back();
    // The name is moved out, so the entries of genres must not be read for it afterwards. Just the
    // name and the track count are filled in; the other fields of a genre row keep their defaults.
    row.name = std::move(genre.genre);
    row.trackCount = genre.trackCount;
  }
  return rows;
}

// Has to count the same kind that Groups lists: WriteGroups calls both with the same filters, and
// a mismatch would report a total that does not describe the rows. A new kind needs a case in both
// switches, or it falls through to genres.
int32_t GroupCount(ClientCache& cache, UPnPMusicListKind kind, int32_t peer, const FieldFilters& filters,
                   int32_t revision, const XMusicProfile& profile) {
  switch (kind) {
    case UPnPMusicListKind::kArtists:
      return cache.GetArtistsCount(peer, filters, revision, profile);
    case UPnPMusicListKind::kAlbums:
      return cache.GetAlbumsCount(peer, filters, revision, profile);
    case UPnPMusicListKind::kComposers:
      return cache.GetComposersCount(peer, filters, revision, profile);
    case UPnPMusicListKind::kGenres:
      break;
  }
  return cache.GetGenresCount(peer, filters, revision, profile);
}

// One row per list: how it is browsed, counted and how its children read.
const UPnPMusicList kArtists = {UPnPMusicListKind::kArtists, "6", "Artists", "Artist/",
                                "upnp:class = object.container.person.musicArtist", true, true,
                                "Artist Container Browse (%s)", "Artist Container Browse Metadata %s",
                                "Artist Container Search (%s : %s)"};
// The last three strings of a row are printf formats. The browse and metadata traces are given one
// argument and the search trace two, so a new row must keep that number of %s in each.
const UPnPMusicList kAlbums = {UPnPMusicListKind::kAlbums, "7", "Albums", "Album/",
                               "upnp:class = object.container.album.musicAlbum", true, false,
                               "Album Container Browse %s", "Album Container Browse Metadata %s",
                               "Album Container Search (%s : %s)"};
const UPnPMusicList kGenres = {UPnPMusicListKind::kGenres, "5", "Genres", "Genre/",
                               "upnp:class = object.container.genre.musicGenre", true, false,
                               "Genre Container Search (%s)", "Genre Container Browse Metadata %s",
                               "Genre Container Search (%s : %s)"};
// The class criteria are the same as for artists, so they cannot tell the two lists apart; the
// kind does. Id 108 is not among the children that the Music container lists.
const UPnPMusicList kComposers = {UPnPMusicListKind::kComposers, "108", "Composers", "Composer/",
                                  "upnp:class = object.container.person.musicArtist", false, true,
                                  "Composer Container Browse (%s)", "Composer Container Browse Metadata %s",
                                  "Composer Container Search (%s : %s)"};

}  // namespace

// Only a reference to the row is kept, so the row must outlive the container. The four rows above
// are namespace-scope constants and meet this.
HttpUPnPMusicListContainer::HttpUPnPMusicListContainer(const Setup& setup, const UPnPMusicList& list)
    : HttpUPnPExtension(setup), _list(list) {}
HttpUPnPArtistContainer::HttpUPnPArtistContainer(const Setup& setup) : HttpUPnPMusicListContainer(setup, kArtists) {}
HttpUPnPAlbumContainer::HttpUPnPAlbumContainer(const Setup& setup) : HttpUPnPMusicListContainer(setup, kAlbums) {}
HttpUPnPGenreContainer::HttpUPnPGenreContainer(const Setup& setup) : HttpUPnPMusicListContainer(setup, kGenres) {}
HttpUPnPComposersContainer::HttpUPnPComposersContainer(const Setup& setup)
    : HttpUPnPMusicListContainer(setup, kComposers) {}

int HttpUPnPMusicListContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                       const UPnPBrowseArguments& args) {
  KIV_INFO(_list.browseTrace, KivEscapedForLog(objectId, 1024).c_str());
  if (_list.preCreate) PreCreateClientConnection();
  // The row's own criteria stand in for the client's, so browsing and searching share one path:
  // Search, AnswerSearch, SearchItems, WriteGroups.
  return Search(action, objectId, _list.browseCriteria, args);
}

int HttpUPnPMusicListContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                               const UPnPBrowseArguments& args) {
  KIV_INFO(_list.metadataTrace, KivEscapedForLog(objectId, 1024).c_str());
  // Counted without filters. A failed count does not fail the request here, as Container turns a
  // negative number into 0; in WriteGroups the same failure returns -1.
  const int32_t count = GroupCount(*_clientCache, _list.kind, _peerServerId, {}, GetRevision(), GetMusicProfile(action));
  return AnswerOne(*this, action, args, Container(_list.id, "1", _list.title, "object.container", count));
}

int HttpUPnPMusicListContainer::Search(KivUpnpAction& action, const std::string& containerId,
                                       const std::string& criteria, const UPnPBrowseArguments& args) {
  // With false, an error from SearchItems is returned and no document is sent, unlike All Music,
  // which sends what it has.
  return AnswerSearch(*this, action, containerId, criteria, args, false);
}

int HttpUPnPMusicListContainer::SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                                            const std::string& criteria, const UPnPBrowseArguments& args,
                                            uint32_t& numberReturned, uint32_t& totalMatches) {
  KIV_INFO(_list.searchTrace, KivEscapedForLog(containerId, 1024).c_str(), KivEscapedForLog(criteria, 1024).c_str());
  // The _upnpClass of this container becomes the class of the children that WriteGroups writes,
  // not of the list itself.
  const GroupListing on{*_clientCache, _peerServerId, GetRevision(), GetMusicProfile(action), _upnpClass};
  return WriteGroups(on, _list, false, didl, criteria, args, numberReturned, totalMatches);
}

namespace upnpmusic {

// Appends one container per group to didl. The total comes from an unpaged count and the rows from
// a paged query with the same filters: 300 artists asked for 20 at a time give totalMatches 300
// and numberReturned 20. The result is 0, -1 for a failed count, or the writer's error code; on a
// writer error numberReturned still tells how many rows went in.
int WriteGroups(const GroupListing& on, const UPnPMusicList& list, bool withArtistFields, std::string& didl,
                const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                uint32_t& totalMatches) {
  numberReturned = 0;
  totalMatches = 0;
  FieldFilters filters;
  bool refIdFlag = false;
  // A list that does not read criteria ignores them without an error and is written unfiltered.
  if (list.readsCriteria && !criteria.empty()) HttpUPnPExtension::BuildSearchFilter(criteria, filters, refIdFlag);
  const int32_t count = GroupCount(on.cache, list.kind, on.peer, filters, on.revision, on.profile);
  if (count < 0) return -1;
  totalMatches = static_cast<uint32_t>(count);
  const auto rows = Groups(on.cache, list.kind, on.peer, filters, on.revision, on.profile, args.Page());
  for (const MusicGroupRow& row : *rows) {
    // In an album row, name holds the artist and album the title. A row with name "AC/DC" and
    // album "Powerage" becomes id "Album/Powerage" with artist and creator "AC/DC"; for the other
    // kinds name is the group itself.
    const std::string& name = list.kind == UPnPMusicListKind::kAlbums ? row.album : row.name;
    KivUpnpMediaObject child = Container(list.childPrefix + name, list.id, name, on.upnpClass, row.trackCount);
    if (list.kind == UPnPMusicListKind::kAlbums) {
      child.artist = child.creator = row.name;
      child.album = row.album;
    } else if (withArtistFields) {
      // Extra fields that a caller asks for; the list containers above pass false and get just the
      // title and count.
      child.artist = child.creator = row.name;
      child.genre = row.genre;
    }
    // Rows written before the error stay in didl; whether they are sent is decided by the caller.
    if (const int rc = KivDidlWriter::Write(child, args.filter, didl); rc != 0) return rc;
    ++numberReturned;
  }
  return 0;
}

// kArtists sits in an unnamed namespace, so code outside this source can reach the row only
// through here.
const UPnPMusicList& ArtistsList() { return kArtists; }

// Strips in two passes, blanks first and then quotes and parentheses: a blank, then "(Jazz)" in
// quotes, then a blank comes out as Jazz. The order matters, since outer blanks would shield the
// quotes; blanks inside the quotes are kept. Text made only of blanks gives an empty string.
std::string TrimName(std::string_view text) {
  auto trim = [&](auto strip) {
    while (!text.empty() && strip(text.front())) text.remove_prefix(1);
    while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  };
  trim([](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  trim([](char c) { return c == '"' || c == '(' || c == ')'; });
  return std::string(text);
}

KivUpnpMediaObject Container(std::string id, std::string parentId, std::string title, std::string upnpClass,
                             int64_t childCount) {
  KivUpnpMediaObject object;
  object.isContainer = true;
  object.id = std::move(id);
  object.parentId = std::move(parentId);
  object.title = std::move(title);
  object.upnpClass = std::move(upnpClass);
  object.searchable = true;
  // The counting calls report failure as a negative number, which must not reach the client: -1 is
  // written as 0 children.
  object.childCount = childCount < 0 ? 0 : childCount;
  return object;
}

// Wraps one SearchItems call in a complete document. With evenOnFailure the error code is dropped,
// and the closed document goes out with the items and counts reached so far, so SearchItems must
// leave both counters meaningful when it fails.
int AnswerSearch(HttpUPnPExtension& object, KivUpnpAction& action, const std::string& containerId,
                 const std::string& criteria, const UPnPBrowseArguments& args, bool evenOnFailure) {
  std::string didl;
  HttpUPnPExtension::OpenDocument(didl);
  uint32_t numberReturned = 0;
  uint32_t totalMatches = 0;
  const int rc = object.SearchItems(didl, action, containerId, criteria, args, numberReturned, totalMatches);
  if (rc != 0 && !evenOnFailure) return rc;
  HttpUPnPExtension::CloseDocument(didl);
  return object.SetBrowseResult(action, didl, numberReturned, totalMatches);
}

// Metadata describes the object itself, so the counts are fixed at 1 of 1 and only the filter of
// args is used, not its paging.
int AnswerOne(const HttpUPnPExtension& object, KivUpnpAction& action, const UPnPBrowseArguments& args,
              const KivUpnpMediaObject& only) {
  std::string didl;
  HttpUPnPExtension::OpenDocument(didl);
  if (const int rc = KivDidlWriter::Write(only, args.filter, didl); rc != 0) return rc;
  HttpUPnPExtension::CloseDocument(didl);
  return object.SetBrowseResult(action, didl, 1, 1);
}

// Both queries take the same filters, but only the second takes the page and order. With 250
// matches and pages of 50, totalMatches is 250 and files gets at most 50. When the count fails,
// files and totalMatches are left untouched.
int CountAndList(ClientCache& cache, int32_t peer, int32_t revision, const FieldFilters& filters,
                 const XMusicProfile& profile, const UPnPBrowseArguments& args, const char* order,
                 std::vector<XFile>& files, uint32_t& totalMatches) {
  const int32_t count = cache.GetXFilesCount(1, peer, -1, revision, filters, profile);
  if (count < 0) return -1;
  totalMatches = static_cast<uint32_t>(count);
  cache.GetXFiles(1, peer, -1, revision, filters, files, profile, args.Page(), order);
  return 0;
}

int64_t PlaylistCount(ClientCache& cache, int32_t peer, int32_t revision) {
  // The names are fetched just to be counted. The temporary result lives until the end of the full
  // expression, so size() can still be read from it.
  return static_cast<int64_t>(cache.GetListNames(peer, revision, kPlaylistCollection)->size());
}

// ALL_LIST_ID stands for every song, so it is counted over the whole catalogue instead of by list.
// A negative count has to be caught before the cast, which would turn -1 into 4294967295.
uint32_t PlaylistSongCount(ClientCache& cache, int32_t peer, int32_t revision, const XMusicProfile& profile,
                           uint32_t listId) {
  const int32_t count = listId == ALL_LIST_ID ? cache.GetXFilesCountNoFilter(1, peer, -1, revision, profile)
                                              : cache.getDaapRealContainerById(peer, listId, revision, profile);
  return count < 0 ? 0 : static_cast<uint32_t>(count);
}

PlaylistRef FindPlaylist(ClientCache& cache, int32_t peer, int32_t revision, const XMusicProfile& profile,
                         const std::string& name) {
  PlaylistRef playlist;
  // "All" is tested before the lookup, with exact case, and never reaches GetListIdByName.
  if (name == "All") {
    playlist.listId = ALL_LIST_ID;
  } else if (!cache.GetListIdByName(peer, name, playlist.listId, kPlaylistCollection) || playlist.listId == 0) {
    KIV_ERROR("Assertion failure <%s>", "GetClientCache().GetPlaylistId(_peerId, components[1].c_str(), playlistId)");
    // The failed lookup may have written to listId, so it is set back to 0, the value that means
    // no list was found.
    playlist.listId = 0;
  }
  // Counted after the id is settled, so the count belongs to the listId that is returned with it.
  playlist.count = PlaylistSongCount(cache, peer, revision, profile, playlist.listId);
  return playlist;
}

}  // namespace upnpmusic
