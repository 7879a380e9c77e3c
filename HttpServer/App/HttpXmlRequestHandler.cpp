/*
 * Gives the XML handlers their common checks and replies. A check that fails writes the 404 into
 * the response itself and returns false, so the calling handler just returns 0. The catalogue is
 * fetched anew in each method that needs it, and a null one is treated as offline or shutting
 * down. A successful request ends in Reply, which turns the element tree into the response body.
 */
#include "HttpServer/App/HttpXmlRequestHandler.h"

#include "Core/Client/CatalogueView.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"

// With current at 10, revision 4 stays 4, while 0 and 11 become -1. With current below 1, any
// revision becomes -1.
int32_t HttpXmlRequestHandler::CorrectRevision(int32_t revision, int32_t current) {
  return revision < 1 || revision > current ? -1 : revision;
}

bool HttpXmlRequestHandler::ReadFolderPath(const std::string& path,
                                           std::vector<std::string>& folders) {
  std::vector<std::string> segments = HttpSplitPath(path);
  if (segments.size() < 2) return false;
  // The first two segments are the handler's own path: "/xml/getphotos/Trips/2008" leaves "Trips"
  // and "2008", and "/xml/getphotos" leaves an empty list, which is still a success.
  folders.assign(std::make_move_iterator(segments.begin() + 2),
                 std::make_move_iterator(segments.end()));
  return true;
}

int32_t HttpXmlRequestHandler::ReadPeerId(const KivHttpRequest& request) {
  // The cast undoes the unsigned printing: 4294967295 becomes -1. The default 0 is the value
  // CheckPeer refuses as "not given".
  return static_cast<int32_t>(GetQueryParameterUnsigned(request, "peerId", 0));
}

void HttpXmlRequestHandler::TraceRequest(const char* name, const KivHttpRequest& request) {
  const KivUrl& url = request.GetUrl();
  std::string text = "http://" + url.GetHost() + ":" + std::to_string(url.GetPort()) + url.GetPath();
  if (url.HasQuery()) text += "?" + url.GetQuery();
  char escaped[1024];
  // The URL is the client's text and may hold control bytes, so the log gets an escaped copy.
  KivEscapeForLog(text.data(), text.size(), escaped, sizeof escaped);
  KIV_DEBUG("%s: url request: %s", name, escaped);
}

bool HttpXmlRequestHandler::CheckPeer(const KivHttpRequest& request, KivHttpResponse& response,
                                      int32_t& peerId) {
  peerId = ReadPeerId(request);
  if (peerId == 0) {
    KIV_DEBUG("Http xml: no peerId parameter specified");
    NotFound(response);
    return false;
  }
  CatalogueView* cache = GetClientCache();
  if (cache == nullptr || !cache->IsPeerServerOnline(peerId)) {
    KIV_WARNING_LIMITED("Http xml: peer (%d) is not online", peerId);
    NotFound(response);
    return false;
  }
  return true;
}

bool HttpXmlRequestHandler::CheckFolderPath(const KivHttpRequest& request,
                                            KivHttpResponse& response,
                                            std::vector<std::string>& folders) {
  if (ReadFolderPath(request.GetUrl().GetPath(), folders)) return true;
  KIV_WARNING_LIMITED("xml request: the folder path of the URL is not readable");
  NotFound(response);
  return false;
}

const XPhotoProfile* HttpXmlRequestHandler::GetClientProfile() {
  CatalogueView* cache = GetClientCache();
  return cache != nullptr ? cache->GetXPhotoProfile(kClientName, nullptr) : nullptr;
}

// Counting a missing catalogue as a shutdown lets callers cover both cases with one test.
bool HttpXmlRequestHandler::MustShutdown() {
  CatalogueView* cache = GetClientCache();
  return cache == nullptr || cache->IsShuttingDown();
}

int HttpXmlRequestHandler::Reply(KivXmlElement& root, KivHttpResponse& response) {
  // The mark must be set before Serialize, or it would be missing from the text sent.
  if (MustShutdown()) root.SetAttribute("MustShutdown", "1");
  std::string text;
  root.Serialize(text);
  KivHttpEntity& entity = response.GetEntity();
  entity.SetContentType("text/xml; charset=\"utf-8\"");
  entity.SetBody(std::move(text));
  return 0;
}

int HttpXmlRequestHandler::NotFound(KivHttpResponse& response) {
  response.SetStatus(404, "File Not Found");
  response.SetProtocol("HTTP/1.0");
  return 0;
}
