// A count of pending units under a mutex, with a condition signalled when units arrive:
// the Zep writer counts the packets its streams have queued with it.
#pragma once

#include <cstdint>

#include "Shared/KivBase/KivMutex.h"

class CountingSemaphore {
 public:
  CountingSemaphore() = default;
  CountingSemaphore(const CountingSemaphore&) = delete;
  CountingSemaphore& operator=(const CountingSemaphore&) = delete;

  // Adds count units and wakes one waiter; a negative count is refused (logged), 0 does
  // nothing. The count saturates at INT32_MAX.
  void Post(int32_t count);
  // Takes one unit when there is one.
  bool TryWait();
  // Takes one unit, waiting at most timeoutMs on the process clock for one to arrive.
  bool TimedWait(uint32_t timeoutMs);
  int32_t GetCount();

 private:
  KivMutex _mutex;
  KivCondition _condition;
  int32_t _count KIV_GUARDED_BY(_mutex) = 0;
};
