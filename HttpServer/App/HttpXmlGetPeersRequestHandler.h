// "/xml/getpeers": the online libraries with photos or videos, as a long poll. The client
// sends back the signature of the last answer it holds; the request is held (by the
// server, not on a sleeping thread) until the signature moves, "changeWait" seconds have
// passed or the catalogue shuts down. The server's idle handler repeats the check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HttpServer/App/HttpXmlRequestHandler.h"

class CatalogueView;

class HttpXmlGetPeersRequestHandler : public HttpXmlRequestHandler {
 public:
  // "changeWait" bounds, in seconds.
  static constexpr unsigned kMinChangeWait = 5;
  static constexpr unsigned kMaxChangeWait = 120;

  explicit HttpXmlGetPeersRequestHandler(HttpServerBase* server) : HttpXmlRequestHandler(server) {}

  // Answers at once when the client's signature is stale, else kKivHttpHold.
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;
  // One more check of a held poll (context.holdStartMs: when it began): 0 with the reply,
  // or kKivHttpHold.
  int Poll(const KivHttpRequest& request, const KivHttpRequestContext& context,
           KivHttpResponse& response);

  // Each library as "<id>.<revision>" (both unsigned decimal), joined by "-": a library
  // replaced by another can never give the same text.
  static std::string FormatSignature(const std::vector<std::pair<int32_t, int32_t>>& entries);
  std::string ComputeSignature(CatalogueView& cache);

 private:
  // The check of a poll that began at startMs.
  int Check(const KivHttpRequest& request, uint32_t startMs, KivHttpResponse& response);
  int Answer(const std::string& held, const std::string& signature, bool computed,
             KivHttpResponse& response);
};
