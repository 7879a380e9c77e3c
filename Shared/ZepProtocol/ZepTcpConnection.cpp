#include "Shared/ZepProtocol/ZepTcpConnection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/KivThread/KivThreadSystem.h"
#include "Shared/ZepProtocol/ZepRdvPayload.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"

namespace {

constexpr uint32_t kReaderWaitMs = 200;  // also the window-update period
constexpr uint32_t kRdvRetryPauseMs = 100;

// One reference on a stream, given back at scope end unless taken.
class StreamRef {
 public:
  StreamRef(TcpStreamList& streams, ZepTcpStream* stream) : _streams(streams), _stream(stream) {}
  ~StreamRef() {
    if (_stream) _streams.ReleaseStream(_stream, 1);
  }
  StreamRef(const StreamRef&) = delete;
  StreamRef& operator=(const StreamRef&) = delete;
  ZepTcpStream* get() const { return _stream; }
  ZepTcpStream* operator->() const { return _stream; }
  ZepTcpStream*& Take() { return _stream; }

 private:
  TcpStreamList& _streams;
  ZepTcpStream* _stream;
};

std::string Escaped(const std::string& text) {
  std::vector<char> out(text.size() * 4 + 1);
  KivEscapeForLog(text.data(), text.size(), out.data(), out.size());
  return out.data();
}

}  // namespace

ZepTcpConnection::ZepTcpConnection(int version, int maxPeerStreams)
    : _version(static_cast<uint8_t>(version)),
      _maxPeerStreams(maxPeerStreams),
      _parser(version),
      _streams(this) {
  KIV_ASSERT(version == 1 || version == 2);
}

ZepTcpConnection::~ZepTcpConnection() {
  CloseConnection(true);
  KIV_ASSERT(GetState() != Zep::CONNECTED);
  _streams.CloseAllStreamsAndWait();
}

std::string ZepTcpConnection::PeerText() const {
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &_peerAddress.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(_peerAddress.sin_port));
}

// ---- frames on the socket

int32_t ZepTcpConnection::WriteOutboundBuffer(const uint8_t* buffer, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    const ssize_t sent = KivSockets().Send(_socket, buffer + done, length - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      KIV_ERROR("WriteOutboundBuffer(): socket failure while reading message: %d", sent < 0 ? errno : 0);
      return Zep::E_ERROR;
    }
    done += static_cast<uint32_t>(sent);
  }
  return Zep::E_OK;
}

int32_t ZepTcpConnection::sendFrame(const KivFrameHeader& header, const uint8_t* payload,
                                    uint32_t payloadSize) {
  if (payload == nullptr) payloadSize = 0;
  KIV_ASSERT(payloadSize <= static_cast<uint32_t>(FRAME_MAX_PAYLOAD));
  payloadSize = std::min<uint32_t>(payloadSize, FRAME_MAX_PAYLOAD);
  // One write per frame: the same bytes as header then payload, half the system calls.
  uint8_t frame[FRAME_MAX_SIZE];
  header.Write(frame);
  if (payloadSize > 0) std::memcpy(frame + FRAME_HEADER_SIZE, payload, payloadSize);
  KivMutexLock lock(_sendMutex);
  return WriteOutboundBuffer(frame, FRAME_HEADER_SIZE + payloadSize);
}

