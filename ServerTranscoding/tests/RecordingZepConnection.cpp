/*
 * Plays a peer connection in memory, so that code which streams to a peer can run without a
 * network. Outgoing buffers pass the state check, the closed-stream check and the scripted
 * failure, in that order, before they are copied into the record. Incoming bytes wait in one inbox
 * per stream until Recv takes them. One mutex guards the records, the script and the inboxes,
 * while the connection state is kept by the base class. Feeding, ending a feed and SetStateAndWake
 * signal one condition, and Recv checks everything again after each wake.
 */
#include "ServerTranscoding/tests/RecordingZepConnection.h"

#include <algorithm>
#include <cstring>

#include "Shared/KivBase/KivPort.h"

namespace kivtest {

RecordingZepConnection::RecordingZepConnection(bool keepSends) : _keepSends(keepSends) {
  SetState(Zep::CONNECTED);
}

RecordingZepConnection::~RecordingZepConnection() = default;

// Succeeds only from NOT_CONNECTED. A new object is already CONNECTED and a closed one is CLOSED,
// so both get E_ALREADY_CONNECTED.
int32_t RecordingZepConnection::RdVWithPeer(int, sockaddr_in*, int, const std::string&,
                                            const std::string&, uint32_t, int32_t) {
  if (GetState() != Zep::NOT_CONNECTED) return Zep::E_ALREADY_CONNECTED;
  SetState(Zep::CONNECTED);
  return Zep::E_OK;
}

int32_t RecordingZepConnection::CloseConnection(bool) {
  SetStateAndWake(Zep::CLOSED);
  return Zep::E_OK;
}

void RecordingZepConnection::SetStateAndWake(int state) {
  // The state is set before the broadcast, which is made under the mutex. Recv checks the state
  // with that mutex held until it waits, so it either sees the new state or is already waiting
  // when the broadcast comes.
  SetState(state);
  KivMutexLock lock(_mutex);
  _fed.Broadcast();
}

int32_t RecordingZepConnection::Send(int streamId, const uint8_t* buffer, uint32_t size) {
  // Calls refused here do not reach the counter below, so they do not shift the index used by
  // FailSendsFrom.
  if (GetState() != Zep::CONNECTED) return Zep::E_NOT_CONNECTED;
  int newState = -1;
  int32_t result = Zep::E_OK;
  {
    KivMutexLock lock(_mutex);
    // Counted before the remaining checks, so sends on a closed stream and scripted failures use
    // up an index too.
    const size_t index = _sendCalls++;
    if (std::find(_closedStreams.begin(), _closedStreams.end(), streamId) != _closedStreams.end()) {
      return Zep::E_INVALID_STREAM;
    }
    if (index >= _failFrom) return _failResult;
    if (_keepSends) _sends.push_back({streamId, std::vector<uint8_t>(buffer, buffer + size)});
    _sentBytes += size;
    // The equality makes the change happen once, right after the count-th success. A count of 0,
    // or one already passed, has no effect.
    if (++_successfulSends == _stateAfter) newState = _stateToSet;
  }
  // Done after the lock is released. The send that triggers the change still returns E_OK; the
  // next one sees the new state.
  if (newState >= 0) SetState(newState);
  return result;
}

int32_t RecordingZepConnection::Recv(int streamId, uint8_t* buffer, uint32_t bufferSize,
                                     int32_t* receivedSize, int32_t timeoutMs) {
  *receivedSize = 0;
  const uint32_t start = kiv_get_time_ms();
  KivMutexLock lock(_mutex);
  for (;;) {
    // Checked before the inbox, so bytes still queued are not delivered once the connection has
    // left CONNECTED.
    if (GetState() != Zep::CONNECTED) return Zep::E_NOT_CONNECTED;
    // Looked up again in each round, and created empty for a stream that was never fed.
    Inbox& inbox = _inboxes[streamId];
    if (!inbox.bytes.empty()) {
      // Hands out at most one buffer and keeps the rest: "hello" read into 3 bytes gives 3, then
      // 2.
      const uint32_t size = static_cast<uint32_t>(std::min<size_t>(bufferSize, inbox.bytes.size()));
      std::memcpy(buffer, inbox.bytes.data(), size);
      inbox.bytes.erase(0, size);
      *receivedSize = static_cast<int32_t>(size);
      return Zep::E_OK;
    }
    // Tested after the bytes, so what was fed before EndFeed is still delivered.
    if (inbox.ended) return Zep::E_END_OF_STREAM;
    if (timeoutMs < 0) {
      _fed.Wait(_mutex);
      continue;
    }
    // Unsigned subtraction stays right when the 32-bit millisecond count wraps: from 0xFFFFFFF0 to
    // 0x10 is 32 ms. With a timeout of 0 the next test returns without waiting.
    const uint32_t waited = kiv_get_time_ms() - start;
    if (waited >= static_cast<uint32_t>(timeoutMs)) return Zep::E_TIMEOUT;
    // Waits only for the remainder, so a wake at 200 ms of 500 leaves 300 and feeds to other
    // streams cannot stretch the timeout.
    _fed.TimedWait(_mutex, static_cast<uint32_t>(timeoutMs) - waited);
  }
}

int32_t RecordingZepConnection::OpenStream(int* streamId) {
  *streamId = Zep::INVALID_STREAM_ID;
  if (GetState() != Zep::CONNECTED) return Zep::E_NOT_CONNECTED;
  KivMutexLock lock(_mutex);
  if (_nextStreamId > ZEP_MAX_STREAM_ID) return Zep::E_NO_FREE_STREAM_ID;
  *streamId = _nextStreamId++;
  return Zep::E_OK;
}

int32_t RecordingZepConnection::CloseStream(int streamId, bool abort) {
  KivMutexLock lock(_mutex);
  // Recorded before the duplicate check, so a second close appears as its own entry with its own
  // abort flag.
  _closes.push_back({streamId, abort});
  if (std::find(_closedStreams.begin(), _closedStreams.end(), streamId) != _closedStreams.end()) {
    return Zep::E_INVALID_STREAM;
  }
  _closedStreams.push_back(streamId);
  _fed.Broadcast();
  return Zep::E_OK;
}

int32_t RecordingZepConnection::CloseSegment(int streamId) {
  KivMutexLock lock(_mutex);
  ++_segmentCloses[streamId];
  return Zep::E_OK;
}

ZepStream* RecordingZepConnection::FindStream(int) { return nullptr; }

void RecordingZepConnection::ReleaseStreams(ZepStream** stream, int) { *stream = nullptr; }

// The failure lasts until the script is changed. Passing SendCallCount() makes the very next
// counted send fail.
void RecordingZepConnection::FailSendsFrom(size_t index, int32_t result) {
  KivMutexLock lock(_mutex);
  _failFrom = index;
  _failResult = result;
}

// Successes are counted from construction, not from this call.
void RecordingZepConnection::SetStateAfterSends(size_t count, int state) {
  KivMutexLock lock(_mutex);
  _stateAfter = count;
  _stateToSet = state;
}

void RecordingZepConnection::Feed(int streamId, const std::string& bytes) {
  KivMutexLock lock(_mutex);
  _inboxes[streamId].bytes += bytes;
  _fed.Broadcast();
}

void RecordingZepConnection::EndFeed(int streamId) {
  KivMutexLock lock(_mutex);
  _inboxes[streamId].ended = true;
  _fed.Broadcast();
}

std::vector<RecordingZepConnection::SentBuffer> RecordingZepConnection::Sends() const {
  KivMutexLock lock(_mutex);
  return _sends;
}

std::vector<size_t> RecordingZepConnection::SendSizes() const {
  KivMutexLock lock(_mutex);
  std::vector<size_t> sizes;
  for (const SentBuffer& send : _sends) sizes.push_back(send.bytes.size());
  return sizes;
}

// Built from the kept buffers, so it is empty when keepSends is false, while SentByteCount still
// counts.
std::vector<uint8_t> RecordingZepConnection::SentBytes(int streamId) const {
  KivMutexLock lock(_mutex);
  std::vector<uint8_t> bytes;
  for (const SentBuffer& send : _sends) {
    if (send.streamId == streamId) bytes.insert(bytes.end(), send.bytes.begin(), send.bytes.end());
  }
  return bytes;
}

uint64_t RecordingZepConnection::SentByteCount() const {
  KivMutexLock lock(_mutex);
  return _sentBytes;
}

size_t RecordingZepConnection::SendCallCount() const {
  KivMutexLock lock(_mutex);
  return _sendCalls;
}

std::vector<RecordingZepConnection::StreamClose> RecordingZepConnection::Closes() const {
  KivMutexLock lock(_mutex);
  return _closes;
}

int RecordingZepConnection::SegmentCloses(int streamId) const {
  KivMutexLock lock(_mutex);
  // find does not insert an entry, which operator[] would do and which a const method cannot.
  const auto it = _segmentCloses.find(streamId);
  return it == _segmentCloses.end() ? 0 : it->second;
}

}  // namespace kivtest
