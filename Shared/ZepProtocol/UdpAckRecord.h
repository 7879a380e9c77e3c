// One acknowledgement of a DATA packet, 4 bytes in an ACK payload: stream id, the
// retransmit counter as received, packet number (big-endian). 357 records fill a payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Shared/ZepProtocol/ZepUdpPacket.h"

class UdpAckRecord {
 public:
  static constexpr int WIRE_SIZE = 4;
  static constexpr int MAX_RECORDS = ZEP_MAX_PAYLOAD_SIZE / WIRE_SIZE;

  UdpAckRecord() = default;
  // An invalid record is logged as an assertion and kept.
  UdpAckRecord(int streamId, int retransmitCounter, int packetNumber);

  // Stream id 0..255, packet number 0..1023, counter not negative.
  bool IsValid() const;

  // Writes the 4 wire bytes.
  void Write(uint8_t* out) const;
  // Reads one record from the front of size bytes. False when fewer than 4 bytes remain or
  // the record cannot name a transmission of this protocol (packet number above 1023,
  // counter above 63): such a record would index past a stream's tables.
  bool Read(const uint8_t* data, std::size_t size);

  int GetStreamId() const { return _streamId; }
  int GetRetransmitCounter() const { return _retransmitCounter; }
  int GetPacketNumber() const { return _packetNumber; }

 private:
  int _streamId = 0;
  int _retransmitCounter = 0;
  int _packetNumber = 0;
};
