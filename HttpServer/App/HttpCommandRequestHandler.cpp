/*
 * Answers a shutdown request by checking the path, then the caller, and only then running the
 * stored callback. Another path gets 404; a caller that isn't on loopback, or a cross-site
 * request, gets 403.
 */
#include "HttpServer/App/HttpCommandRequestHandler.h"

#include <arpa/inet.h>

#include "HttpServer/HttpAppRequestRules.h"
#include "Shared/KivBase/KivTrace.h"

HttpCommandRequestHandler::HttpCommandRequestHandler(HttpServerBase* server,
                                                     std::function<void()> shutdown)
    : HttpRequestHandler(server), _shutdown(std::move(shutdown)) {}

int HttpCommandRequestHandler::SetupResponse(const KivHttpRequest& request,
                                             const KivHttpRequestContext& context,
                                             KivHttpResponse& response) {
  const KivUrl& url = request.GetUrl();
  if (!HttpIsShutdownPath(url.GetPath())) {
    response.SetStatus(404, "File Not Found");
    response.SetProtocol("HTTP/1.0");
    return 0;
  }
  const bool loopback = HttpIsLoopbackPeer(context.remoteAddress);
  if (!loopback || HttpIsCrossSiteRequest(request.GetHeaders(), url.GetHost(), url.GetPort())) {
    char peer[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &context.remoteAddress.sin_addr, peer, sizeof peer);
    KIV_WARNING_LIMITED("Shutdown refused for %s: %s (403)", peer,
                        loopback ? "cross-site request" : "not a local program");
    response.SetStatus(403, "Forbidden");
    return 0;
  }
  response.GetEntity().SetContentType("text/plain");
  response.GetEntity().SetBody("Shutdown initiated...");
  // The reply is filled in first, and the callback runs before this method returns, so it must not
  // wait for the process to end. The test matters because calling an empty std::function throws.
  if (_shutdown) _shutdown();
  return 0;
}