int32_t ZepTcpConnection::readFrame(KivFrameHeader* header, uint8_t* payload, uint32_t waitMs) {
  int32_t result = _parser.Next(header, payload);
  if (result != Zep::E_TIMEOUT) return result;
  const uint32_t start = kiv_get_time_ms();
  for (;;) {
    const uint32_t elapsed = kiv_get_time_ms() - start;
    bool readable = false;
    bool exception = false;
    const int count = SocketUtilities::WaitForReadable(_socket, readable, exception,
                                                       elapsed < waitMs ? waitMs - elapsed : 0);
    if (count == 0) return Zep::E_TIMEOUT;
    if (count < 0) {
      KIV_ERROR("ZepTcpConnection::readFrame: Error at select(): %d", errno);
      return Zep::E_ERROR;
    }
    if (exception) {
      KIV_ERROR("ZepTcpConnection::readFrame: Exception reported in select(): %d", errno);
      return Zep::E_ERROR;
    }
    if (!readable) {
      KIV_ERROR("ZepTcpConnection::readFrame: Weird case in select()");
      return Zep::E_ERROR;
    }
    uint32_t room = 0;
    uint8_t* space = _parser.GetWriteSpace(&room);
    const ssize_t got = KivSockets().Recv(_socket, space, room, MSG_NOSIGNAL);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (_parser.IsInsidePayload()) {
        KIV_ERROR("readFrame(): socket failure while reading frame payload: %d", errno);
      } else {
        KIV_ERROR("ZepTcpConnection::readFrame: socket failure while reading frame header: %d", errno);
      }
      return Zep::E_ERROR;
    }
    if (got == 0) {
      if (_parser.IsInsidePayload()) {
        KIV_ERROR("ZepTcpConnection::readPayload: recv read unexpected size 0");
        return Zep::E_ERROR;
      }
      KIV_ERROR("ZepTcpConnection::readFrame: recv read unexpected size 0");
      return Zep::E_REMOTE_RESET;
    }
    _parser.CommitWrite(static_cast<uint32_t>(got));
    result = _parser.Next(header, payload);
    if (result != Zep::E_TIMEOUT) return result;
  }
}

int32_t ZepTcpConnection::SendControlFrame(int frameType, int flags, int streamId) {
  return sendFrame(KivFrameHeader::Make(_version, frameType, flags, streamId, 0), nullptr, 0);
}

// ---- rendezvous

int32_t ZepTcpConnection::RdVWithPeer(int socket, sockaddr_in* peerAddress, int traversalBehavior,
                                      const std::string& location, const std::string& peerName,
                                      uint32_t connectionId, int32_t timeoutMs) {
  // Refused before anything is stored: the running connection keeps its socket.
  if (GetState() != Zep::NOT_CONNECTED) {
    KIV_ERROR("RdVWithPeer(sock=%d): connection already started", _socket.load());
    return Zep::E_ALREADY_CONNECTED;
  }
  KIV_ASSERT(CONNECT_TO_TURNSERVER == traversalBehavior);
  _socket = socket;
  if (peerAddress) _peerAddress = *peerAddress;
  _location = location;
  _name = peerName;
  _connectionId = connectionId;
  if (_version >= 2) {
    const int32_t result = ExchangePingAck(timeoutMs);
    if (result != Zep::E_OK) return result;
  }
  return threadStart();
}

