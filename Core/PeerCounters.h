// Process-wide activity counters: files being served to buddies now (counter 0) and file
// responses being received from buddies now (counter 1), and the load derived from them
// that the server side advertises to the connection server.
#pragma once

#include <cstdint>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class PeerCounters {
 public:
  static constexpr int kFilesServed = 0;
  static constexpr int kFilesReceived = 1;

  PeerCounters() : _counters(2, 0) {}

  // 0 (logged) for an id outside 0..1.
  int Get(int counterId);
  // Changes nothing (logged) for an id outside 0..1.
  void Add(int counterId, int delta);

  // 40 per file served, 20 per file received, at most 100.
  int GetLoad();

  static PeerCounters& Instance();

 private:
  KivMutex _mutex;
  std::vector<int32_t> _counters KIV_GUARDED_BY(_mutex);
};
