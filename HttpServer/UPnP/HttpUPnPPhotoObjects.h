// A buddy's photos in its content directory: the objects of Pictures ("3"), All Pictures
// ("B"), Folders ("16"), one folder, Timelines, one month, Picture and the All Pictures
// photo items. One engine answers for all of them from a row that says what each does;
// the answers come from UPnPPhotoTree, and an object keeps nothing of a request.
#pragma once

#include <cstdint>
#include <string>

#include "HttpServer/UPnP/HttpUPnPExtension.h"
#include "HttpServer/UPnP/UPnPPhotoTree.h"

class HttpUPnPPhotoObject : public HttpUPnPExtension {
 public:
  // What one photo object answers.
  struct Kind {
    const char* browseTrace;    // info lines with the object id
    const char* metadataTrace;
    bool ownIdOnly;  // another id under the prefix answers nothing
    // Browse and BrowseMetaData; null: they fail as the base's do.
    int (*answer)(UPnPPhotoTree& tree, const std::string& id, bool metadata, UPnPPhotoAnswer& answer);
    // Search and SearchItems: the base's (they fail), every photo, or nothing.
    enum class Search { kBase, kAllPhotos, kNothing } search;
  };

  HttpUPnPPhotoObject(const Setup& setup, const Kind& kind) : HttpUPnPExtension(setup), _kind(kind) {}

  int Browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int BrowseMetaData(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args) override;
  int Search(KivUpnpAction& action, const std::string& containerId, const std::string& criteria,
             const UPnPBrowseArguments& args) override;
  int SearchItems(std::string& didl, KivUpnpAction& action, const std::string& containerId,
                  const std::string& criteria, const UPnPBrowseArguments& args, uint32_t& numberReturned,
                  uint32_t& totalMatches) override;

 private:
  int browse(KivUpnpAction& action, const std::string& objectId, const UPnPBrowseArguments& args, bool metadata);
  // One request's photo arguments: profile, page, preferred address.
  void fillRequest(const KivUpnpAction& action, const UPnPBrowseArguments& args, UPnPPhotoRequest& request) const;

  const Kind& _kind;
};

// The registered classes, each with its row.
#define KIV_UPNP_PHOTO_OBJECT(Name)                        \
  class Name : public HttpUPnPPhotoObject {                \
   public:                                                 \
    explicit Name(const Setup& setup);                     \
  }
KIV_UPNP_PHOTO_OBJECT(HttpUPnPPhotoContainer);
KIV_UPNP_PHOTO_OBJECT(HttpUPnPAllPhotosContainer);
KIV_UPNP_PHOTO_OBJECT(HttpUPnPAllPhotoFoldersContainer);
KIV_UPNP_PHOTO_OBJECT(HttpUPnPPhotoFolderContainer);
KIV_UPNP_PHOTO_OBJECT(HttpUPnPTimelinesContainer);
KIV_UPNP_PHOTO_OBJECT(HttpUPnPTimelinePhotosContainer);
// Browse fails; its search lists every photo.
KIV_UPNP_PHOTO_OBJECT(HttpUPnPPictures);
// The "AllPicturesPhoto/<id>" items of All Pictures and of every search listing photos.
KIV_UPNP_PHOTO_OBJECT(HttpUPnPAllPicturesPhoto);
#undef KIV_UPNP_PHOTO_OBJECT
