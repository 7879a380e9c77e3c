// The music objects' rows and the engine that answers from them: the dispatch, the Music
// container, All Music and the four lists of groups.
#include "HttpServer/UPnP/HttpUPnPMusicObjects.h"

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/UPnP/HttpUPnPMusicSupport.h"
#include "HttpServer/UPnP/UPnPMusicItems.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "UPnPKit/KivUpnpAction.h"
#include "Xml/XMusicProfile.h"

using namespace upnpmusic;

namespace {

using MusicRow = HttpUPnPMusicObject::Row;
using MusicBrowse = MusicRow::Browse;
using MusicItems = MusicRow::Items;
using MusicSearch = MusicRow::Search;
using SongParentRule = UPnPSongParent::Rule;

// One row per list: how it is browsed, counted and how its children read.
const UPnPMusicList kArtists = {CatalogueField::kMusicArtist,
                                &MusicGroupRow::name,
                                UPnPContainerKind::kArtists,
                                "Artist/",
                                "upnp:class = object.container.person.musicArtist",
                                true,
                                true,
                                "Artist Container Browse (%s)",
                                "Artist Container Browse Metadata %s",
                                "Artist Container Search (%s : %s)"};
// The title comes from row.album because an album row's name is its artist: groupItems writes
// row.name as the artist and creator of each album.
const UPnPMusicList kAlbums = {CatalogueField::kMusicAlbum,
                               &MusicGroupRow::album,
                               UPnPContainerKind::kAlbums,
                               "Album/",
                               "upnp:class = object.container.album.musicAlbum",
                               true,
                               false,
                               "Album Container Browse %s",
                               "Album Container Browse Metadata %s",
                               "Album Container Search (%s : %s)"};
const UPnPMusicList kGenres = {CatalogueField::kMusicGenre,
                               &MusicGroupRow::genre,
                               UPnPContainerKind::kGenres,
                               "Genre/",
                               "upnp:class = object.container.genre.musicGenre",
                               true,
                               false,
                               "Genre Container Search (%s)",
                               "Genre Container Browse Metadata %s",
                               "Genre Container Search (%s : %s)"};
// Composer rows carry their title in row.name, as artist rows do. The class in this criteria text
// only feeds the search a Browse runs; groupItems gives each child the class text the object was
// made with.
const UPnPMusicList kComposers = {CatalogueField::kMusicComposer,
                                  &MusicGroupRow::name,
                                  UPnPContainerKind::kComposers,
                                  "Composer/",
                                  "upnp:class = object.container.person.musicArtist",
                                  false,
                                  true,
                                  "Composer Container Browse (%s)",
                                  "Composer Container Browse Metadata %s",
                                  "Composer Container Search (%s : %s)"};

const UPnPSongSet kGenreSongs = {CatalogueField::kMusicGenre, "GenreSong", UPnPContainerKind::kGenres,
                                 "object.container.genre.musicGenre",
                                 false, "Genre Container Browse %s", "Genre Container Browse Meta Data %s"};
const UPnPSongSet kArtistSongs = {CatalogueField::kMusicArtist, "ArtistSong", UPnPContainerKind::kArtists,
                                  "object.container.person.musicArtist", false, "Artist Container Browse %s",
                                  "Artist Container Browse Meta Data %s"};
const UPnPSongSet kAlbumSongs = {CatalogueField::kMusicAlbum, "AlbumSong", UPnPContainerKind::kAlbums,
                                 "object.container.album.musicAlbum",
                                 true, "Album Container Browse %s", "Album Container Browse Meta Data %s"};
const UPnPSongSet kComposerSongs = {CatalogueField::kMusicComposer, "ComposerSong", UPnPContainerKind::kComposers,
                                    "object.container.artist.musicArtist", false, "Composer Container Browse %s",
                                    "Composer Container Browse Meta Data %s"};

// clang-format off
// A list of groups: browsed, its own search under the list's class criteria.
MusicRow GroupListObject(UPnPMusicKind kind, const UPnPMusicList& list) {
  // The traces, the criteria and preCreate are copied from the list, but the list itself is kept
  // by address. It has to outlive the rows, and it must be defined above kMusicRows so that its
  // fields are set before they are copied.
  return {.kind = kind, .browse = MusicBrowse::kOwnSearch, .items = MusicItems::kGroups, .search = MusicSearch::kOwn,
          .browseTrace = list.browseTrace, .metadataTrace = list.metadataTrace, .searchTrace = list.searchTrace,
          .browseCriteria = list.browseCriteria, .preCreate = list.preCreate, .list = &list};
}

// The songs of one group: browsed only.
MusicRow SongSetObject(UPnPMusicKind kind, const UPnPSongSet& set, const char* searchTrace = nullptr,
                       bool searched = true) {
  // With kFails a Search ends in the base class, which logs and returns -1, even where the row has
  // a search trace. searched = false goes further and keeps the object from matching any class
  // text, so it can only be reached by its id.
  return {.kind = kind, .browse = MusicBrowse::kSongSet, .items = MusicItems::kNone, .search = MusicSearch::kFails,
          .browseTrace = set.browseTrace, .metadataTrace = set.metadataTrace, .searchTrace = searchTrace,
          .searched = searched, .set = &set};
}

// A song object: browsed or searched, every song; its metadata names the parent.
MusicRow SongObject(UPnPMusicKind kind, UPnPSongParent parent, bool searched = true,
                    const char* metadataTrace = "Song List Browse Meta Data (%s)") {
  // kOwnSearch is here for BrowseMetaData, which goes on from it to songMetaData. A plain Browse
  // of a kSongs row ends in NoSuchObject, since an item has no children, so browseCriteria is not
  // used on that path.
  return {.kind = kind, .browse = MusicBrowse::kOwnSearch, .items = MusicItems::kSongs, .search = MusicSearch::kOwn,
          .browseTrace = "Song List Browse (%s)", .metadataTrace = metadataTrace,
          .searchTrace = "Song Search (%s : %s)", .browseCriteria = "object.item.audioItem", .searched = searched,
          .parent = parent};
}

// How each music object answers, one row per object in the order of UPnPMusicKind.
const MusicRow kMusicRows[] = {
    {.kind = UPnPMusicKind::kMusic, .browse = MusicBrowse::kMusicLists, .items = MusicItems::kNone,
     .search = MusicSearch::kFails, .browseTrace = "Music Container Browse (%s)",
     .metadataTrace = "Music Container Browse Meta Data (%s)"},
    {.kind = UPnPMusicKind::kAllMusic, .browse = MusicBrowse::kOwnSearch, .items = MusicItems::kAllMusic,
     .search = MusicSearch::kOwnEvenOnFailure, .browseTrace = "Song List Browse (%s)",
     .metadataTrace = "All Songs Container Browse Meta Data (%s)",
     .searchTrace = "All Music Container Search (%s : %s)", .browseCriteria = "object.item.audioItem"},
    GroupListObject(UPnPMusicKind::kArtists, kArtists),
    GroupListObject(UPnPMusicKind::kAlbums, kAlbums),
    GroupListObject(UPnPMusicKind::kGenres, kGenres),
    GroupListObject(UPnPMusicKind::kComposers, kComposers),
    SongSetObject(UPnPMusicKind::kGenreSongs, kGenreSongs, "Genre Song Container Search (%s : %s)"),
    // Searched, the artist list again, each artist with its genre.
    {.kind = UPnPMusicKind::kArtistSongs, .browse = MusicBrowse::kSongSet, .items = MusicItems::kGroups,
     .search = MusicSearch::kOwn, .browseTrace = kArtistSongs.browseTrace, .metadataTrace = kArtistSongs.metadataTrace,
     .searchTrace = "Artist Container Search (%s : %s)", .list = &kArtists, .withArtistFields = true,
     .set = &kArtistSongs},
    SongSetObject(UPnPMusicKind::kAlbumSongs, kAlbumSongs),
    SongSetObject(UPnPMusicKind::kComposerSongs, kComposerSongs, nullptr, false),
    SongObject(UPnPMusicKind::kSong, {SongParentRule::kOwnId}),
    SongObject(UPnPMusicKind::kAllMusicSong, {SongParentRule::kAllMusic}),
    SongObject(UPnPMusicKind::kArtistSong,
               {SongParentRule::kTag, "Artist/", CatalogueField::kMusicArtist, &XMusic::artist}),
    // Albums group by exact text.
    SongObject(UPnPMusicKind::kAlbumSong, {SongParentRule::kTag, "Album/", std::nullopt, &XMusic::album}),
    SongObject(UPnPMusicKind::kGenreSong,
               {SongParentRule::kTag, "Genre/", CatalogueField::kMusicGenre, &XMusic::genre}),
    SongObject(UPnPMusicKind::kComposerSong,
               {SongParentRule::kTag, "Composer/", CatalogueField::kMusicComposer, &XMusic::composer}, false),
    SongObject(UPnPMusicKind::kPlaylistSong, {SongParentRule::kPlaylist}, true, "Playlist Browse Meta Data (%s)"),
    {.kind = UPnPMusicKind::kPlaylists, .browse = MusicBrowse::kOwnSearch, .items = MusicItems::kPlaylists,
     .search = MusicSearch::kOwn, .browseTrace = "Playlist Container Browse (%s)",
     .metadataTrace = "Playlist Container Browse (%s)", .searchTrace = "Playlist Container Search (%s : %s)",
     .browseCriteria = "upnp:class = object.container.playlistContainer", .preCreate = true},
    {.kind = UPnPMusicKind::kPlaylist, .browse = MusicBrowse::kPlaylist, .items = MusicItems::kNone,
     .search = MusicSearch::kFails, .browseTrace = "Playlist Items Browse (%s)",
     .metadataTrace = "Playlist Items Browse Meta Data (%s)", .searchTrace = "Playlist Items Search (%s : %s)"},
    // No videos: searched, the empty result.
    {.kind = UPnPMusicKind::kVideos, .browse = MusicBrowse::kNone, .items = MusicItems::kNone,
     .search = MusicSearch::kOwnEvenOnFailure},
};
// clang-format on

static_assert(sizeof(kMusicRows) / sizeof(kMusicRows[0]) == static_cast<size_t>(UPnPMusicKind::kVideos) + 1,
              "one row per music object");

// A null format means the row logs nothing for this action, as with the videos row. The format has
// to hold exactly one %s. The id comes from the request, so it is escaped before it reaches the
// log.
void TraceMusicId(const char* format, const std::string& id) {
  if (format != nullptr) KIV_INFO_LIMITED(format, KivEscapedForLog(id, 1024).c_str());
}

}  // namespace

