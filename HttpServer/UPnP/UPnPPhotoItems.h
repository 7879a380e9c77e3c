// Photos as DIDL-Lite items of a buddy's content directory: one KivUpnpMediaObject per
// photo, with the photo URL and its thumbnail on the address the player should use.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "UPnPKit/KivDidlWriter.h"
#include "UPnPKit/KivInterfaceAddresses.h"
#include "UPnPKit/KivUpnpMediaObject.h"

class KivHttpHeaders;
class XFile;
class XPhotoProfile;

// The address a player is sent to: the one its request arrived on, unless that is the
// loopback or unspecified address; then the first other listed interface; 127.0.0.1 when
// none is left.
std::string UPnPPreferredAddress(const std::vector<KivInterfaceAddress>& interfaces, in_addr requestLocal);

// What the photo URLs of one request are built from.
struct UPnPPhotoUrlBase {
  int32_t peerId = 0;
  std::string host;  // the preferred address
  int port = 0;      // of the device's "/View" URL
  std::string viewPath = "/View";
  const KivHttpHeaders* requestHeaders = nullptr;  // chooses the DLNA field; none: ordinary
  // The profile the photo URL is served with (the player's, no size named): the res tells
  // what that URL returns. None: the stored photo.
  const XPhotoProfile* profile = nullptr;
};

// The item of one photo (the caller has checked it is one).
KivUpnpMediaObject MakeUPnPPhotoItem(const XFile& file, const UPnPPhotoUrlBase& base, const std::string& parentId,
                                     const std::string& idPrefix);

// Appends the items of the photos among files (other entries skipped, not counted) to
// didl, adding one to count per item; 0, or the writer's failure with the items before it
// kept.
int AppendUPnPPhotoItems(const std::vector<XFile>& files, const UPnPPhotoUrlBase& base, const std::string& parentId,
                         const std::string& idPrefix, const KivDidlFilter& filter, std::string& didl,
                         uint32_t& count);
