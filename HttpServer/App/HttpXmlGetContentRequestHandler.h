// "/xml/getcontent": one photo of a buddy at the size the query names, through the server's
// photo sender as the companion client's profile allows.
#pragma once

#include "HttpServer/App/HttpXmlRequestHandler.h"

class HttpXmlGetContentRequestHandler : public HttpXmlRequestHandler {
 public:
  explicit HttpXmlGetContentRequestHandler(HttpServerBase* server) : HttpXmlRequestHandler(server) {}

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;
};