// Picks the row by the kind's numeric value, then checks that the row names the same kind. The
// static_assert on the table catches a wrong number of rows, but two swapped rows pass it and are
// caught only here. The result is null in that case, so the caller has to check it.
std::unique_ptr<HttpUPnPExtension> MakeUPnPMusicObject(const HttpUPnPExtension::Setup& setup, UPnPMusicKind kind) {
  const auto index = static_cast<size_t>(kind);
  // The rows are in the order of the kinds.
  if (index >= std::size(kMusicRows) || kMusicRows[index].kind != kind) {
    KIV_ERROR("No music object row %zu", index);
    return nullptr;
  }
  return std::make_unique<HttpUPnPMusicObject>(setup, kMusicRows[index]);
}

// ---- The dispatch ----

bool HttpUPnPMusicObject::MatchesClass(const std::string& classText, bool partial) const {
  // A row that is not searched matches no class text, exact or partial, whatever class it was made
  // with. It still answers actions that reach it by object id.
  return _row.searched && HttpUPnPExtension::MatchesClass(classText, partial);
}

// The row chooses the answer. A list has no listing code of its own for Browse: it runs its Search
// with the row's fixed criteria. A case that breaks out of the switch ends in the base class,
// which logs and returns -1.
int HttpUPnPMusicObject::Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) {
  TraceMusicId(_row.browseTrace, objectId);
  switch (_row.browse) {
    case Row::Browse::kNone:
      break;
    case Row::Browse::kMusicLists:
      return browseMusic(action, args);
    case Row::Browse::kOwnSearch:
      // A song is an item, and a list is named by its own id alone: neither has children
      // under another id.
      if (_row.items == Row::Items::kSongs || objectId != _objectId) return NoSuchObject(action, objectId);
      // This must come before the Search below, which may list songs through the buddy's
      // connection. It also stores in args whether the buddy is this installation, so the rest of
      // the request need not query the store again.
      if (_row.preCreate) PreCreateClientConnection(args);
      // The id equals _objectId here, so the search covers the whole list. Search writes its own
      // trace, so browsing a list whose row has a search trace logs two lines.
      return Search(action, objectId, _row.browseCriteria, args);
    case Row::Browse::kSongSet:
      return browseSongSet(action, objectId, args);
    case Row::Browse::kPlaylist:
      return browsePlaylist(action, objectId, args);
  }
  return HttpUPnPExtension::Browse(action, objectId, args);
}

