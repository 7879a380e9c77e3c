/*
 * Passes timed waits to the clock functions of KivPort.h, which cannot be inline because KivPort.h
 * includes KivMutex.h.
 */
#include "Shared/KivBase/KivMutex.h"

#include "Shared/KivBase/KivPort.h"

int KivCondition::TimedWait(KivMutex& mutex, uint32_t timeoutMs) {
  return KivCondTimedWait(&_cond, mutex.Native(), timeoutMs);
}

int KivCondition::TimedWaitUntil(KivMutex& mutex, int64_t deadlineMs) {
  return KivCondTimedWaitUntil(&_cond, mutex.Native(), deadlineMs);
}
