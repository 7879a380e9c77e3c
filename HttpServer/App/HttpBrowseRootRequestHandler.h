// "/Browse": one entry per online library (this installation's included) with its song and
// photo counts for the client's profiles and how much of its catalogue has arrived.
#pragma once

#include <cstdint>
#include <optional>

#include "HttpServer/HttpRequestHandler.h"

class HttpBrowseRootRequestHandler : public HttpRequestHandler {
 public:
  explicit HttpBrowseRootRequestHandler(HttpServerBase* server) : HttpRequestHandler(server) {}

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;

  // The percentage of the advertised files (remote) the local copy holds (local); none when
  // the advertised total is the unknown sentinel 2^32-1.
  static std::optional<uint32_t> Completion(uint32_t local, uint32_t remote);
};
