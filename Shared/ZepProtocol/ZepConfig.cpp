/*
 * Supplies the default transport settings and turns a stream's window, in packets, into the two
 * limits of a packet pool.
 */
#include "Shared/ZepProtocol/ZepConfig.h"

#include <cstdint>
#include <limits>

ZepConfig::ZepConfig()
    : _maxUnackedPacketsOut(32),
      _maxPendingPacketsIn(256),
      _minRetransmitTimeout(0.5),
      _maxRetransmitTimeout(5.0),
      _retransmitTimeoutFactor(1.3),
      _writerPeriodMs(25),
      _readerPollMs(25),
      _ackIntervalMs(25),
      _connectionTimeoutMs(15000),
      _packetPoolWindows(64),
      _maxPeerStreams(64),
      _maxHeldPacketsIn(2048),
      _maxEndedStreams(256) {}

int32_t ZepConfig::KeepLimitFor(int32_t window) {
  // Computed in floating point and truncated, as the pools have always been sized.
  return static_cast<int32_t>((static_cast<double>(window) + 185.0) * 2.0);
}

// With the default settings the out pool keeps (32 + 185) * 2 = 434 packets and may reach 434 + 32
// * 64 = 2482. The sum is 64-bit, so it is clamped to 1..INT32_MAX before it can wrap.
int32_t ZepConfig::ObjectLimitFor(int32_t keepLimit, int32_t window) const {
  const int64_t windows = _packetPoolWindows > 0 ? _packetPoolWindows : 0;
  const int64_t limit = static_cast<int64_t>(keepLimit) + static_cast<int64_t>(window) * windows;
  if (limit > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return limit < 1 ? 1 : static_cast<int32_t>(limit);
}
