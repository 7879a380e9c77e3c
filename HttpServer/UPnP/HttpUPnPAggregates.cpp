/*
 * Answers the UPnP browses and searches that concern more than one kind of media. The root lists
 * its fixed children and treats a search as one over the songs, whatever the criteria say. The two
 * joining searches walk the server's extension list and run the objects' SearchItems into one DIDL
 * text, with JoinSearchItems adding up the counts and RoomLeft shrinking the request as the reply
 * fills. The catch-all turns the criteria into field filters and leaves the lookup to the song
 * search. Search sends a whole reply, while SearchItems adds to a text that its caller opens and
 * closes.
 */
#include "HttpServer/UPnP/HttpUPnPAggregates.h"

#include <algorithm>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/UPnP/HttpUPnPMusicSupport.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/UPnPContainers.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "UPnPKit/KivUpnpAction.h"
#include "Xml/XFile.h"
#include "Xml/XMusicProfile.h"

// The root is written as one object, so both counts are 1. A failed write returns before any
// result is set on the action.
int HttpUPnPRootContainer::BrowseMetaData(KivUpnpAction& action, const std::string& objectId,
                                          const UPnPBrowseArguments& args) {
  KIV_INFO_LIMITED("Root Container Browse Meta Data (%s)", KivEscapedForLog(objectId, 1024).c_str());
  KivUpnpMediaObject root = UPnPContainerObject(UPnPContainerKind::kRoot, UPnPChildCount(UPnPContainerKind::kRoot));
  root.searchClasses = {{"object.item.audioItem", true}, {"object.item.imageItem", true}};
  std::string didl;
  OpenDocument(didl);
  if (KivDidlWriter::Write(root, args.filter, didl) != 0) return -1;
  CloseDocument(didl);
  return SetBrowseResult(action, didl, 1, 1);
}

int HttpUPnPRootContainer::Browse(KivUpnpAction& action, const std::string& objectId,
                                  const UPnPBrowseArguments& args) {
  KIV_INFO_LIMITED("Root Container Browse (%s)", KivEscapedForLog(objectId, 1024).c_str());
  constexpr int kChildren = UPnPChildCount(UPnPContainerKind::kRoot);
  std::string didl;
  OpenDocument(didl);
  uint32_t written = 0;
  // A negative count writes no child but still answers with the total; 0 sets no limit here.
  if (args.requestedCount >= 0) {
    for (int index = 0; index < kChildren; ++index) {
      // With two children, StartingIndex 1 and RequestedCount 5, index 0 is skipped and index 1
      // written: NumberReturned 1, TotalMatches 2.
      if (args.startingIndex > index) continue;
      if (args.requestedCount != 0 && written >= static_cast<uint32_t>(args.requestedCount)) break;
      // The listing must have an entry for every index below UPnPChildCount, as the result is
      // dereferenced directly.
      const UPnPContainerKind child = *UPnPListedChild(UPnPContainerKind::kRoot, index);
      if (KivDidlWriter::Write(UPnPContainerObject(child, UPnPChildCount(child)), args.filter, didl) != 0) {
        return -1;
      }
      ++written;
    }
  }
  CloseDocument(didl);
  return SetBrowseResult(action, didl, written, kChildren);
}

int HttpUPnPRootContainer::Search(KivUpnpAction& action, const std::string& containerId,
                                  const std::string& criteria, const UPnPBrowseArguments& args) {
  KIV_ERROR_LIMITED("Root Container Search (%s : %s)", KivEscapedForLog(containerId, 1024).c_str(),
                    KivEscapedForLog(criteria, 1024).c_str());
  // The container id and the criteria only reach the log; with empty filters nothing narrows the
  // songs.
  return AnswerSongSearch(action, FieldFilters(), args, "AllMusicSong", false);
}

int HttpUPnPRootContainer::SearchItems(std::string& didl, KivUpnpAction& action,
                                       const std::string&, const std::string&,
                                       const UPnPBrowseArguments& args, uint32_t& numberReturned,
                                       uint32_t& totalMatches) {
  return AddSongSearchItems(didl, action, FieldFilters(), args, "AllMusicSong", false, numberReturned, totalMatches);
}