// Follows the same row as Browse, but describes the object itself rather than its children. Rows
// with kOwnSearch are split once more by what they list, since a song, a list of groups and a list
// of playlists each get their count or parent in another way.
int HttpUPnPMusicObject::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                        const UPnPBrowseArguments& args) {
  TraceMusicId(_row.metadataTrace, objectId);
  switch (_row.browse) {
    case Row::Browse::kNone:
      break;
    case Row::Browse::kMusicLists:
      // Music's children are a fixed set, so their number is known without a query; the other
      // containers here have to ask the catalogue.
      return answerOne(action, args, UPnPContainerObject(UPnPContainerKind::kMusic, UPnPChildCount(UPnPContainerKind::kMusic)));
    case Row::Browse::kSongSet:
      return songSetMetaData(action, objectId, args);
    case Row::Browse::kPlaylist:
      return playlistMetaData(action, objectId, args);
    case Row::Browse::kOwnSearch:
      switch (_row.items) {
        case Row::Items::kNone:
          break;
        case Row::Items::kAllMusic: {
          const int32_t count = _clientCache->GetXFilesCount(CatalogueMedia::kMusic, _peerServerId, -1, GetRevision(),
                                                             {}, GetMusicProfile(action));
          return answerOne(action, args, UPnPContainerObject(UPnPContainerKind::kAllMusic, count));
        }
        case Row::Items::kGroups:
          return groupsMetaData(action, args);
        case Row::Items::kSongs:
          return songMetaData(action, objectId, args);
        case Row::Items::kPlaylists: {
          const int64_t count = PlaylistCount(*_clientCache, _peerServerId, GetRevision());
          return answerOne(action, args, UPnPContainerObject(UPnPContainerKind::kPlaylists, count));
        }
      }
      // Reached only from an item kind that broke out of the inner switch; it leads on to the base
      // class and its -1.
      break;
  }
  return HttpUPnPExtension::BrowseMetaData(action, objectId, args);
}

