#include "Shared/ZepProtocol/ZepTcpFrame.h"

#include <cstring>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepRdvPayload.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"

namespace {
// Room for many frames per recv; compacted when less than one frame's room is left.
constexpr uint32_t kParserBufferSize = 64 * 1024;
}  // namespace

KivFrameHeader KivFrameHeader::Make(int version, int frameType, int flags, int streamId,
                                    int payloadSize) {
  KivFrameHeader header;
  header._frameSize = static_cast<uint16_t>(FRAME_HEADER_SIZE + payloadSize);
  header._version = static_cast<uint8_t>(version);
  header._frameType = static_cast<uint8_t>(frameType);
  header._flags = static_cast<uint8_t>(flags);
  header._streamId = static_cast<uint8_t>(streamId);
  return header;
}

void KivFrameHeader::Write(uint8_t* out) const {
  out[0] = static_cast<uint8_t>(_frameSize >> 8);
  out[1] = static_cast<uint8_t>(_frameSize);
  out[2] = _version;
  out[3] = _frameType;
  out[4] = _flags;
  out[5] = _streamId;
}

KivFrameHeader KivFrameHeader::Read(const uint8_t* in) {
  KivFrameHeader header;
  header._frameSize = static_cast<uint16_t>((in[0] << 8) | in[1]);
  header._version = in[2];
  header._frameType = in[3];
  header._flags = in[4];
  header._streamId = in[5];
  return header;
}

void KivFrameWindowUpdateEntry::Write(uint8_t* out) const {
  out[0] = _streamId;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(_increment >> 24);
  out[3] = static_cast<uint8_t>(_increment >> 16);
  out[4] = static_cast<uint8_t>(_increment >> 8);
  out[5] = static_cast<uint8_t>(_increment);
}

KivFrameWindowUpdateEntry KivFrameWindowUpdateEntry::Read(const uint8_t* in) {
  KivFrameWindowUpdateEntry entry;
  entry._streamId = in[0];
  entry._increment = (static_cast<uint32_t>(in[2]) << 24) | (static_cast<uint32_t>(in[3]) << 16) |
                     (static_cast<uint32_t>(in[4]) << 8) | in[5];
  return entry;
}

KivFrameParser::KivFrameParser(int version) : _version(version), _buffer(kParserBufferSize) {}

uint8_t* KivFrameParser::GetWriteSpace(uint32_t* room) {
  if (_start == _end) {
    _start = _end = 0;
  } else if (kParserBufferSize - _end < static_cast<uint32_t>(FRAME_MAX_SIZE)) {
    std::memmove(_buffer.data(), _buffer.data() + _start, Buffered());
    _end -= _start;
    _start = 0;
  }
  *room = kParserBufferSize - _end;
  return _buffer.data() + _end;
}

void KivFrameParser::CommitWrite(uint32_t count) {
  KIV_ASSERT(count <= kParserBufferSize - _end);
  _end += count;
}

uint32_t KivFrameParser::Feed(const uint8_t* data, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    uint32_t room = 0;
    uint8_t* space = GetWriteSpace(&room);
    if (room == 0) break;
    const uint32_t piece = std::min(room, size - done);
    std::memcpy(space, data + done, piece);
    CommitWrite(piece);
    done += piece;
  }
  return done;
}

int32_t KivFrameParser::Next(KivFrameHeader* header, uint8_t* payload) {
  if (_failed) return Zep::E_PROTOCOL;
  if (Buffered() < static_cast<uint32_t>(FRAME_HEADER_SIZE)) return Zep::E_TIMEOUT;
  const KivFrameHeader next = KivFrameHeader::Read(_buffer.data() + _start);
  if (next._version != _version || next._frameSize < FRAME_HEADER_SIZE ||
      next._frameSize > FRAME_MAX_SIZE) {
    _failed = true;
    return Zep::E_PROTOCOL;
  }
  if (Buffered() < next._frameSize) return Zep::E_TIMEOUT;
  std::memcpy(payload, _buffer.data() + _start + FRAME_HEADER_SIZE, next.GetPayloadSize());
  _start += next._frameSize;
  *header = next;
  return Zep::E_OK;
}

bool KivFrameParser::IsInsidePayload() const {
  if (_failed || Buffered() < static_cast<uint32_t>(FRAME_HEADER_SIZE)) return false;
  return Buffered() < KivFrameHeader::Read(_buffer.data() + _start)._frameSize;
}

namespace KivFrames {

std::vector<uint8_t> EncodePingAck(int version, int packetType, uint32_t connectionId,
                                   const std::string& location, const std::string& peerName) {
  ZepRdvPayload rdv;
  if (!rdv.Build(connectionId, location, peerName)) return {};
  KIV_ASSERT(rdv.GetSize() == static_cast<int>(4 + location.size() + 1 + peerName.size() + 1));
  // Checksum, flags, number, stream and counter stay 0 on this path.
  ZepUdpPacket packet(version, packetType, rdv.GetBuffer(), rdv.GetSize());
  return std::vector<uint8_t>(packet.GetBuffer(), packet.GetBuffer() + packet.GetDatagramSize());
}

PingAckCheck ParsePingAck(const uint8_t* payload, int payloadSize, int* packetType, ZepRdvPayload* rdv) {
  *packetType = payloadSize > 2 ? payload[2] : -1;
  if (*packetType != -1 && *packetType != ZepUdpPacket::PACKET_TYPE_RDV_PING &&
      *packetType != ZepUdpPacket::PACKET_TYPE_RDV_ACK) {
    return PingAckCheck::UNEXPECTED;
  }
  if (payloadSize < ZEP_HEADER_SIZE || payloadSize > ZEP_MAX_DATAGRAM_SIZE) return PingAckCheck::INVALID;
  const int rdvSize = (payload[8] << 8) | payload[9];
  if (rdvSize > payloadSize - ZEP_HEADER_SIZE) return PingAckCheck::INVALID;
  return rdv->Parse(payload + ZEP_HEADER_SIZE, rdvSize) ? PingAckCheck::VALID : PingAckCheck::INVALID;
}

std::vector<uint8_t> EncodeWindowUpdates(const std::vector<KivFrameWindowUpdateEntry>& entries) {
  std::vector<uint8_t> payload(entries.size() * KivFrameWindowUpdateEntry::WIRE_SIZE);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].Write(payload.data() + i * KivFrameWindowUpdateEntry::WIRE_SIZE);
  }
  return payload;
}

}  // namespace KivFrames
