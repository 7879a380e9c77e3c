/*
 * Answers browse requests for a buddy's photos from the catalogue. With metadata set, an entry
 * point describes the object itself and reports one match; otherwise it sets totalMatches to the
 * size of the whole listing and writes only the page that PageUPnPList cuts from it. Containers go
 * out through writeContainer and photos through AppendUPnPPhotoItems, both adding to the same didl
 * and numberReturned. An id that cannot be read or names nothing returns 0 with the answer
 * untouched, so callers should start with a fresh answer.
 */
#include "HttpServer/UPnP/UPnPPhotoTree.h"

#include <memory>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/UPnP/UPnPPhotoIds.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"
#include "Xml/XProfile.h"

namespace {

constexpr const char* kStorageFolder = "object.container.storageFolder";
constexpr const char* kPhotoAlbum = "object.container.album.photoAlbum";
const std::string kAllPicturesId = UPnPContainer(UPnPContainerKind::kAllPictures).id;
const std::string kAllFoldersId = UPnPContainer(UPnPContainerKind::kAllFolders).id;
const std::string kTimelinesId = UPnPContainer(UPnPContainerKind::kTimelines).id;
const FieldFilters kNoFilters;
// The empty path, which childFolders takes as the top level.
const std::vector<std::string> kNoNames;

// A failed count (logged by the catalogue) lists as empty.
int64_t Counted(int64_t count) { return count < 0 ? 0 : count; }

}  // namespace

int UPnPPhotoTree::writeContainer(const std::string& id, const std::string& parentId, const std::string& title,
                                  const char* upnpClass, int64_t childCount, UPnPPhotoAnswer& answer) {
  KivUpnpMediaObject container;
  container.isContainer = true;
  container.id = id;
  container.parentId = parentId;
  container.title = title;
  container.upnpClass = upnpClass;
  container.searchable = true;
  container.childCount = childCount;
  const int result = KivDidlWriter::Write(container, _request.filter, answer.didl);
  if (result == KivDidlWriter::kResultFull) return 0;  // past the Result's bound: not written
  // Counts only what was really written, so numberReturned matches the objects in didl.
  if (result == 0) ++answer.numberReturned;
  return result;
}

// Everything but the child count comes from the container's fixed row, so a container reads the
// same when listed by its parent and when asked for itself.
int UPnPPhotoTree::writeContainer(UPnPContainerKind kind, int64_t childCount, UPnPPhotoAnswer& answer) {
  const UPnPContainerRow& row = UPnPContainer(kind);
  return writeContainer(row.id, row.parentId, row.title, row.upnpClass, childCount, answer);
}

// Never negative, thanks to Counted: callers turn the result unsigned, where -1 would become a
// huge total.
int UPnPPhotoTree::allPhotoCount() {
  return static_cast<int>(Counted(_cache.GetXFilesCountNoFilter(CatalogueMedia::kPhoto, _request.peerId, -1,
                                                                _request.revision, *_request.profile)));
}

// Returns whole paths, not bare names, so a caller can make the id from the path and take the
// title from its last name. The list is not paged, and its size serves as the folder total.
std::vector<std::vector<std::string>> UPnPPhotoTree::childFolders(const std::vector<std::string>& names) {
  std::vector<XFile> folders;
  _cache.GetFoldersContainingMedia(CatalogueMedia::kPhoto, _request.peerId, -1, _request.revision, names, folders,
                                   *_request.profile, false);
  std::vector<std::vector<std::string>> children;
  children.reserve(folders.size());
  for (XFile& folder : folders) {
    if (folder.fileType != FILETYPE_FOLDER) continue;
    std::vector<std::string> path = names;
    path.push_back(folder.displayName);
    // A stored name no folder id can carry (empty, or a buddy's "/") is left out, so that
    // every listed folder can be browsed.
    std::vector<std::string> read;
    // Makes the id and reads it back. A folder "a/b" under "x" becomes "Folder/x/a/b", which reads
    // as three names instead of two and is dropped. A name holding "|" fails in the reader itself.
    if (path.size() > kUPnPMaxFolderDepth || !ReadUPnPFolderId(MakeUPnPFolderId(path), read) || read != path) {
      continue;
    }
    children.push_back(std::move(path));
  }
  return children;
}

int64_t UPnPPhotoTree::photoCount(const std::vector<std::string>& names) {
  return Counted(_cache.GetXFilesCountByDisplayPath(CatalogueMedia::kPhoto, _request.peerId, -1, _request.revision,
                                                    kNoFilters, false, names, *_request.profile));
}

