/*
 * Checks the fixed container table while compiling and answers the two look-ups that need run-time
 * strings: an id to its object's name, and a kind to its DIDL-Lite object. The assertions matter
 * because UPnPContainer indexes the table by kind without any check.
 */
#include "HttpServer/UPnP/UPnPContainers.h"

#include <iterator>

#include "HttpServer/UPnP/HttpUPnPMusicSupport.h"

namespace {

constexpr bool ContainersInKindOrder() {
  for (size_t i = 0; i < std::size(kUPnPContainers); ++i) {
    if (static_cast<size_t>(kUPnPContainers[i].kind) != i) return false;
  }
  return true;
}
static_assert(ContainersInKindOrder(), "one container row per kind, in the order of the kinds");

// Each listing holds its children at places 0 to childCount - 1, one at each.
constexpr bool ListingsWithoutGaps() {
  for (const UPnPContainerRow& parent : kUPnPContainers) {
    for (int place = 0; place < UPnPChildCount(parent.kind); ++place) {
      int atPlace = 0;
      for (const UPnPContainerRow& row : kUPnPContainers) {
        // Exactly one row must match: "Music" has five listed children, so places 0 to 4 are each
        // tried against the whole table.
        atPlace += UPnPIsListedUnder(row, parent.kind) && row.listedAt == place ? 1 : 0;
      }
      if (atPlace != 1) return false;
    }
  }
  return true;
}
static_assert(ListingsWithoutGaps(), "a listing's places run from 0 without a gap or a place held twice");

}  // namespace

std::string UPnPContainerName(std::string_view id) {
  for (const UPnPContainerRow& row : kUPnPContainers) {
    if (id == row.id) return row.name;
    // Unused alias slots are null and must be skipped before the comparison; "100" matches an
    // alias and gives "Artists".
    for (const char* alias : row.aliases) {
      if (alias != nullptr && id == alias) return row.name;
    }
  }
  return std::string(id);
}

KivUpnpMediaObject UPnPContainerObject(UPnPContainerKind kind, int64_t childCount) {
  const UPnPContainerRow& row = UPnPContainer(kind);
  return upnpmusic::Container(row.id, row.parentId, row.title, row.upnpClass, childCount);
}
