// Throttles a background loop to a share of wall-clock time: the loop calls Pace once per
// unit of work, and after each time slice of work the pacer sleeps long enough that the
// work fills only the given percentage of the elapsed time.
#pragma once

#include <cstdint>
#include <functional>

class Pacer {
 public:
  // The longest pause of one Pace call.
  static constexpr uint32_t MAX_PAUSE_MS = 1000;

  // How a pause is taken; tests record it and move a test clock instead of sleeping.
  using SleepFunction = std::function<void(uint32_t ms)>;

  // A percentage outside 1..100 or a slice below 1 is logged and the pacer still works:
  // it paces with the percentage clamped into 1..100.
  Pacer(int percent, int timeSliceMs);

  // One throttling step: returns at once until a time slice has passed since the last
  // pause, then sleeps for the pause due (at most MAX_PAUSE_MS).
  void Pace();

  // Starts the next time slice now: time the loop spent waiting for work is not work, so
  // the first step after a wait does not pause for it.
  void Restart();

  // The owner may change the share at any time; the next pause uses it.
  void SetPercent(int percent);
  int GetPercent() const { return _percent; }
  int GetTimeSlice() const { return _timeSlice; }

  // Replaces KivSleepMs (an empty function restores it).
  void SetSleepFunction(SleepFunction sleep) { _sleep = std::move(sleep); }

  // The pause after elapsedMs of work at that percentage (clamped into 1..100), capped at
  // MAX_PAUSE_MS; computed in 64 bits, so that a clock that stepped back (a huge unsigned
  // elapsed time) gives the cap rather than a wrapped small value.
  static uint32_t PauseFor(uint32_t elapsedMs, int percent);

 private:
  int _percent;
  int _timeSlice;
  uint32_t _lastPause;  // kiv_get_time_ms after the last pause (or the construction)
  SleepFunction _sleep;
};
