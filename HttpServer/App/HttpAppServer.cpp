#include "HttpServer/App/HttpAppServer.h"

#include <unistd.h>

#include "Config/ConfigManager.h"
#include "Core/Client/ClientProcessorManager.h"
#include "HttpServer/App/HttpAppRoutes.h"
#include "HttpServer/App/HttpXmlGetPeersRequestHandler.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlSafeText.h"

namespace {

std::atomic<int> g_mediaConnectServers{0};

// Held requests are "/xml/getpeers" polls: each round checks them again.
class HttpAppIdleHandler : public KivHttpIdleHandler {
 public:
  explicit HttpAppIdleHandler(HttpServerBase* server) : _peers(server) {}
  int OnIdle(const KivHttpRequest& request, const KivHttpRequestContext& context,
             KivHttpResponse& response) override {
    return _peers.Poll(request, context, response);
  }

 private:
  HttpXmlGetPeersRequestHandler _peers;
};

}  // namespace

// Browsers of the local network only; a connection waits for its request across read
// time-outs; the port may be taken again at once after a restart. Connections stay open
// for the next request: a page pulls its stylesheet, scripts and dozens of thumbnails.
HttpAppServer::HttpAppServer(CatalogueView* clientCache, int port, std::string resourceFolder)
    : HttpServerBase(HttpServerBaseSettings{.clientCache = clientCache,
                                            .port = port,
                                            .localListen = true,
                                            .keepAlive = true,
                                            .stayAlive = true,
                                            .reuseAddress = true}),
      _resourceFolder(std::move(resourceFolder)) {
  KIV_INFO("HttpAppServer::HttpAppServer() port=%d", port);
  SetMaxHeldRequests(kMaxHeldRequests);
  SetIdleHandler(std::make_unique<HttpAppIdleHandler>(this));
  for (const HttpAppRoute& route : kHttpAppRoutes) {
    if (route.make != nullptr) {
      AddRequestHandler(route.make(*this, route), route.path, route.includeChildren);
    }
  }
}

// Requests end before the members their handlers read go.
HttpAppServer::~HttpAppServer() { Stop(); }

int HttpAppServer::Start() {
  const int result = HttpServerBase::Start();
  if (result == 0) {
    KIV_INFO("HttpAppServer listening on port %d", GetPort());
    if (GetPort() == kWindowsMediaConnectPort && !_holdsMediaConnectPort.exchange(true)) {
      ++g_mediaConnectServers;
    }
  }
  return result;
}

int HttpAppServer::Stop() {
  if (_holdsMediaConnectPort.exchange(false)) --g_mediaConnectServers;
  return HttpServerBase::Stop();
}

bool HttpAppServer::ServesMediaConnectPort() { return g_mediaConnectServers.load() > 0; }

std::string HttpAppServer::GetResourceFolder() const {
  if (!_resourceFolder.empty()) return _resourceFolder;
  std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire();
  return config != nullptr ? config->GetResourceFolder().ToStdString() : std::string();
}

bool HttpAppServer::RenderPage(const KivXmlElement& root, const std::string& stylesheet,
                               const HttpPageRenderer::Parameters& parameters, std::string& html) {
  const std::string folder = GetResourceFolder();
  if (folder.empty()) return false;
  if (_renderer.Render(root, folder + "/Styles", stylesheet, parameters, html)) return true;
  // A browser shows XML whose stylesheet it cannot fetch as a blank page: it is told why.
  const std::string path = folder + "/Styles/" + stylesheet;
  if (access(path.c_str(), F_OK) == 0) return false;
  const auto safe = [](const std::string& text) {
    std::string out;
    KivXmlSafeText::Append(text, KivXmlSafeText::kMarkupAndNul, out);
    return out;
  };
  html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Lumivast Media: the web files are missing"
         "</title></head>\n<body><h1>The web application's files are missing</h1>\n<p>There is no " +
         safe(path) +
         ".</p>\n<p>Copy the folders Styles, Images and Scripts that the build puts beside the program (its Apps "
         "folder, or the bin folder of an installation) into the program's folder " +
         safe(folder) + "; this page shows as soon as they are there.</p></body></html>\n";
  return false;
}
