// The songs-of containers ("Genre/<name>" ...), the song objects, and the songs of any
// object as music items.
#include <span>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "HttpKit/KivUrl.h"
#include "HttpServer/HttpUPnPMusicObjects.h"
#include "HttpServer/HttpUPnPMusicSupport.h"
#include "HttpServer/HttpUPnPServer.h"
#include "HttpServer/UPnPMusicItems.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "UPnPKit/KivUpnpAction.h"
#include "Xml/XMusicProfile.h"

using namespace upnpmusic;

// Each song answer in this file ends here. Items are appended to didl and counted in count. If
// Resolve fails, its code is returned before either is touched. parentId becomes the items'
// parent. idBase is either a base that the song's file id is appended to (appendFileId true) or,
// as in HttpUPnPSongs::BrowseMetaData, the complete id of the one song.
int HttpUPnPExtension::AddMusicItems(const KivUpnpAction& action, std::span<const XFile> files,
                                     std::string_view parentId, std::string_view idBase, std::string& didl,
                                     const UPnPBrowseArguments& args, uint32_t& count, bool appendFileId,
                                     bool withRefId) const {
  // Once per call, whatever the number of songs: the profile, the buddy and the host.
  UPnPMusicRequest request;
  if (const int rc = request.Resolve(*_clientCache, _peerServerId, action.GetRequest(), action.GetContext(),
                                     _server != nullptr ? &_server->GetInterfaceAddresses() : nullptr);
      rc != 0) {
    return rc;
  }
  // Without a server, or with an album art URL that does not parse, the port keeps its default;
  // only the peer server id is set in every case.
  UPnPMusicUrls urls;
  urls.peerServerId = _peerServerId;
  if (_server != nullptr) {
    KivUrl base;
    if (base.Parse(_server->GetAlbumArtUrl()) == 0) urls.port = base.GetPort();
    urls.emulateMediaConnect = _server->IsEmulatingMediaConnect();
  }
  UPnPMusicItemWriter writer(urls, request, args.filterText);
  return writer.Add(files, parentId, idBase, appendFileId, withRefId, didl, count);
}

// ---- Songs-of containers ----

namespace {

// The values are the column filtered on, the base of the item ids, the parent container's id, the
// UPnP class, whether album fields are filled in, and two trace texts. Browse and BrowseMetaData
// use those texts as format strings with a single string argument, so each must hold exactly one
// %s.
const UPnPSongSet kGenreSongs = {"MusicGenre", "GenreSong", "5", "object.container.genre.musicGenre", false,
                                 "Genre Container Browse %s", "Genre Container Browse Meta Data %s"};
const UPnPSongSet kArtistSongs = {"MusicArtist", "ArtistSong", "6", "object.container.person.musicArtist", false,
                                  "Artist Container Browse %s", "Artist Container Browse Meta Data %s"};
// The only set with the album flag on: BrowseMetaData then looks the album up to add artist,
// creator and album name.
const UPnPSongSet kAlbumSongs = {"MusicAlbum", "AlbumSong", "7", "object.container.album.musicAlbum", true,
                                 "Album Container Browse %s", "Album Container Browse Meta Data %s"};
const UPnPSongSet kComposerSongs = {"MusicComposer", "ComposerSong", "108", "object.container.artist.musicArtist",
                                    false, "Composer Container Browse %s", "Composer Container Browse Meta Data %s"};

}  // namespace

HttpUPnPSongSetContainer::HttpUPnPSongSetContainer(const Setup& setup, const UPnPSongSet& set)
    : HttpUPnPExtension(setup), _songSet(set) {}
HttpUPnPGenreSongsContainer::HttpUPnPGenreSongsContainer(const Setup& setup)
    : HttpUPnPSongSetContainer(setup, kGenreSongs) {}
// Lets a derived container keep the refusing Search and SearchItems of this class while listing by
// another column.
HttpUPnPGenreSongsContainer::HttpUPnPGenreSongsContainer(const Setup& setup, const UPnPSongSet& set)
    : HttpUPnPSongSetContainer(setup, set) {}
HttpUPnPArtistSongsContainer::HttpUPnPArtistSongsContainer(const Setup& setup)
    : HttpUPnPSongSetContainer(setup, kArtistSongs) {}
HttpUPnPAlbumSongsContainer::HttpUPnPAlbumSongsContainer(const Setup& setup)
    : HttpUPnPSongSetContainer(setup, kAlbumSongs) {}
