// Small hand-made catalogues for the query tests: music and photo files, and a delta that
// carries them with lists and items, applied the way a buddy's answer is.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Xml/XFileSetDelta.h"

namespace clientcachetest {

inline XFile MusicFile(uint32_t id, std::vector<std::string> path, const std::string& name, const std::string& artist,
                       const std::string& album, const std::string& genre = "Rock", uint16_t bitrate = 128) {
  XFile file(std::move(path), name + ".mp3", 1000, 2000, 4096, false);
  file.id = id;
  file.fileType = FILETYPE_MP3;
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  XMusic* music = file.GetMusic();
  music->name = name;
  music->artist = artist;
  music->album = album;
  music->genre = genre;
  music->bitrate = bitrate;
  return file;
}

inline XFile PhotoFile(uint32_t id, std::vector<std::string> path, XFileType type = FILETYPE_JPEG) {
  XFile file(std::move(path), "IMG_" + std::to_string(id) + ".jpg", 1000, 2000, 4096, false);
  file.id = id;
  file.fileType = type;
  file.SetMediaType(XMEDIA_TYPE_PHOTO);
  file.GetPhoto()->colors = 1u << 24;
  return file;
}

inline XPlaylist List(uint32_t id, const std::string& name, int32_t collectionType) {
  XPlaylist list;
  list.id = id;
  list.name = name;
  list.collectionType = collectionType;
  return list;
}

// What one delta from `from` to `to` adds and deletes.
struct DeltaContents {
  std::vector<XFile> files = {};
  std::vector<uint32_t> deletedFiles = {};
  std::vector<XPlaylist> lists = {};
  std::vector<uint32_t> deletedLists = {};
  std::vector<XPlaylistItem> items = {};
  std::vector<uint32_t> deletedItems = {};
};

// Applies the delta to the peer's copy and checks that it took.
inline void ApplyDelta(ClientCache& cache, const Peer& peer, int32_t peerId, uint32_t from, uint32_t to,
                       DeltaContents contents) {
  auto delta = std::make_unique<XFileSetDelta>();
  delta->server = peer;
  delta->databaseSignature = 3;
  delta->fromRevision = from;
  delta->toRevision = to;
  delta->currentRevision = to;
  if (!contents.files.empty()) delta->addedFiles = std::move(contents.files);
  if (!contents.deletedFiles.empty()) delta->deletedFileIds = std::move(contents.deletedFiles);
  if (!contents.lists.empty()) delta->addedPlaylists = std::move(contents.lists);
  if (!contents.deletedLists.empty()) delta->deletedPlaylistIds = std::move(contents.deletedLists);
  if (!contents.items.empty()) delta->addedPlaylistItems = std::move(contents.items);
  if (!contents.deletedItems.empty()) delta->deletedPlaylistItemIds = std::move(contents.deletedItems);
  cache.ReceiveXFileSetDelta(peer, std::move(delta));
  ASSERT_EQ(cache.GetRevisionByPeerId(peerId), static_cast<int32_t>(to));
}

}  // namespace clientcachetest
