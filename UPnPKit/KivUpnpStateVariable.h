// One state variable of a running service: its table entry, current value and moderation
// period. Held by KivUpnpService under the service's mutex.
#pragma once

#include <cstdint>
#include <string>

struct KivUpnpStateVariableDesc;

struct KivUpnpStateVariable {
  const KivUpnpStateVariableDesc* desc = nullptr;
  std::string value;
  // An evented variable is sent at most once per this many ms (0: at once).
  unsigned moderationMs = 0;
  // Raised by every change, so an event sender can tell what it has not sent yet.
  uint64_t changeCount = 0;
};
