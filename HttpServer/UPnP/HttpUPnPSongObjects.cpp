// The songs-of containers ("Genre/<name>" ...), the song objects, and the songs of any
// object as music items.
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "HttpKit/KivUrl.h"
#include "HttpServer/UPnP/HttpUPnPMusicObjects.h"
#include "HttpServer/UPnP/HttpUPnPMusicSupport.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/UPnPMusicItems.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "UPnPKit/KivUpnpAction.h"
#include "Xml/XMusicProfile.h"

using namespace upnpmusic;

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

void HttpUPnPMusicObject::addSongs(const KivUpnpAction& action, std::span<const XFile> files, std::string_view parentId,
                                   std::string_view idBase, const UPnPBrowseArguments& args, bool appendFileId,
                                   bool withRefId, UPnPMusicAnswer& answer) const {
  answer.result =
      AddMusicItems(action, files, parentId, idBase, answer.didl, args, answer.numberReturned, appendFileId, withRefId);
}

// ---- Songs-of containers ----

int HttpUPnPMusicObject::browseSongSet(KivUpnpAction& action, const std::string& objectId,
                                       const UPnPBrowseArguments& args) const {
  PreCreateClientConnection();
  const FieldFilters filters = {{_row.set->field, {FILTER_EQUALS, std::string(UPnPIdKey(objectId, _objectId))}}};
  const SongPage page = CountAndList(*_clientCache, _peerServerId, GetRevision(), filters, GetMusicProfile(action),
                                     args, args.SortOrder());
  if (page.result != 0) return -1;
  // A group exists through its songs.
  if (page.totalMatches == 0) return NoSuchObject(action, objectId);
  UPnPMusicAnswer answer;
  // What was written before a failure is sent.
  addSongs(action, page.files, objectId, _row.set->itemBase, args, true, true, answer);
  answer.totalMatches = page.totalMatches;
  return answerItems(action, answer);
}

int HttpUPnPMusicObject::songSetMetaData(KivUpnpAction& action, const std::string& objectId,
                                         const UPnPBrowseArguments& args) const {
  const UPnPSongSet& set = *_row.set;
  const std::string key(UPnPIdKey(objectId, _objectId));
  const FieldFilters filters = {{set.field, {FILTER_EQUALS, key}}};
  const XMusicProfile& profile = GetMusicProfile(action);
  const int32_t count =
      _clientCache->GetXFilesCount(CatalogueMedia::kMusic, _peerServerId, -1, GetRevision(), filters, profile);
  if (count <= 0) return NoSuchObject(action, objectId);
  KivUpnpMediaObject container = Container(objectId, set.parentId, key, set.upnpClass, count);
  if (set.albumFields) {
    const auto albums = _clientCache->GetAlbums(_peerServerId, filters, GetRevision(), profile, nullptr);
    if (albums->size() != 1)
      KIV_ERROR("UPnP: %zu albums for one album container of buddy %d", albums->size(),
                static_cast<int>(_peerServerId));
    // An album no row names keeps its key as title and goes without artist.
    if (!albums->empty()) {
      container.artist = container.creator = albums->front().name;
      container.album = albums->front().album;
    }
  }
  return answerOne(action, args, container);
}

// ---- Songs ----

UPnPMusicAnswer HttpUPnPMusicObject::songItems(const KivUpnpAction& action, const std::string& criteria,
                                               const UPnPBrowseArguments& args) const {
  FieldFilters filters;
  bool refIdFlag = false;
  BuildSearchFilter(criteria, filters, refIdFlag);
  if (refIdFlag) return {};
  const SongPage page =
      CountAndList(*_clientCache, _peerServerId, GetRevision(), filters, GetMusicProfile(action), args, {});
  UPnPMusicAnswer answer{page.result, {}, 0, page.totalMatches};
  if (page.result != 0) return answer;
  addSongs(action, page.files, "4", "AllMusicSong", args, true, false, answer);
  return answer;
}

std::optional<uint32_t> HttpUPnPMusicObject::fileIdOf(const std::string& objectId) const {
  std::string_view key = UPnPIdKey(objectId, _objectId);
  if (_row.parent.rule == UPnPSongParent::Rule::kPlaylist) {
    std::string_view playlist;
    if (!SplitPlaylistSongKey(UPnPIdKey(objectId, _objectId), playlist, key)) {
      KIV_WARNING("UPnP: object id <%s> names no playlist song", KivEscapedForLog(objectId, 512).c_str());
      return std::nullopt;
    }
  }
  uint32_t fileId = 0;
  if (!ReadUPnPSongKey(key, fileId)) return std::nullopt;
  return fileId;
}

std::string HttpUPnPMusicObject::parentOf(const KivUpnpAction& action, const std::string& objectId,
                                          const XFile& song) const {
  const UPnPSongParent& parent = _row.parent;
  switch (parent.rule) {
    case UPnPSongParent::Rule::kOwnId:
      break;
    case UPnPSongParent::Rule::kAllMusic:
      return "4";
    case UPnPSongParent::Rule::kPlaylist: {
      std::string_view playlist, file;
      SplitPlaylistSongKey(UPnPIdKey(objectId, _objectId), playlist, file);
      return "Playlist/" + std::string(playlist);
    }
    case UPnPSongParent::Rule::kTag: {
      const std::string tag = song.music ? (*song.music).*parent.tag : std::string();
      // Spellings of one group ("The Beatles", "Beatles, The") are one container, named as
      // the list names it; a tag no group holds keeps its own text.
      std::string name;
      if (!parent.field || !_clientCache->GetMusicGroupName(*parent.field, _peerServerId, tag, GetRevision(),
                                                                       GetMusicProfile(action), name)) {
        name = tag;
      }
      return parent.prefix + name;
    }
  }
  return objectId;
}

int HttpUPnPMusicObject::songMetaData(KivUpnpAction& action, const std::string& objectId,
                                      const UPnPBrowseArguments& args) const {
  std::unique_ptr<XFile> song;
  if (const std::optional<uint32_t> fileId = fileIdOf(objectId)) {
    song = _clientCache->GetMusicXFileById(_peerServerId, *fileId, GetRevision());
  }
  if (song == nullptr) return NoSuchObject(action, objectId);
  UPnPMusicAnswer answer;
  addSongs(action, {song.get(), 1}, parentOf(action, objectId, *song), objectId, args, false, false, answer);
  if (answer.result != 0) return answer.result;
  answer.totalMatches = answer.numberReturned;
  return answerItems(action, answer);
}
