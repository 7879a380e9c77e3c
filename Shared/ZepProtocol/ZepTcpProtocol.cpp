#include "Shared/ZepProtocol/ZepTcpProtocol.h"

#include <algorithm>
#include <cstring>

#include "Shared/KivBase/KivTrace.h"

namespace {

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

}  // namespace

ZepTcpProtocol::ZepTcpProtocol(int version, int maxPeerStreams, ZepConnection* connection, Events* events)
    : _version(static_cast<uint8_t>(version)),
      _maxPeerStreams(maxPeerStreams),
      _events(events),
      _state(connection != nullptr ? connection->GetStateRecord() : _ownState),
      _parser(version),
      _payload(FRAME_MAX_PAYLOAD),
      _streams(connection, this) {
  KIV_ASSERT(version == 1 || version == 2);
}

ZepTcpProtocol::~ZepTcpProtocol() {
  SetClosed();
  _streams.CloseAllStreamsAndWait();
}

void ZepTcpProtocol::Count(uint64_t ZepTcpCounters::*counter, uint64_t amount) {
  KivMutexLock lock(_counterMutex);
  _counters.*counter += amount;
}

ZepTcpCounters ZepTcpProtocol::GetCounters() {
  KivMutexLock lock(_counterMutex);
  return _counters;
}

// ---- state

int32_t ZepTcpProtocol::Start(uint32_t nowMs) {
  {
    KivMutexLock lock(_outMutex);
    _lastUpdateMs = nowMs;
  }
  if (!_state.Change(Zep::NOT_CONNECTED, Zep::CONNECTED)) return Zep::E_ALREADY_CONNECTED;
  return TakeFrames(nowMs);
}

void ZepTcpProtocol::WakeStreams() {
  for (ZepTcpStream* stream : _streams.SnapshotStreams()) {
    stream->Wake();
    _streams.ReleaseStream(stream, 1);
  }
}

void ZepTcpProtocol::SetDead() {
  if (!_state.Change(Zep::CONNECTED, Zep::DEAD)) return;
  // Blocked Send and Recv calls see the dead connection now.
  WakeStreams();
  if (_events) _events->OnDead();
}

void ZepTcpProtocol::SetClosed() {
  _state.Set(Zep::CLOSED);
  if (_streamsClosed.exchange(true)) return;
  _streams.CloseAllStreams();
}

int32_t ZepTcpProtocol::Fail(int32_t result) {
  SetDead();
  return result;
}

// ---- bytes in

uint8_t* ZepTcpProtocol::GetReceiveSpace(uint32_t* room) { return _parser.GetWriteSpace(room); }

int32_t ZepTcpProtocol::OnReceived(uint32_t count, uint32_t nowMs) {
  _parser.CommitWrite(count);
  Count(&ZepTcpCounters::bytesIn, count);
  return GetState() == Zep::CONNECTED ? TakeFrames(nowMs) : Zep::E_OK;
}

int32_t ZepTcpProtocol::OnBytes(const uint8_t* data, uint32_t size, uint32_t nowMs) {
  uint32_t done = 0;
  while (done < size) {
    uint32_t room = 0;
    uint8_t* space = GetReceiveSpace(&room);
    if (room == 0) return Fail(Zep::E_PROTOCOL);  // only a failed parser has no room
    const uint32_t piece = std::min(room, size - done);
    std::memcpy(space, data + done, piece);
    const int32_t result = OnReceived(piece, nowMs);
    if (result != Zep::E_OK) return result;
    done += piece;
  }
  return Zep::E_OK;
}

int32_t ZepTcpProtocol::OnPeerClosed() {
  int32_t result = Zep::E_REMOTE_RESET;
  if (_parser.IsInsidePayload()) {
    KIV_ERROR("ZepTcpConnection::readPayload: recv read unexpected size 0");
    result = Zep::E_ERROR;
  } else {
    KIV_ERROR("ZepTcpConnection::readFrame: recv read unexpected size 0");
  }
  if (GetState() == Zep::CONNECTED) {
    KIV_ERROR("ZepTcpConnection::performReaderProcessing(): readFrame() failed with error %d ", result);
  }
  return Fail(result);
}

