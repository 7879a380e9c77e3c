/*
 * Turns UPnP browse and search calls on the photo objects into single calls on a UPnPPhotoTree,
 * and wraps what the tree writes in a document with its two counts. Browse and BrowseMetaData pass
 * Answer a small lambda that picks the tree method; a search goes through GenericSearch, which
 * calls the object's own SearchItems between opening and closing the document. Both ways meet in
 * AppendTo, which builds a fresh request and tree for each call, so nothing is carried from one
 * request to the next. A non-zero result ends the call before the document is closed or any result
 * is set on the action.
 */
#include "HttpServer/HttpUPnPPhotoObjects.h"

#include <cstdint>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "HttpServer/HttpUPnPServer.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "UPnPKit/KivInterfaceAddresses.h"
#include "UPnPKit/KivUpnpAction.h"

namespace {

// Browse of All Pictures hands this to Search, where it shows up in the log; SearchItems ignores
// its criteria, so the text does not narrow the listing.
constexpr const char* kAllPhotosCriteria = "object.item.imageItem";

// The format must hold exactly one %s. The loggable text is a temporary that lives until the end
// of the statement, so its pointer must not be kept beyond the log call.
void TraceBrowse(const char* format, const std::string& id) {
  KIV_INFO(format, KivLoggableText(id.data(), id.size()).Get());
}

}  // namespace

// Gathers everything the tree needs from the action, the page arguments and this object. The
// request borrows the action's headers by pointer, so it must not outlive the action; AppendTo
// keeps it on the stack for one call.
void HttpUPnPPhotoObject::fillRequest(const KivUpnpAction& action, const UPnPBrowseArguments& args,
                                      UPnPPhotoRequest& request) const {
  const KivHttpHeaders& headers = action.GetRequest().GetHeaders();
  // The header may be absent; the profile is then looked up with a null agent.
  const std::string* agent = headers.Get("User-Agent");
  request.peerId = _peerServerId;
  request.revision = GetUpdateId();
  // Read once per request.
  request.profile = _clientCache->GetXPhotoProfile(agent != nullptr ? agent->c_str() : nullptr, nullptr);
  // A negative count asks for nothing; the totals are still told.
  request.startingIndex = args.startingIndex < 0 ? 0 : static_cast<uint64_t>(args.startingIndex);
  // A negative count becomes 0 here, and 0 alone would not mean an empty page, since UPnP reads a
  // requested count of 0 as all entries. The next line therefore also moves the start.
  request.requestedCount = static_cast<uint64_t>(args.requestedCount < 0 ? 0 : args.requestedCount);
  // Has to follow the assignment of the start above, which it overrides. With a start of 5 and a
  // count of -1 the request ends up with start UINT64_MAX and count 0, a page beyond every entry.
  if (args.requestedCount < 0) request.startingIndex = UINT64_MAX;
  request.filter = args.filter;
  request.urls.peerId = _peerServerId;
  // Without a server the port is 0.
  request.urls.port = _server != nullptr ? _server->GetPort() : 0;
  request.urls.requestHeaders = &headers;
  // The interfaces matter only when the request came on the loopback or no address.
  const in_addr local = action.GetContext().localAddress.sin_addr;
  // Stays empty unless the arrival address is the loopback, because the || below then skips
  // listing the interfaces.
  std::vector<KivInterfaceAddress> interfaces;
  const std::string arrival = UPnPPreferredAddress({}, local);
  if (arrival != "127.0.0.1" || KivListInterfaceAddresses(interfaces) == 0) {
    request.urls.host = UPnPPreferredAddress(interfaces, local);
  }
  // Otherwise the host stays empty and no photo item is written (-20008, logged).
}

// Runs one tree call and appends its objects to didl, leaving what the caller has already written
// there, such as the document's opening. The two counts are overwritten, not added to, so a caller
// gathering several objects must sum them itself.
int HttpUPnPPhotoObject::AppendTo(std::string& didl, KivUpnpAction& action, const UPnPBrowseArguments& args,
                                  const TreeCall& call, uint32_t& numberReturned, uint32_t& totalMatches) const {
  UPnPPhotoRequest request;
  fillRequest(action, args, request);
  UPnPPhotoTree tree(*_clientCache, request);
  UPnPPhotoAnswer answer;
  // The call runs here, while request, tree and answer are alive, and is not stored. That is why
  // the callers' lambdas may capture objectId by reference.
  const int result = call(tree, answer);
  // Text and counts are handed over even when the result is an error; the caller must check the
  // result before using them.
  didl += answer.didl;
  numberReturned = answer.numberReturned;
  totalMatches = answer.totalMatches;
  return result;
}