// Both kOwn and kOwnEvenOnFailure go through answerSearch and differ only in its last argument:
// whether a failed listing fails the action or is still sent as a reply. Rows with kFails fall
// through to the base class.
int HttpUPnPMusicObject::Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
                                const UPnPBrowseArguments& args) {
  // Some rows have no search trace, and a null format must not reach the log call. These formats
  // take two texts, the container id and the criteria, so they cannot go through TraceMusicId.
  if (_row.searchTrace != nullptr) {
    KIV_INFO_LIMITED(_row.searchTrace, KivEscapedForLog(containerId, 1024).c_str(),
                     KivEscapedForLog(criteria, 1024).c_str());
  }
  switch (_row.search) {
    case Row::Search::kFails:
      break;
    case Row::Search::kOwn:
      return answerSearch(action, containerId, criteria, args, false);
    case Row::Search::kOwnEvenOnFailure:
      // What was written before a failure is still sent.
      return answerSearch(action, containerId, criteria, args, true);
  }
  return HttpUPnPExtension::Search(action, containerId, criteria, args);
}

// Serves a caller that joins several containers' items into one document: it appends to didl and
// adds no frame. Whatever was written before a failure is appended too and both numbers are set,
// so the caller must look at the returned code to tell a partial answer.
int HttpUPnPMusicObject::SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                                     const std::string& criteria, const UPnPBrowseArguments& args,
                                     uint32_t& numberReturned, uint32_t& totalMatches) {
  if (_row.items == Row::Items::kNone) {
    return HttpUPnPExtension::SearchItems(didl, action, containerId, criteria, args, numberReturned, totalMatches);
  }
  const UPnPMusicAnswer answer = searchItems(action, containerId, criteria, args);
  didl += answer.didl;
  // Joined with other containers' items: held after all.
  if (answer.listing) TakeListing(answer.listing, didl);
  numberReturned = answer.numberReturned;
  totalMatches = answer.totalMatches;
  return answer.result;
}