// The same sum that Folder reports as totalMatches, so a folder's childCount agrees with its
// listing. It runs two catalogue queries per call.
int64_t UPnPPhotoTree::folderChildCount(const std::vector<std::string>& names) {
  return static_cast<int64_t>(childFolders(names).size()) + photoCount(names);
}

int UPnPPhotoTree::Pictures(bool metadata, UPnPPhotoAnswer& answer) {
  constexpr int kChildren = UPnPChildCount(UPnPContainerKind::kPictures);
  if (metadata) {
    answer.totalMatches = 1;
    return writeContainer(UPnPContainerKind::kPictures, kChildren, answer);
  }
  answer.totalMatches = kChildren;
  // Passing the same number as leading and total makes every row a leading one: the page is then
  // just [firstLeading, endLeading), with no rest to fetch.
  const UPnPListPage page = PageUPnPList(_request.startingIndex, _request.requestedCount, kChildren, kChildren);
  for (uint64_t index = page.firstLeading; index < page.endLeading; ++index) {
    int result = 0;
    // index stays below kChildren, which is what allows the result to be dereferenced without a
    // test. Counts are queried inside the loop, so children outside the page cost nothing.
    const UPnPContainerKind child = *UPnPListedChild(UPnPContainerKind::kPictures, static_cast<int>(index));
    switch (child) {
      case UPnPContainerKind::kAllPictures:
        result = writeContainer(child, allPhotoCount(), answer);
        break;
      case UPnPContainerKind::kTimelines: {
        const auto months = _cache.GetMonthlyPhotoTimeline(_request.peerId, _request.revision);
        // A null timeline counts as no months, as it does in Timelines.
        result = writeContainer(child, months ? months->size() : 0, answer);
        break;
      }
      case UPnPContainerKind::kAllFolders:
        result = writeContainer(child, childFolders(kNoNames).size(), answer);
        break;
      // A child without a case here is still written, with count 0, so that the listing keeps the
      // kChildren rows it announced.
      default:
        KIV_ERROR("UPnP: the Pictures listing has no count for container %s", UPnPContainer(child).id);
        result = writeContainer(child, 0, answer);
    }
    if (result != 0) return result;
  }
  return 0;
}

int UPnPPhotoTree::AllPictures(bool metadata, UPnPPhotoAnswer& answer) {
  if (!metadata) return AllPictureItems(answer);
  answer.totalMatches = 1;
  return writeContainer(UPnPContainerKind::kAllPictures, allPhotoCount(), answer);
}

int UPnPPhotoTree::AllPictureItems(UPnPPhotoAnswer& answer) {
  const int total = allPhotoCount();
  answer.totalMatches = static_cast<uint32_t>(total);
  // No leading rows: the whole listing is photos, and the page lies entirely in restOffset and
  // restCount.
  const UPnPListPage page = PageUPnPList(_request.startingIndex, _request.requestedCount, 0, total);
  // totalMatches is already set, so a page past the end still tells the player the full size,
  // without a row query.
  if (page.restCount == 0) return 0;
  std::vector<XFile> photos;
  // Count first, then offset: both are 32-bit integers, so swapping them would compile unnoticed.
  const XPageRequest window(page.restCount, page.restOffset);
  _cache.GetXFilesByDisplayPath(CatalogueMedia::kPhoto, _request.peerId, -1, _request.revision, kNoFilters, true,
                                kNoNames, photos, *_request.profile, &window);
  return AppendUPnPPhotoItems(photos, itemUrls(), kAllPicturesId, std::string(kUPnPAllPicturesPhotoPrefix),
                              _request.filter, answer.didl, answer.numberReturned);
}

int UPnPPhotoTree::AllFolders(bool metadata, UPnPPhotoAnswer& answer) {
  // Fetched before the branch because both answers need its size: as childCount for metadata, as
  // totalMatches for the listing.
  const std::vector<std::vector<std::string>> folders = childFolders(kNoNames);
  if (metadata) {
    answer.totalMatches = 1;
    return writeContainer(UPnPContainerKind::kAllFolders, folders.size(), answer);
  }
  answer.totalMatches = static_cast<uint32_t>(folders.size());
  const UPnPListPage page =
      PageUPnPList(_request.startingIndex, _request.requestedCount, folders.size(), folders.size());
  // Each row written runs the queries of folderChildCount, so the loop must keep to the page and
  // not walk all folders.
  for (uint64_t index = page.firstLeading; index < page.endLeading; ++index) {
    const std::vector<std::string>& path = folders[index];
    const int result =
        writeContainer(MakeUPnPFolderId(path), kAllFoldersId, path.back(), kStorageFolder, folderChildCount(path), answer);
    if (result != 0) return result;
  }
  return 0;
}

