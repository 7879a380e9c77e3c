// "/Search": one buddy's songs whose album, artist or title contain the texts the raw
// query gives, as a Songs page ("Search Songs" with the search text) or a playlist.
#pragma once

#include "HttpServer/HttpRequestHandler.h"

class HttpSearchRequestHandler : public HttpRequestHandler {
 public:
  explicit HttpSearchRequestHandler(HttpServerBase* server) : HttpRequestHandler(server) {}

  // 0. No peerId, no recognised search term or a format of no known form: 404.
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;
};