// Unlike SearchItems, this leaves the action and the document alone and returns an answer holding
// either finished text or a listing to be read later. That lets answerSearch stream a long page,
// while SearchItems reads the same listing whole.
UPnPMusicAnswer HttpUPnPMusicObject::searchItems(const KivUpnpAction& action, const std::string& containerId,
                                                 const std::string& criteria, const UPnPBrowseArguments& args) const {
  // Both callers above turn away kNone rows before they get here, so the Failure below covers only
  // a row kind without a case.
  switch (_row.items) {
    case Row::Items::kNone:
      break;
    case Row::Items::kAllMusic:
      return allMusicItems(action, containerId, criteria, args);
    case Row::Items::kGroups:
      return groupItems(action, criteria, args);
    case Row::Items::kSongs:
      return songItems(action, criteria, args);
    case Row::Items::kPlaylists:
      return playlistContainers(action, args);
  }
  return UPnPMusicAnswer::Failure(-1);
}

// There are two paths: rows with items go through searchItems and may stream, the others through
// SearchItems into a held document. With evenOnFailure the listing's error code is dropped and the
// caller gets the code of setting the reply instead.
int HttpUPnPMusicObject::answerSearch(KivUpnpAction& action, const std::string& containerId,
                                      const std::string& criteria, const UPnPBrowseArguments& args,
                                      bool evenOnFailure) {
  if (_row.items != Row::Items::kNone) {
    // Its own items alone: a long list of them is sent as it is read.
    const UPnPMusicAnswer answer = searchItems(action, containerId, criteria, args);
    // An artist search whose count fails returns here with nothing set on the action. All Music
    // goes on and sends a complete document around whatever the answer holds, possibly no items at
    // all.
    if (answer.result != 0 && !evenOnFailure) return answer.result;
    return answerItems(action, answer);
  }
  // The videos row takes this path: the base SearchItems fails with -1, evenOnFailure lets that
  // pass, and the two numbers keep the zeros set here. The control point gets a framed document
  // with no objects.
  std::string didl;
  OpenDocument(didl);
  uint32_t numberReturned = 0;
  uint32_t totalMatches = 0;
  const int rc = SearchItems(didl, action, containerId, criteria, args, numberReturned, totalMatches);
  if (rc != 0 && !evenOnFailure) return rc;
  CloseDocument(didl);
  return SetBrowseResult(action, didl, numberReturned, totalMatches);
}

// Metadata is one object, so both NumberReturned and TotalMatches are 1. Nothing is set on the
// action until the object has been written, so a failed write leaves no half reply.
int HttpUPnPMusicObject::answerOne(KivUpnpAction& action, const UPnPBrowseArguments& args,
                                   const KivUpnpMediaObject& only) const {
  std::string didl;
  OpenDocument(didl);
  if (const int rc = KivDidlWriter::Write(only, args.filter, didl); rc != 0) return rc;
  CloseDocument(didl);
  return SetBrowseResult(action, didl, 1, 1);
}

// Either the listing or the text is used, not both: when a listing is set, answer.didl is ignored.
// Neither may contain the document's frame, because SetStreamedBrowseResult puts one around the
// listing and the code below puts one around the text.
int HttpUPnPMusicObject::answerItems(KivUpnpAction& action, const UPnPMusicAnswer& answer) const {
  if (answer.listing) {
    return SetStreamedBrowseResult(action, answer.listing, answer.numberReturned, answer.totalMatches,
                                   answer.listingMeasure);
  }
  std::string didl;
  OpenDocument(didl);
  didl += answer.didl;
  CloseDocument(didl);
  return SetBrowseResult(action, didl, answer.numberReturned, answer.totalMatches);
}

// ---- Music ("1") ----

