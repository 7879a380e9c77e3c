// The buddy's playlists ("All Playlists", "Playlist/<name>") and their songs.
#include <algorithm>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/UPnP/HttpUPnPMusicObjects.h"
#include "HttpServer/UPnP/HttpUPnPMusicSupport.h"
#include "HttpServer/UPnP/UPnPMusicItems.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XMusicProfile.h"

using namespace upnpmusic;

namespace {

constexpr const char* kPlaylistClass = "object.container.playlistContainer";
// The parent every playlist names.
constexpr const char* kPlaylistsId = UPnPContainer(UPnPContainerKind::kPlaylists).id;

}  // namespace

// Lists one page of playlists as containers. With 25 names, a start of 20 and a count of 10, the
// loop writes indexes 20 to 24 and reports 5 returned of 25.
UPnPMusicAnswer HttpUPnPMusicObject::playlistContainers(const KivUpnpAction& action,
                                                        const UPnPBrowseArguments& args) const {
  UPnPMusicAnswer answer;
  const auto names = _clientCache->GetListNames(_peerServerId, GetRevision(), kPlaylistCollection);
  answer.totalMatches = static_cast<uint32_t>(names->size());
  // The total is set before this exit, so a negative count still learns how many playlists there
  // are.
  if (args.requestedCount < 0) return answer;
  const XMusicProfile& profile = GetMusicProfile(action);
  for (size_t index = static_cast<size_t>(std::max(args.startingIndex, 0)); index < names->size(); ++index) {
    // A count of 0 means no limit, so the check is skipped and the loop runs to the last name.
    if (args.requestedCount != 0 && answer.numberReturned >= static_cast<uint32_t>(args.requestedCount)) break;
    const auto& [listId, name] = (*names)[index];
    // Costs a catalogue count for each playlist listed, which is why it stands inside the page
    // loop and not over all names.
    const uint32_t songs = PlaylistSongCount(*_clientCache, _peerServerId, GetRevision(), profile, listId);
    // All Playlists' id whatever id was browsed: the parent the playlist's own metadata names.
    const int rc = KivDidlWriter::Write(Container("Playlist/" + name, kPlaylistsId, name, kPlaylistClass, songs),
                                        args.filter, answer.didl);
    // A full result ends the page without an error: answer.result stays 0 and this playlist is not
    // counted, so the client can ask for it with the next page. Any other non-zero code ends the
    // loop as a failure.
    if (rc == KivDidlWriter::kResultFull) break;
    answer.result = rc;
    if (rc != 0) break;
    ++answer.numberReturned;
  }
  return answer;
}

// Reads one page of songs. The total comes from the caller's count, because files holds no more
// than the page.
UPnPMusicAnswer HttpUPnPMusicObject::playlistItems(const KivUpnpAction& action, const std::string& containerId,
                                                   const std::string& name, uint32_t listId, uint32_t count,
                                                   const UPnPBrowseArguments& args) const {
  std::vector<XFile> files;
  if (!_clientCache->GetXFilesInPlaylist(CatalogueMedia::kMusic, _peerServerId, files, listId, GetRevision(),
                                         GetMusicProfile(action), args.Page())) {
    KIV_ERROR("UPnP: the items of playlist %u of buddy %d were not read", listId, static_cast<int>(_peerServerId));
  }
  UPnPMusicAnswer answer;
  answer.totalMatches = count;
  // The song ids are built on the playlist's name, not on listId, so they stay in line with the
  // "Playlist/<name>" ids.
  addSongs(action, files, containerId, "PlaylistSong/" + name, args, true, true, answer);
  return answer;
}

// Resolves the name to a list id and answers with a page of its songs. An id without a name is
// only warned about here; the lookup then decides.
int HttpUPnPMusicObject::browsePlaylist(KivUpnpAction& action, const std::string& objectId,
                                        const UPnPBrowseArguments& args) const {
  PreCreateClientConnection(args);
  // The name is all the rest of the id, "/" included.
  if (objectId.size() <= _objectId.size() + 1)
    KIV_WARNING_LIMITED("UPnP: object id <%s> names no playlist", KivEscapedForLog(objectId, 512).c_str());
  const std::string name(UPnPIdKey(objectId, _objectId));
  const PlaylistRef playlist = FindPlaylist(*_clientCache, _peerServerId, GetRevision(), GetMusicProfile(action), name);
  // List id 0 is how FindPlaylist says that no such playlist exists.
  if (playlist.listId == 0) return NoSuchObject(action, objectId);
  const UPnPMusicAnswer answer = playlistItems(action, objectId, name, playlist.listId, playlist.count, args);
  if (answer.result != 0) return answer.result;
  return answerItems(action, answer);
}

int HttpUPnPMusicObject::playlistMetaData(KivUpnpAction& action, const std::string& objectId,
                                          const UPnPBrowseArguments& args) const {
  const std::string name(UPnPIdKey(objectId, _objectId));
  const PlaylistRef playlist = FindPlaylist(*_clientCache, _peerServerId, GetRevision(), GetMusicProfile(action), name);
  if (playlist.listId == 0) return NoSuchObject(action, objectId);
  // Answers under the id the client sent, with the same parent and class as in the playlists'
  // listing, so both views of a playlist agree.
  return answerOne(action, args, Container(objectId, kPlaylistsId, name, kPlaylistClass, playlist.count));
}

namespace upnpmusic {

int64_t PlaylistCount(CatalogueView& cache, int32_t peer, int32_t revision) {
  return static_cast<int64_t>(cache.GetListNames(peer, revision, kPlaylistCollection)->size());
}

// Number of songs in one list as the profile sees them. The id for all songs is no stored list, so
// it is counted over the whole music catalogue.
uint32_t PlaylistSongCount(CatalogueView& cache, int32_t peer, int32_t revision, const XMusicProfile& profile,
                           uint32_t listId) {
  const int32_t count = listId == ALL_LIST_ID
                            ? cache.GetXFilesCountNoFilter(CatalogueMedia::kMusic, peer, -1, revision, profile)
                            : cache.getDaapRealContainerById(peer, listId, revision, profile);
  // A negative count becomes 0; cast directly, -1 would be reported as 4294967295 songs.
  return count < 0 ? 0 : static_cast<uint32_t>(count);
}

// Looks a playlist up by name and counts its songs. Callers must test listId before they use
// count.
PlaylistRef FindPlaylist(CatalogueView& cache, int32_t peer, int32_t revision, const XMusicProfile& profile,
                         const std::string& name) {
  PlaylistRef playlist;
  // "All" is matched exactly, case included, and never looked up, so it takes precedence over a
  // stored playlist of that name.
  if (name == "All") {
    playlist.listId = ALL_LIST_ID;
  } else if (!cache.GetListIdByName(peer, name, playlist.listId, kPlaylistCollection) || playlist.listId == 0) {
    KIV_WARNING_LIMITED("UPnP: buddy %d has no playlist <%s>", static_cast<int>(peer),
                        KivEscapedForLog(name, 512).c_str());
    // Set again because the failed lookup was given listId to write to; callers rely on 0 meaning
    // none.
    playlist.listId = 0;
  }
  playlist.count = PlaylistSongCount(cache, peer, revision, profile, playlist.listId);
  return playlist;
}

}  // namespace upnpmusic
