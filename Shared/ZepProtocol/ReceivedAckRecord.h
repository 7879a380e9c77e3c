// An acknowledgement the reader passed to a send side, applied later by the writer: the
// packet it names, the counter of the copy the peer received, and when the ACK arrived
// (every record of one ACK packet has the same time).
#pragma once

#include <cstdint>

struct ReceivedAckRecord {
  int32_t _packetNumber;       // 0..1023
  int32_t _retransmitCounter;  // 0..63
  uint32_t _receiveTimeMs;
};
