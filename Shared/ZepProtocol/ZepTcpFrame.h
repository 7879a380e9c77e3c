// The frames of the Zep transport through a TCP relay: a 6-byte big-endian header, then at
// most 4096 payload bytes, back to back on the byte stream.
//
//   offset 0 frame size (header included, 6..4102) | 2 version (1 or 2) | 3 type | 4 flags
//   | 5 stream id | 6 payload
//
// Window-update payloads are 6-byte entries (stream id, reserved 0, increment big-endian);
// ping/ack payloads are one UDP-format RDV packet with checksum 0.
//
// KivFrameParser turns received bytes into frames with no I/O of its own: the connection's
// reader moves socket bytes into it, a fuzz target feeds it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/ZepProtocol/Zep.h"

class ZepRdvPayload;

constexpr int FRAME_HEADER_SIZE = 6;
constexpr int FRAME_MAX_PAYLOAD = 4096;
constexpr int FRAME_MAX_SIZE = FRAME_HEADER_SIZE + FRAME_MAX_PAYLOAD;

enum KivFrameType : uint8_t {
  FRAME_TYPE_DATA = 1,
  FRAME_TYPE_ABORT_STREAM = 2,
  FRAME_TYPE_WINDOW_UPDATE = 3,
  FRAME_TYPE_PING_ACK = 4,
};

enum KivFrameFlag : uint8_t {
  FRAME_FLAG_PING_ACK = 0x01,  // always set on ping/ack frames, ignored on receipt
  FRAME_FLAG_END_OF_STREAM = 0x02,
  FRAME_FLAG_SENDER_OPENED = 0x04,
  FRAME_FLAG_END_OF_SEGMENT = 0x08,
};

// _frameSize in host order here; Write and Read do the byte order.
struct KivFrameHeader {
  uint16_t _frameSize = FRAME_HEADER_SIZE;
  uint8_t _version = 0;
  uint8_t _frameType = 0;
  uint8_t _flags = 0;
  uint8_t _streamId = 0;

  static KivFrameHeader Make(int version, int frameType, int flags, int streamId, int payloadSize);
  int GetPayloadSize() const { return _frameSize - FRAME_HEADER_SIZE; }
  void Write(uint8_t* out) const;
  static KivFrameHeader Read(const uint8_t* in);
};

struct KivFrameWindowUpdateEntry {
  static constexpr int WIRE_SIZE = 6;
  static constexpr int MAX_ENTRIES = ZEP_MAX_STREAM_ID + 1;  // 256: 1536 bytes

  uint8_t _streamId = 0;
  uint32_t _increment = 0;

  void Write(uint8_t* out) const;
  static KivFrameWindowUpdateEntry Read(const uint8_t* in);
};

// Frames from a byte stream, for one protocol version.
//
//   uint32_t room; uint8_t* p = parser.GetWriteSpace(&room);
//   n = recv(fd, p, room, 0); parser.CommitWrite(n);
//   while (parser.Next(&header, payload) == Zep::E_OK) ...
class KivFrameParser {
 public:
  explicit KivFrameParser(int version);

  // Where received bytes go, and how many fit (never 0 while no error is pending: the
  // buffer holds two whole frames).
  uint8_t* GetWriteSpace(uint32_t* room);
  void CommitWrite(uint32_t count);
  // Copies data in; the count taken (all of it unless the buffer is full).
  uint32_t Feed(const uint8_t* data, uint32_t size);

  // Zep::E_OK with the next frame (payload copied into a FRAME_MAX_PAYLOAD buffer),
  // Zep::E_TIMEOUT while it is incomplete, Zep::E_PROTOCOL for a wrong version or a size
  // outside 6..4102: the byte stream is then out of step and the parser stays failed.
  int32_t Next(KivFrameHeader* header, uint8_t* payload);

  bool HasPartialHeader() const { return _failed || (Buffered() > 0 && Buffered() < FRAME_HEADER_SIZE); }
  // A header is in and some of its payload is missing.
  bool IsInsidePayload() const;
  bool HasFailed() const { return _failed; }

 private:
  uint32_t Buffered() const { return _end - _start; }

  const int _version;
  std::vector<uint8_t> _buffer;
  uint32_t _start = 0;
  uint32_t _end = 0;
  bool _failed = false;
};

// Wire bytes of frames, for the connection and for tests.
namespace KivFrames {
// A ping or ack (ZepUdpPacket::PACKET_TYPE_RDV_PING/ACK) carrying the RDV payload; empty
// when the texts do not fit one packet.
std::vector<uint8_t> EncodePingAck(int version, int packetType, uint32_t connectionId,
                                   const std::string& location, const std::string& peerName);
// What a received ping/ack frame payload holds.
enum class PingAckCheck {
  VALID,        // a ping or ack whose RDV payload parsed into *rdv
  UNEXPECTED,   // a packet of another type
  INVALID,      // a ping or ack that is too short or too long, or whose RDV payload is bad
};
// Reads at most payloadSize bytes: a payload under 12 bytes or over one datagram (1440), or
// whose size field reaches beyond the bytes received, is INVALID. *packetType is -1 when
// the payload is too short to hold one.
PingAckCheck ParsePingAck(const uint8_t* payload, int payloadSize, int* packetType, ZepRdvPayload* rdv);
// Window-update payload of the entries.
std::vector<uint8_t> EncodeWindowUpdates(const std::vector<KivFrameWindowUpdateEntry>& entries);
}  // namespace KivFrames
