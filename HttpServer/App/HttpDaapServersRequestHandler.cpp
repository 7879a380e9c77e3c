/*
 * Answers with the server manager's current DAAP server list, serialised as XML bytes, or with an
 * empty list when there is no manager or it returns none. A failed or empty serialisation is
 * logged and leaves the body unset.
 */
#include "HttpServer/App/HttpDaapServersRequestHandler.h"

#include <memory>
#include <vector>

#include "Core/Client/ClientLocalServers.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/DaapServerList.h"
#include "Xml/XmlMessageBuffer.h"

int HttpDaapServersRequestHandler::SetupResponse(const KivHttpRequest& /*request*/,
                                                 const KivHttpRequestContext& /*context*/,
                                                 KivHttpResponse& response) {
  ClientPeerServerManager* manager = _app->GetPeerServerManager();
  std::unique_ptr<DaapServerList> list = manager != nullptr ? manager->GetDaapServerList() : nullptr;
  // Without a manager the list is empty, as when no DAAP server runs.
  if (list == nullptr) {
    list = std::make_unique<DaapServerList>();
    list->servers.emplace();
  }
  std::vector<unsigned char> bytes;
  if (!SerializeXmlMessage(*list, false, bytes) || bytes.empty()) {
    KIV_ERROR("Failed to serialize DaapServerList");
    return 0;
  }
  // Built from the byte range rather than as a C string, so the terminating NUL stays in the body.
  response.GetEntity().SetBody(std::string(bytes.begin(), bytes.end()));
  return 0;
}
