/*
 * Turns catalogue photos into DIDL-Lite items and picks the host their URLs point to.
 * AppendUPnPPhotoItems filters the files, has MakeUPnPPhotoItem describe each photo and adds the
 * written text to the answer. The URL, its protocol info and its resolution all come from one
 * delivery plan, so they have to change together.
 */
#include "HttpServer/UPnP/UPnPPhotoItems.h"

#include <arpa/inet.h>

#include "HttpKit/KivHttpHeaders.h"
#include "HttpServer/UPnP/UPnPPhotoIds.h"
#include "Shared/KivOpt/KivFileType.h"
#include "UPnPKit/KivUpnpProtocolInfo.h"
#include "Xml/XFile.h"
#include "Xml/XPhotoProfile.h"

namespace {

std::string DottedText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool UnusablePhotoHost(const std::string& address) { return address == "0.0.0.0" || address == "127.0.0.1"; }

}  // namespace

std::string UPnPPreferredAddress(const std::vector<KivInterfaceAddress>& interfaces, in_addr requestLocal) {
  const std::string local = DottedText(requestLocal);
  if (!UnusablePhotoHost(local)) return local;
  // The list's order decides: the first usable entry wins.
  for (const KivInterfaceAddress& entry : interfaces) {
    const std::string address = DottedText(entry.address);
    if (!UnusablePhotoHost(address)) return address;
  }
  return "127.0.0.1";
}

KivUpnpMediaObject MakeUPnPPhotoItem(const XFile& file, const UPnPPhotoUrlBase& base, const std::string& parentId,
                                     const std::string& idPrefix) {
  // Dereferenced unchecked, so file.photo must be set; AppendUPnPPhotoItems tests it before
  // calling.
  const XPhoto& photo = *file.photo;
  KivUpnpMediaObject item;
  item.id = idPrefix + "/" + std::to_string(file.id);
  item.parentId = parentId;
  item.title = photo.title.empty() ? "Unknown" : photo.title;
  // 0 stands for no date here; formatting it would show the player 1970-01-01.
  if (photo.dateTaken != 0) item.date = UPnPDateOf(photo.dateTaken);
  item.upnpClass = "object.item.imageItem.photo";

  // What the URL returns: the stored photo, or a copy scaled for the player, whose length
  // is known only once it is made.
  XPhotoDelivery delivery;
  // These defaults describe the stored photo and hold when there is no profile to plan another
  // delivery.
  delivery.width = photo.width;
  delivery.height = photo.height;
  delivery.fileType = file.fileType;
  if (base.profile != nullptr) delivery = base.profile->PlanDelivery(file.fileType, photo.width, photo.height);
  // The address ends as the type it is delivered as: some renderers choose their decoder by it.
  const std::string extension = GetFileExtensionForType(delivery.fileType);
  // Peer 7 and file 42 give a path ending in "/7/42." and the extension. The cast prints a
  // negative peer id as its unsigned value, -1 as 4294967295, so no minus sign enters the path.
  const std::string url = "http://" + base.host + ":" + std::to_string(base.port) + base.viewPath + "/" +
                          std::to_string(static_cast<uint32_t>(base.peerId)) + "/" + std::to_string(file.id) + "." +
                          extension;
  item.albumArtUri = url + "?imageSize=smallImage";
  KivUpnpMediaResource& res = item.resources.emplace_back();
  res.uri = url;
  // Stands in for absent request headers, as GetProtocolInfo is handed an object and not a
  // pointer.
  static const KivHttpHeaders kNoHeaders;
  res.protocolInfo =
      KivUpnpProtocolInfo::GetProtocolInfo("." + std::string(GetFileExtensionForType(delivery.fileType)),
                                           KivUpnpMediaKind::kPhoto, base.requestHeaders ? *base.requestHeaders : kNoHeaders);
  // file.size is the stored photo's length, so a scaled copy goes out with no size rather than a
  // wrong one.
  if (!delivery.scaled) res.size = file.size;
  res.resolution = std::to_string(delivery.width) + "x" + std::to_string(delivery.height);
  return item;
}

int AppendUPnPPhotoItems(const std::vector<XFile>& files, const UPnPPhotoUrlBase& base, const std::string& parentId,
                         const std::string& idPrefix, const KivDidlFilter& filter, std::string& didl,
                         uint32_t& count) {
  for (const XFile& file : files) {
    if (!file.photo || file.music || file.video) continue;
    // Each item gets a text of its own, joined to didl only after success: a failed write cannot
    // leave half an item there, and count stays in step with the text.
    std::string text;
    const int result = KivDidlWriter::Write(MakeUPnPPhotoItem(file, base, parentId, idPrefix), filter, text);
    if (result == KivDidlWriter::kResultFull) return 0;
    if (result != 0) return result;
    didl += text;
    ++count;
  }
  return 0;
}