int32_t ZepTcpProtocol::OnReadFailed(int error) {
  if (_parser.IsInsidePayload()) {
    KIV_ERROR("readFrame(): socket failure while reading frame payload: %d", error);
  } else {
    KIV_ERROR("ZepTcpConnection::readFrame: socket failure while reading frame header: %d", error);
  }
  if (GetState() == Zep::CONNECTED) {
    KIV_ERROR("ZepTcpConnection::performReaderProcessing(): readFrame() failed with error %d ", Zep::E_ERROR);
  }
  return Fail(Zep::E_ERROR);
}

int32_t ZepTcpProtocol::NextFrame(KivFrameHeader* header, uint8_t* payload) { return _parser.Next(header, payload); }

bool ZepTcpProtocol::IsInsidePayload() { return _parser.IsInsidePayload(); }

int32_t ZepTcpProtocol::TakeFrames(uint32_t /*nowMs*/) {
  KivFrameHeader header;
  for (;;) {
    if (GetState() != Zep::CONNECTED) return Zep::E_OK;
    const int32_t read = _parser.Next(&header, _payload.data());
    if (read == Zep::E_TIMEOUT) return Zep::E_OK;
    if (read != Zep::E_OK) {
      KIV_ERROR("ZepTcpConnection::performReaderProcessing(): readFrame() failed with error %d ", read);
      return Fail(read);
    }
    Count(&ZepTcpCounters::framesIn);
    const int32_t result = ProcessFrame(header, _payload.data());
    if (result != Zep::E_OK) return Fail(result);
  }
}

int32_t ZepTcpProtocol::ProcessFrame(const KivFrameHeader& header, const uint8_t* payload) {
  switch (header._frameType) {
    case FRAME_TYPE_DATA: {
      const int32_t result = ProcessDataFrame(header, payload);
      if (result != Zep::E_OK) {
        KIV_ERROR("ZepTcpConnection::performReaderProcessing(): processDataFrame() failed with error %d", result);
      }
      return result;
    }
    case FRAME_TYPE_ABORT_STREAM:
      ProcessAbortStreamFrame(header);
      return Zep::E_OK;
    case FRAME_TYPE_WINDOW_UPDATE:
      ProcessWindowUpdateFrame(header, payload);
      return Zep::E_OK;
    case FRAME_TYPE_PING_ACK:
      KIV_DEBUG("ZepTcpConnection::performReaderProcessing(): Extraneous PING_ACK data packet received - Ignored");
      Count(&ZepTcpCounters::pingAcksIgnored);
      return Zep::E_OK;
    default:
      KIV_ERROR_LIMITED("ZepTcpConnection::performReaderProcessing(): unexpected frame type %d", header._frameType);
      return Zep::E_PROTOCOL;
  }
}

ZepTcpStream* ZepTcpProtocol::FindOpenStream(int streamId) {
  ZepTcpStream* stream = _streams.FindStream(streamId);
  if (stream == nullptr || stream->IsOpened()) return stream;
  _streams.ReleaseStream(stream, 1);
  return nullptr;
}

int ZepTcpProtocol::CountPeerStreams() {
  int count = 0;
  for (ZepTcpStream* stream : _streams.SnapshotStreams()) {
    if (stream->IsCreatedByPeer()) ++count;
    _streams.ReleaseStream(stream, 1);
  }
  return count;
}

int32_t ZepTcpProtocol::CloseAndRelease(ZepTcpStream*& stream) {
  const int32_t result = stream->Close(true);
  _streams.ReleaseStream(stream, result == Zep::E_OK ? 2 : 1);
  stream = nullptr;  // ours is gone even when another thread keeps the stream alive
  return result;
}

