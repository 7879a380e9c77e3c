// The one connection loop of the process: every started server's listener and parked
// connections wait in one poll on one thread, which runs while a server is attached. A
// server does its own accepting and reading when the loop calls it; nothing it does there
// blocks. Wakes at a time of the clock (held requests' next rounds) come from one timer
// thread for the process, so that a test clock moves them.
// Closes: a server closes its own connections in its part of a round (deadlines, clients
// leaving, its cap) and those its workers give back; another server's accept may close one
// of them within the round (the descriptor budget, the address bound), so a closed
// connection is freed at its server's next round, never while a round may hold it. A worker
// closes the socket of a connection it ends; Stop frees the rest once the loop has let go.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "HttpKit/KivHttpConnectionCore.h"
#include "Shared/KivBase/KivMutex.h"

class KivHttpLoopClient {
 public:
  virtual ~KivHttpLoopClient() = default;
  // Before a poll: appends the descriptors to wait on, lowers waitMs to the next deadline.
  virtual void PrepareRound(std::vector<pollfd>& entries, uint32_t& waitMs) = 0;
  // After it: the same entries with their events.
  virtual void FinishRound(const std::vector<pollfd>& entries) = 0;
  // The client's oldest connection of the choice by the process's park order: false when
  // none.
  virtual bool GetOldest(const KivHttpEvictionChoice& choice, uint64_t& parkSequence) = 0;
  // Closes that one; false when there is none. Called within another client's part of the
  // round: the connection may be among this client's polled ones of the round.
  virtual bool EvictOldest(const KivHttpEvictionChoice& choice) = 0;
  // The client's connections from the address that wait on their client.
  virtual size_t GetWaitingCount(uint32_t address) = 0;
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
  // Starts a round once the clock reaches atMs (kiv_get_time_ms64). The timer thread
  // ("http-timer") starts at the first such wake and ends with the loop. False (logged) when
  // the loop is not running or the timer cannot start. Any thread.
  bool WakeAt(int64_t atMs);

  // Raises the process's open-file soft limit to its hard limit (at start, before any
  // server); false (logged) when it cannot.
  static bool RaiseDescriptorLimit();
  // Client connections of every server, counted as they open and close. Any thread.
  void CountOpened() { _openConnections.fetch_add(1, std::memory_order_relaxed); }
  void CountClosed(int count = 1) { _openConnections.fetch_sub(count, std::memory_order_relaxed); }
  int GetOpenConnections() const { return _openConnections.load(std::memory_order_relaxed); }
  // One budget of client connections for every server of the process: the open-file limit
  // less a reserve (a quarter, at least 64) for the catalogue, the transport, the log and
  // the files being sent. Read at each Attach.
  int GetConnectionBudget() const { return _budget.load(std::memory_order_relaxed); }
  // Loop thread only: closes the oldest idle connection of any server; false when none.
  bool EvictOldestIdle() { return EvictOldest({}); }
  // Loop thread only: a new connection from the address is about to be counted. At the
  // bound the address's oldest waiting connections of any server close, so that no number
  // of servers multiplies what one address may hold.
  void MakeRoomForAddress(uint32_t address, size_t bound);

 private:
  KivHttpConnectionLoop() = default;
  static void* Body(void* self);
  void Run();
  bool EvictOldest(const KivHttpEvictionChoice& choice);
  static void* TimerBody(void* self);
  void TimerLoop();
  // Ends the timer thread of a loop that ended, so that the next one starts afresh.
  void JoinTimer() KIV_REQUIRES(_lifecycle);

  KivMutex _lifecycle;  // one Attach or Detach at a time: the thread's start and join
  KivMutex _mutex;
  KivCondition _changed;  // a client left
  std::vector<KivHttpLoopClient*> _clients KIV_GUARDED_BY(_mutex);
  std::vector<KivHttpLoopClient*> _leaving KIV_GUARDED_BY(_mutex);
  bool _running KIV_GUARDED_BY(_mutex) = false;
  bool _joinable = false;  // under _lifecycle
  pthread_t _thread{};
  int _wakeFd = -1;  // eventfd, kept for the process

  KivCondition _timerChanged;  // an earlier wake time, or the loop ended
  std::multiset<int64_t> _wakeTimes KIV_GUARDED_BY(_mutex);
  bool _timerJoinable KIV_GUARDED_BY(_mutex) = false;  // started, not yet joined
  pthread_t _timer{};

  std::atomic<int> _openConnections{0};
  std::atomic<int> _budget{INT32_MAX};
  std::vector<KivHttpLoopClient*> _roundClients;  // loop thread: the clients of this round
};
