// "/daapservers": the local DAAP servers as a serialised DaapServerList, for players that do
// not use DNS-SD. The body is the message buffer whole, with its terminating NUL, and
// carries no content type: the players read it so.
#pragma once

#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/HttpRequestHandler.h"

class HttpDaapServersRequestHandler : public HttpRequestHandler {
 public:
  explicit HttpDaapServersRequestHandler(HttpAppServer* server) : HttpRequestHandler(server), _app(server) {}

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;

 private:
  HttpAppServer* const _app;
};
