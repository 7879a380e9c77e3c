// Waits for streams opened by the peer on one or more connections. Connections signal it
// from their reader threads; the waiter then takes the ids from the connections itself.
#pragma once

#include <cstdint>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class ZepConnection;

class ZepNewStreamListener {
 public:
  ZepNewStreamListener() = default;
  // Unregisters from every connection still watched.
  ~ZepNewStreamListener();
  ZepNewStreamListener(const ZepNewStreamListener&) = delete;
  ZepNewStreamListener& operator=(const ZepNewStreamListener&) = delete;

  void Register(ZepConnection* connection);
  void Unregister(ZepConnection* connection);
  // From a connection, under its new-stream mutex.
  void SignalNewStream(ZepConnection* connection);
  // Pairs (connection, stream id) of new streams, at most wantedCount (negative: no limit).
  // 0 with at least one pair, Zep::E_TIMEOUT when none came in time; timeoutMs -1 waits
  // for ever. An id of -1 means its connection is no longer CONNECTED.
  int32_t WaitForNewStreams(std::vector<ZepConnection*>* connections, std::vector<int>* streamIds,
                            int32_t timeoutMs, int wantedCount);

 private:
  KivMutex _mutex;
  std::vector<ZepConnection*> _connections KIV_GUARDED_BY(_mutex);
  KivCondition _condition;
  std::vector<ZepConnection*> _readyConnections KIV_GUARDED_BY(_mutex);
};
