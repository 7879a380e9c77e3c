// The buddy's playlists ("All Playlists", "Playlist/<name>") and the empty videos.
#include <algorithm>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "HttpServer/HttpUPnPMusicObjects.h"
#include "HttpServer/HttpUPnPMusicSupport.h"
#include "HttpServer/UPnPMusicItems.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XMusicProfile.h"

using namespace upnpmusic;

namespace {

// Given to a playlist both when it is listed and in its own metadata, so that the two descriptions
// agree.
constexpr const char* kPlaylistClass = "object.container.playlistContainer";

}  // namespace

int HttpUPnPPlaylistContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                      const UPnPBrowseArguments& args) {
  KIV_INFO("Playlist Container Browse (%s)", KivEscapedForLog(objectId, 1024).c_str());
  // The connection is prepared before the listing is read; a direct Search or a metadata request
  // does not do this.
  PreCreateClientConnection();
  // SearchItems does not read the criteria, so this text matters only to the log line in Search.
  return Search(action, objectId, "upnp:class = object.container.playlistContainer", args);
}

int HttpUPnPPlaylistContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                              const UPnPBrowseArguments& args) {
  KIV_INFO("Playlist Container Browse (%s)", KivEscapedForLog(objectId, 1024).c_str());
  // The child count is the number of playlists, not of songs.
  const int64_t count = PlaylistCount(*_clientCache, _peerServerId, GetRevision());
  return AnswerOne(*this, action, args, Container("13", "1", "All Playlists", "object.container", count));
}

int HttpUPnPPlaylistContainer::Search(KivUpnpAction& action, const std::string& containerId,
                                      const std::string& criteria, const UPnPBrowseArguments& args) {
  KIV_INFO("Playlist Container Search (%s : %s)", KivEscapedForLog(containerId, 1024).c_str(),
           KivEscapedForLog(criteria, 1024).c_str());
  // With false, a failed SearchItems is returned as an error and no partial list is sent.
  return AnswerSearch(*this, action, containerId, criteria, args, false);
}

// Pages through the buddy's playlist names in the order the cache gives them. With 5 names, a
// start of 1 and a count of 2, it writes indexes 1 and 2 and reports 2 returned of 5 matches.
int HttpUPnPPlaylistContainer::SearchItems(std::string& didl, KivUpnpAction& action, const std::string&,
                                           const std::string&, const UPnPBrowseArguments& args,
                                           uint32_t& numberReturned, uint32_t& totalMatches) {
  numberReturned = 0;
  totalMatches = 0;
  const auto names = _clientCache->GetListNames(_peerServerId, GetRevision(), kPlaylistCollection);
  // Set before any paging, so the total is right even when the page is empty.
  totalMatches = static_cast<uint32_t>(names->size());
  if (args.requestedCount < 0) return 0;
  const XMusicProfile& profile = GetMusicProfile(action);
  // A negative start counts as 0; a start at or past the end skips the loop and still succeeds.
  for (size_t index = static_cast<size_t>(std::max(args.startingIndex, 0)); index < names->size(); ++index) {
    // A count of 0 means no limit. The check comes before the song count below, so playlists
    // beyond the page cost no query.
    if (args.requestedCount != 0 && numberReturned >= static_cast<uint32_t>(args.requestedCount)) break;
    const auto& [listId, name] = (*names)[index];
    const uint32_t songs = PlaylistSongCount(*_clientCache, _peerServerId, GetRevision(), profile, listId);
    // "13" whatever id was browsed: the parent the playlist's own metadata names.
    if (const int rc = KivDidlWriter::Write(Container("Playlist/" + name, "13", name, kPlaylistClass, songs),
                                            args.filter, didl);
        rc != 0) {
      return rc;
    }
    // Counted only after a successful write.
    ++numberReturned;
  }
  return 0;
}

// Resolves the name to a list, fetches one page of its files and writes them as songs. For
// "Playlist/Road/Trip" the name is "Road/Trip".
int HttpUPnPPlaylistItems::Browse(KivUpnpAction& action, const std::string& objectId,
                                  const UPnPBrowseArguments& args) {
  KIV_INFO("Playlist Items Browse (%s)", KivEscapedForLog(objectId, 1024).c_str());
  PreCreateClientConnection();
  // The name is all the rest of the id, "/" included.
  if (objectId.size() <= _objectId.size() + 1) KIV_ERROR("Assertion failure <%s>", "components.size() == 2");
  const std::string name(UPnPIdKey(objectId, _objectId));
  const XMusicProfile& profile = GetMusicProfile(action);
  const PlaylistRef playlist = FindPlaylist(*_clientCache, _peerServerId, GetRevision(), profile, name);
  // List id 0 marks an unknown name, so it must be caught before the files are fetched.
  if (playlist.listId == 0) return NoSuchObject(action, objectId);
  std::vector<XFile> files;
  // A false return is logged and the method carries on with files as it stands.
  if (!_clientCache->GetXFilesInPlaylist(1, _peerServerId, files, playlist.listId, GetRevision(), profile,
                                         args.Page())) {
    KIV_ERROR("Assertion failure <%s>", "playlistExists");
  }
  std::string didl;
  OpenDocument(didl);
  uint32_t numberReturned = 0;
  // The browsed id becomes the parent of the songs, and their own ids start with "PlaylistSong/"
  // and the name.
  if (const int rc = AddMusicItems(action, files, objectId, "PlaylistSong/" + name, didl, args, numberReturned, true,
                                   true);
      rc != 0) {
    return rc;
  }
  CloseDocument(didl);
  // The total is the whole playlist's count, not the page's: 10 songs from a list of 40 are
  // reported as 10 and 40.
  return SetBrowseResult(action, didl, numberReturned, playlist.count);
}

int HttpUPnPPlaylistItems::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                          const UPnPBrowseArguments& args) {
  KIV_INFO("Playlist Items Browse Meta Data (%s)", KivEscapedForLog(objectId, 1024).c_str());
  const std::string name(UPnPIdKey(objectId, _objectId));
  const PlaylistRef playlist = FindPlaylist(*_clientCache, _peerServerId, GetRevision(), GetMusicProfile(action), name);
  if (playlist.listId == 0) return NoSuchObject(action, objectId);
  // The id is echoed as asked, and parent "13" matches what the All Playlists listing writes.
  return AnswerOne(*this, action, args, Container(objectId, "13", name, kPlaylistClass, playlist.count));
}

// Searching inside a playlist is refused: the request is logged, -1 is returned and the action
// gets no result.
int HttpUPnPPlaylistItems::Search(KivUpnpAction&, const std::string& containerId, const std::string& criteria,
                                  const UPnPBrowseArguments&) {
  KIV_INFO("Playlist Items Search (%s : %s)", KivEscapedForLog(containerId, 1024).c_str(),
           KivEscapedForLog(criteria, 1024).c_str());
  return -1;
}

int HttpUPnPVideos::Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
                           const UPnPBrowseArguments& args) {
  // No videos: the base's search items log and write nothing; 0 and 0.
  return AnswerSearch(*this, action, containerId, criteria, args, true);
}