// Built on the genre container, not on the plain song set, so a composer container refuses
// searches in the same way.
HttpUPnPComposerSongsContainer::HttpUPnPComposerSongsContainer(const Setup& setup)
    : HttpUPnPGenreSongsContainer(setup, kComposerSongs) {}

// Answers one page of the songs in a group. The part of the object id after the container's own
// prefix is the group's name, so "Genre/Rock" becomes the filter MusicGenre equals "Rock".
// CountAndList fills in the page of files as well as the size of the whole group.
int HttpUPnPSongSetContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                     const UPnPBrowseArguments& args) {
  KIV_INFO(_songSet.browseTrace, KivEscapedForLog(objectId, 1024).c_str());
  PreCreateClientConnection();
  const FieldFilters filters = {{_songSet.column, {FILTER_EQUALS, std::string(UPnPIdKey(objectId, _objectId))}}};
  std::vector<XFile> files;
  uint32_t totalMatches = 0;
  // A failed query returns -1 here, before the empty-group check, so an error is not mistaken for
  // an object that does not exist.
  if (CountAndList(*_clientCache, _peerServerId, GetRevision(), filters, GetMusicProfile(action), args,
                   args.SortOrder(), files, totalMatches) != 0) {
    return -1;
  }
  // A group exists through its songs.
  if (totalMatches == 0) return NoSuchObject(action, objectId);
  std::string didl;
  OpenDocument(didl);
  uint32_t numberReturned = 0;
  // What was written before a failure is sent.
  AddMusicItems(action, files, objectId, _songSet.itemBase, didl, args, numberReturned, true, true);
  CloseDocument(didl);
  // The two numbers differ when the group is larger than the page: 20 items out of 150 are
  // reported as 20 and 150, which tells the control point to ask for more.
  return SetBrowseResult(action, didl, numberReturned, totalMatches);
}

// Describes the group itself, not its songs. It uses the same column and key as Browse, so both
// agree on whether the group exists; the song count goes into the container object.
int HttpUPnPSongSetContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                             const UPnPBrowseArguments& args) {
  KIV_INFO(_songSet.metadataTrace, KivEscapedForLog(objectId, 1024).c_str());
  const std::string key(UPnPIdKey(objectId, _objectId));
  const FieldFilters filters = {{_songSet.column, {FILTER_EQUALS, key}}};
  const XMusicProfile& profile = GetMusicProfile(action);
  const int32_t count = _clientCache->GetXFilesCount(1, _peerServerId, -1, GetRevision(), filters, profile);
  // Zero (no song carries the key) and a negative count get the same answer.
  if (count <= 0) return NoSuchObject(action, objectId);
  KivUpnpMediaObject container = Container(objectId, _songSet.parentId, key, _songSet.upnpClass, count);
  if (_songSet.albumFields) {
    const auto albums = _clientCache->GetAlbums(_peerServerId, filters, GetRevision(), profile, nullptr);
    // Only logged, the request goes on: with several rows the first one supplies the artist, with
    // none the block below is skipped.
    if (albums->size() != 1) KIV_ERROR("Assertion failure <%s>", "albumNames->size() == 1");
    // An album no row names keeps its key as title and goes without artist.
    if (!albums->empty()) {
      container.artist = container.creator = albums->front().name;
      container.album = albums->front().album;
    }
  }
  return AnswerOne(*this, action, args, container);
}

// Searching inside a genre is refused with -1 and leaves the action untouched. The composer
// container inherits this.
int HttpUPnPGenreSongsContainer::Search(KivUpnpAction&, const std::string& containerId, const std::string&,
                                        const UPnPBrowseArguments&) {
  KIV_ERROR("Genre Song Container Search %s", KivEscapedForLog(containerId, 1024).c_str());
  return -1;
}

// Both counters are cleared before the refusal, so a caller that reads them despite the -1 finds
// zeros and not old values.
int HttpUPnPGenreSongsContainer::SearchItems(std::string&, KivUpnpAction&, const std::string&, const std::string&,
                                             const UPnPBrowseArguments&, uint32_t& numberReturned,
                                             uint32_t& totalMatches) {
  numberReturned = 0;
  totalMatches = 0;
  return -1;
}

// No class matches, exact or otherwise, so a lookup by class does not choose the composer
// container.
bool HttpUPnPComposerSongsContainer::MatchesClass(const std::string&, bool) const { return false; }