int HttpUPnPMusicObject::browseMusic(KivUpnpAction& action, const UPnPBrowseArguments& args) const {
  // Profile, buddy and revision are taken once, so the counts of all children are asked for under
  // the same conditions even if the shared revision moves during the request.
  const XMusicProfile& profile = GetMusicProfile(action);
  CatalogueView& cache = *_clientCache;
  const int32_t peer = _peerServerId;
  const int32_t revision = GetRevision();
  const auto groupCount = [&](CatalogueField field) {
    return int64_t{cache.GetMusicGroupsCount(field, peer, {}, revision, profile)};
  };
  // The counting query of a child runs only when the child is written.
  const auto childCount = [&](UPnPContainerKind child) -> int64_t {
    switch (child) {
      case UPnPContainerKind::kAlbums:
        return groupCount(CatalogueField::kMusicAlbum);
      case UPnPContainerKind::kArtists:
        return groupCount(CatalogueField::kMusicArtist);
      case UPnPContainerKind::kGenres:
        return groupCount(CatalogueField::kMusicGenre);
      case UPnPContainerKind::kAllMusic:
        return cache.GetXFilesCountNoFilter(CatalogueMedia::kMusic, peer, -1, revision, profile);
      case UPnPContainerKind::kPlaylists:
        return PlaylistCount(cache, peer, revision);
      // Reached when a kind is among Music's listed children but has no case above. Such a child
      // is still listed, with a count of 0, so a new child needs a case here as well.
      default:
        KIV_ERROR("UPnP: the music listing has no count for container %s", UPnPContainer(child).id);
        return 0;
    }
  };
  constexpr int kChildren = UPnPChildCount(UPnPContainerKind::kMusic);
  UPnPMusicAnswer answer;
  answer.totalMatches = kChildren;
  // With StartingIndex 1 and RequestedCount 2, index 0 is skipped, 1 and 2 are written, and the
  // loop ends at 3. totalMatches was set before the loop and stays the full number, so the control
  // point knows there is more.
  for (int32_t index = 0; index < kChildren; ++index) {
    if (index < args.startingIndex) continue;
    // A count of 0 means no limit. The cast to a signed 64-bit type matters for a negative count:
    // 0 >= -1 holds and no child is written, whereas an unsigned 32-bit comparison would turn -1
    // into 4294967295 and never stop.
    if (args.requestedCount != 0 && static_cast<int64_t>(answer.numberReturned) >= args.requestedCount) break;
    // The dereference relies on index staying below kChildren, the count for this same container.
    const UPnPContainerKind child = *UPnPListedChild(UPnPContainerKind::kMusic, index);
    // Any code other than 0 fails the whole browse here, a full Result included, whereas
    // groupItems keeps the objects that fit.
    if (KivDidlWriter::Write(UPnPContainerObject(child, childCount(child)), args.filter, answer.didl) != 0) {
      return -1;
    }
    ++answer.numberReturned;
  }
  return answerItems(action, answer);
}

// ---- All Music ("4") ----

UPnPMusicAnswer HttpUPnPMusicObject::allMusicItems(const KivUpnpAction& action, const std::string& containerId,
                                                   const std::string& criteria, const UPnPBrowseArguments& args) const {
  FieldFilters filters;
  bool refIdFlag = false;
  // The return value is not used: the terms before a malformed one still filter. Browse depends on
  // this, as its criteria "object.item.audioItem" have no operator, fail at the first term and
  // leave no filters, which lists every song.
  if (!criteria.empty()) BuildSearchFilter(criteria, filters, refIdFlag);

  // "<kind>/<name>": the name is all the rest, "/" included.
  std::string_view id = containerId;
  // One leading slash is dropped, so "/Artist/X" and "Artist/X" read the same. Without this the
  // first slash found would be that one and the kind would be empty.
  if (!id.empty() && id.front() == '/') id.remove_prefix(1);
  const size_t slash = id.find('/');
  // Only the first slash splits: "Artist/AC/DC" gives the kind "Artist" and the name "AC/DC". An
  // id with no slash, or with a kind not handled below, adds no filter, and the songs are chosen
  // by the criteria alone.
  if (slash != std::string_view::npos) {
    const std::string kind = TrimName(id.substr(0, slash));
    const std::string_view rest = id.substr(slash + 1);
    static constexpr struct {
      const char* kind;
      CatalogueField field;
    } kKinds[] = {{"Artist", CatalogueField::kMusicArtist},
                  {"Album", CatalogueField::kMusicAlbum},
                  {"Genre", CatalogueField::kMusicGenre}};
    for (const auto& k : kKinds) {
      // This replaces a filter the criteria set on the same field, so the container's name wins.
      // Filters on other fields stay and narrow the songs further.
      if (kind == k.kind) filters[k.field] = FieldFilter{FILTER_EQUALS, TrimName(rest)};
    }
    // A playlist is looked up by name and answered from its own list, so the filters gathered
    // above are not applied. The name is passed as it stands, without TrimName.
    if (kind == "Playlist") {
      const std::string name(rest);
      const PlaylistRef playlist =
          FindPlaylist(*_clientCache, _peerServerId, GetRevision(), GetMusicProfile(action), name);
      return playlistItems(action, containerId, name, playlist.listId, playlist.count, args);
    }
  }
  const SongPage page = CountAndList(*_clientCache, _peerServerId, GetRevision(), filters, GetMusicProfile(action),
                                     args, args.SortOrder(), true);
  // The text, the number returned and the listing start empty, and addSongPage fills them in.
  // Returning before that call on failure still hands back the result code, which answerSearch
  // needs.
  UPnPMusicAnswer answer{page.result, {}, 0, page.totalMatches, {}, {}};
  if (page.result != 0) return answer;
  addSongPage(action, page, "4", "AllMusicSong", args, true, refIdFlag, answer);
  return answer;
}

