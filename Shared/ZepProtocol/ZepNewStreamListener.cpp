/*
 * Lets a thread wait on several connections at once for streams their peers open. Register and
 * Unregister keep the list of watched connections and tell each connection about the listener.
 * SignalNewStream queues a connection as ready and wakes a waiter; WaitForNewStreams empties that
 * queue and fetches the ids through PopNewStreams. One mutex guards both lists and is not held
 * during calls into a connection, because connections call SignalNewStream while holding a mutex
 * of their own.
 */
#include "Shared/ZepProtocol/ZepNewStreamListener.h"

#include <algorithm>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepDeadline.h"

namespace {

bool Contains(const std::vector<ZepConnection*>& list, const ZepConnection* connection) {
  return std::find(list.begin(), list.end(), connection) != list.end();
}

void Remove(std::vector<ZepConnection*>& list, const ZepConnection* connection) {
  list.erase(std::remove(list.begin(), list.end(), connection), list.end());
}

}  // namespace

ZepNewStreamListener::~ZepNewStreamListener() {
  std::vector<ZepConnection*> connections;
  {
    KivMutexLock lock(_mutex);
    connections = _connections;
  }
  // Without the listener's mutex: the connection takes its own, then signals under it.
  for (ZepConnection* connection : connections) connection->UnregisterNewStreamListener(this);
}

void ZepNewStreamListener::Register(ZepConnection* connection) {
  KIV_ASSERT(connection);
  if (connection == nullptr) return;
  {
    // Listed before the connection learns of the listener, since SignalNewStream asserts that the
    // signalling connection is listed.
    KivMutexLock lock(_mutex);
    const bool found = Contains(_connections, connection);
    KIV_ASSERT(!found);
    if (found) return;
    _connections.push_back(connection);
  }
  connection->RegisterNewStreamListener(this);
}

void ZepNewStreamListener::Unregister(ZepConnection* connection) {
  if (connection == nullptr) return;
  // The connection is told first and the lists are cleared afterwards, so an entry queued by a
  // signal in between is removed as well.
  connection->UnregisterNewStreamListener(this);
  KivMutexLock lock(_mutex);
  Remove(_connections, connection);
  Remove(_readyConnections, connection);
}

void ZepNewStreamListener::SignalNewStream(ZepConnection* connection) {
  KivMutexLock lock(_mutex);
  KIV_ASSERT(Contains(_connections, connection));
  // One entry is enough however many streams are new, because the waiter collects the ids from the
  // connection itself.
  if (Contains(_readyConnections, connection)) return;
  _readyConnections.push_back(connection);
  _condition.Signal();
}

int32_t ZepNewStreamListener::WaitForNewStreams(std::vector<ZepConnection*>* connections,
                                                std::vector<int>* streamIds, int32_t timeoutMs,
                                                int wantedCount) {
  KIV_ASSERT(wantedCount != 0);
  connections->clear();
  streamIds->clear();
  ZepDeadline deadline(timeoutMs);
  KivMutexLock lock(_mutex);
  // A connection taken from the queue may yield no ids; the wait then goes on under the same
  // deadline.
  while (streamIds->empty()) {
    while (_readyConnections.empty()) {
      // The queue is looked at again after a failed wait, so a signal that arrives right at the
      // deadline still counts.
      if (!deadline.Wait(_condition, _mutex) && _readyConnections.empty()) return Zep::E_TIMEOUT;
    }
    while (!_readyConnections.empty() &&
           (wantedCount < 0 || streamIds->size() < static_cast<std::size_t>(wantedCount))) {
      ZepConnection* connection = _readyConnections.front();
      _readyConnections.erase(_readyConnections.begin());
      KIV_ASSERT(connection != nullptr && Contains(_connections, connection));
      if (connection == nullptr) continue;
      // The connection takes its new-stream mutex, which comes before this one.
      _mutex.Unlock();
      connection->PopNewStreams(connections, streamIds, wantedCount);
      _mutex.Lock();
    }
  }
  return Zep::E_OK;
}
