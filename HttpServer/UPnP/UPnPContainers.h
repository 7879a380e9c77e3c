// The content directory's fixed containers, one row each: the id players see and the other
// ids they send for it, the name the dispatch knows its object by, its parent, its place in
// the parent's listing, title and DIDL-Lite class. The id mapping, the child counts, the
// music and photo objects and their replies all read this one table.
//
// Adding a container: a kind, one row (its place under its parent, or kUPnPNotListed for a
// container reached only by its id), an object that answers its name in
// HttpUPnPObjects.cpp, and a count for it where its parent lists it (the parent's listing
// walks UPnPListedChild; its childCount follows from the table).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "UPnPKit/KivUpnpMediaObject.h"

enum class UPnPContainerKind {
  kRoot,
  kMusic,
  kVideo,
  kPictures,
  kAllMusic,
  kGenres,
  kArtists,
  kAlbums,
  kAllVideos,
  kPlaylists,
  kAllVideoFolders,
  kAllFolders,
  kAllPictures,
  kComposers,
  kTimelines,
};

// A container players reach by its id only: its parent's listing does not hold it.
inline constexpr int kUPnPNotListed = -1;

struct UPnPContainerRow {
  UPnPContainerKind kind;
  const char* id;                        // "7"
  std::array<const char*, 2> aliases;    // other ids players browse it by (null: none)
  const char* name;                      // "Albums": the id of the object that answers it
  const char* parentId;                  // "-1" for the root
  int listedAt;                          // its place in the parent's listing, or kUPnPNotListed
  const char* title;                     // as its metadata and its parent's listing write it
  const char* upnpClass;
};

// clang-format off
inline constexpr UPnPContainerRow kUPnPContainers[] = {
    // kind                         id           aliases          name                 parent place           title                upnpClass
    {UPnPContainerKind::kRoot,         "0",         {},              "Root",              "-1",  kUPnPNotListed, "Root",              "object.container"},
    {UPnPContainerKind::kMusic,        "1",         {},              "Music",             "0",   0,              "Music",             "object.container"},
    {UPnPContainerKind::kVideo,        "2",         {},              "Video",             "0",   kUPnPNotListed, "Video",             "object.container"},
    {UPnPContainerKind::kPictures,     "3",         {},              "Pictures",          "0",   1,              "Pictures",          "object.container"},
    {UPnPContainerKind::kAllMusic,     "4",         {},              "All Music",         "1",   3,              "All Music",         "object.container"},
    {UPnPContainerKind::kGenres,       "5",         {},              "Genres",            "1",   2,              "Genres",            "object.container"},
    {UPnPContainerKind::kArtists,      "6",         {"100", "107"},  "Artists",           "1",   1,              "Artists",           "object.container"},
    {UPnPContainerKind::kAlbums,       "7",         {},              "Albums",            "1",   0,              "Albums",            "object.container"},
    {UPnPContainerKind::kAllVideos,    "8",         {},              "All Videos",        "2",   kUPnPNotListed, "All Videos",        "object.container"},
    {UPnPContainerKind::kPlaylists,    "13",        {},              "All Playlists",     "1",   4,              "All Playlists",     "object.container"},
    {UPnPContainerKind::kAllVideoFolders,"15",      {},              "All Video Folders", "2",   kUPnPNotListed, "All Video Folders", "object.container"},
    {UPnPContainerKind::kAllFolders,   "16",        {},              "All Folders",       "3",   2,              "Folders",           "object.container"},
    {UPnPContainerKind::kAllPictures,  "B",         {},              "All Pictures",      "3",   0,              "All Pictures",      "object.container"},
    {UPnPContainerKind::kComposers,    "108",       {},              "Composers",         "1",   kUPnPNotListed, "Composers",         "object.container"},
    {UPnPContainerKind::kTimelines,    "Timelines", {},              "Timelines",         "3",   1,              "Timelines",         "object.container"},
};
// clang-format on

// The row of a kind (the table is in the order of the kinds).
constexpr const UPnPContainerRow& UPnPContainer(UPnPContainerKind kind) {
  return kUPnPContainers[static_cast<size_t>(kind)];
}

constexpr bool UPnPIsListedUnder(const UPnPContainerRow& row, UPnPContainerKind parent) {
  return row.listedAt != kUPnPNotListed && std::string_view(row.parentId) == UPnPContainer(parent).id;
}

// A fixed container's childCount: the rows listed under it.
constexpr int UPnPChildCount(UPnPContainerKind parent) {
  int count = 0;
  for (const UPnPContainerRow& row : kUPnPContainers) count += UPnPIsListedUnder(row, parent) ? 1 : 0;
  return count;
}

// The container at a place of a parent's listing (none past its end).
constexpr std::optional<UPnPContainerKind> UPnPListedChild(UPnPContainerKind parent, int position) {
  for (const UPnPContainerRow& row : kUPnPContainers) {
    if (UPnPIsListedUnder(row, parent) && row.listedAt == position) return row.kind;
  }
  return std::nullopt;
}

// The name of the object that answers an id or alias; any other id as it is.
std::string UPnPContainerName(std::string_view id);

// The container's DIDL-Lite object with its child count (searchable, as every fixed
// container is).
KivUpnpMediaObject UPnPContainerObject(UPnPContainerKind kind, int64_t childCount);
