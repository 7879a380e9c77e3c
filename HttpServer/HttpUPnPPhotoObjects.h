// A buddy's photos in its content directory: the objects of Pictures ("3"), All Pictures
// ("B"), Folders ("16"), one folder, Timelines, one month, Picture and the All Pictures
// photo items. Each is a thin door to UPnPPhotoTree, which answers from the catalogue; an
// object keeps nothing of a request.
#pragma once

#include <functional>
#include <string>

#include "HttpServer/HttpUPnPExtension.h"
#include "HttpServer/UPnPPhotoTree.h"

// What the photo objects share: one request's photo arguments (profile, page, preferred
// address) and the answers of the tree.
class HttpUPnPPhotoObject : public HttpUPnPExtension {
 public:
  using HttpUPnPExtension::HttpUPnPExtension;

 protected:
  using TreeCall = std::function<int(UPnPPhotoTree&, UPnPPhotoAnswer&)>;
  // The document of one answer; a writer failure is returned without results.
  int Answer(KivUpnpAction& action, const UPnPBrowseArguments& args, const TreeCall& call) const;
  // The objects alone, for the searches that gather several objects' items.
  int AppendTo(std::string& didl, KivUpnpAction& action, const UPnPBrowseArguments& args, const TreeCall& call,
               uint32_t& numberReturned, uint32_t& totalMatches) const;
  // Open, this object's SearchItems, close, results.
  int GenericSearch(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
                    const UPnPBrowseArguments& args);
  // Only the object's own id: another id under the prefix answers nothing.
  bool IsOwnId(const std::string& id) const { return id == _objectId; }
  int AnswerNothing(KivUpnpAction& action) const;

 private:
  void fillRequest(const KivUpnpAction& action, const UPnPBrowseArguments& args, UPnPPhotoRequest& request) const;
};

class HttpUPnPPhotoContainer : public HttpUPnPPhotoObject {
 public:
  using HttpUPnPPhotoObject::HttpUPnPPhotoObject;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
};

class HttpUPnPAllPhotosContainer : public HttpUPnPPhotoObject {
 public:
  using HttpUPnPPhotoObject::HttpUPnPPhotoObject;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;
};

class HttpUPnPAllPhotoFoldersContainer : public HttpUPnPPhotoObject {
 public:
  using HttpUPnPPhotoObject::HttpUPnPPhotoObject;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;
};

class HttpUPnPPhotoFolderContainer : public HttpUPnPPhotoObject {
 public:
  using HttpUPnPPhotoObject::HttpUPnPPhotoObject;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  // No items: a folder's photos are found by browsing.
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;
};

class HttpUPnPTimelinesContainer : public HttpUPnPPhotoObject {
 public:
  using HttpUPnPPhotoObject::HttpUPnPPhotoObject;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
};

class HttpUPnPTimelinePhotosContainer : public HttpUPnPPhotoObject {
 public:
  using HttpUPnPPhotoObject::HttpUPnPPhotoObject;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
};

// Browse fails (the base's -1); its search lists every photo.
class HttpUPnPPictures : public HttpUPnPPhotoObject {
 public:
  using HttpUPnPPhotoObject::HttpUPnPPhotoObject;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;
};

// The "AllPicturesPhoto/<id>" items of All Pictures (and of every search listing photos).
class HttpUPnPAllPicturesPhoto : public HttpUPnPPhotoObject {
 public:
  using HttpUPnPPhotoObject::HttpUPnPPhotoObject;
  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
};
