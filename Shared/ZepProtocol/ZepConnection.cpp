/*
 * Passes streams opened by the peer to whoever waits for them, and connects read and write
 * listeners to their streams. NotifyNewStream queues an id and signals the registered listeners;
 * ids leave the queue only in PopNewStreams. The end of a connection takes the same road as the id
 * -1. Streams come from FindStream with an extra reference, which each method here gives back
 * before it returns.
 */
#include "Shared/ZepProtocol/ZepConnection.h"

#include <algorithm>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepNewStreamListener.h"
#include "Shared/ZepProtocol/ZepReadWriteStreamListener.h"
#include "Shared/ZepProtocol/ZepStream.h"

namespace {

uint32_t NowSeconds() { return static_cast<uint32_t>(kiv_get_time_ms64() / 1000); }

}  // namespace

ZepConnection::ZepConnection() : _lastActivityTime(NowSeconds()) {}

// Nobody is notified: the owner closed the connection before deleting it.
ZepConnection::~ZepConnection() = default;

void ZepConnection::SetState(int state) {
  _state.Set(state);
  // The state is stored first, so a listener woken by this marker already finds the connection
  // ended. The test is on the requested state: DEAD asked for after CLOSED changes nothing but
  // still signals.
  if (state == Zep::DEAD || state == Zep::CLOSED) NotifyNewStream(Zep::INVALID_STREAM_ID);
}

bool ZepConnection::IsStreamOpened(int streamId) {
  if (GetState() != Zep::CONNECTED) return false;
  ZepStream* stream = FindStream(streamId);
  if (stream == nullptr) return false;
  const bool opened = stream->IsOpened();
  // The answer was copied beforehand because this may delete the stream.
  ReleaseStreams(&stream, 1);
  return opened;
}

bool ZepConnection::IsDeadOrClosed() {
  const int state = GetState();
  return state == Zep::DEAD || state == Zep::CLOSED;
}

uint32_t ZepConnection::GetLastActivityTime() {
  KivMutexLock lock(_activityMutex);
  return _lastActivityTime;
}

void ZepConnection::SetLastActivityTime() {
  const uint32_t now = NowSeconds();
  KivMutexLock lock(_activityMutex);
  _lastActivityTime = now;
}

void ZepConnection::NotifyNewStream(int streamId) {
  KivMutexLock lock(_newStreamMutex);
  _pendingNewStreams.push_back(streamId);
  // Signalling under the mutex keeps a listener from being unregistered, and then destroyed,
  // halfway through the loop.
  for (ZepNewStreamListener* listener : _newStreamListeners) listener->SignalNewStream(this);
}

int32_t ZepConnection::WaitForNewStream(int* streamId, int32_t timeoutMs) {
  *streamId = Zep::INVALID_STREAM_ID;
  if (GetState() != Zep::CONNECTED) {
    KIV_ERROR("ZepConnection::WaitForNewStream(): not connected");
    return Zep::E_NOT_CONNECTED;
  }
  ZepNewStreamListener listener;
  listener.Register(this);
  std::vector<ZepConnection*> connections;
  std::vector<int> ids;
  int32_t result = listener.WaitForNewStreams(&connections, &ids, timeoutMs, 1);
  if (result == Zep::E_OK) {
    KIV_ASSERT(connections.size() == 1 && ids.size() == 1);
    KIV_ASSERT(!connections.empty() && connections[0] == this);
    if (!ids.empty()) *streamId = ids[0];
    // A successful wait can also deliver the end marker, which becomes an error here.
    if (*streamId == Zep::INVALID_STREAM_ID) result = Zep::E_NOT_CONNECTED;
  }
  SetLastActivityTime();
  // The listener is local to this call while the connection's list holds plain pointers, so it
  // must be taken off before the return.
  listener.Unregister(this);
  return result;
}

void ZepConnection::RegisterNewStreamListener(ZepNewStreamListener* listener) {
  KivMutexLock lock(_newStreamMutex);
  _newStreamListeners.push_back(listener);
  // The state is read under the mutex: a close either came before (seen here) or signals
  // this listener after. Read before it, a close in between went unseen once another
  // waiter had taken its end marker, and this listener waited for ever.
  if (IsDeadOrClosed() || !_pendingNewStreams.empty()) listener->SignalNewStream(this);
}

void ZepConnection::UnregisterNewStreamListener(ZepNewStreamListener* listener) {
  KivMutexLock lock(_newStreamMutex);
  // Removes every entry of this listener, so one call undoes repeated registrations; an unknown
  // listener changes nothing.
  _newStreamListeners.erase(std::remove(_newStreamListeners.begin(), _newStreamListeners.end(), listener),
                            _newStreamListeners.end());
}

void ZepConnection::PopNewStreams(std::vector<ZepConnection*>* connections,
                                  std::vector<int>* streamIds, int wantedCount) {
  KIV_ASSERT(connections->size() == streamIds->size());
  // Pairs already in the outputs count, whichever connection they came from: with 2 present and 3
  // wanted, at most one id is taken here.
  if (wantedCount >= 0 && streamIds->size() >= static_cast<std::size_t>(wantedCount)) return;
  const bool connected = GetState() == Zep::CONNECTED;
  {
    KivMutexLock lock(_newStreamMutex);
    if (connected) {
      while (!_pendingNewStreams.empty() &&
             (wantedCount < 0 || streamIds->size() < static_cast<std::size_t>(wantedCount))) {
        connections->push_back(this);
        streamIds->push_back(_pendingNewStreams.front());
        _pendingNewStreams.pop_front();
      }
    } else {
      // The pair is built from the state, not taken from the queue, so every later call with room
      // for it reports the end again, although the queue is empty.
      connections->push_back(this);
      streamIds->push_back(Zep::INVALID_STREAM_ID);
      _pendingNewStreams.clear();
    }
  }
  KIV_ASSERT(connections->size() == streamIds->size());
}

void ZepConnection::RegisterStreamListener(ZepReadWriteStreamListener* listener, int streamId,
                                           bool forReading) {
  ZepStream* stream = IsDeadOrClosed() ? nullptr : FindStream(streamId);
  if (stream != nullptr && stream->IsOpened()) {
    stream->RegisterListener(listener, forReading);
  } else {
    // A stream that is missing or not open is reported at once; otherwise the listener would wait
    // for a signal that no stream sends.
    listener->SignalReadyStream(this, streamId, Zep::READY_ERROR);
  }
  if (stream != nullptr) ReleaseStreams(&stream, 1);
}

void ZepConnection::UnregisterStreamListener(ZepReadWriteStreamListener* listener, int streamId) {
  // Unlike registration, this does not look at the connection's state, so a listener can still be
  // detached from a stream after the connection is DEAD.
  ZepStream* stream = FindStream(streamId);
  if (stream == nullptr) return;
  stream->UnregisterListener(listener);
  ReleaseStreams(&stream, 1);
}