// ---- Artists, Albums, Genres, Composers ----

int HttpUPnPMusicObject::groupsMetaData(KivUpnpAction& action, const UPnPBrowseArguments& args) const {
  const UPnPMusicList& list = *_row.list;
  // Counted with no filters, so the metadata gives the size of the whole list, whatever a search
  // of it would find.
  const int32_t count = _clientCache->GetMusicGroupsCount(list.field, _peerServerId, {},
                                                          GetRevision(), GetMusicProfile(action));
  return answerOne(action, args, UPnPContainerObject(list.container, count));
}

// Counts the groups, then reads one page of them and writes each as a container. It also serves
// the artist songs object, whose row points to the artist list and adds the artist and genre to
// each child.
UPnPMusicAnswer HttpUPnPMusicObject::groupItems(const KivUpnpAction& action, const std::string& criteria,
                                                const UPnPBrowseArguments& args) const {
  const UPnPMusicList& list = *_row.list;
  const XMusicProfile& profile = GetMusicProfile(action);
  // Read once, because the count and the rows are two separate calls and the shared revision can
  // change between them. Reading it again for the second call could set a total from one state of
  // the catalogue beside rows from another.
  const int32_t revision = GetRevision();
  FieldFilters filters;
  bool refIdFlag = false;
  if (list.readsCriteria && !criteria.empty()) BuildSearchFilter(criteria, filters, refIdFlag);
  const int32_t count =
      _clientCache->GetMusicGroupsCount(list.field, _peerServerId, filters, revision, profile);
  // A negative count means the query failed. It has to be caught before the cast below, which
  // would turn -1 into a total of 4294967295.
  if (count < 0) return UPnPMusicAnswer::Failure(-1);
  UPnPMusicAnswer answer;
  answer.totalMatches = static_cast<uint32_t>(count);
  const auto rows = _clientCache->GetMusicGroups(list.field, _peerServerId, filters, revision,
                                                 profile, args.Page());
  if (!rows) return UPnPMusicAnswer::Failure(-1);
  for (const MusicGroupRow& row : *rows) {
    // list.name is a pointer to a member, so the same loop reads the album, the genre or the name,
    // whichever holds this list's title.
    const std::string& name = row.*list.name;
    // The child's id is the prefix and the title: the album "Blue" becomes "Album/Blue".
    // allMusicItems splits ids of this form at the first slash, so the prefixes have to agree with
    // the kinds it knows.
    KivUpnpMediaObject child =
        Container(list.childPrefix + name, UPnPContainer(list.container).id, name, _upnpClass, row.trackCount);
    if (list.field == CatalogueField::kMusicAlbum) {
      child.artist = child.creator = row.name;
      child.album = row.album;
    } else if (_row.withArtistFields) {
      child.artist = child.creator = row.name;
      child.genre = row.genre;
    }
    const int rc = KivDidlWriter::Write(child, args.filter, answer.didl);
    // A full Result is a shorter page, not an error, so the loop ends before the code is stored.
    // If 3200 of 5000 rows fit, NumberReturned is 3200 while TotalMatches keeps the full count,
    // and the control point asks again from there.
    if (rc == KivDidlWriter::kResultFull) break;
    answer.result = rc;
    if (rc != 0) break;
    ++answer.numberReturned;
  }
  return answer;
}

