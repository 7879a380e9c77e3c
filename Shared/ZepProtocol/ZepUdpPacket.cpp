/*
 * Builds and checks the datagrams of the Zep UDP protocol, each in one fixed buffer, and keeps the
 * send times of outgoing DATA packets. An outgoing packet gets its header and payload from Reset,
 * then its other header fields, and its checksum last, since the checksum covers the header. A
 * received packet must pass CheckReceivedSize before Validate, because the checksum relies on the
 * payload size that the header claims. UdpPacketOut adds a stamp before each transmission, and the
 * latest stamp can be taken back when that transmission fails.
 */
#include "Shared/ZepProtocol/ZepUdpPacket.h"

#include <cstring>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepCrc16.h"

namespace {

struct PacketTypeName {
  int type;
  const char* name;
};

// Searched by value, not indexed, because the type numbers have gaps.
constexpr PacketTypeName kPacketTypeNames[] = {
    {ZepUdpPacket::RESERVED, "RESERVED"},
    {ZepUdpPacket::ACK_PACKET, "ACK_PACKET"},
    {ZepUdpPacket::KEEPALIVE, "KEEPALIVE"},
    {ZepUdpPacket::PACKET_TYPE_ABORT_STREAM, "PACKET_TYPE_ABORT_STREAM"},
    {ZepUdpPacket::PACKET_TYPE_ABORT_STREAM_ACK, "PACKET_TYPE_ABORT_STREAM_ACK"},
    {ZepUdpPacket::PACKET_TYPE_RDV_PING, "PACKET_TYPE_RDV_PING"},
    {ZepUdpPacket::PACKET_TYPE_RDV_ACK, "PACKET_TYPE_RDV_ACK"},
    {ZepUdpPacket::DATA, "DATA"},
};

// Must agree with the offset that GetChecksum reads.
constexpr int kChecksumOffset = 10;

}  // namespace

int GetZepUdpVersion() { return ZEP_PROTOCOL_VERSION_FULL_CRC; }

ZepUdpPacket::ZepUdpPacket(int version, int packetType, const uint8_t* payloadBuffer,
                           int payloadSize) {
  Reset(version, packetType, payloadBuffer, payloadSize);
}

// Clears the header only. Bytes past the new payload keep their old contents, so whoever sends the
// packet must stop at GetDatagramSize. The checksum stays zero until SetChecksum.
void ZepUdpPacket::Reset(int version, int packetType, const uint8_t* payloadBuffer,
                         int payloadSize) {
  KIV_ASSERT((packetType & 0xff) == packetType);
  KIV_ASSERT(payloadSize <= ZEP_MAX_PAYLOAD_SIZE);
  KIV_ASSERT(0 == payloadSize || payloadBuffer != NULL);
  std::memset(_buffer, 0, ZEP_HEADER_SIZE);
  _buffer[0] = ZEP_PROTOCOL_SIGNATURE;
  _buffer[1] = static_cast<uint8_t>(version);
  _buffer[2] = static_cast<uint8_t>(packetType);
  // Never copy past the buffer, whatever the caller passed.
  if (payloadBuffer == nullptr || payloadSize < 0) payloadSize = 0;
  if (payloadSize > ZEP_MAX_PAYLOAD_SIZE) payloadSize = ZEP_MAX_PAYLOAD_SIZE;
  WriteUint16(8, static_cast<uint16_t>(payloadSize));
  if (payloadSize > 0) std::memcpy(GetPayload(), payloadBuffer, static_cast<std::size_t>(payloadSize));
}