int32_t ZepTcpConnection::ExchangePingAck(int32_t timeoutMs) {
  if (KivFrames::EncodePingAck(_version, ZepUdpPacket::PACKET_TYPE_RDV_PING, _connectionId, _location, _name)
          .empty()) {
    KIV_ERROR("RdVWithPeer(sock=%d): location and name do not fit one rendezvous packet", _socket.load());
    return Zep::E_INVALID_ARGUMENT;
  }
  const std::string peer = PeerText();
  const uint32_t start = kiv_get_time_ms();
  bool ackSent = false;
  bool lastWasPing = false;
  bool lastWasAck = false;
  std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
  while (kiv_get_time_ms() - start < static_cast<uint32_t>(std::max<int32_t>(timeoutMs, 0))) {
    const bool sendAck = lastWasPing || lastWasAck;
    const int type = sendAck ? ZepUdpPacket::PACKET_TYPE_RDV_ACK : ZepUdpPacket::PACKET_TYPE_RDV_PING;
    const std::vector<uint8_t> packet = KivFrames::EncodePingAck(_version, type, _connectionId, _location, _name);
    const KivFrameHeader out = KivFrameHeader::Make(_version, FRAME_TYPE_PING_ACK, FRAME_FLAG_PING_ACK, 0,
                                                    static_cast<int>(packet.size()));
    if (sendFrame(out, packet.data(), static_cast<uint32_t>(packet.size())) != Zep::E_OK) break;
    KIV_INFO("RdVWithPeer(sock=%d): Sent to peer %s command %s", _socket.load(), peer.c_str(), sendAck ? "ACK" : "PING");
    if (sendAck) {
      ackSent = true;
      if (lastWasAck) return Zep::E_OK;
    }
    const uint32_t elapsed = kiv_get_time_ms() - start;
    KivFrameHeader in;
    const int32_t read = readFrame(&in, payload.data(), std::clamp<uint32_t>(elapsed, 100, 500));
    if (read == Zep::E_TIMEOUT) {
      KIV_INFO("RdVWithPeer(sock=%d): readFrame() timeout waiting message from peer %s", _socket.load(), peer.c_str());
      continue;
    }
    if (read == Zep::E_REMOTE_RESET) {
      KIV_WARNING("RdVWithPeer(sock=%d):  readFrame() from peer %s failed - remote socket reset", _socket.load(),
                  peer.c_str());
      return Zep::E_REMOTE_RESET;
    }
    if (read != Zep::E_OK) {
      KIV_WARNING("RdVWithPeer(sock=%d):  readFrame() from peer %s failed with error %d", _socket.load(), peer.c_str(),
                  read);
      KivSleepMs(kRdvRetryPauseMs);
      continue;
    }
    int packetType = -1;
    ZepRdvPayload rdv;
    const KivFrames::PingAckCheck check =
        KivFrames::ParsePingAck(payload.data(), in.GetPayloadSize(), &packetType, &rdv);
    const char* problem = nullptr;
    if (check != KivFrames::PingAckCheck::UNEXPECTED) KIV_ASSERT(in._frameType == FRAME_TYPE_PING_ACK);
    if (check == KivFrames::PingAckCheck::UNEXPECTED) {
      KIV_WARNING("RdVWithPeer(sock=%d): readPacket() returned unexpected packet type %d", _socket.load(), packetType);
      problem = "type";
    } else if (check == KivFrames::PingAckCheck::INVALID) {
      KIV_WARNING("RdVWithPeer(sock=%d): readPacket() returned invalid Rdv packet (type: %d)", _socket.load(), packetType);
      problem = "invalid";
    } else if (rdv.GetLocation() != _location) {
      KIV_WARNING("RdVWithPeer(sock=%d): unexpected Ping or Ack cmd with location mismatch: %s", _socket.load(),
                  Escaped(rdv.GetLocation()).c_str());
      problem = "location";
    } else if (rdv.GetPeerName() != _name) {
      KIV_WARNING("RdVWithPeer(sock=%d): unexpected Ping or Ack cmd with Rdv.peerName mismatch myName: %s != %s ",
                  _socket.load(), Escaped(rdv.GetPeerName()).c_str(), Escaped(_name).c_str());
      problem = "name";
    }
    if (problem) {
      KivSleepMs(kRdvRetryPauseMs);
      continue;
    }
    lastWasPing = packetType == ZepUdpPacket::PACKET_TYPE_RDV_PING;
    lastWasAck = packetType == ZepUdpPacket::PACKET_TYPE_RDV_ACK;
    if (lastWasAck && ackSent) return Zep::E_OK;
  }
  KIV_WARNING("RdVWithPeer(sock=%d): rendezVous FAILED ( peer %s )", _socket.load(), peer.c_str());
  return Zep::E_TIMEOUT;
}

int32_t ZepTcpConnection::threadStart() {
  KivMutexLock lock(_threadMutex);
  if (GetState() != Zep::NOT_CONNECTED) {
    KIV_ASSERT(false);
    return Zep::E_ALREADY_CONNECTED;
  }
  if (KivGetThreadSystem().Create(&_readerThread, &ZepTcpConnection::ReaderThreadBody, this) != 0) {
    KIV_ERROR("ZepTcpConnection(sock=%d): cannot start the reader thread", _socket.load());
    return Zep::E_THREAD_START;
  }
  _readerStarted = true;
  SetState(Zep::CONNECTED);
  return Zep::E_OK;
}

void ZepTcpConnection::threadStop() {
  KivMutexLock lock(_threadMutex);
  const int state = GetState();
  if (state != Zep::CLOSED) SetState(Zep::CLOSED);
  if (state == Zep::NOT_CONNECTED) return;
  if (state != Zep::CLOSED) KIV_ASSERT((state == Zep::CONNECTED) || (state == Zep::DEAD));
  if (_readerStarted) {
    const int rc = KivGetThreadSystem().Join(_readerThread, nullptr);
    KIV_ASSERT(0 == rc);
    _readerStarted = false;
  }
}

