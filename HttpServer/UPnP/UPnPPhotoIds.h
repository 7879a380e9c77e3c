// The ids of a buddy's photo objects in the UPnP content directory and the paging of a
// listing. Ids come from players: every reader checks the whole form and fails (false)
// on anything else, so an object never reads a part that is not there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The scanner goes no deeper; a longer folder id names no folder.
constexpr size_t kUPnPMaxFolderDepth = 64;

constexpr std::string_view kUPnPFolderPrefix = "Folder/";
constexpr std::string_view kUPnPMonthPrefix = "Timeline/";
constexpr std::string_view kUPnPFolderPhotoPrefix = "FolderPhoto";
constexpr std::string_view kUPnPTimelinePhotoPrefix = "TimelinePhoto";
constexpr std::string_view kUPnPAllPicturesPhotoPrefix = "AllPicturesPhoto";

// "Folder/" and the names joined by "/".
std::string MakeUPnPFolderId(const std::vector<std::string>& names);
// "16" for a top-level folder, else the folder id of the names above it.
std::string MakeUPnPFolderParentId(const std::vector<std::string>& names);

// "Folder/<name>/<name>...": one to kUPnPMaxFolderDepth names, none empty nor holding the
// catalogue's separator "|" (either would name a stored folder under a second id).
bool ReadUPnPFolderId(std::string_view id, std::vector<std::string>& names);
// "Timeline/YYYY-MM".
bool ReadUPnPMonthId(std::string_view id, std::string& month);
// "<prefix>/<decimal file id>" with the id below 2^32, no leading zero and nothing after it.
bool ReadUPnPPhotoItemId(std::string_view id, std::string_view prefix, uint32_t& fileId);

// The UTC month of a date taken, "YYYY-MM" (0 is 1970-01, as the catalogue's months).
std::string UPnPMonthOf(uint32_t dateTaken);
// The UTC day, "YYYY-MM-DD".
std::string UPnPDateOf(uint32_t dateTaken);

// One page of a listing of `leading` objects (subfolders) followed by the rest (photos),
// `total` in all, from StartingIndex for RequestedCount (0: to the end). Computed in 64
// bits; the rest's window fits a catalogue page (count 0: fetch nothing).
struct UPnPListPage {
  uint64_t firstLeading = 0;  // leading objects [firstLeading, endLeading)
  uint64_t endLeading = 0;
  int32_t restOffset = 0;  // rows of the rest to skip
  int32_t restCount = 0;   // and to fetch; 0: none
};
UPnPListPage PageUPnPList(uint64_t startingIndex, uint64_t requestedCount, uint64_t leading, uint64_t total);
