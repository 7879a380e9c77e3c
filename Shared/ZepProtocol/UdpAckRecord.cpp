/*
 * Converts one acknowledgement between its fields and its four wire bytes, with the ranges checked
 * again when the bytes are parsed.
 */
#include "Shared/ZepProtocol/UdpAckRecord.h"

#include "Shared/KivBase/KivTrace.h"

UdpAckRecord::UdpAckRecord(int streamId, int retransmitCounter, int packetNumber)
    : _streamId(streamId), _retransmitCounter(retransmitCounter), _packetNumber(packetNumber) {
  KIV_ASSERT(IsValid());
}

bool UdpAckRecord::IsValid() const {
  return _streamId >= 0 && _streamId <= ZEP_MAX_STREAM_ID && _packetNumber >= 0 &&
         _packetNumber <= ZEP_MAX_PACKET_INDEX && _retransmitCounter >= 0;
}

void UdpAckRecord::Write(uint8_t* out) const {
  out[0] = static_cast<uint8_t>(_streamId);
  out[1] = static_cast<uint8_t>(_retransmitCounter);
  // High byte first: packet number 1000 goes out as 3, 232.
  out[2] = static_cast<uint8_t>(_packetNumber >> 8);
  out[3] = static_cast<uint8_t>(_packetNumber);
}

bool UdpAckRecord::Read(const uint8_t* data, std::size_t size) {
  if (data == nullptr || size < static_cast<std::size_t>(WIRE_SIZE)) return false;
  _streamId = data[0];
  _retransmitCounter = data[1];
  _packetNumber = (data[2] << 8) | data[3];
  // The fields are overwritten even when this is false, so a caller may use them only after true.
  return IsValid() && _retransmitCounter < ZEP_RETRANSMIT_COUNTER_COUNT;
}
