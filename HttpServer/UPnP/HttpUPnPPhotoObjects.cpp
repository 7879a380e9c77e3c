/*
 * Turns a photo Browse, metadata request or Search into one UPnPPhotoTree call and wraps the
 * outcome as a DIDL document. The Kind rows hold what differs between the objects, and each
 * constructor binds one row to its object. Browse and BrowseMetaData meet in browse(), while
 * Search frames what SearchItems appends. Both paths go through fillRequest, which turns the
 * action's headers, paging and local address into a UPnPPhotoRequest. Request, tree and answer are
 * locals, built afresh for each call.
 */
#include "HttpServer/UPnP/HttpUPnPPhotoObjects.h"

#include <cstdint>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "UPnPKit/KivInterfaceAddresses.h"
#include "UPnPKit/KivUpnpAction.h"

namespace {

using Kind = HttpUPnPPhotoObject::Kind;
using Search = Kind::Search;

// The objects' rows.
const Kind kPictures = {"Photo Container Browse (%s)", "Photo Container Browse Meta Data (%s)", true,
                        [](UPnPPhotoTree& tree, const std::string&, bool metadata, UPnPPhotoAnswer& answer) {
                          // The id parameter stays unnamed because the row is ownIdOnly: browse()
                          // has already refused every id but the object's own. The lambda must
                          // capture nothing, or it would not convert to the plain function pointer
                          // in Kind.
                          return tree.Pictures(metadata, answer);
                        },
                        Search::kBase};
// Its Browse lists every photo, as its search does.
const Kind kAllPictures = {"Picture List Browse (%s)", "All Pictures Container Browse Meta Data (%s)", true,
                           [](UPnPPhotoTree& tree, const std::string&, bool metadata, UPnPPhotoAnswer& answer) {
                             return tree.AllPictures(metadata, answer);
                           },
                           Search::kAllPhotos};
// Its Browse goes to the folder list but its search lists photos, so a client searching here gets
// items, not folders.
const Kind kAllFolders = {"All Folders Container Browse (%s)", "All Folders Container Browse Meta Data (%s)", true,
                          [](UPnPPhotoTree& tree, const std::string&, bool metadata, UPnPPhotoAnswer& answer) {
                            return tree.AllFolders(metadata, answer);
                          },
                          Search::kAllPhotos};
// The object stands for a family of ids, so ownIdOnly is false and the full requested id goes to
// the tree, which has to tell one folder from another.
const Kind kFolder = {"Folder Container Browse (%s)", "Folder Container Browse Metadata %s", false,
                      [](UPnPPhotoTree& tree, const std::string& id, bool metadata, UPnPPhotoAnswer& answer) {
                        return tree.Folder(id, metadata, answer);
                      },
                      Search::kNothing};
const Kind kTimelines = {"Timeline Container Browse (%s)", "Timelines Container Browse Meta Data (%s)", true,
                         [](UPnPPhotoTree& tree, const std::string&, bool metadata, UPnPPhotoAnswer& answer) {
                           return tree.Timelines(metadata, answer);
                         },
                         Search::kBase};
// Like kFolder it takes the whole id, but a Search here fails as the base's does instead of
// succeeding with nothing.
const Kind kTimeline = {"Timeline Photo Container Browse (%s)", "Timeline Photo Container Browse Meta Data (%s)",
                        false,
                        [](UPnPPhotoTree& tree, const std::string& id, bool metadata, UPnPPhotoAnswer& answer) {
                          return tree.Timeline(id, metadata, answer);
                        },
                        Search::kBase};
// With a null answer browse() hands over to the base before it looks at ownIdOnly, so that flag
// has no effect in this row.
const Kind kPicture = {"Picture Browse (%s)", "Picture Browse Meta Data (%s)", false, nullptr, Search::kAllPhotos};
const Kind kAllPicturesPhoto = {
    "All Pictures Photo Browse (%s)", "All Pictures Photo Browse Meta Data (%s)", false,
    [](UPnPPhotoTree& tree, const std::string& id, bool metadata, UPnPPhotoAnswer& answer) {
      return tree.AllPicturesPhoto(id, metadata, answer);
    },
    Search::kBase};

}  // namespace

