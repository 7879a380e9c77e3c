// The settings of the Zep UDP transport: one record in the ZepManager, fixed for the life
// of the process, read by every UDP connection and stream.
#pragma once

#include <cstdint>

class ZepConfig {
 public:
  ZepConfig();

  // Free packets each pool keeps for reuse: (window + 185) * 2.
  int32_t GetPacketOutKeepLimit() const { return KeepLimitFor(_maxUnackedPacketsOut); }
  int32_t GetPacketInKeepLimit() const { return KeepLimitFor(_maxPendingPacketsIn); }
  // Packets each pool lets exist at once: the keep limit plus _packetPoolWindows full
  // windows, so that a peer cannot make the process allocate without bound.
  int32_t GetPacketOutObjectLimit() const {
    return ObjectLimitFor(GetPacketOutKeepLimit(), _maxUnackedPacketsOut);
  }
  int32_t GetPacketInObjectLimit() const {
    return ObjectLimitFor(GetPacketInKeepLimit(), _maxPendingPacketsIn);
  }

  int32_t _maxUnackedPacketsOut;   // packets: send window of one stream
  int32_t _maxPendingPacketsIn;    // packets: receive window of one stream
  double _minRetransmitTimeout;    // s: initial and lowest retransmission time-out
  double _maxRetransmitTimeout;    // s: highest retransmission time-out
  double _retransmitTimeoutFactor; // RTO = factor x smoothed round-trip time
  int32_t _writerPeriodMs;         // ms: writer's retransmission scan period
  int32_t _readerPollMs;           // ms: reader's wait for datagrams
  int32_t _ackIntervalMs;          // ms: between acknowledgement sends
  int32_t _connectionTimeoutMs;    // ms: silence after which a connection is DEAD
  // Stream windows (send windows for the out pool, receive windows for the in pool) that
  // the packet pools can hold full at once, over all connections: 64, e.g. 16 connections
  // with 4 busy streams each (about 25 MB of received packets at most).
  int32_t _packetPoolWindows;
  // Bounds per connection on what a peer makes us hold: streams it opened (64) and
  // received packets waiting for delivery (2048). Beyond them DATA is dropped unacknowledged.
  int32_t _maxPeerStreams;
  int32_t _maxHeldPacketsIn;
  // Ended streams each connection remembers (256: every id, the oldest forgotten first when
  // fewer; each for 2 x the highest RTO after the last packet of the peer's it took, at most
  // 64 x after its end), so that what the peer can still send on them is acknowledged and
  // ignored (one forgotten early leaves the peer's close waiting); 0 remembers none.
  int32_t _maxEndedStreams;

 private:
  static int32_t KeepLimitFor(int32_t window);
  int32_t ObjectLimitFor(int32_t keepLimit, int32_t window) const;
};
