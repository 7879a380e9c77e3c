// The one connection loop of the process: every started server's listener and parked
// connections wait in one poll on one thread, which runs while a server is attached. A
// server does its own accepting and reading when the loop calls it; nothing it does there
// blocks.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <cstdint>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class KivHttpLoopClient {
 public:
  virtual ~KivHttpLoopClient() = default;
  // Before a poll: appends the descriptors to wait on, lowers waitMs to the next deadline.
  virtual void PrepareRound(std::vector<pollfd>& entries, uint32_t& waitMs) = 0;
  // After it: the same entries with their events.
  virtual void FinishRound(const std::vector<pollfd>& entries) = 0;
};

class KivHttpConnectionLoop {
 public:
  static KivHttpConnectionLoop& Instance();

  // The client is polled from the next round on; false (logged) when the loop cannot run.
  bool Attach(KivHttpLoopClient* client);
  // Returns once the loop no longer calls the client; the last one ends the loop's thread.
  void Detach(KivHttpLoopClient* client);
  // Starts a new round at once (another thread changed what a client waits for). Any thread.
  void Wake();

 private:
  KivHttpConnectionLoop() = default;
  static void* Body(void* self);
  void Run();

  KivMutex _lifecycle;  // one Attach or Detach at a time: the thread's start and join
  KivMutex _mutex;
  KivCondition _changed;  // a client left
  std::vector<KivHttpLoopClient*> _clients KIV_GUARDED_BY(_mutex);
  std::vector<KivHttpLoopClient*> _leaving KIV_GUARDED_BY(_mutex);
  bool _running KIV_GUARDED_BY(_mutex) = false;
  bool _joinable = false;  // under _lifecycle
  pthread_t _thread{};
  int _wakeFd = -1;  // eventfd, kept for the process
};
