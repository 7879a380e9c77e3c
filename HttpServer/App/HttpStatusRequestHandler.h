// "/Status": who this peer is, where its web server is reached, whether a user is the
// account, how far the scan has come and how many buddy files the catalogue copy holds; as
// XML, or with format=json as a script ("var agentStatus = {...}\n;") that a local page
// loads with a script element.
#pragma once

#include <cstdint>
#include <string>

#include "HttpServer/HttpRequestHandler.h"

struct HttpStatusValues {
  std::string version;
  std::string root;
  std::string serviceName;
  std::string servicePort;
  std::string userId;
  bool enabled = false;
  std::string scanStatus;
  std::string received;
};

class HttpStatusRequestHandler : public HttpRequestHandler {
 public:
  explicit HttpStatusRequestHandler(HttpServerBase* server) : HttpRequestHandler(server) {}

  // 0; the status is 200 unless the request comes from another site's page (403).
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;

  // The reported scan status (0..6) of the server-side switch and the two preferences.
  static int ScanStatus(bool runServer, int32_t filesSharing, int32_t fileScanStatus);
  // The two forms of the reply's body.
  static std::string BuildXml(const HttpStatusValues& values);
  static std::string BuildJson(const HttpStatusValues& values);
  // A text as jsoncpp's writer quotes it (non-ASCII as \u escapes, invalid UTF-8 as U+FFFD).
  static std::string QuotedForJson(const std::string& text);

 private:
  HttpStatusValues ComputeValues(const KivHttpRequest& request);
};