int UPnPPhotoTree::Folder(const std::string& id, bool metadata, UPnPPhotoAnswer& answer) {
  // Only the leading word is compared here; photoItem checks the slash and the digits. A photo has
  // no children, so listing one answers nothing.
  if (id.compare(0, kUPnPFolderPhotoPrefix.size(), kUPnPFolderPhotoPrefix) == 0) {
    return metadata ? photoItem(id, kUPnPFolderPhotoPrefix, ItemParent::kFolder, answer) : 0;
  }
  std::vector<std::string> names;
  // Success means at least one name, which names.back() below relies on.
  if (!ReadUPnPFolderId(id, names)) {
    KIV_DEBUG("Folder id of another form <%s>", KivLoggableText(id.data(), id.size()).Get());
    return 0;
  }
  if (metadata) {
    // Folders are known only by what they hold: an empty one is no folder of the buddy.
    const int64_t count = folderChildCount(names);
    if (count == 0) return 0;
    answer.totalMatches = 1;
    return writeContainer(id, MakeUPnPFolderParentId(names), names.back(), kStorageFolder, count, answer);
  }
  const std::vector<std::vector<std::string>> folders = childFolders(names);
  const int64_t total = static_cast<int64_t>(folders.size()) + photoCount(names);
  answer.totalMatches = static_cast<uint32_t>(total);
  // Subfolders and photos share one numbering. With 3 subfolders and 7 photos, start 5 and count
  // 10 cover [5, 10): no subfolder, then restOffset 2 and restCount 5, so two photos are skipped
  // and five fetched.
  const UPnPListPage page = PageUPnPList(_request.startingIndex, _request.requestedCount, folders.size(), total);
  for (uint64_t index = page.firstLeading; index < page.endLeading; ++index) {
    const std::vector<std::string>& path = folders[index];
    // The requested id can serve as the parent as it stands: the reader accepts only the form
    // MakeUPnPFolderId writes, so rebuilding it would give the same text.
    const int result =
        writeContainer(MakeUPnPFolderId(path), id, path.back(), kStorageFolder, folderChildCount(path), answer);
    if (result != 0) return result;
  }
  // A page that ends among the subfolders stops here and fetches no photos.
  if (page.restCount == 0) return 0;
  std::vector<XFile> photos;
  const XPageRequest window(page.restCount, page.restOffset);
  _cache.GetXFilesByDisplayPath(CatalogueMedia::kPhoto, _request.peerId, -1, _request.revision, kNoFilters, false,
                                names, photos, *_request.profile, &window);
  return AppendUPnPPhotoItems(photos, itemUrls(), id, std::string(kUPnPFolderPhotoPrefix), _request.filter,
                              answer.didl, answer.numberReturned);
}

int UPnPPhotoTree::Timelines(bool metadata, UPnPPhotoAnswer& answer) {
  auto months = _cache.GetMonthlyPhotoTimeline(_request.peerId, _request.revision);
  // An empty list replaces a null one, so neither branch needs a test and the answer is a
  // container or listing of 0 months.
  if (!months) months = std::make_unique<std::vector<std::string>>();
  if (metadata) {
    answer.totalMatches = 1;
    return writeContainer(UPnPContainerKind::kTimelines, months->size(), answer);
  }
  answer.totalMatches = static_cast<uint32_t>(months->size());
  const UPnPListPage page = PageUPnPList(_request.startingIndex, _request.requestedCount, months->size(), months->size());
  for (uint64_t index = page.firstLeading; index < page.endLeading; ++index) {
    const std::string& month = (*months)[index];
    // One id query for each month on the page, made only to fill in its childCount.
    const auto ids = _cache.GetMonthlyTimelinePhotoIds(month, _request.peerId, _request.revision);
    const int result = writeContainer(std::string(kUPnPMonthPrefix) + month, kTimelinesId, month, kPhotoAlbum,
                                      ids ? ids->size() : 0, answer);
    if (result != 0) return result;
  }
  return 0;
}