// The base keeps a reference to the row, not a copy. A row must therefore have static lifetime, as
// the constants above do; a temporary passed here would dangle.
HttpUPnPPhotoContainer::HttpUPnPPhotoContainer(const Setup& setup) : HttpUPnPPhotoObject(setup, kPictures) {}
HttpUPnPAllPhotosContainer::HttpUPnPAllPhotosContainer(const Setup& setup)
    : HttpUPnPPhotoObject(setup, kAllPictures) {}
HttpUPnPAllPhotoFoldersContainer::HttpUPnPAllPhotoFoldersContainer(const Setup& setup)
    : HttpUPnPPhotoObject(setup, kAllFolders) {}
HttpUPnPPhotoFolderContainer::HttpUPnPPhotoFolderContainer(const Setup& setup)
    : HttpUPnPPhotoObject(setup, kFolder) {}
HttpUPnPTimelinesContainer::HttpUPnPTimelinesContainer(const Setup& setup)
    : HttpUPnPPhotoObject(setup, kTimelines) {}
HttpUPnPTimelinePhotosContainer::HttpUPnPTimelinePhotosContainer(const Setup& setup)
    : HttpUPnPPhotoObject(setup, kTimeline) {}
HttpUPnPPictures::HttpUPnPPictures(const Setup& setup) : HttpUPnPPhotoObject(setup, kPicture) {}
HttpUPnPAllPicturesPhoto::HttpUPnPAllPicturesPhoto(const Setup& setup)
    : HttpUPnPPhotoObject(setup, kAllPicturesPhoto) {}

// Fills everything the tree needs from the action. The request keeps a pointer to the action's
// headers, so it must not outlive the action; browse() and SearchItems() hold it as a local for
// that reason.
void HttpUPnPPhotoObject::fillRequest(const KivUpnpAction& action, const UPnPBrowseArguments& args,
                                      UPnPPhotoRequest& request) const {
  const KivHttpHeaders& headers = action.GetRequest().GetHeaders();
  const std::string* agent = headers.Get("User-Agent");
  request.peerId = _peerServerId;
  request.revision = GetRevision();
  // Read once per request.
  request.profile = _clientCache->GetXPhotoProfile(agent != nullptr ? agent->c_str() : nullptr, nullptr);
  // Both numbers are clamped before the cast, because a negative int cast to uint64_t would become
  // a huge value. Start 20 and count 10 pass unchanged; start -5 becomes 0.
  request.startingIndex = args.startingIndex < 0 ? 0 : static_cast<uint64_t>(args.startingIndex);
  request.requestedCount = args.requestedCount < 0 ? 0 : static_cast<uint64_t>(args.requestedCount);
  // A negative count asks for nothing; the totals are still told.
  if (args.requestedCount < 0) request.startingIndex = UINT64_MAX;
  request.filter = args.filter;
  request.urls.peerId = _peerServerId;
  request.urls.port = _server != nullptr ? _server->GetPort() : 0;
  request.urls.requestHeaders = &headers;
  // The interfaces matter only when the request came on the loopback or no address.
  const in_addr local = action.GetContext().localAddress.sin_addr;
  std::vector<KivInterfaceAddress> interfaces;
  // The first test asks for the preferred address with no interfaces at hand. If that is already
  // something other than loopback, the short circuit skips the interface lookup and the list stays
  // empty. Otherwise the lookup must return 0, from the server's own list or, without a server,
  // from the system.
  if (UPnPPreferredAddress({}, local) != "127.0.0.1" ||
      (_server != nullptr ? _server->GetInterfaceAddresses().Get(interfaces) : KivListInterfaceAddresses(interfaces)) ==
          0) {
    request.urls.host = UPnPPreferredAddress(interfaces, local);
  }
  // Otherwise the host stays empty and no photo item is written (-20008, logged).
}

