// "/xml/getphotos[/<folder>...]": one buddy's photos chosen by at most one query (a folder,
// a list, a month, a map rectangle with clustering, or one map cluster; none: all), whole or
// as the changes since a revision the client holds, with the URL prototypes of the four
// image sizes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/Client/PhotoGeoCluster.h"
#include "HttpServer/App/HttpXmlRequestHandler.h"

class XFile;

class HttpXmlGetPhotosRequestHandler : public HttpXmlRequestHandler {
 public:
  explicit HttpXmlGetPhotosRequestHandler(HttpServerBase* server) : HttpXmlRequestHandler(server) {}

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;

  // Small, medium, large and custom: "http://host:port/xml/getcontent?imageSize=...&id=".
  static std::array<std::string, 4> SetPhotoUrlPrototypes(const std::string& host, uint16_t port,
                                                          int32_t peerId);
  // One "Photo" per photo of files; with clusters (in the files' order), each photo that is
  // a cluster's representative gets its "GeoCluster".
  static void AddPhotoElements(const std::vector<XFile>& files, KivXmlElement& root,
                               const std::vector<PhotoGeoCluster>* clusters);
};
