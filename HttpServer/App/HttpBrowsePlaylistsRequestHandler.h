// "/Browse/Containers": one buddy's fixed containers (all albums, artists, genres, songs,
// photos) with their counts, then every one of its music lists.
#pragma once

#include "HttpServer/HttpRequestHandler.h"

class HttpBrowsePlaylistsRequestHandler : public HttpRequestHandler {
 public:
  explicit HttpBrowsePlaylistsRequestHandler(HttpServerBase* server) : HttpRequestHandler(server) {}

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;
};
