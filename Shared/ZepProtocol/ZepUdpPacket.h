// One datagram of the Zep protocol over UDP: a 12-byte big-endian header and at most 1428
// payload bytes.
//
//   offset 0 signature 0xCE | 1 version | 2 type | 3 flags (DATA only) | 4-5 packet number
//   | 6 stream id | 7 retransmit counter | 8-9 payload size | 10-11 CRC-16/X.25 | 12 payload
//
// Version 1 checksums the header only, version 2 header and payload; the checksum is
// computed with its own field zero. A connection speaks exactly one version.
//
// Receiving: recvfrom(GetBuffer(), ZEP_MAX_DATAGRAM_SIZE, MSG_TRUNC) reports the real length
// of a longer datagram; CheckReceivedSize refuses it (and any length that does not match
// the header) before Validate looks at the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Shared/ZepProtocol/Zep.h"

constexpr uint8_t ZEP_PROTOCOL_SIGNATURE = 0xCE;
constexpr int ZEP_PROTOCOL_VERSION_HEADER_CRC = 1;
constexpr int ZEP_PROTOCOL_VERSION_FULL_CRC = 2;
constexpr int ZEP_HEADER_SIZE = 12;
constexpr int ZEP_MAX_PAYLOAD_SIZE = 1428;
constexpr int ZEP_MAX_DATAGRAM_SIZE = 1440;
constexpr int ZEP_MAX_PACKET_INDEX = 1023;
// Transmissions of one DATA packet carry the counters 0..63.
constexpr int ZEP_RETRANSMIT_COUNTER_COUNT = 64;

// The highest UDP protocol version spoken here.
int GetZepUdpVersion();

class ZepUdpPacket {
 public:
  enum PacketType : int {
    RESERVED = 1,
    ACK_PACKET = 4,
    KEEPALIVE = 8,
    PACKET_TYPE_ABORT_STREAM = 10,
    PACKET_TYPE_ABORT_STREAM_ACK = 11,
    PACKET_TYPE_RDV_PING = 16,
    PACKET_TYPE_RDV_ACK = 17,
    DATA = 32,
  };

  // Flags of a DATA packet.
  enum Flag : uint8_t {
    FLAG_END_OF_BUFFER = 0x01,   // last packet of one Send call
    FLAG_END_OF_STREAM = 0x02,   // the sender closed the stream after this packet
    FLAG_STREAM_OPENED = 0x04,   // first packet of a stream: the receiver creates it
    FLAG_END_OF_SEGMENT = 0x08,
  };

  // What a received byte count says about the datagram in the buffer.
  enum class ReceivedSize { OK, TOO_SMALL, TOO_LARGE, MISMATCH };

  // Header zero except signature, version and type; the payload, when given, is copied.
  ZepUdpPacket(int version, int packetType, const uint8_t* payloadBuffer, int payloadSize);
  virtual ~ZepUdpPacket() = default;

  uint8_t GetSignature() const { return _buffer[0]; }
  int GetVersion() const { return _buffer[1]; }
  int GetPacketType() const { return _buffer[2]; }
  uint8_t GetFlags() const { return _buffer[3]; }
  int GetPacketNumber() const { return ReadUint16(4); }
  int GetStreamId() const { return _buffer[6]; }
  int GetRetransmitCounter() const { return _buffer[7]; }
  int GetPayloadSize() const { return ReadUint16(8); }
  uint16_t GetChecksum() const { return ReadUint16(10); }
  int GetDatagramSize() const { return ZEP_HEADER_SIZE + GetPayloadSize(); }

  void SetFlags(uint8_t flags) { _buffer[3] = flags; }
  void SetPacketNumber(int packetNumber) { WriteUint16(4, static_cast<uint16_t>(packetNumber)); }
  void SetStreamId(int streamId) { _buffer[6] = static_cast<uint8_t>(streamId); }
  void SetRetransmitCounter(int counter) { _buffer[7] = static_cast<uint8_t>(counter); }

  // The whole datagram buffer (ZEP_MAX_DATAGRAM_SIZE bytes) and its payload part.
  uint8_t* GetBuffer() { return _buffer; }
  const uint8_t* GetBuffer() const { return _buffer; }
  uint8_t* GetPayload() { return _buffer + ZEP_HEADER_SIZE; }
  const uint8_t* GetPayload() const { return _buffer + ZEP_HEADER_SIZE; }

  // Sets the checksum field for this packet's version (0 for an unknown version).
  void SetChecksum();
  bool VerifyChecksum();
  // Signature, version, payload size, checksum and packet number, in this order; the first
  // failure is logged as a warning.
  bool Validate(int expectedVersion);
  // The received byte count against the buffer and the header: fewer than 12 bytes, more
  // than the buffer holds (a longer datagram was cut), or not 12 + the payload size.
  ReceivedSize CheckReceivedSize(std::size_t receivedSize) const;
  // Copies a datagram received elsewhere (a TCP frame, a test); false, with nothing
  // copied, when it is longer than the buffer.
  bool CopyDatagram(const uint8_t* data, std::size_t size);

  static const char* GetPacketTypeName(int packetType);

 protected:
  // Header all zero, then signature, version, type, payload size and payload.
  void Reset(int version, int packetType, const uint8_t* payloadBuffer, int payloadSize);
  uint16_t ComputeChecksum();

  uint8_t _buffer[ZEP_MAX_DATAGRAM_SIZE];

 private:
  int ReadUint16(int offset) const { return (_buffer[offset] << 8) | _buffer[offset + 1]; }
  void WriteUint16(int offset, uint16_t value) {
    _buffer[offset] = static_cast<uint8_t>(value >> 8);
    _buffer[offset + 1] = static_cast<uint8_t>(value);
  }
};

// A received packet; its version byte is 0 until a datagram is read into it.
class UdpPacketIn : public ZepUdpPacket {
 public:
  UdpPacketIn();
};

// A DATA packet a stream sends and may retransmit, with the time of each transmission.
class UdpPacketOut : public ZepUdpPacket {
 public:
  UdpPacketOut();

  // Prepares a pooled packet for a stream; the caller sets the flags.
  void Init(int version, int streamId, int packetNumber, const uint8_t* buffer, int bufferSize);

  // Before each transmission: the first keeps counter 0, each later one moves it on by one
  // (modulo 64); the time is recorded at the counter. UndoStamp reverts the last stamp,
  // for a transmission that failed.
  void StampSend();
  void StampSend(uint32_t nowMs);
  void UndoStamp();
  // 0 before the first transmission, else the time of the latest.
  uint32_t GetLastSendTime() const;
  // When the transmission with that counter left (0 when it never did).
  uint32_t GetTimeStamp(int retransmitCounter) const {
    return _timeStamps[retransmitCounter & (ZEP_RETRANSMIT_COUNTER_COUNT - 1)];
  }
  bool IsNeverSent() const { return _firstSendPending; }

 private:
  bool _firstSendPending = true;
  uint32_t _timeStamps[ZEP_RETRANSMIT_COUNTER_COUNT] = {};
  bool _undoFirstSendPending = true;
  int _undoRetransmitCounter = 0;
  uint32_t _undoTimeStamp = 0;
};
