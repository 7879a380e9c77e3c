/*
 * Lets a thread wait for readiness or failure on many streams of many connections. Register
 * records a stream and passes the listener on to its connection; SignalReadyStream then queues a
 * status for it, and WaitForReadyStreams hands the whole queue to the caller. The mutex guards
 * both lists and is not held during calls into a connection, since such a call may come back
 * through SignalReadyStream. Connections are kept as plain pointers, so they must outlive their
 * registrations.
 */
#include "Shared/ZepProtocol/ZepReadWriteStreamListener.h"

#include <algorithm>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepDeadline.h"

namespace {

// One test for both lists. The connection is part of the key because two connections can use the
// same stream id.
template <class Entry>
auto Matching(ZepConnection* connection, int streamId) {
  return [connection, streamId](const Entry& entry) {
    return entry.connection == connection && entry.streamId == streamId;
  };
}

}  // namespace

ZepReadWriteStreamListener::~ZepReadWriteStreamListener() {
  std::vector<Registration> registered;
  {
    KivMutexLock lock(_mutex);
    registered = _registered;
  }
  // Without the listener's mutex: a stream may signal it while being unregistered.
  for (const Registration& entry : registered) {
    entry.connection->UnregisterStreamListener(this, entry.streamId);
  }
}

void ZepReadWriteStreamListener::Register(ZepConnection* connection, int streamId, bool forReading) {
  KIV_ASSERT(connection);
  KIV_ASSERT(streamId != Zep::INVALID_STREAM_ID);
  if (connection == nullptr) return;
  const int direction = forReading ? 0 : 1;
  {
    // Recorded before the connection is told: a stream that is already ready signals during
    // registration, and SignalReadyStream drops signals for streams not recorded here.
    KivMutexLock lock(_mutex);
    auto entry = std::find_if(_registered.begin(), _registered.end(),
                              Matching<Registration>(connection, streamId));
    if (entry != _registered.end()) {
      // Registering the same stream again replaces its direction, so a stream has one entry at
      // most.
      entry->direction = direction;
    } else {
      _registered.push_back({connection, streamId, direction});
    }
  }
  connection->RegisterStreamListener(this, streamId, forReading);
}

void ZepReadWriteStreamListener::Unregister(ZepConnection* connection, int streamId) {
  if (connection == nullptr) return;
  // The connection goes first, so that a signal sent while it unregisters is erased below with the
  // rest.
  connection->UnregisterStreamListener(this, streamId);
  KivMutexLock lock(_mutex);
  std::erase_if(_registered, Matching<Registration>(connection, streamId));
  std::erase_if(_ready, Matching<ReadyStream>(connection, streamId));
}

void ZepReadWriteStreamListener::SignalReadyStream(ZepConnection* connection, int streamId, int status) {
  if (status == Zep::READY_ERROR) {
    KIV_ERROR("ZepReadWriteStreamListener::SignalReadyStream(): signal error for stream %d ", streamId);
  }
  KivMutexLock lock(_mutex);
  // A late signal for a stream already unregistered must not reach the waiter.
  if (std::none_of(_registered.begin(), _registered.end(), Matching<Registration>(connection, streamId))) {
    return;
  }
  auto ready = std::find_if(_ready.begin(), _ready.end(), Matching<ReadyStream>(connection, streamId));
  if (ready == _ready.end()) {
    _ready.push_back({connection, streamId, status});
    _condition.Signal();
  } else if (ready->status != Zep::READY_ERROR && ready->status != status) {
    // The queue holds one entry per stream, so a changed status overwrites the one waiting there;
    // a queued error is kept.
    ready->status = status;
    _condition.Signal();
  }
}

int32_t ZepReadWriteStreamListener::WaitForReadyStreams(std::vector<ReadyStream>* readyStreams,
                                                        int32_t timeoutMs) {
  readyStreams->clear();
  ZepDeadline deadline(timeoutMs);
  KivMutexLock lock(_mutex);
  while (_ready.empty()) {
    if (!deadline.Wait(_condition, _mutex) && _ready.empty()) return Zep::E_TIMEOUT;
  }
  // The output was cleared on entry, so the swap also leaves the queue empty.
  readyStreams->swap(_ready);
  return Zep::E_OK;
}