// Sums the buffer as it stands, so callers zero the checksum field first. With 100 payload bytes
// version 2 covers 112 bytes, version 1 only the 12 of the header.
uint16_t ZepUdpPacket::ComputeChecksum() {
  switch (GetVersion()) {
    case ZEP_PROTOCOL_VERSION_HEADER_CRC:
      return ZepCrc16Bitwise(_buffer, ZEP_HEADER_SIZE);
    case ZEP_PROTOCOL_VERSION_FULL_CRC: {
      int size = GetDatagramSize();
      KIV_ASSERT(size <= ZEP_MAX_DATAGRAM_SIZE);
      // The size comes from a 16-bit header field that can claim up to 65535 payload bytes; the
      // cap keeps the read inside the buffer.
      if (size > ZEP_MAX_DATAGRAM_SIZE) size = ZEP_MAX_DATAGRAM_SIZE;
      return ZepCrc16Table(_buffer, static_cast<std::size_t>(size));
    }
    default:
      KIV_ASSERT(false);
      return 0;
  }
}

void ZepUdpPacket::SetChecksum() {
  // The field lies within the summed bytes, so a value left from an earlier call would change the
  // result.
  WriteUint16(kChecksumOffset, 0);
  WriteUint16(kChecksumOffset, ComputeChecksum());
}

bool ZepUdpPacket::VerifyChecksum() {
  if (GetVersion() != ZEP_PROTOCOL_VERSION_HEADER_CRC && GetVersion() != ZEP_PROTOCOL_VERSION_FULL_CRC) {
    KIV_ASSERT(ZEP_PROTOCOL_VERSION_HEADER_CRC == GetVersion() || ZEP_PROTOCOL_VERSION_FULL_CRC == GetVersion());
    KIV_ASSERT(false);
    return false;
  }
  // The field is zeroed in place for the computation and then restored, so the datagram ends
  // unchanged, but no other thread may read it meanwhile.
  const uint16_t received = GetChecksum();
  WriteUint16(kChecksumOffset, 0);
  const uint16_t computed = ComputeChecksum();
  WriteUint16(kChecksumOffset, received);
  return received == computed;
}

bool ZepUdpPacket::Validate(int protocolVersion) {
  KIV_ASSERT(ZEP_PROTOCOL_VERSION_HEADER_CRC == protocolVersion || ZEP_PROTOCOL_VERSION_FULL_CRC == protocolVersion);
  if (GetSignature() != ZEP_PROTOCOL_SIGNATURE) {
    KIV_WARNING_LIMITED("ZepUdpPacket: unknown packet signature - '%x'.\n", GetSignature());
    return false;
  }
  if (GetVersion() != protocolVersion) {
    KIV_WARNING_LIMITED("ZepUdpPacket: protocol version mismatch (expected %d)\n", protocolVersion);
    return false;
  }
  // Must come before the checksum, whose length in version 2 follows from this size.
  if (GetPayloadSize() > ZEP_MAX_PAYLOAD_SIZE) {
    KIV_WARNING_LIMITED("ZepUdpPacket: payload size of %d is larger than max", GetPayloadSize());
    return false;
  }
  if (!VerifyChecksum()) {
    KIV_WARNING_LIMITED("ZepUdpPacket: invalid checksum.\n");
    return false;
  }
  // The field is 16 bits wide but only 0 to 1023 are numbers; ZepUdpProtocol computes bit
  // positions from them.
  if (GetPacketNumber() > ZEP_MAX_PACKET_INDEX) {
    KIV_WARNING_LIMITED("ZepUdpPacket: packet number %d is not valid", GetPacketNumber());
    return false;
  }
  return true;
}

ZepUdpPacket::ReceivedSize ZepUdpPacket::CheckReceivedSize(std::size_t receivedSize) const {
  // Tested first, since a shorter datagram has no complete header to read a payload size from. A
  // header claiming 100 payload bytes needs exactly 112 received bytes; 111 or 113 is a MISMATCH.
  if (receivedSize < static_cast<std::size_t>(ZEP_HEADER_SIZE)) return ReceivedSize::TOO_SMALL;
  if (receivedSize > static_cast<std::size_t>(ZEP_MAX_DATAGRAM_SIZE)) return ReceivedSize::TOO_LARGE;
  if (receivedSize != static_cast<std::size_t>(GetDatagramSize())) return ReceivedSize::MISMATCH;
  return ReceivedSize::OK;
}

