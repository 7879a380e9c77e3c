// One request as the server hands it to a handler: method, URL (path decoded, query raw),
// protocol text ("HTTP/1.1"), headers and body; and where it came in.
#pragma once

#include <netinet/in.h>

#include <string>

#include "HttpKit/KivHttpHeaders.h"
#include "HttpKit/KivUrl.h"

class KivHttpRequest {
 public:
  const std::string& GetMethod() const { return _method; }
  const KivUrl& GetUrl() const { return _url; }
  const std::string& GetProtocol() const { return _protocol; }
  const KivHttpHeaders& GetHeaders() const { return _headers; }
  const std::string& GetBody() const { return _body; }

  std::string _method;
  KivUrl _url;
  std::string _protocol;
  KivHttpHeaders _headers;
  std::string _body;
};

// The connection a request came in on (addresses in network byte order).
struct KivHttpRequestContext {
  sockaddr_in localAddress{};
  sockaddr_in remoteAddress{};
  uint32_t holdStartMs = 0;  // when the request began to be held (kiv_get_time_ms); 0: not held
};
