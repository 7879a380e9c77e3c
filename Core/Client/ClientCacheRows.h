// The rows the grouping and list queries answer with: music groupings with their counts,
// and the contents of a list as item references.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The virtual list that holds the whole library of one media kind; real lists are the
// catalogue row id + 1, so they start at 2.
constexpr uint32_t ALL_LIST_ID = 1;
// An item of the "All" list is its file's remote id + this.
constexpr uint32_t ALL_LIST_ITEM_ID_BASE = 100000;

// The collection types that name a whole library: music, photos, videos.
constexpr int32_t COLLECTION_ALL_MUSIC = 256;
constexpr int32_t COLLECTION_ALL_PHOTOS = 512;
constexpr int32_t COLLECTION_ALL_VIDEOS = 1024;

// One row of a music grouping (ClientCache::GetMusicGroups).
struct MusicGroupRow {
  std::string album;
  std::string name;  // the artist or the composer; an album's artist
  std::string genre;
  int32_t trackCount = 0;
  int32_t albumCount = 0;
  // Three further texts of the row, which the grouping queries leave empty.
  std::string extra1;
  std::string extra2;
  std::string extra3;
};

// One entry of a list: the item's id and its file's remote id.
struct ListItemRef {
  uint32_t itemId = 0;
  uint32_t remoteId = 0;
};

struct ListContents {
  uint32_t id = 0;
  std::string name;
  int32_t collectionType = 0;
  std::vector<ListItemRef> current;  // live as of the later revision, paged
  std::vector<ListItemRef> added;    // added after the earlier revision
  std::vector<ListItemRef> removed;  // live at the earlier revision, deleted since
};

// (list id, name) and (list id, remote file id) pairs.
using ListName = std::pair<uint32_t, std::string>;
using ListFirstFile = std::pair<uint32_t, uint32_t>;
