// What a server asks of the code that answers a path.
#pragma once

#include "HttpKit/KivHttpRequest.h"
#include "HttpKit/KivHttpResponse.h"

class KivHttpRequestHandler {
 public:
  virtual ~KivHttpRequestHandler() = default;
  // Fills the reply; kKivHttpHold holds the request for the server's idle handler.
  virtual int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                            KivHttpResponse& response) = 0;
};
