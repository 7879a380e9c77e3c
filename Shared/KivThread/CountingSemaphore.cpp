/*
 * Keeps a count under one mutex and passes wake-ups along: Post signals once however many units it
 * adds, and a taker that leaves units behind signals again, so the next waiter follows.
 */
#include "Shared/KivThread/CountingSemaphore.h"

#include <limits>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"

void CountingSemaphore::Post(int32_t count) {
  if (count < 0) {
    KIV_ASSERT(count >= 0);
    return;
  }
  if (count == 0) return;
  KivMutexLock lock(_mutex);
  // Comparing with the room left avoids the signed overflow of adding first.
  const int32_t room = std::numeric_limits<int32_t>::max() - _count;
  _count += count < room ? count : room;
  _condition.Signal();
}

bool CountingSemaphore::TryWait() {
  KivMutexLock lock(_mutex);
  if (_count == 0) return false;
  --_count;
  // Another waiter may take the next unit.
  if (_count > 0) _condition.Signal();
  return true;
}

bool CountingSemaphore::TimedWait(uint32_t timeoutMs) {
  const uint32_t start = kiv_get_time_ms();
  KivMutexLock lock(_mutex);
  while (_count == 0) {
    // Unsigned subtraction stays right when the 32-bit reading wraps: from 0xFFFFFFF0 to 0x10 is
    // 32 ms.
    const uint32_t elapsed = kiv_get_time_ms() - start;
    if (elapsed >= timeoutMs) return false;
    _condition.TimedWait(_mutex, timeoutMs - elapsed);
  }
  --_count;
  if (_count > 0) _condition.Signal();
  return true;
}

int32_t CountingSemaphore::GetCount() {
  KivMutexLock lock(_mutex);
  return _count;
}
