/*
 * Keeps the first real news under a mutex and wakes all waiters; later news changes nothing.
 */
#include "HttpKit/ReplyStartSignal.h"

#include "Shared/KivBase/KivPort.h"

void ReplyStartSignal::Note(ReplyStart news) {
  if (news == ReplyStart::kPending) return;
  KivMutexLock lock(_mutex);
  if (_news != ReplyStart::kPending) return;
  _news = news;
  _told.Broadcast();
}

ReplyStart ReplyStartSignal::Get() {
  KivMutexLock lock(_mutex);
  return _news;
}

ReplyStart ReplyStartSignal::WaitUntil(int64_t deadlineMs) {
  KivMutexLock lock(_mutex);
  // Loops because a wake-up may come without news; a deadline already past returns at once.
  while (_news == ReplyStart::kPending && static_cast<int64_t>(kiv_get_time_ms64()) < deadlineMs) {
    _told.TimedWaitUntil(_mutex, deadlineMs);
  }
  return _news;
}
