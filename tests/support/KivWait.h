// Bounded real-time waits for events that have no signal of their own to wait on (a line in
// the log, a count another thread moves). They read the steady clock, so they work while a
// test clock is installed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/KivTestSupport.h"

namespace kivtest {

// True once condition holds; false when it still does not after timeoutMs.
template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Quick first looks for events that come at once, then at most every 10 ms: some
  // conditions are costly to check (a log file read, a child process).
  useconds_t pause = 250;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    usleep(pause);
    if (pause < 10000) pause *= 2;
  }
  return true;
}

// True once at least count lines of the log contain the text.
inline bool WaitForLine(const LogCapture& log, const std::string& text, int count = 1, int timeoutMs = 20000) {
  return WaitUntil([&] { return log.Count(text) >= count; }, timeoutMs);
}

}  // namespace kivtest
