// The local web application server: the HTTP server that browsers on the local network
// reach on the peer's HTTP port. Its routes come with the web application; until then it
// answers every path with 404.
#pragma once

#include "Core/Client/ClientLocalServers.h"
#include "HttpServer/HttpServerBase.h"

class HttpAppServer : public HttpServerBase, public ClientAppServer {
 public:
  // port 0: the server chooses one when it starts.
  HttpAppServer(ClientCache* clientCache, int port);
  ~HttpAppServer() override;

  // 0 when listening; else kKivHttpFailure (logged by the kit).
  int Start() override;
  int Stop() override;
  int GetPort() override { return HttpServerBase::GetPort(); }
};
