// "/xml/getfolders[/<folder>...]": one buddy's photo folder tree below the path, and at the
// top also its albums, faces, events and months.
#pragma once

#include "HttpServer/App/HttpXmlRequestHandler.h"

class HttpXmlGetFoldersRequestHandler : public HttpXmlRequestHandler {
 public:
  // Collection types of the photo lists.
  static constexpr int32_t kAlbums = 513;
  static constexpr int32_t kFaces = 514;
  static constexpr int32_t kEvents = 515;

  explicit HttpXmlGetFoldersRequestHandler(HttpServerBase* server) : HttpXmlRequestHandler(server) {}

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;
};
