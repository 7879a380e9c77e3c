// The wait of the Zep listeners: for ever (in 10 s slices) or until a time-out on the
// process clock, so that tests drive it with a test clock.
#pragma once

#include <cstdint>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPort.h"

class ZepDeadline {
 public:
  // timeoutMs -1 (any negative value): no deadline.
  explicit ZepDeadline(int32_t timeoutMs) : _timeoutMs(timeoutMs), _start(kiv_get_time_ms()) {}

  bool Expired() const {
    return _timeoutMs >= 0 && kiv_get_time_ms() - _start >= static_cast<uint32_t>(_timeoutMs);
  }

  // One wait on the condition (mutex held), for the time left; false, without waiting, when
  // the deadline has passed, and false when it passed during the wait.
  bool Wait(KivCondition& condition, KivMutex& mutex) KIV_REQUIRES(mutex) {
    if (_timeoutMs < 0) {
      condition.TimedWait(mutex, kForeverSliceMs);
      return true;
    }
    const uint32_t elapsed = kiv_get_time_ms() - _start;
    if (elapsed >= static_cast<uint32_t>(_timeoutMs)) return false;
    condition.TimedWait(mutex, static_cast<uint32_t>(_timeoutMs) - elapsed);
    return !Expired();
  }

 private:
  static constexpr uint32_t kForeverSliceMs = 10000;
  const int32_t _timeoutMs;
  const uint32_t _start;
};