bool ZepUdpPacket::CopyDatagram(const uint8_t* data, std::size_t size) {
  // An empty datagram is accepted even with a null pointer and leaves the buffer all zero;
  // CheckReceivedSize then reports it as TOO_SMALL.
  if (size > static_cast<std::size_t>(ZEP_MAX_DATAGRAM_SIZE) || (data == nullptr && size > 0)) return false;
  if (size > 0) std::memcpy(_buffer, data, size);
  // The rest of a short datagram reads as zero, never as an earlier packet's bytes.
  std::memset(_buffer + size, 0, static_cast<std::size_t>(ZEP_MAX_DATAGRAM_SIZE) - size);
  return true;
}

const char* ZepUdpPacket::GetPacketTypeName(int packetType) {
  for (const PacketTypeName& entry : kPacketTypeNames) {
    if (entry.type == packetType) return entry.name;
  }
  return "<unknown packet type>";
}

UdpPacketIn::UdpPacketIn() : ZepUdpPacket(0, DATA, nullptr, 0) {}

UdpPacketOut::UdpPacketOut() : ZepUdpPacket(0, DATA, nullptr, 0) {}

// A pooled packet may still carry its previous use, so the stamps and the undo state are cleared
// here, while Reset zeroes the counter and flags with the header.
void UdpPacketOut::Init(int version, int streamId, int packetNumber, const uint8_t* buffer,
                        int bufferSize) {
  KIV_ASSERT(bufferSize <= ZEP_MAX_PAYLOAD_SIZE);
  Reset(version, DATA, buffer, bufferSize);
  _firstSendPending = true;
  std::memset(_timeStamps, 0, sizeof _timeStamps);
  _undoFirstSendPending = true;
  _undoRetransmitCounter = 0;
  _undoTimeStamp = 0;
  KIV_ASSERT(GetRetransmitCounter() == 0);
  KIV_ASSERT((streamId >= 0) && (streamId <= (int) ZEP_MAX_STREAM_ID));
  KIV_ASSERT(packetNumber >= 0 && packetNumber <= ZEP_MAX_PACKET_INDEX);
  SetStreamId(streamId);
  SetPacketNumber(packetNumber);
}

void UdpPacketOut::StampSend() { StampSend(kiv_get_time_ms()); }

// Stamped at 1000 and again at 1300, a packet holds 1000 at counter 0 and 1300 at counter 1. The
// counter is a header field, so the checksum has to be set after this call.
void UdpPacketOut::StampSend(uint32_t nowMs) {
  _undoFirstSendPending = _firstSendPending;
  _undoRetransmitCounter = GetRetransmitCounter();
  if (_firstSendPending) {
    KIV_ASSERT(0 == GetRetransmitCounter());
    KIV_ASSERT(0 == _timeStamps[GetRetransmitCounter()]);
  } else {
    // The mask wraps the counter: (63 + 1) & 63 is 0.
    SetRetransmitCounter((GetRetransmitCounter() + 1) & (ZEP_RETRANSMIT_COUNTER_COUNT - 1));
  }
  // The stamp about to be overwritten, so that an undo restores the slot it changes (after
  // 64 transmissions that slot holds the first transmission's time).
  uint32_t& slot = _timeStamps[GetRetransmitCounter() & (ZEP_RETRANSMIT_COUNTER_COUNT - 1)];
  _undoTimeStamp = slot;
  slot = nowMs;
  _firstSendPending = false;
}

// The slot is restored before the counter, because the current counter selects it. Only one stamp
// is remembered, so two undos in a row do not go back two transmissions.
void UdpPacketOut::UndoStamp() {
  _timeStamps[GetRetransmitCounter() & (ZEP_RETRANSMIT_COUNTER_COUNT - 1)] = _undoTimeStamp;
  _firstSendPending = _undoFirstSendPending;
  SetRetransmitCounter(_undoRetransmitCounter);
}

uint32_t UdpPacketOut::GetLastSendTime() const {
  return _firstSendPending ? 0 : GetTimeStamp(GetRetransmitCounter());
}