// On failure the partly built document is dropped with the local string, and the action receives
// no result from here.
int HttpUPnPPhotoObject::Answer(KivUpnpAction& action, const UPnPBrowseArguments& args, const TreeCall& call) const {
  std::string didl;
  OpenDocument(didl);
  uint32_t numberReturned = 0;
  uint32_t totalMatches = 0;
  const int result = AppendTo(didl, action, args, call, numberReturned, totalMatches);
  if (result != 0) return result;
  CloseDocument(didl);
  return SetBrowseResult(action, didl, numberReturned, totalMatches);
}

// Sends a well-formed empty document with 0 returned and 0 matches, so an id that is not the
// object's own gets an empty answer and not an error code.
int HttpUPnPPhotoObject::AnswerNothing(KivUpnpAction& action) const {
  std::string didl;
  OpenDocument(didl);
  CloseDocument(didl);
  return SetBrowseResult(action, didl, 0, 0);
}

// SearchItems is virtual, so the derived class decides what is listed; this method supplies only
// the frame around it. It differs from Answer in that the items come from an overridable method,
// which other searches can call as well.
int HttpUPnPPhotoObject::GenericSearch(KivUpnpAction& action, const std::string& containerId,
                                       const std::string& criteria, const UPnPBrowseArguments& args) {
  std::string didl;
  OpenDocument(didl);
  uint32_t numberReturned = 0;
  uint32_t totalMatches = 0;
  const int result = SearchItems(didl, action, containerId, criteria, args, numberReturned, totalMatches);
  if (result != 0) return result;
  CloseDocument(didl);
  return SetBrowseResult(action, didl, numberReturned, totalMatches);
}

// Pictures.
int HttpUPnPPhotoContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                   const UPnPBrowseArguments& args) {
  TraceBrowse("Photo Container Browse (%s)", objectId);
  if (!IsOwnId(objectId)) return AnswerNothing(action);
  // The flag tells the tree which of the two browse kinds is wanted: Browse passes false and
  // BrowseMetaData true, here and in the other containers below.
  return Answer(action, args, [](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.Pictures(false, answer); });
}

int HttpUPnPPhotoContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                           const UPnPBrowseArguments& args) {
  TraceBrowse("Photo Container Browse Meta Data (%s)", objectId);
  if (!IsOwnId(objectId)) return AnswerNothing(action);
  return Answer(action, args, [](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.Pictures(true, answer); });
}

// All Pictures.
int HttpUPnPAllPhotosContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                       const UPnPBrowseArguments& args) {
  TraceBrowse("Picture List Browse (%s)", objectId);
  if (!IsOwnId(objectId)) return AnswerNothing(action);
  // Browsing and searching share one listing: Search, then GenericSearch, then SearchItems. A
  // browse therefore leaves two lines in the log.
  return Search(action, objectId, kAllPhotosCriteria, args);
}

int HttpUPnPAllPhotosContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                               const UPnPBrowseArguments& args) {
  TraceBrowse("All Pictures Container Browse Meta Data (%s)", objectId);
  if (!IsOwnId(objectId)) return AnswerNothing(action);
  // Metadata bypasses the search path and asks the tree for the container itself.
  return Answer(action, args,
                [](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.AllPictures(true, answer); });
}

int HttpUPnPAllPhotosContainer::Search(KivUpnpAction& action, const std::string& containerId,
                                       const std::string& criteria, const UPnPBrowseArguments& args) {
  KIV_INFO("All Pictures Container Search (%s : %s)", KivLoggableText(containerId.data(), containerId.size()).Get(),
           KivLoggableText(criteria.data(), criteria.size()).Get());
  // The container id and criteria go along but SearchItems drops them, so whatever the criteria,
  // the answer is the picture items on the page in args.
  return GenericSearch(action, containerId, criteria, args);
}

// Writes bare items without opening or closing a document, so that it can be used inside one that
// is already open.
int HttpUPnPAllPhotosContainer::SearchItems(std::string& didl, KivUpnpAction& action, const std::string&,
                                            const std::string&, const UPnPBrowseArguments& args,
                                            uint32_t& numberReturned, uint32_t& totalMatches) {
  return AppendTo(didl, action, args,
                  [](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.AllPictureItems(answer); },
                  numberReturned, totalMatches);
}

// Folders ("16").
int HttpUPnPAllPhotoFoldersContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                             const UPnPBrowseArguments& args) {
  TraceBrowse("All Folders Container Browse (%s)", objectId);
  if (!IsOwnId(objectId)) return AnswerNothing(action);
  return Answer(action, args,
                [](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.AllFolders(false, answer); });
}

int HttpUPnPAllPhotoFoldersContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                                     const UPnPBrowseArguments& args) {
  TraceBrowse("All Folders Container Browse Meta Data (%s)", objectId);
  if (!IsOwnId(objectId)) return AnswerNothing(action);
  return Answer(action, args,
                [](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.AllFolders(true, answer); });
}

