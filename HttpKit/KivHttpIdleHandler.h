// Answers held requests: called on the held connection's thread at once, then at every hold
// interval, until it answers.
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
