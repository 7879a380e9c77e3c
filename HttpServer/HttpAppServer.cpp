#include "HttpServer/HttpAppServer.h"

#include "Shared/KivBase/KivTrace.h"

// Browsers of the local network only; keep-alive as browsers expect; the port may be
// taken again at once after a restart.
HttpAppServer::HttpAppServer(ClientCache* clientCache, int port)
    : HttpServerBase(HttpServerBaseSettings{.clientCache = clientCache,
                                            .port = port,
                                            .localListen = true,
                                            .keepAlive = true,
                                            .stayAlive = false,
                                            .reuseAddress = true}) {}

HttpAppServer::~HttpAppServer() = default;

int HttpAppServer::Start() {
  const int result = HttpServerBase::Start();
  if (result == 0) KIV_INFO("HttpAppServer listening on port %d", GetPort());
  return result;
}

int HttpAppServer::Stop() { return HttpServerBase::Stop(); }
