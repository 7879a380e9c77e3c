/*
 * Keeps integer counters behind one mutex and derives a capped load figure from them.
 */
#include "Core/PeerCounters.h"

#include "Shared/KivBase/KivTrace.h"

int PeerCounters::Get(int counterId) {
  KivMutexLock lock(_mutex);
  KIV_ASSERT((counterId >= 0) && (counterId < (int) _counters.size()));
  // Keeps a bad id out of the vector even where the assertion lets execution continue.
  if (counterId < 0 || counterId >= static_cast<int>(_counters.size())) return 0;
  return _counters[static_cast<size_t>(counterId)];
}

void PeerCounters::Add(int counterId, int delta) {
  KivMutexLock lock(_mutex);
  KIV_ASSERT((counterId >= 0) && (counterId < (int) _counters.size()));
  if (counterId < 0 || counterId >= static_cast<int>(_counters.size())) return;
  _counters[static_cast<size_t>(counterId)] += delta;
}

int PeerCounters::GetLoad() {
  // Each Get locks separately, so a counter may change in between. Two served and two received
  // give 120, returned as 100.
  const int load = 40 * Get(kFilesServed) + 20 * Get(kFilesReceived);
  return load > 100 ? 100 : load;
}

PeerCounters& PeerCounters::Instance() {
  static PeerCounters counters;
  return counters;
}
