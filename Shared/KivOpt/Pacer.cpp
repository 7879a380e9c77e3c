/*
 * Keeps a loop's work to a percentage of elapsed time: Pace measures the work since _lastPause,
 * and once a slice is full sleeps for what PauseFor computes and starts the next slice.
 */
#include "Shared/KivOpt/Pacer.h"

#include <algorithm>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"

Pacer::Pacer(int percent, int timeSliceMs)
    : _percent(percent), _timeSlice(timeSliceMs), _lastPause(kiv_get_time_ms()) {
  KIV_ASSERT(_percent > 0 && _percent <= 100);
  KIV_ASSERT(_timeSlice > 0);
}

void Pacer::SetPercent(int percent) {
  _percent = percent;
  KIV_ASSERT(_percent > 0 && _percent <= 100);
}

void Pacer::Restart() { _lastPause = kiv_get_time_ms(); }

uint32_t Pacer::PauseFor(uint32_t elapsedMs, int percent) {
  const uint64_t share = static_cast<uint64_t>(std::clamp(percent, 1, 100));
  // Work of 200 ms at 25 percent gives 200 * 100 / 25 - 200 = 600 ms of pause, 800 ms in all.
  const uint64_t pause = static_cast<uint64_t>(elapsedMs) * 100 / share - elapsedMs;
  return static_cast<uint32_t>(std::min<uint64_t>(pause, MAX_PAUSE_MS));
}

void Pacer::Pace() {
  const uint32_t elapsed = kiv_get_time_ms() - _lastPause;
  if (static_cast<int64_t>(elapsed) < _timeSlice) return;
  const uint32_t pause = PauseFor(elapsed, _percent);
  if (pause > 0) {
    if (_sleep) {
      _sleep(pause);
    } else {
      KivSleepMs(pause);
    }
  }
  _lastPause = kiv_get_time_ms();
}