// Common path of Browse and BrowseMetaData, told apart by the metadata flag. The order matters:
// the null answer is handled first, then the id is checked, and only then is a request built and
// the catalogue asked.
int HttpUPnPPhotoObject::browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args,
                                bool metadata) {
  KIV_INFO_LIMITED(metadata ? _kind.metadataTrace : _kind.browseTrace,
                   KivLoggableText(objectId.data(), objectId.size()).Get());
  if (_kind.answer == nullptr) {
    return metadata ? HttpUPnPExtension::BrowseMetaData(action, objectId, args)
                    : HttpUPnPExtension::Browse(action, objectId, args);
  }
  // Dispatch goes by prefix, so an id that merely begins with this object's id can arrive here.
  // For "3" that would be "3/7", which is refused instead of being answered as the container
  // itself.
  if (_kind.ownIdOnly && objectId != _objectId) return NoSuchObject(action, objectId);
  std::string didl;
  OpenDocument(didl);
  UPnPPhotoAnswer answer;
  UPnPPhotoRequest request;
  fillRequest(action, args, request);
  UPnPPhotoTree tree(*_clientCache, request);
  const int result = _kind.answer(tree, objectId, metadata, answer);
  // An error leaves before any output argument is set, and the opened document is dropped with the
  // local string.
  if (result != 0) return result;
  // What exists answers its metadata with one object, and a folder or month is known only
  // by what it holds; the fixed containers may be empty.
  if (answer.totalMatches == 0 && (metadata || !_kind.ownIdOnly)) return NoSuchObject(action, objectId);
  didl += answer.didl;
  CloseDocument(didl);
  // totalMatches counts all that exists while numberReturned counts this page, which lets a client
  // go on paging.
  return SetBrowseResult(action, didl, answer.numberReturned, answer.totalMatches);
}

int HttpUPnPPhotoObject::Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) {
  return browse(action, objectId, args, false);
}

int HttpUPnPPhotoObject::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                        const UPnPBrowseArguments& args) {
  return browse(action, objectId, args, true);
}

// Frames the items in a document of its own. The kBase rows leave first, so no document is opened
// for a search that fails anyway.
int HttpUPnPPhotoObject::Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
                                const UPnPBrowseArguments& args) {
  if (_kind.search == Search::kBase) return HttpUPnPExtension::Search(action, containerId, criteria, args);
  KIV_INFO_LIMITED("Photo Search (%s : %s)", KivLoggableText(containerId.data(), containerId.size()).Get(),
                   KivLoggableText(criteria.data(), criteria.size()).Get());
  std::string didl;
  OpenDocument(didl);
  uint32_t numberReturned = 0;
  uint32_t totalMatches = 0;
  const int result = SearchItems(didl, action, containerId, criteria, args, numberReturned, totalMatches);
  if (result != 0) return result;
  CloseDocument(didl);
  return SetBrowseResult(action, didl, numberReturned, totalMatches);
}

// Appends bare items to the caller's didl and neither opens nor closes the document; that is the
// caller's part, as in Search above. For kAllPhotos the container id and the criteria are not
// looked at: paging and filter alone shape the answer.
int HttpUPnPPhotoObject::SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                                     const std::string& criteria, const UPnPBrowseArguments& args,
                                     uint32_t& numberReturned, uint32_t& totalMatches) {
  switch (_kind.search) {
    case Search::kBase:
      return HttpUPnPExtension::SearchItems(didl, action, containerId, criteria, args, numberReturned, totalMatches);
    // Succeeds with both counts at 0, so Search sends a valid empty document rather than an error.
    case Search::kNothing:
      // A folder's photos are found by browsing it.
      numberReturned = 0;
      totalMatches = 0;
      return 0;
    case Search::kAllPhotos:
      break;
  }
  UPnPPhotoRequest request;
  fillRequest(action, args, request);
  UPnPPhotoTree tree(*_clientCache, request);
  UPnPPhotoAnswer answer;
  const int result = tree.AllPictureItems(answer);
  // Appended even when the result is an error, so a caller must check the result before it uses
  // didl, as Search does.
  didl += answer.didl;
  numberReturned = answer.numberReturned;
  totalMatches = answer.totalMatches;
  return result;
}