int HttpUPnPArtistSongsContainer::Search(KivUpnpAction& action, const std::string& containerId,
                                         const std::string& criteria, const UPnPBrowseArguments& args) {
  KIV_ERROR("Artist Container Search %s", KivEscapedForLog(containerId, 1024).c_str());
  return AnswerSearch(*this, action, containerId, criteria, args, false);
}

// Finds artists, not songs: WriteGroups works on the artists list and writes groups of this
// container's class. containerId only goes to the log, so the criteria alone narrow the result.
int HttpUPnPArtistSongsContainer::SearchItems(std::string& didl, KivUpnpAction& action,
                                              const std::string& containerId, const std::string& criteria,
                                              const UPnPBrowseArguments& args, uint32_t& numberReturned,
                                              uint32_t& totalMatches) {
  KIV_INFO("Artist Container Search (%s : %s)", KivEscapedForLog(containerId, 1024).c_str(),
           KivEscapedForLog(criteria, 1024).c_str());
  const GroupListing on{*_clientCache, _peerServerId, GetRevision(), GetMusicProfile(action), _upnpClass};
  return WriteGroups(on, ArtistsList(), true, didl, criteria, args, numberReturned, totalMatches);
}

// ---- Songs ----

int HttpUPnPSongs::Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) {
  // A browse is a search with a fixed criterion for audio items, so paging, counting and the
  // answer itself have a single path through Search.
  KIV_INFO("Song List Browse (%s)", KivEscapedForLog(objectId, 1024).c_str());
  return Search(action, objectId, "object.item.audioItem", args);
}

int HttpUPnPSongs::Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
                          const UPnPBrowseArguments& args) {
  KIV_INFO("Song Search (%s : %s)", KivEscapedForLog(containerId, 1024).c_str(),
           KivEscapedForLog(criteria, 1024).c_str());
  return AnswerSearch(*this, action, containerId, criteria, args, false);
}

// Lists the songs that match the criteria across the whole catalogue; the container id is not
// used. The items get parent "4" and ids based on "AllMusicSong", and "4" is also the parent
// HttpUPnPAllMusicSong reports, so an item found here and its later metadata name the same parent.
int HttpUPnPSongs::SearchItems(std::string& didl, KivUpnpAction& action, const std::string&,
                               const std::string& criteria, const UPnPBrowseArguments& args,
                               uint32_t& numberReturned, uint32_t& totalMatches) {
  numberReturned = 0;
  totalMatches = 0;
  FieldFilters filters;
  bool refIdFlag = false;
  BuildSearchFilter(criteria, filters, refIdFlag);
  // Criteria that set this flag get a successful, empty result: both counters are already zero and
  // nothing is added to didl.
  if (refIdFlag) return 0;
  std::vector<XFile> files;
  // The null stands where the song set containers pass args.SortOrder(), so a requested order is
  // not applied to this list.
  if (CountAndList(*_clientCache, _peerServerId, GetRevision(), filters, GetMusicProfile(action), args, nullptr,
                   files, totalMatches) != 0) {
    return -1;
  }
  // Unlike in the song set's Browse, a failure while writing the items is handed to the caller.
  return AddMusicItems(action, files, "4", "AllMusicSong", didl, args, numberReturned, true, false);
}

// First of the two steps a derived song class can replace: it takes the file id from the object
// id. False means the key is not a song key, and BrowseMetaData answers that there is no such
// object.
bool HttpUPnPSongs::FileIdOf(const std::string& objectId, uint32_t& fileId) const {
  return ReadUPnPSongKey(UPnPIdKey(objectId, _objectId), fileId);
}

// Second replaceable step: the parent id written into the item. This default names the object
// itself; the all-music, tagged and playlist songs each supply their real container.
std::string HttpUPnPSongs::ParentOf(const KivUpnpAction&, const std::string& objectId, const XFile&) const {
  return objectId;
}

// Shared by all the song classes. FileIdOf reads the file id, the cache looks the song up,
// ParentOf names its container and AddMusicItems writes the single item.
int HttpUPnPSongs::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                  const UPnPBrowseArguments& args) {
  KIV_INFO("Song List Browse Meta Data (%s)", KivEscapedForLog(objectId, 1024).c_str());
  uint32_t fileId = 0;
  std::unique_ptr<XFile> song;
  if (FileIdOf(objectId, fileId)) song = _clientCache->GetMusicXFileById(_peerServerId, fileId, GetRevision());
  // song is null both when the id could not be read and when the cache has no such song, so one
  // check covers the two cases.
  if (song == nullptr) return NoSuchObject(action, objectId);
  std::string didl;
  OpenDocument(didl);
  uint32_t found = 0;
  // The span covers just this song. objectId is passed as the complete item id with nothing
  // appended, so the item comes back under exactly the id that was asked for.
  if (const int rc = AddMusicItems(action, {song.get(), 1}, ParentOf(action, objectId, *song), objectId, didl, args,
                                   found, false, false);
      rc != 0) {
    return rc;
  }
  CloseDocument(didl);
  return SetBrowseResult(action, didl, found, found);
}

