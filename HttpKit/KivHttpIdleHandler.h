// Answers held requests: called on a worker of the server at once, then at every hold
// interval (or wake), until it answers; held requests of several connections may be asked
// at the same time.
#pragma once

#include "HttpKit/KivHttpRequest.h"
#include "HttpKit/KivHttpResponse.h"

class KivHttpIdleHandler {
 public:
  virtual ~KivHttpIdleHandler() = default;
  // 0 answers now with this reply, kKivHttpHold keeps holding, any other result answers now
  // with whatever the reply holds.
  virtual int OnIdle(const KivHttpRequest& request, const KivHttpRequestContext& context,
                     KivHttpResponse& response) = 0;
};