// Unlike Browse, which lists folders, a search here lists picture items, the same ones as All
// Pictures.
int HttpUPnPAllPhotoFoldersContainer::Search(KivUpnpAction& action, const std::string& containerId,
                                             const std::string& criteria, const UPnPBrowseArguments& args) {
  return GenericSearch(action, containerId, criteria, args);
}

int HttpUPnPAllPhotoFoldersContainer::SearchItems(std::string& didl, KivUpnpAction& action, const std::string&,
                                                  const std::string&, const UPnPBrowseArguments& args,
                                                  uint32_t& numberReturned, uint32_t& totalMatches) {
  return AppendTo(didl, action, args,
                  [](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.AllPictureItems(answer); },
                  numberReturned, totalMatches);
}

// One folder, and its photos' items.
int HttpUPnPPhotoFolderContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                         const UPnPBrowseArguments& args) {
  TraceBrowse("Folder Container Browse (%s)", objectId);
  return Answer(action, args,
                [&](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.Folder(objectId, false, answer); });
}

int HttpUPnPPhotoFolderContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                                 const UPnPBrowseArguments& args) {
  TraceBrowse("Folder Container Browse Metadata %s", objectId);
  return Answer(action, args,
                [&](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.Folder(objectId, true, answer); });
}

int HttpUPnPPhotoFolderContainer::Search(KivUpnpAction& action, const std::string& containerId,
                                         const std::string& criteria, const UPnPBrowseArguments& args) {
  return GenericSearch(action, containerId, criteria, args);
}

// Succeeds with zero counts and leaves didl alone, so GenericSearch sends an empty document.
int HttpUPnPPhotoFolderContainer::SearchItems(std::string&, KivUpnpAction&, const std::string&, const std::string&,
                                              const UPnPBrowseArguments&, uint32_t& numberReturned,
                                              uint32_t& totalMatches) {
  numberReturned = 0;
  totalMatches = 0;
  return 0;
}

// Timelines.
int HttpUPnPTimelinesContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                       const UPnPBrowseArguments& args) {
  TraceBrowse("Timeline Container Browse (%s)", objectId);
  if (!IsOwnId(objectId)) return AnswerNothing(action);
  // Lists the timelines themselves; the photos of one month are answered by
  // HttpUPnPTimelinePhotosContainer.
  return Answer(action, args,
                [](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.Timelines(false, answer); });
}

int HttpUPnPTimelinesContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                               const UPnPBrowseArguments& args) {
  TraceBrowse("Timelines Container Browse Meta Data (%s)", objectId);
  if (!IsOwnId(objectId)) return AnswerNothing(action);
  return Answer(action, args,
                [](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.Timelines(true, answer); });
}

// One month, and its photos' items.
int HttpUPnPTimelinePhotosContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                            const UPnPBrowseArguments& args) {
  TraceBrowse("Timeline Photo Container Browse (%s)", objectId);
  // The whole object id goes to the tree, which finds the month from it. As with a folder,
  // comparing it with the own id would turn away the ids this object is there to answer.
  return Answer(action, args,
                [&](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.Timeline(objectId, false, answer); });
}

int HttpUPnPTimelinePhotosContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                                    const UPnPBrowseArguments& args) {
  TraceBrowse("Timeline Photo Container Browse Meta Data (%s)", objectId);
  return Answer(action, args,
                [&](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.Timeline(objectId, true, answer); });
}

// Picture.
int HttpUPnPPictures::Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
                             const UPnPBrowseArguments& args) {
  return GenericSearch(action, containerId, criteria, args);
}

// The same tree call as in All Pictures and Folders; a change to AllPictureItems shows in all
// three searches.
int HttpUPnPPictures::SearchItems(std::string& didl, KivUpnpAction& action, const std::string&, const std::string&,
                                  const UPnPBrowseArguments& args, uint32_t& numberReturned,
                                  uint32_t& totalMatches) {
  return AppendTo(didl, action, args,
                  [](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) { return tree.AllPictureItems(answer); },
                  numberReturned, totalMatches);
}

// The All Pictures items.
int HttpUPnPAllPicturesPhoto::Browse(KivUpnpAction& action, const std::string& objectId,
                                     const UPnPBrowseArguments& args) {
  // The id selects one photo and is passed on unchanged; the requested page still travels in args.
  return Answer(action, args, [&](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) {
    return tree.AllPicturesPhoto(objectId, false, answer);
  });
}

int HttpUPnPAllPicturesPhoto::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                             const UPnPBrowseArguments& args) {
  return Answer(action, args, [&](UPnPPhotoTree& tree, UPnPPhotoAnswer& answer) {
    return tree.AllPicturesPhoto(objectId, true, answer);
  });
}