namespace {

// A joined reply holds no more than one reply may: each object is asked for what is left
// of kUPnPMaxReturned once the ones before it were written.
UPnPBrowseArguments RoomLeft(const UPnPBrowseArguments& args, uint32_t written) {
  UPnPBrowseArguments room = args;
  if (args.requestedCount <= 0) return room;
  // With a limit of, say, 200 and 50 asked for: after 180 written, left is 20 and the next object
  // is asked for 20; after 100 written, the 50 stand.
  const uint32_t left = written < static_cast<uint32_t>(kUPnPMaxReturned) ? kUPnPMaxReturned - written : 0;
  if (left < static_cast<uint32_t>(args.requestedCount)) {
    // At least 1, because ReadBrowseArguments takes a count of 0 as a wish for the maximum.
    // JoinSearchItems drops the object fetched that way.
    room.requestedCount = static_cast<int32_t>(std::max(left, 1u));
    // The page copied from args still holds the old count, so it is built again.
    room.page.emplace(room.requestedCount, args.startingIndex);
  }
  return room;
}

// One object's part of a joined reply: counted whole, written while there is room.
int JoinSearchItems(HttpUPnPExtension& object, std::string& didl, KivUpnpAction& action,
                    const std::string& containerId, const std::string& criteria, const UPnPBrowseArguments& args,
                    uint32_t& numberReturned, uint32_t& totalMatches) {
  uint32_t returned = 0;
  uint32_t matches = 0;
  // Once the reply is full the object is still searched, since TotalMatches needs its matches; its
  // text goes to counted and is dropped.
  const bool full = args.requestedCount > 0 && numberReturned >= static_cast<uint32_t>(kUPnPMaxReturned);
  std::string counted;
  const int result = object.SearchItems(full ? counted : didl, action, containerId, criteria,
                                        RoomLeft(args, numberReturned), returned, matches);
  // A failed search leaves both sums as they were.
  if (result != 0) return result;
  if (!full) numberReturned += returned;
  totalMatches += matches;
  return 0;
}

}  // namespace

int HttpUPnPAllContainers::Search(KivUpnpAction& action, const std::string& containerId,
                                  const std::string& criteria, const UPnPBrowseArguments& args) {
  KIV_DEBUG("All Container Search (%s : %s)", KivEscapedForLog(containerId, 1024).c_str(),
            KivEscapedForLog(criteria, 1024).c_str());
  std::string didl;
  OpenDocument(didl);
  uint32_t numberReturned = 0;
  uint32_t totalMatches = 0;
  for (const auto& object : _server->GetExtensions()) {
    // Its own search is the one being answered.
    if (object.get() == this || !object->ClassContains("object.container")) continue;
    // The result is not looked at: an object whose search fails adds nothing to the counts, and
    // the next one is still asked.
    JoinSearchItems(*object, didl, action, containerId, criteria, args, numberReturned, totalMatches);
  }
  CloseDocument(didl);
  return SetBrowseResult(action, didl, numberReturned, totalMatches);
}

int HttpUPnPAllEntries::Search(KivUpnpAction& action, const std::string& containerId,
                               const std::string& criteria, const UPnPBrowseArguments& args) {
  KIV_DEBUG("All Entries Search (%s : %s)", KivEscapedForLog(containerId, 1024).c_str(),
            KivEscapedForLog(criteria, 1024).c_str());
  // The base class opens the document, calls SearchItems below and closes it, so a direct search
  // and a joined one find the same items.
  return SearchOwnItems(action, containerId, criteria, args);
}

int HttpUPnPAllEntries::SearchItems(std::string& didl, KivUpnpAction& action,
                                    const std::string& containerId, const std::string& criteria,
                                    const UPnPBrowseArguments& args, uint32_t& numberReturned,
                                    uint32_t& totalMatches) {
  // Zeroed before the criteria are looked at, so that the early returns leave valid counts.
  numberReturned = 0;
  totalMatches = 0;
  if (criteria == "upnp:class exists false") return -1;
  if (criteria != "upnp:class exists true") return 0;
  for (const auto& object : _server->GetExtensions()) {
    // Registration order matters: objects after this one are not asked. Stopping here also keeps
    // this search from calling itself.
    if (object.get() == this) break;
    JoinSearchItems(*object, didl, action, containerId, criteria, args, numberReturned, totalMatches);
  }
  return 0;
}

// A caller that takes the first match has to ask the more particular objects before this one.
bool HttpUPnPGeneralSearch::MatchesClass(const std::string&, bool) const { return true; }

int HttpUPnPGeneralSearch::Search(KivUpnpAction& action, const std::string& containerId,
                                  const std::string& criteria, const UPnPBrowseArguments& args) {
  KIV_DEBUG("General Search (%s : %s)", KivEscapedForLog(containerId, 1024).c_str(),
            KivEscapedForLog(criteria, 1024).c_str());
  FieldFilters filters;
  bool refIdFlag = false;
  // A scan of empty criteria reports an error, so they skip it and leave the filters empty. For
  // other criteria the result is not used: terms read before a bad one still filter.
  if (!criteria.empty()) BuildSearchFilter(criteria, filters, refIdFlag);
  return AnswerSongSearch(action, filters, args, refIdFlag ? "Song" : "AllMusicSong", refIdFlag);
}

int HttpUPnPGeneralSearch::SearchItems(std::string& didl, KivUpnpAction& action,
                                       const std::string&, const std::string& criteria,
                                       const UPnPBrowseArguments& args, uint32_t& numberReturned,
                                       uint32_t& totalMatches) {
  // Filters and list name are chosen as in Search above; the two have to change together, or a
  // joined reply would differ from a direct one.
  FieldFilters filters;
  bool refIdFlag = false;
  if (!criteria.empty()) BuildSearchFilter(criteria, filters, refIdFlag);
  return AddSongSearchItems(didl, action, filters, args, refIdFlag ? "Song" : "AllMusicSong", refIdFlag,
                            numberReturned, totalMatches);
}