int UPnPPhotoTree::Timeline(const std::string& id, bool metadata, UPnPPhotoAnswer& answer) {
  if (id.compare(0, kUPnPTimelinePhotoPrefix.size(), kUPnPTimelinePhotoPrefix) == 0) {
    return metadata ? photoItem(id, kUPnPTimelinePhotoPrefix, ItemParent::kMonth, answer) : 0;
  }
  std::string month;
  if (!ReadUPnPMonthId(id, month)) {
    KIV_DEBUG("Month id of another form <%s>", KivLoggableText(id.data(), id.size()).Get());
    return 0;
  }
  auto ids = _cache.GetMonthlyTimelinePhotoIds(month, _request.peerId, _request.revision);
  if (!ids) ids = std::make_unique<std::vector<uint32_t>>();
  if (metadata) {
    // A month is known only by its photos, so a well-formed id such as "Timeline/1999-01" with
    // none answers 0 matches, as an empty folder does.
    if (ids->empty()) return 0;
    answer.totalMatches = 1;
    return writeContainer(id, kTimelinesId, month, kPhotoAlbum, ids->size(), answer);
  }
  answer.totalMatches = static_cast<uint32_t>(ids->size());
  const UPnPListPage page = PageUPnPList(_request.startingIndex, _request.requestedCount, 0, ids->size());
  if (page.restCount == 0) return 0;
  // The range stays inside ids: PageUPnPList clamps the page's end to the total passed in, so
  // restOffset + restCount is at most ids->size().
  const auto first = ids->begin() + page.restOffset;
  const std::vector<uint32_t> pageIds(first, first + page.restCount);
  std::vector<XFile> photos;
  // The month is paged by its ids first, so full rows are loaded for this page only.
  _cache.GetPhotoXFilesByIds(_request.peerId, pageIds, _request.revision, photos);
  // Ids without a row shorten the page but not totalMatches, which counts ids; numberReturned may
  // then be below the page's size.
  if (photos.size() < pageIds.size()) {
    KIV_DEBUG("Timeline %s: %d of %d photos found (peer %d)", month.c_str(), static_cast<int>(photos.size()),
              static_cast<int>(pageIds.size()), _request.peerId);
  }
  return AppendUPnPPhotoItems(photos, itemUrls(), id, std::string(kUPnPTimelinePhotoPrefix), _request.filter,
                              answer.didl, answer.numberReturned);
}

int UPnPPhotoTree::AllPicturesPhoto(const std::string& id, bool metadata, UPnPPhotoAnswer& answer) {
  return metadata ? photoItem(id, kUPnPAllPicturesPhotoPrefix, ItemParent::kAllPictures, answer) : 0;
}

// One photo can be asked for under three prefixes. The item keeps the prefix of the request, and
// its parent is worked out to match: "TimelinePhoto/42" for a photo taken in June 2021 gets the
// parent "Timeline/2021-06".
int UPnPPhotoTree::photoItem(const std::string& id, std::string_view prefix, ItemParent parent,
                             UPnPPhotoAnswer& answer) {
  uint32_t fileId = 0;
  if (!ReadUPnPPhotoItemId(id, prefix, fileId)) {
    KIV_DEBUG("Photo id of another form <%s>", KivLoggableText(id.data(), id.size()).Get());
    return 0;
  }
  const std::unique_ptr<XFile> file = _cache.GetPhotoXFileById(_request.peerId, fileId, _request.revision);
  if (!file || file->GetMediaType() != XMEDIA_TYPE_PHOTO) return 0;
  std::string parentId = kAllPicturesId;
  if (parent == ItemParent::kFolder) {
    // Only photos inside a folder are listed under one.
    std::vector<std::string> names;
    parentId = MakeUPnPFolderId(file->displayPath);
    // An empty displayPath makes the bare "Folder/", which the reader refuses. The comparison then
    // rejects paths whose names hold a "/", the same test childFolders uses to leave such folders
    // out.
    if (!ReadUPnPFolderId(parentId, names) || names != file->displayPath) return 0;
  } else if (parent == ItemParent::kMonth) {
    // A photo with dateTaken 0 gets the parent "Timeline/1970-01", although its item carries no
    // date.
    parentId = std::string(kUPnPMonthPrefix) + UPnPMonthOf(file->photo->dateTaken);
  }
  answer.totalMatches = 1;
  // A list of one, so that a single photo goes through the same filter and writer as a listed one
  // and both give the same item.
  const std::vector<XFile> one(1, *file);
  return AppendUPnPPhotoItems(one, itemUrls(), parentId, std::string(prefix), _request.filter, answer.didl,
                              answer.numberReturned);
}