std::string HttpUPnPAllMusicSong::ParentOf(const KivUpnpAction&, const std::string&, const XFile&) const {
  return "4";
}

// tag is a pointer to the XMusic field that holds the group's name, which lets one class serve
// album, artist, genre and composer. column may be null, meaning that names are used as they are.
// The pointer is kept, so the text must outlive the object, as the literals below do.
HttpUPnPTaggedSong::HttpUPnPTaggedSong(const Setup& setup, const char* parentPrefix, const char* column,
                                       std::string XMusic::*tag)
    : HttpUPnPSongs(setup), _parentPrefix(parentPrefix), _column(column), _tag(tag) {}

std::string HttpUPnPTaggedSong::ParentOf(const KivUpnpAction& action, const std::string&, const XFile& song) const {
  // A file without music data counts as having an empty tag.
  const std::string tag = song.music ? (*song.music).*_tag : std::string();
  // Spellings of one group ("The Beatles", "Beatles, The") are one container, named as the
  // list names it; a tag no group holds keeps its own text. Albums group by exact text.
  std::string name;
  // If the artists list names a group "The Beatles", a song tagged "Beatles, The" gets the parent
  // "Artist/The Beatles". Without the lookup it would point to a container id that differs from
  // the listed one.
  if (_column == nullptr ||
      !_clientCache->GetMusicGroupName(_column, _peerServerId, tag, GetRevision(), GetMusicProfile(action), name)) {
    name = tag;
  }
  return _parentPrefix + name;
}

// The null column skips the group lookup, so the parent is "Album/" followed by the tag exactly as
// stored.
HttpUPnPAlbumSong::HttpUPnPAlbumSong(const Setup& setup)
    : HttpUPnPTaggedSong(setup, "Album/", nullptr, &XMusic::album) {}
// Here and for genre and composer below, the column is the one the matching song set filters on.
// They must stay equal, or a song's parent id would lead to a container that does not list it.
HttpUPnPArtistSong::HttpUPnPArtistSong(const Setup& setup)
    : HttpUPnPTaggedSong(setup, "Artist/", "MusicArtist", &XMusic::artist) {}
HttpUPnPGenreSong::HttpUPnPGenreSong(const Setup& setup)
    : HttpUPnPTaggedSong(setup, "Genre/", "MusicGenre", &XMusic::genre) {}
HttpUPnPComposerSong::HttpUPnPComposerSong(const Setup& setup)
    : HttpUPnPTaggedSong(setup, "Composer/", "MusicComposer", &XMusic::composer) {}

bool HttpUPnPComposerSong::MatchesClass(const std::string&, bool) const { return false; }

// ---- Playlist songs ----

bool HttpUPnPPlaylistSong::FileIdOf(const std::string& objectId, uint32_t& fileId) const {
  // The key holds a playlist part and a file part; only the file part is the song key. A key that
  // does not split is logged and refused, which ends as "no such object".
  std::string_view playlist, file;
  if (!SplitPlaylistSongKey(UPnPIdKey(objectId, _objectId), playlist, file)) {
    KIV_ERROR("Assertion failure <%s>", "components.size() == 3");
    return false;
  }
  return ReadUPnPSongKey(file, fileId);
}

// The split is not checked again: BrowseMetaData comes here only after FileIdOf has split the same
// key successfully.
std::string HttpUPnPPlaylistSong::ParentOf(const KivUpnpAction&, const std::string& objectId, const XFile&) const {
  std::string_view playlist, file;
  SplitPlaylistSongKey(UPnPIdKey(objectId, _objectId), playlist, file);
  return "Playlist/" + std::string(playlist);
}

// Adds only its own trace line; the base method does the work and calls back into the FileIdOf and
// ParentOf above.
int HttpUPnPPlaylistSong::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                         const UPnPBrowseArguments& args) {
  KIV_INFO("Playlist Browse Meta Data (%s)", KivEscapedForLog(objectId, 1024).c_str());
  return HttpUPnPSongs::BrowseMetaData(action, objectId, args);
}