namespace upnpmusic {

// Two passes in a fixed order: white space first, then quotes and parentheses. Spaces inside the
// quotes therefore stay: ' ("Blue ") ' becomes 'Blue ' with its last space. A text made only of
// stripped characters becomes empty.
std::string TrimName(std::string_view text) {
  // The lambda narrows text itself, through the reference, so the second pass starts from what the
  // first one left. The empty checks have to come first, because front and back of an empty view
  // are undefined.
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
  // The catalogue reports a failed count as a negative number; here that becomes 0, so a control
  // point is not shown a negative child count.
  object.childCount = childCount < 0 ? 0 : childCount;
  return object;
}

namespace {
// A page this long is about a megabyte of DIDL-Lite, and more in its reply.
std::atomic<uint32_t> gStreamedPageSongs{1000};
}  // namespace

// The threshold is atomic because connection threads read it while SetStreamedPageSongs may change
// it.
uint32_t StreamedPageSongs() { return gStreamedPageSongs.load(); }
// With 0 no page counts as short and every length reaches the threshold, so each page that may
// stream does, even an empty one.
void SetStreamedPageSongs(uint32_t songs) { gStreamedPageSongs.store(songs); }

// Decides between a streamed page and one read now. With the threshold at 1000 and 1800 matches,
// StartingIndex 500 and RequestedCount 2000 leave 1300 songs, so only the page's bounds are
// returned. From StartingIndex 1500 only 300 are left, and they are read here into files. A
// streamed page has no files, so callers must check streamed before using them.
SongPage CountAndList(CatalogueView& cache, int32_t peer, int32_t revision, const FieldFilters& filters,
                      const XMusicProfile& profile, const UPnPBrowseArguments& args, const CatalogueOrder& order,
                      bool mayStream) {
  SongPage page;
  // A page asked shorter than a streamed one is never streamed: its count comes with it.
  const bool shortPage = args.requestedCount > 0 && static_cast<uint32_t>(args.requestedCount) < StreamedPageSongs();
  // This count is needed only to find out how long the page really is. A short page skips it and
  // saves a query.
  if (mayStream && !shortPage) {
    const int32_t count = cache.GetXFilesCount(CatalogueMedia::kMusic, peer, -1, revision, filters, profile);
    if (count < 0) {
      page.result = -1;
      return page;
    }
    page.totalMatches = static_cast<uint32_t>(count);
  }
  // The page as the catalogue cuts it: from StartingIndex, RequestedCount songs (0: all).
  const uint32_t first = static_cast<uint32_t>(std::max(args.startingIndex, 0));
  // The comparison guards an unsigned subtraction: StartingIndex 1900 of 1800 songs gives 0, where
  // 1800 - 1900 would wrap to more than four billion and the page would be streamed. For a short
  // page this value plays no part, since the test below excludes it.
  const uint32_t left = first < page.totalMatches ? page.totalMatches - first : 0;
  const uint32_t songs = args.requestedCount > 0 ? std::min(left, static_cast<uint32_t>(args.requestedCount)) : left;
  if (mayStream && !shortPage && songs >= StreamedPageSongs()) {
    // The songs are read later, while the reply is sent, so the page takes along the filters, the
    // order and its bounds. No song has been read at this point, and totalMatches is the count
    // made above.
    page.streamed = true;
    page.first = first;
    page.songs = songs;
    page.filters = filters;
    page.order = order;
    return page;
  }
  // The count and the page from one read transaction: a rewrite between them would make
  // TotalMatches disagree with the items.
  int32_t again = -1;
  // again starts at -1, so a call that leaves it unset reads as a failure below. A null page from
  // args.Page() asks for every song.
  cache.GetXFilesAndCount(CatalogueMedia::kMusic, peer, -1, revision, filters, page.files, profile, args.Page(), order,
                          again);
  if (again < 0) {
    page.result = -1;
    return page;
  }
  // This replaces the earlier count, if one was made, because only this one is sure to belong to
  // the songs in files.
  page.totalMatches = static_cast<uint32_t>(again);
  return page;
}

}  // namespace upnpmusic
