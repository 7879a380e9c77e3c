// The photo side of a buddy's content directory for one request: Pictures ("3"), All
// Pictures ("B"), Folders ("16") and each folder, Timelines and each month, and the photo
// items under their three id prefixes. Every listing is one list paged as a whole
// (subfolders, then photos) and reports its whole size; every count comes from a count
// query or an id list, never from a fetched page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "HttpServer/UPnP/UPnPContainers.h"
#include "HttpServer/UPnP/UPnPPhotoItems.h"
#include "UPnPKit/KivDidlWriter.h"

class CatalogueView;
class XPhotoProfile;

// One request's arguments, as the content-directory object read them.
struct UPnPPhotoRequest {
  int32_t peerId = 0;
  int32_t revision = 0;  // the device's update id
  const XPhotoProfile* profile = nullptr;
  uint64_t startingIndex = 0;
  uint64_t requestedCount = 0;  // 0: all
  KivDidlFilter filter{""};
  UPnPPhotoUrlBase urls;
};

// Objects appended to a DIDL-Lite text and the action's two numbers.
struct UPnPPhotoAnswer {
  std::string didl;
  uint32_t numberReturned = 0;
  uint32_t totalMatches = 0;
};

class UPnPPhotoTree {
 public:
  UPnPPhotoTree(CatalogueView& cache, const UPnPPhotoRequest& request) : _cache(cache), _request(request) {}

  // Each appends the objects of its answer (no document frame); 0 or the writer's failure.
  // An id of another form answers nothing (0 objects, 0 matches).
  int Pictures(bool metadata, UPnPPhotoAnswer& answer);
  int AllPictures(bool metadata, UPnPPhotoAnswer& answer);
  // Every photo, paged, parent "B" (also the search part of All Folders and Picture).
  int AllPictureItems(UPnPPhotoAnswer& answer);
  int AllFolders(bool metadata, UPnPPhotoAnswer& answer);
  // A folder id, or a "FolderPhoto/<id>" item id.
  int Folder(const std::string& id, bool metadata, UPnPPhotoAnswer& answer);
  int Timelines(bool metadata, UPnPPhotoAnswer& answer);
  // A month id, or a "TimelinePhoto/<id>" item id.
  int Timeline(const std::string& id, bool metadata, UPnPPhotoAnswer& answer);
  // An "AllPicturesPhoto/<id>" item id.
  int AllPicturesPhoto(const std::string& id, bool metadata, UPnPPhotoAnswer& answer);

 private:
  // One of the fixed containers (UPnPContainers.h).
  int writeContainer(UPnPContainerKind kind, int64_t childCount, UPnPPhotoAnswer& answer);
  int writeContainer(const std::string& id, const std::string& parentId, const std::string& title,
                     const char* upnpClass, int64_t childCount, UPnPPhotoAnswer& answer);
  // The child folders (folder entries with a name) of the names; top level for none.
  std::vector<std::vector<std::string>> childFolders(const std::vector<std::string>& names);
  int64_t photoCount(const std::vector<std::string>& names);
  int64_t folderChildCount(const std::vector<std::string>& names);
  enum class ItemParent { kFolder, kMonth, kAllPictures };
  // One photo's item under its own id (prefix, "/", the file id), with the parent that
  // lists it; nothing when the id names no photo of the buddy, or one no such parent lists.
  int photoItem(const std::string& id, std::string_view prefix, ItemParent parent, UPnPPhotoAnswer& answer);
  int allPhotoCount();

  CatalogueView& _cache;
  // The request's URLs, their res told for the request's profile.
  UPnPPhotoUrlBase itemUrls() const {
    UPnPPhotoUrlBase urls = _request.urls;
    urls.profile = _request.profile;
    return urls;
  }

  const UPnPPhotoRequest& _request;
};