// ---- the reader thread

void* ZepTcpConnection::ReaderThreadBody(void* self) {
  static_cast<ZepTcpConnection*>(self)->performReaderProcessing();
  return nullptr;
}

void ZepTcpConnection::performReaderProcessing() {
  while (GetState() == Zep::NOT_CONNECTED) KivSleepMs(10);
  std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
  bool firstPass = true;
  uint32_t lastWindowUpdate = 0;
  int32_t failure = Zep::E_OK;
  while (GetState() == Zep::CONNECTED) {
    if (firstPass || kiv_get_time_ms() - lastWindowUpdate >= kReaderWaitMs) {
      sendWindowUpdates();
      lastWindowUpdate = kiv_get_time_ms();
      firstPass = false;
    }
    // The wait ends when the next update is due, so credit leaves every 200 ms even while
    // nothing arrives (a sender waiting for it sends nothing).
    const uint32_t sinceUpdate = kiv_get_time_ms() - lastWindowUpdate;
    KivFrameHeader header;
    const int32_t read =
        readFrame(&header, payload.data(), sinceUpdate < kReaderWaitMs ? kReaderWaitMs - sinceUpdate : 1);
    if (read == Zep::E_TIMEOUT) continue;
    if (read != Zep::E_OK) {
      KIV_ERROR("ZepTcpConnection::performReaderProcessing(): readFrame() failed with error %d ", read);
      failure = read;
      break;
    }
    int32_t result = Zep::E_OK;
    switch (header._frameType) {
      case FRAME_TYPE_DATA:
        result = processDataFrame(header, payload.data());
        if (result != Zep::E_OK) {
          KIV_ERROR("ZepTcpConnection::performReaderProcessing(): processDataFrame() failed with error %d", result);
        }
        break;
      case FRAME_TYPE_ABORT_STREAM:
        result = processAbortStreamFrame(header);
        if (result != Zep::E_OK) {
          KIV_ERROR("ZepTcpConnection::performReaderProcessing(): processAbortStreamFrame() failed with error %d",
                    result);
        }
        break;
      case FRAME_TYPE_WINDOW_UPDATE:
        result = processWindowUpdateFrame(header, payload.data());
        if (result != Zep::E_OK) {
          KIV_ERROR("ZepTcpConnection::performReaderProcessing(): processWindowUpdateFrame() failed with error %d",
                    result);
        }
        break;
      case FRAME_TYPE_PING_ACK:
        KIV_DEBUG("ZepTcpConnection::performReaderProcessing(): Extraneous PING_ACK data packet received - Ignored");
        break;
      default:
        KIV_ERROR("ZepTcpConnection::performReaderProcessing(): unexpected frame type %d", header._frameType);
        result = Zep::E_PROTOCOL;
        break;
    }
    if (result != Zep::E_OK) {
      failure = result;
      break;
    }
  }
  if (failure == Zep::E_OK) return;
  SetState(Zep::DEAD);
  // Blocked Send and Recv calls see the dead connection now.
  for (ZepTcpStream* stream : _streams.SnapshotStreams()) {
    stream->Wake();
    _streams.ReleaseStream(stream, 1);
  }
}

ZepTcpStream* ZepTcpConnection::FindOpenStream(int streamId) {
  ZepTcpStream* stream = _streams.FindStream(streamId);
  if (stream == nullptr || stream->IsOpened()) return stream;
  _streams.ReleaseStream(stream, 1);
  return nullptr;
}

int ZepTcpConnection::CountPeerStreams() {
  int count = 0;
  for (ZepTcpStream* stream : _streams.SnapshotStreams()) {
    if (stream->IsCreatedByPeer()) ++count;
    _streams.ReleaseStream(stream, 1);
  }
  return count;
}

int32_t ZepTcpConnection::CloseAndRelease(ZepTcpStream*& stream) {
  const int32_t result = stream->Close(true);
  _streams.ReleaseStream(stream, result == Zep::E_OK ? 2 : 1);
  stream = nullptr;  // ours is gone even when another thread keeps the stream alive
  return result;
}