int32_t ZepTcpProtocol::ProcessDataFrame(const KivFrameHeader& header, const uint8_t* payload) {
  const int streamId = header._streamId;
  const bool opened = (header._flags & FRAME_FLAG_SENDER_OPENED) != 0;
  ZepTcpStream* found = _streams.FindStream(streamId);
  if (opened) {
    if (found) {  // the id is taken: the frame is dropped, the stream untouched
      _streams.ReleaseStream(found, 1);
      Count(&ZepTcpCounters::dropUnknownStream);
      return Zep::E_OK;
    }
    if (CountPeerStreams() >= _maxPeerStreams) {
      if (!_peerStreamLimitLogged) {
        KIV_WARNING_LIMITED("ZepTcpConnection(sock=%d): the peer opens more than %d streams; refusing stream %d",
                            _logSocket, _maxPeerStreams, streamId);
        _peerStreamLimitLogged = true;
      }
      Count(&ZepTcpCounters::dropPeerStreamLimit);
      QueueControlFrame(FRAME_TYPE_ABORT_STREAM, 0, streamId);
      return Zep::E_OK;
    }
    found = _streams.CreateStream(false, streamId);
  }
  if (found == nullptr) {
    Count(&ZepTcpCounters::dropUnknownStream);
    return Zep::E_OK;
  }
  StreamRef stream(_streams, found);
  const uint32_t size = static_cast<uint32_t>(header.GetPayloadSize());
  int32_t result = stream->AddFrameIn(payload, size, (header._flags & FRAME_FLAG_END_OF_STREAM) != 0,
                                      (header._flags & FRAME_FLAG_END_OF_SEGMENT) != 0);
  if (result == Zep::E_ERROR) {
    // Only a peer that ignores its window overfills a ring; waiting for that stream would
    // stop every other one, so it alone is aborted.
    KIV_ERROR_LIMITED("ZepTcpConnection(sock=%d): stream %d overran its window; aborting it", _logSocket, streamId);
    Count(&ZepTcpCounters::overrunAborts);
    QueueControlFrame(FRAME_TYPE_ABORT_STREAM, 0, streamId);
    CloseAndRelease(stream.Take());
    return Zep::E_OK;
  }
  if (result == Zep::E_OK) Count(&ZepTcpCounters::dataBytesIn, size);
  if (result == Zep::E_INVALID_STREAM) result = Zep::E_OK;
  if (result == Zep::E_OK && opened) {
    if (_events) {
      _events->OnNewStream(streamId);
    } else {
      KivMutexLock lock(_counterMutex);
      _newStreams.push_back(streamId);
    }
  }
  return result;
}

void ZepTcpProtocol::ProcessAbortStreamFrame(const KivFrameHeader& header) {
  Count(&ZepTcpCounters::abortsIn);
  ZepTcpStream* stream = _streams.FindStream(header._streamId);
  if (stream == nullptr) return;
  CloseAndRelease(stream);
}

void ZepTcpProtocol::ProcessWindowUpdateFrame(const KivFrameHeader& header, const uint8_t* payload) {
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
    Count(&ZepTcpCounters::creditIn, entry._increment);
  }
}

bool ZepTcpProtocol::PopNewStream(int* streamId) {
  KivMutexLock lock(_counterMutex);
  if (_newStreams.empty()) return false;
  *streamId = _newStreams.front();
  _newStreams.erase(_newStreams.begin());
  return true;
}

// ---- bytes out

void ZepTcpProtocol::QueueFrame(const KivFrameHeader& header, const uint8_t* payload, uint32_t payloadSize) {
  if (payload == nullptr) payloadSize = 0;
  KIV_ASSERT(payloadSize <= static_cast<uint32_t>(FRAME_MAX_PAYLOAD));
  payloadSize = std::min<uint32_t>(payloadSize, FRAME_MAX_PAYLOAD);
  uint8_t bytes[FRAME_HEADER_SIZE];
  header.Write(bytes);
  bool wasEmpty;
  {
    KivMutexLock lock(_outMutex);
    wasEmpty = _out.empty();
    _out.insert(_out.end(), bytes, bytes + FRAME_HEADER_SIZE);
    if (payloadSize > 0) _out.insert(_out.end(), payload, payload + payloadSize);
  }
  Count(&ZepTcpCounters::framesOut);
  if (wasEmpty && _events) _events->OnOutput();
}

void ZepTcpProtocol::QueueControlFrame(int frameType, int flags, int streamId) {
  if (frameType == FRAME_TYPE_ABORT_STREAM) Count(&ZepTcpCounters::abortsOut);
  QueueFrame(KivFrameHeader::Make(_version, frameType, flags, streamId, 0), nullptr, 0);
}

