// Sends one NOTIFY straight to a subscriber's callback (never through a proxy) and reads
// its status line, each step within its own time-out. Abort, from any thread, ends a
// delivery under way at once.
#pragma once

#include <cstdint>
#include <string>

#include "Shared/KivBase/KivMutex.h"
#include "UPnPKit/KivGenaRequest.h"

struct KivGenaClientTimes {
  uint32_t connectMs = 2000;
  uint32_t writeMs = 2000;
  uint32_t statusMs = 5000;
};

class KivGenaClient {
 public:
  explicit KivGenaClient(KivGenaClientTimes times) : _times(times) {}
  // Before the first delivery.
  void SetTimes(KivGenaClientTimes times) { _times = times; }

  // 0 when the subscriber answered 2xx; -1 (logged) otherwise.
  int Deliver(const KivGenaCallback& to, const std::string& message);
  // Ends the delivery under way and every later one.
  void Abort();

 private:
  bool WaitFor(int fd, short events, uint32_t timeoutMs);

  KivGenaClientTimes _times;
  KivMutex _mutex;
  int _fd KIV_GUARDED_BY(_mutex) = -1;
  bool _aborted KIV_GUARDED_BY(_mutex) = false;
};