int32_t ZepTcpConnection::processDataFrame(const KivFrameHeader& header, const uint8_t* payload) {
  KIV_ASSERT(FRAME_TYPE_DATA == header._frameType);
  const int streamId = header._streamId;
  const bool opened = (header._flags & FRAME_FLAG_SENDER_OPENED) != 0;
  ZepTcpStream* found = _streams.FindStream(streamId);
  if (opened) {
    if (found) {  // the id is taken: the frame is dropped, the stream untouched
      _streams.ReleaseStream(found, 1);
      return Zep::E_OK;
    }
    if (CountPeerStreams() >= _maxPeerStreams) {
      if (!_peerStreamLimitLogged) {
        KIV_WARNING("ZepTcpConnection(sock=%d): the peer opens more than %d streams; refusing stream %d", _socket.load(),
                    _maxPeerStreams, streamId);
        _peerStreamLimitLogged = true;
      }
      SendControlFrame(FRAME_TYPE_ABORT_STREAM, 0, streamId);
      return Zep::E_OK;
    }
    found = _streams.CreateStream(false, streamId);
  }
  if (found == nullptr) return Zep::E_OK;
  StreamRef stream(_streams, found);
  KIV_ASSERT(stream->GetStreamId() == streamId);
  int32_t result = stream->AddFrameIn(payload, static_cast<uint32_t>(header.GetPayloadSize()),
                                      (header._flags & FRAME_FLAG_END_OF_STREAM) != 0,
                                      (header._flags & FRAME_FLAG_END_OF_SEGMENT) != 0);
  if (result == Zep::E_ERROR) {
    // Only a peer that ignores its window overfills a ring; waiting for that stream would
    // stop every other one, so it alone is aborted.
    KIV_ERROR("ZepTcpConnection(sock=%d): stream %d overran its window; aborting it", _socket.load(), streamId);
    SendControlFrame(FRAME_TYPE_ABORT_STREAM, 0, streamId);
    CloseAndRelease(stream.Take());
    return Zep::E_OK;
  }
  if (result == Zep::E_INVALID_STREAM) result = Zep::E_OK;
  if (result == Zep::E_OK && opened) NotifyNewStream(streamId);
  return result;
}

int32_t ZepTcpConnection::processAbortStreamFrame(const KivFrameHeader& header) {
  KIV_ASSERT(FRAME_TYPE_ABORT_STREAM == header._frameType);
  ZepTcpStream* stream = _streams.FindStream(header._streamId);
  if (stream == nullptr) return Zep::E_OK;
  CloseAndRelease(stream);
  return Zep::E_OK;
}

int32_t ZepTcpConnection::processWindowUpdateFrame(const KivFrameHeader& header, const uint8_t* payload) {
  KIV_ASSERT(FRAME_TYPE_WINDOW_UPDATE == header._frameType);
  const int payloadSize = header.GetPayloadSize();
  KIV_ASSERT(payloadSize % KivFrameWindowUpdateEntry::WIRE_SIZE == 0);
  const int count = payloadSize / KivFrameWindowUpdateEntry::WIRE_SIZE;
  KIV_ASSERT(count > 0);
  for (int i = 0; i < count; ++i) {
    const KivFrameWindowUpdateEntry entry =
        KivFrameWindowUpdateEntry::Read(payload + i * KivFrameWindowUpdateEntry::WIRE_SIZE);
    StreamRef stream(_streams, _streams.FindStream(entry._streamId));
    if (stream.get() == nullptr) continue;
    stream->AddWindow(entry._increment);
  }
  return Zep::E_OK;
}