void ZepTcpProtocol::OnCredit() {
  if (!_creditPending.exchange(true) && _events) _events->OnOutput();
}

uint32_t ZepTcpProtocol::GetNextDeadline(uint32_t nowMs) {
  if (!_creditPending.load() || GetState() != Zep::CONNECTED) return NO_DEADLINE;
  KivMutexLock lock(_outMutex);
  const uint32_t elapsed = nowMs - _lastUpdateMs;
  return elapsed >= WINDOW_UPDATE_INTERVAL_MS ? 0 : WINDOW_UPDATE_INTERVAL_MS - elapsed;
}

void ZepTcpProtocol::CollectDue(uint32_t nowMs) {
  if (GetNextDeadline(nowMs) != 0) return;
  _creditPending = false;
  {
    KivMutexLock lock(_outMutex);
    _lastUpdateMs = nowMs;
  }
  std::vector<ZepTcpStream*> streams = _streams.SnapshotStreams();
  KIV_ASSERT(streams.size() * KivFrameWindowUpdateEntry::WIRE_SIZE <= FRAME_MAX_PAYLOAD);
  std::vector<KivFrameWindowUpdateEntry> entries;
  uint64_t credit = 0;
  for (ZepTcpStream* stream : streams) {
    const uint32_t consumed = stream->TakeConsumed();
    if (consumed > 0) entries.push_back({static_cast<uint8_t>(stream->GetStreamId()), consumed});
    credit += consumed;
  }
  for (ZepTcpStream* stream : streams) _streams.ReleaseStream(stream, 1);
  if (entries.empty()) return;
  const std::vector<uint8_t> payload = KivFrames::EncodeWindowUpdates(entries);
  Count(&ZepTcpCounters::windowUpdatesOut);
  Count(&ZepTcpCounters::creditOut, credit);
  QueueFrame(KivFrameHeader::Make(_version, FRAME_TYPE_WINDOW_UPDATE, 0, 0, static_cast<int>(payload.size())),
             payload.data(), static_cast<uint32_t>(payload.size()));
}

bool ZepTcpProtocol::TakeOutput(std::vector<uint8_t>* out) {
  std::size_t taken;
  {
    KivMutexLock lock(_outMutex);
    if (_out.empty()) return false;
    taken = _out.size();
    if (out->empty()) {
      out->swap(_out);
    } else {
      out->insert(out->end(), _out.begin(), _out.end());
    }
    _out.clear();
  }
  Count(&ZepTcpCounters::bytesTaken, taken);
  return true;
}

std::size_t ZepTcpProtocol::GetQueuedBytes() {
  KivMutexLock lock(_outMutex);
  return _out.size();
}

// ---- API

int32_t ZepTcpProtocol::OpenStream(int* streamId) {
  *streamId = Zep::INVALID_STREAM_ID;
  if (GetState() != Zep::CONNECTED) {
    KIV_ERROR("ZepTcpConnection::OpenStream(sock=%d), not connected", _logSocket);
    return Zep::E_NOT_CONNECTED;
  }
  ZepTcpStream* stream = _streams.CreateStream(true, Zep::INVALID_STREAM_ID);
  if (stream == nullptr) {
    KIV_ERROR("ZepTcpConnection::OpenStream(sock=%d): all stream IDs are in use!", _logSocket);
    return Zep::E_NO_FREE_STREAM_ID;
  }
  *streamId = stream->GetStreamId();
  _streams.ReleaseStream(stream, 1);
  return Zep::E_OK;
}

