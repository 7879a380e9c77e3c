// The content directory's fixed containers, one row each: the id players see and the other
// ids they send for it, the name the dispatch knows its object by, its parent, title and
// DIDL-Lite class. The id mapping, the music and photo objects and their replies all read
// this one table.
#pragma once

#include <array>
#include <cstdint>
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

struct UPnPContainerRow {
  UPnPContainerKind kind;
  const char* id;                        // "7"
  std::array<const char*, 2> aliases;    // other ids players browse it by (null: none)
  const char* name;                      // "Albums": the id of the object that answers it
  const char* parentId;                  // "-1" for the root
  const char* title;                     // as its metadata and its parent's listing write it
  const char* upnpClass;
};

// clang-format off
inline constexpr UPnPContainerRow kUPnPContainers[] = {
    {UPnPContainerKind::kRoot,            "0",   {}, "Root",              "-1", "Root",              "object.container"},
    {UPnPContainerKind::kMusic,           "1",   {}, "Music",             "0",  "Music",             "object.container"},
    {UPnPContainerKind::kVideo,           "2",   {}, "Video",             "0",  "Video",             "object.container"},
    {UPnPContainerKind::kPictures,        "3",   {}, "Pictures",          "0",  "Pictures",          "object.container"},
    {UPnPContainerKind::kAllMusic,        "4",   {}, "All Music",         "1",  "All Music",         "object.container"},
    {UPnPContainerKind::kGenres,          "5",   {}, "Genres",            "1",  "Genres",            "object.container"},
    {UPnPContainerKind::kArtists,         "6",   {"100", "107"}, "Artists", "1", "Artists",          "object.container"},
    {UPnPContainerKind::kAlbums,          "7",   {}, "Albums",            "1",  "Albums",            "object.container"},
    {UPnPContainerKind::kAllVideos,       "8",   {}, "All Videos",        "2",  "All Videos",        "object.container"},
    {UPnPContainerKind::kPlaylists,       "13",  {}, "All Playlists",     "1",  "All Playlists",     "object.container"},
    {UPnPContainerKind::kAllVideoFolders, "15",  {}, "All Video Folders", "2",  "All Video Folders", "object.container"},
    {UPnPContainerKind::kAllFolders,      "16",  {}, "All Folders",       "3",  "Folders",           "object.container"},
    {UPnPContainerKind::kAllPictures,     "B",   {}, "All Pictures",      "3",  "All Pictures",      "object.container"},
    {UPnPContainerKind::kComposers,       "108", {}, "Composers",         "1",  "Composers",         "object.container"},
    {UPnPContainerKind::kTimelines,       "Timelines", {}, "Timelines",   "3",  "Timelines",         "object.container"},
};
// clang-format on

// The row of a kind (the table is in the order of the kinds).
constexpr const UPnPContainerRow& UPnPContainer(UPnPContainerKind kind) {
  return kUPnPContainers[static_cast<size_t>(kind)];
}

// The name of the object that answers an id or alias; any other id as it is.
std::string UPnPContainerName(std::string_view id);

// The container's DIDL-Lite object with its child count (searchable, as every fixed
// container is).
KivUpnpMediaObject UPnPContainerObject(UPnPContainerKind kind, int64_t childCount);