int32_t ZepTcpConnection::sendWindowUpdates() {
  std::vector<ZepTcpStream*> streams = _streams.SnapshotStreams();
  KIV_ASSERT(streams.size() * KivFrameWindowUpdateEntry::WIRE_SIZE <= FRAME_MAX_PAYLOAD);
  std::vector<KivFrameWindowUpdateEntry> entries;
  for (ZepTcpStream* stream : streams) {
    if (GetState() != Zep::CONNECTED) break;
    const uint32_t consumed = stream->TakeConsumed();
    if (consumed > 0) entries.push_back({static_cast<uint8_t>(stream->GetStreamId()), consumed});
  }
  for (ZepTcpStream* stream : streams) _streams.ReleaseStream(stream, 1);
  if (entries.empty()) return Zep::E_OK;
  const std::vector<uint8_t> payload = KivFrames::EncodeWindowUpdates(entries);
  return sendFrame(KivFrameHeader::Make(_version, FRAME_TYPE_WINDOW_UPDATE, 0, 0, static_cast<int>(payload.size())),
                   payload.data(), static_cast<uint32_t>(payload.size()));
}

// ---- stream operations

int32_t ZepTcpConnection::OpenStream(int* streamId) {
  KIV_INFO("ZepTcpConnection::OpenStream(sock=%d) invoked", _socket.load());
  SetLastActivityTime();
  *streamId = Zep::INVALID_STREAM_ID;
  if (GetState() != Zep::CONNECTED) {
    KIV_ERROR("ZepTcpConnection::OpenStream(sock=%d), not connected", _socket.load());
    return Zep::E_NOT_CONNECTED;
  }
  ZepTcpStream* stream = _streams.CreateStream(true, Zep::INVALID_STREAM_ID);
  if (stream == nullptr) {
    KIV_ERROR("ZepTcpConnection::OpenStream(sock=%d): all stream IDs are in use!", _socket.load());
    return Zep::E_NO_FREE_STREAM_ID;
  }
  *streamId = stream->GetStreamId();
  _streams.ReleaseStream(stream, 1);
  KIV_INFO("ZepTcpConnection::OpenStream(sock=%d) returns streamid %d", _socket.load(), *streamId);
  return Zep::E_OK;
}

int32_t ZepTcpConnection::Send(int streamId, const uint8_t* buffer, uint32_t size) {
  KIV_ASSERT(streamId >= 0 && streamId <= ZEP_MAX_STREAM_ID);
  SetLastActivityTime();
  if (GetState() != Zep::CONNECTED) {
    KIV_ERROR("ZepZepConnection::Send(sock=%d), not connected", _socket.load());
    return Zep::E_NOT_CONNECTED;
  }
  StreamRef stream(_streams, FindOpenStream(streamId));
  if (stream.get() == nullptr) {
    KIV_WARNING("ZepZepConnection::Send(sock=%d): %d is not a valid stream id", _socket.load(), streamId);
    return Zep::E_INVALID_STREAM;
  }
  for (uint32_t done = 0; done < size;) {
    const uint32_t chunk = std::min<uint32_t>(size - done, FRAME_MAX_PAYLOAD);
    int32_t result = stream->DecrementWindow(chunk);
    if (result != Zep::E_OK) return result;
    const int flags = stream->TakeSenderOpened() ? FRAME_FLAG_SENDER_OPENED : 0;
    result = sendFrame(KivFrameHeader::Make(_version, FRAME_TYPE_DATA, flags, streamId, static_cast<int>(chunk)),
                       buffer + done, chunk);
    if (result != Zep::E_OK) return result;
    SetLastActivityTime();
    done += chunk;
  }
  return Zep::E_OK;
}

int32_t ZepTcpConnection::Recv(int streamId, uint8_t* buffer, uint32_t bufferSize, int32_t* receivedSize,
                               int32_t timeoutMs) {
  SetLastActivityTime();
  if (GetState() != Zep::CONNECTED) {
    KIV_ERROR("ZepTcpConnection::Recv(sock=%d), not connected", _socket.load());
    return Zep::E_NOT_CONNECTED;
  }
  StreamRef stream(_streams, FindOpenStream(streamId));
  if (stream.get() == nullptr) {
    KIV_WARNING("ZepTcpConnection::Recv(sock=%d): %d is not a valid stream id", _socket.load(), streamId);
    return Zep::E_INVALID_STREAM;
  }
  *receivedSize = 0;
  if (buffer == nullptr) {
    KIV_ASSERT(false);
    return Zep::E_INVALID_ARGUMENT;
  }
  const int32_t result = stream->Recv(buffer, bufferSize, receivedSize, timeoutMs);
  SetLastActivityTime();
  if (result == Zep::E_END_OF_STREAM) CloseAndRelease(stream.Take());
  return result;
}

