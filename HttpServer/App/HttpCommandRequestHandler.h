// "/Shutdown": ends the peer. Only a program on this machine may ask, and never a page of
// another site, which a browser on this machine would otherwise send here (an image or a
// no-cors fetch needs no permission).
#pragma once

#include <functional>

#include "HttpServer/HttpRequestHandler.h"

class HttpCommandRequestHandler : public HttpRequestHandler {
 public:
  // shutdown: asks the process to end without waiting (PeerRequestShutdown).
  HttpCommandRequestHandler(HttpServerBase* server, std::function<void()> shutdown);

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;

 private:
  const std::function<void()> _shutdown;
};
