// The local web application server: the HTTP server that browsers and players on the local
// network reach on the peer's HTTP port, serving the route table (HttpAppRoutes.h).
#pragma once

#include <atomic>
#include <string>

#include "Core/Client/ClientLocalServers.h"
#include "HttpServer/HttpServerBase.h"

class HttpAppServer : public HttpServerBase, public ClientAppServer {
 public:
  // Long polls held at once; one more is answered 503.
  static constexpr int kMaxHeldRequests = 64;

  // port 0: the server chooses one when it starts. resourceFolder: where "Styles", "Images"
  // and "Scripts" are; empty: the configuration's resource folder at each request.
  HttpAppServer(CatalogueView* clientCache, int port, std::string resourceFolder = std::string());
  ~HttpAppServer() override;

  // 0 when listening; else kKivHttpFailure (logged by the kit).
  int Start() override;
  int Stop() override;
  int GetPort() override { return HttpServerBase::GetPort(); }
  void SetPeerServerManager(ClientPeerServerManager* manager) override { _peerServerManager = manager; }
  // The manager whose DAAP servers "/daapservers" lists; null until the client side made it.
  ClientPeerServerManager* GetPeerServerManager() const { return _peerServerManager; }

  // Empty when there is none.
  std::string GetResourceFolder() const;

  // Through the stylesheets of the resource folder's "Styles".
  bool RenderPage(const KivXmlElement& root, const std::string& stylesheet,
                  const HttpPageRenderer::Parameters& parameters, std::string& html) override;

  // Whether an instance of this process listens on the Windows Media Connect port (10243):
  // only then may media URLs name that port (another program, or another peer on the same
  // machine, may hold it).
  static bool ServesMediaConnectPort();

 private:
  const std::string _resourceFolder;
  HttpPageRenderer _renderer;
  std::atomic<bool> _holdsMediaConnectPort{false};
  std::atomic<ClientPeerServerManager*> _peerServerManager{nullptr};
};