int32_t ZepTcpConnection::CloseStream(int streamId, bool abort) {
  SetLastActivityTime();
  if (GetState() == Zep::NOT_CONNECTED) {
    KIV_ERROR("ZepTcpConnection::CloseStream(sock=%d): stream %d - not connected", _socket.load(), streamId);
    return Zep::E_NOT_CONNECTED;
  }
  StreamRef stream(_streams, FindOpenStream(streamId));
  if (stream.get() == nullptr) {
    KIV_ERROR("ZepTcpConnection::CloseStream(sock=%d): stream %d does not exists.", _socket.load(), streamId);
    return Zep::E_INVALID_STREAM;
  }
  if (!abort) {
    const int32_t sent = SendControlFrame(FRAME_TYPE_DATA, FRAME_FLAG_END_OF_STREAM, streamId);
    if (sent != Zep::E_OK) {
      KIV_ERROR("ZepTcpConnection::CloseStream(sock=%d): sendFrame() fails with error %d.", _socket.load(), sent);
    }
  }
  const int32_t result = stream->Close(abort);
  KIV_INFO("ZepTcpConnection::CloseStream(sock=%d): closing stream %d", _socket.load(), streamId);
  if (result == Zep::E_OK) {
    if (abort) SendControlFrame(FRAME_TYPE_ABORT_STREAM, 0, streamId);
    _streams.ReleaseStream(stream.Take(), 1);  // the table's; StreamRef drops ours
  }
  return result;
}

int32_t ZepTcpConnection::CloseSegment(int streamId) {
  SetLastActivityTime();
  if (GetState() == Zep::NOT_CONNECTED) {
    KIV_ERROR("ZepTcpConnection::CloseSegment(sock=%d): stream %d - not connected", _socket.load(), streamId);
    return Zep::E_NOT_CONNECTED;
  }
  StreamRef stream(_streams, FindOpenStream(streamId));
  if (stream.get() == nullptr) {
    KIV_ERROR("ZepTcpConnection::CloseSegment(sock=%d): stream %d does not exists.", _socket.load(), streamId);
    return Zep::E_INVALID_STREAM;
  }
  const int32_t sent = SendControlFrame(FRAME_TYPE_DATA, FRAME_FLAG_END_OF_SEGMENT, streamId);
  if (sent != Zep::E_OK) {
    KIV_ERROR("ZepTcpConnection::CloseSegment(sock=%d): sendFrame() fails with error %d.", _socket.load(), sent);
  }
  return sent;
}

ZepStream* ZepTcpConnection::FindStream(int streamId) { return _streams.FindStream(streamId); }

void ZepTcpConnection::ReleaseStreams(ZepStream** stream, int count) {
  if (stream == nullptr || *stream == nullptr) return;
  ZepTcpStream* tcpStream = static_cast<ZepTcpStream*>(*stream);
  _streams.ReleaseStream(tcpStream, count);
  *stream = tcpStream;
}

int32_t ZepTcpConnection::CloseConnection(bool closeSocket) {
  KivMutexLock lock(_closeMutex);
  const int state = GetState();
  if (state == Zep::CLOSED) {
    KIV_WARNING("ZepTcpConnection::CloseConnection(sock=%d): already closed", _socket.load());
    return Zep::E_OK;
  }
  if (state == Zep::NOT_CONNECTED) {
    KIV_ERROR("ZepTcpConnection::CloseConnection(sock=%d): not connected", _socket.load());
    return Zep::E_NOT_CONNECTED;
  }
  KIV_INFO("ZepTcpConnection::CloseConnection(sock=%d)", _socket.load());
  _streams.CloseAllStreams();
  threadStop();
  KIV_ASSERT(GetState() == Zep::CLOSED);
  NotifyNewStream(Zep::INVALID_STREAM_ID);
  if (closeSocket && _socket != -1) {
    SocketUtilities::CloseSocket(_socket.load());
    _socket = -1;
  }
  return Zep::E_OK;
}