int32_t ZepTcpProtocol::Send(int streamId, const uint8_t* buffer, uint32_t size) {
  KIV_ASSERT(streamId >= 0 && streamId <= ZEP_MAX_STREAM_ID);
  if (GetState() != Zep::CONNECTED) {
    KIV_ERROR("ZepZepConnection::Send(sock=%d), not connected", _logSocket);
    return Zep::E_NOT_CONNECTED;
  }
  StreamRef stream(_streams, FindOpenStream(streamId));
  if (stream.get() == nullptr) {
    KIV_WARNING("ZepZepConnection::Send(sock=%d): %d is not a valid stream id", _logSocket, streamId);
    return Zep::E_INVALID_STREAM;
  }
  for (uint32_t done = 0; done < size;) {
    const uint32_t chunk = std::min<uint32_t>(size - done, FRAME_MAX_PAYLOAD);
    const int32_t result = stream->DecrementWindow(chunk);
    if (result != Zep::E_OK) return result;
    const int flags = stream->TakeSenderOpened() ? FRAME_FLAG_SENDER_OPENED : 0;
    QueueFrame(KivFrameHeader::Make(_version, FRAME_TYPE_DATA, flags, streamId, static_cast<int>(chunk)),
               buffer + done, chunk);
    Count(&ZepTcpCounters::dataBytesOut, chunk);
    done += chunk;
  }
  return Zep::E_OK;
}

int32_t ZepTcpProtocol::Recv(int streamId, uint8_t* buffer, uint32_t bufferSize, int32_t* receivedSize,
                             int32_t timeoutMs) {
  // The count is defined on every path, failures included.
  *receivedSize = 0;
  // A dead connection still delivers what came before it died; a closed one holds nothing.
  const int state = GetState();
  if (state == Zep::NOT_CONNECTED || state == Zep::CLOSED) {
    KIV_ERROR("ZepTcpConnection::Recv(sock=%d), not connected", _logSocket);
    return Zep::E_NOT_CONNECTED;
  }
  StreamRef stream(_streams, FindOpenStream(streamId));
  if (stream.get() == nullptr) {
    KIV_WARNING("ZepTcpConnection::Recv(sock=%d): %d is not a valid stream id", _logSocket, streamId);
    return Zep::E_INVALID_STREAM;
  }
  if (buffer == nullptr) {
    KIV_ASSERT(false);
    return Zep::E_INVALID_ARGUMENT;
  }
  const int32_t result = stream->Recv(buffer, bufferSize, receivedSize, timeoutMs);
  if (result == Zep::E_END_OF_STREAM) CloseAndRelease(stream.Take());
  return result;
}

ZepTcpStream* ZepTcpProtocol::FindToClose(const char* operation, int streamId, int32_t* result) {
  // A dead connection still writes its ends and aborts (the peer may be reading).
  if (GetState() == Zep::NOT_CONNECTED) {
    KIV_ERROR("ZepTcpConnection::%s(sock=%d): stream %d - not connected", operation, _logSocket, streamId);
    *result = Zep::E_NOT_CONNECTED;
    return nullptr;
  }
  ZepTcpStream* stream = FindOpenStream(streamId);
  if (stream == nullptr) {
    KIV_ERROR("ZepTcpConnection::%s(sock=%d): stream %d does not exists.", operation, _logSocket, streamId);
    *result = Zep::E_INVALID_STREAM;
  }
  return stream;
}

int32_t ZepTcpProtocol::CloseStream(int streamId, bool abort) {
  int32_t result = Zep::E_OK;
  StreamRef stream(_streams, FindToClose("CloseStream", streamId, &result));
  if (stream.get() == nullptr) return result;
  if (!abort) QueueControlFrame(FRAME_TYPE_DATA, FRAME_FLAG_END_OF_STREAM, streamId);
  result = stream->Close(abort);
  KIV_INFO("ZepTcpConnection::CloseStream(sock=%d): closing stream %d", _logSocket, streamId);
  if (result == Zep::E_OK) {
    if (abort) QueueControlFrame(FRAME_TYPE_ABORT_STREAM, 0, streamId);
    _streams.ReleaseStream(stream.Take(), 1);  // the table's; StreamRef drops ours
  }
  return result;
}

int32_t ZepTcpProtocol::CloseSegment(int streamId) {
  int32_t result = Zep::E_OK;
  StreamRef stream(_streams, FindToClose("CloseSegment", streamId, &result));
  if (stream.get() == nullptr) return result;
  QueueControlFrame(FRAME_TYPE_DATA, FRAME_FLAG_END_OF_SEGMENT, streamId);
  return Zep::E_OK;
}
