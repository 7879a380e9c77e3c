#include "Shared/KivBase/KivMutex.h"

#include "Shared/KivBase/KivPort.h"

int KivCondition::TimedWait(KivMutex& mutex, uint32_t timeoutMs) {
  return KivCondTimedWait(&_cond, mutex.Native(), timeoutMs);
}
