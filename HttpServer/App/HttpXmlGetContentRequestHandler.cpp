/*
 * Delivers one photo, found by its id at the peer's current revision. The request checks come
 * first and end the handler when they fail; then the record and its peer are looked up, and both
 * go to SendThroughRing with a copy of the request that carries a fixed client name.
 */
#include "HttpServer/App/HttpXmlGetContentRequestHandler.h"

#include <memory>
#include <string>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"

int HttpXmlGetContentRequestHandler::SetupResponse(const KivHttpRequest& request,
                                                   const KivHttpRequestContext& context,
                                                   KivHttpResponse& response) {
  if (RefuseCrossSite(request, response, "/xml/getcontent")) return 0;
  if (MustShutdown()) return NotFound(response);
  int32_t peerId = 0;
  if (!CheckPeer(request, response, peerId)) return 0;
  CatalogueView* cache = GetClientCache();
  const int32_t current = cache->GetRevisionByPeerId(peerId);
  std::vector<std::string> folderPath;
  // The path only has to pass the check; the photo is found by id alone.
  if (!CheckFolderPath(request, response, folderPath)) return 0;
  const std::string mediaType = GetQueryParameter(request, "mediaType");
  // A missing media type is accepted here and taken as a photo, whereas xml/getfolders refuses it.
  if (!mediaType.empty() && mediaType != "PHOTO") {
    char escaped[256];
    KivEscapeForLog(mediaType.data(), mediaType.size(), escaped, sizeof escaped);
    KIV_DEBUG("xml/getcontent: unsupported media type <%s>", escaped);
    return NotFound(response);
  }
  const uint32_t id = GetQueryParameterUnsigned(request, "id", 0);
  std::unique_ptr<XFile> file = cache->GetPhotoXFileById(peerId, id, current);
  if (file == nullptr) {
    // An id the client names: nothing is asked of the buddy.
    KIV_INFO_LIMITED("xml/getcontent: no photo %u of peer %d", id, peerId);
    return NotFound(response);
  }
  // A record of another type is only logged; the send goes ahead with it.
  if (file->GetMediaType() != XMEDIA_TYPE_PHOTO) {
    KIV_ERROR("xml/getcontent: photo %u of peer %d is of media type %d", id, peerId, file->GetMediaType());
  }
  Peer peer;
  if (!cache->GetPeerServerNameById(peerId, peer)) return NotFound(response);
  // The photo sender picks the delivery profile by User-Agent.
  KivHttpRequest named = request;
  // Set on a copy because the request is const. The profile thus follows kClientName, whatever the
  // client sent.
  named._headers.Set("User-Agent", kClientName);
  if (SendThroughRing(named, response, context, peerId, peer, *file, false) != 0) return NotFound(response);
  return 0;
}
