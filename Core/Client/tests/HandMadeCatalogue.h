// Small hand-made buddy catalogues for the timeline, map, statistics and search queries:
// files built field by field, applied through ReceiveXFileSetDelta as one delta from 0 to
// revision 2, the buddy then online with a current copy.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/PhotoSearchResult.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/XFile.h"
#include "Xml/XFileSetDelta.h"

namespace clientcachetest {

constexpr int32_t kCatalogueRevision = 2;

inline XFile PhotoFile(uint32_t id, uint32_t dateTaken, int32_t latitude = -1, int32_t longitude = -1,
                       const std::string& name = "") {
  XFile file({"Photos"}, name.empty() ? "IMG_" + std::to_string(id) + ".jpg" : name, 1000, 2000, 4096, false);
  file.id = id;
  file.fileType = FILETYPE_JPEG;
  file.SetMediaType(XMEDIA_TYPE_PHOTO);
  XPhoto* photo = file.GetPhoto();
  photo->colors = 1u << 24;
  photo->depth = 24;
  photo->width = 640;
  photo->height = 480;
  photo->dateTaken = dateTaken;
  photo->latitude = latitude;
  photo->longitude = longitude;
  return file;
}

inline XFile TrackFile(uint32_t id, const std::string& artist, const std::string& name, const std::string& album,
                       XFileType type = FILETYPE_MP3, uint16_t trackNumber = 1) {
  XFile file({"Music", artist, album}, name + ".mp3", 1000, 2000, 4096, false);
  file.id = id;
  file.fileType = type;
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  XMusic* music = file.GetMusic();
  music->name = name;
  music->artist = artist;
  music->album = album;
  music->bitrate = 128;
  music->tracknumber = trackNumber;
  return file;
}

// A photo search's result as "name - location:id,id;" per buddy, in the result's order.
inline std::string PhotoSearchText(const PhotoSearchResult& result) {
  std::string text;
  for (const Peer& peer : result.GetPeers()) {
    std::string key;
    peer.GetKey(key);
    text += key + ":";
    for (uint32_t id : result.GetPhotoIds(peer)) text += std::to_string(id) + ",";
    text += ";";
  }
  return text;
}

class HandMadeCatalogueTest : public ClientCacheTest {
 protected:
  // This installation is "me - desk".
  void SetUp() override {
    EXPECT_TRUE(_config.SetAccountName(KivUtf8String("me")));
    EXPECT_TRUE(_config.SetPeerLocation(KivUtf8String("desk")));
    _cache = NewCache();
  }

  // The buddy's catalogue at revision 2, and the buddy online with that copy.
  int32_t Apply(const std::string& name, const std::string& location, std::vector<XFile> files,
                std::vector<XPlaylist> lists = {}, std::vector<XPlaylistItem> items = {}) {
    const int32_t id = ClientCache::makePeerId(Peer(name.c_str(), location.c_str()));
    InsertPeer(name, location, id);
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer(name.c_str(), location.c_str());
    delta->databaseSignature = 7;
    delta->fromRevision = 0;
    delta->toRevision = kCatalogueRevision;
    delta->currentRevision = kCatalogueRevision;
    delta->addedFiles = std::move(files);
    delta->addedPlaylists = std::move(lists);
    delta->addedPlaylistItems = std::move(items);
    _cache->ReceiveXFileSetDelta(Peer(name.c_str(), location.c_str()), std::move(delta));
    EXPECT_EQ(_cache->GetRevisionByPeerId(id), kCatalogueRevision);
    Seed("update PEERS set XmppPresence = 1, XmppPresenceDate = " + std::to_string(kNow) +
         ", AdvertisedDatabaseSignature = DatabaseSignature, AdvertisedDatabaseRevision = DatabaseRevision "
         "where Id = " + std::to_string(id) + ";");
    return id;
  }

  // The next revision of the buddy's catalogue deletes those files. It is advertised
  // first: the delta's signal wakes readers (a held poll) that stamp the buddy's last use,
  // and the shell's write after it would hold the file's write lock against them.
  void Delete(const std::string& name, const std::string& location, std::vector<uint32_t> fileIds) {
    const int32_t id = ClientCache::makePeerId(Peer(name.c_str(), location.c_str()));
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer(name.c_str(), location.c_str());
    delta->databaseSignature = 7;
    delta->fromRevision = static_cast<uint32_t>(_cache->GetRevisionByPeerId(id));
    delta->toRevision = delta->currentRevision = delta->fromRevision + 1;
    delta->deletedFileIds = std::move(fileIds);
    const auto to = static_cast<int32_t>(delta->toRevision);
    Seed("update PEERS set AdvertisedDatabaseRevision = " + std::to_string(to) + " where Id = " + std::to_string(id) +
         ";");
    _cache->ReceiveXFileSetDelta(Peer(name.c_str(), location.c_str()), std::move(delta));
    EXPECT_EQ(_cache->GetRevisionByPeerId(id), to);
  }

  // The buddy replaces its whole catalogue (a new signature) by files at the revision its
  // copy has now: the same revision, other contents.
  void ReplaceAtSameRevision(const std::string& name, const std::string& location, std::vector<XFile> files) {
    const int32_t id = ClientCache::makePeerId(Peer(name.c_str(), location.c_str()));
    const int32_t revision = _cache->GetRevisionByPeerId(id);
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer(name.c_str(), location.c_str());
    delta->databaseSignature = 8;
    delta->fromRevision = 0;
    delta->toRevision = delta->currentRevision = static_cast<uint32_t>(revision);
    delta->addedFiles = std::move(files);
    _cache->ReceiveXFileSetDelta(Peer(name.c_str(), location.c_str()), std::move(delta));
    EXPECT_EQ(_cache->GetRevisionByPeerId(id), revision);
  }

  std::unique_ptr<ClientCache> _cache;
};

}  // namespace clientcachetest
