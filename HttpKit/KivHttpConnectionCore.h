// Which connections of a server may stay parked (waiting for a request's bytes, with no
// thread of their own) and which must go: the deadlines of an idle connection, a head and a
// body, the connection cap and the per-address bound. No I/O: the time and the events are
// passed in, and the caller closes what it is told to close.
// A connection waits on its client when it is parked (idle, mid-head, mid-body) or when its
// reply is being sent and the client does not take it at once; it works for the server when
// a worker builds its reply or holds its request. The per-address bound counts the waiting
// ones, and an address at its bound gives up its own oldest waiting one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

struct KivHttpConnectionLimits {
  unsigned maxConnections = 256;      // parked and busy
  unsigned maxPerAddress = 64;        // waiting ones from one client address
  uint32_t keepAliveMs = 300000;      // a parked connection with no byte of a request
  uint32_t readGapMs = 0;             // between two bytes of a request; 0: no bound
  uint32_t headMs = 10000;            // from a head's first byte to its end
  uint32_t bodyGraceMs = 10000;       // a body's time before its minimum rate counts
  uint32_t bodyBytesPerSecond = 1024; // the minimum rate of a body after that
};

// Where a parked connection's bytes leave it.
enum class KivHttpReadPhase { kIdle, kHead, kBody };

enum class KivHttpCloseReason {
  kIdle,             // no request within the keep-alive time
  kReadGap,          // a request's bytes stopped for longer than the read gap
  kHeadTimeout,      // a head not complete within its bound
  kBodyTimeout,      // a body slower than its minimum rate
  kCapEviction,      // the oldest parked connection, for a new one at the cap
  kAddressEviction,  // the address's oldest waiting connection, for a new one at its bound
  kBudgetEviction,   // the process's oldest idle connection, at the descriptor budget
};

const char* KivHttpCloseReasonName(KivHttpCloseReason reason);

struct KivHttpConnectionClose {
  uint64_t id;
  KivHttpCloseReason reason;
  bool operator==(const KivHttpConnectionClose& other) const {
    return id == other.id && reason == other.reason;
  }
};

// What the process closes to make room for a new connection: the oldest idle one (at the
// descriptor budget), or an address's oldest one waiting on its client (at its bound).
struct KivHttpEvictionChoice {
  bool byAddress = false;
  uint32_t address = 0;
};

struct KivHttpConnectionCounters {
  uint64_t accepted = 0;
  uint64_t refused = 0;  // new connections with nothing parked to make room for them
  uint64_t idleClosed = 0;
  uint64_t readGapClosed = 0;
  uint64_t headTimeouts = 0;
  uint64_t bodyTimeouts = 0;
  uint64_t capEvictions = 0;
  uint64_t addressEvictions = 0;
  uint64_t budgetEvictions = 0;
};

class KivHttpConnectionCore {
 public:
  explicit KivHttpConnectionCore(const KivHttpConnectionLimits& limits) : _limits(limits) {}

  // A new connection from address (parked, no byte yet). The connections to close first
  // are appended to closes (they are forgotten here). False: refused at the cap, every
  // connection is busy or reading a body; the caller closes the new one.
  bool OnAccept(uint64_t id, uint32_t address, uint32_t nowMs,
                std::vector<KivHttpConnectionClose>& closes);
  // Bytes of a parked connection arrived and left it in phase; bodyBytes: the body so far.
  void OnBytes(uint64_t id, uint32_t nowMs, KivHttpReadPhase phase, uint64_t bodyBytes = 0);
  // A worker serves the connection: no deadline, never evicted.
  void OnBusy(uint64_t id);
  // A worker sends the connection's reply and the client does not take it at once: it
  // waits on the client (no deadline here: the write time-out bounds it) and counts for its
  // address, whose bound may evict it (the caller then shuts its socket down).
  void OnSending(uint64_t id);
  // Back from a worker, waiting for its next request (phase: bytes of it already held).
  void OnParked(uint64_t id, uint32_t nowMs, KivHttpReadPhase phase);
  // The caller closed it (the client left, an error, Stop).
  void OnClosed(uint64_t id);

  // The parked connections whose deadline has passed, appended to closes and forgotten.
  void Collect(uint32_t nowMs, std::vector<KivHttpConnectionClose>& closes);
  // Milliseconds from nowMs to the next deadline (0: one has passed); UINT32_MAX: none.
  uint32_t GetTimeToNextDeadline(uint32_t nowMs) const;

  // The oldest connection of the choice by the process-wide park order, so that the servers'
  // oldest can be told apart: an idle one (parked, no body under way), or one of the
  // address waiting on its client. False when there is none.
  bool GetOldest(const KivHttpEvictionChoice& choice, uint64_t& parkSequence) const;
  // Closes that one (kBudgetEviction, kAddressEviction); false when there is none.
  bool EvictOldest(const KivHttpEvictionChoice& choice, std::vector<KivHttpConnectionClose>& closes);
  // The address's connections waiting on their client.
  size_t GetWaitingCount(uint32_t address) const;
  // Whether the connection is still known (an evicted one is forgotten).
  bool Knows(uint64_t id) const { return _connections.count(id) != 0; }

  size_t GetCount() const { return _connections.size(); }
  size_t GetParkedCount() const { return _connections.size() - _busyCount; }
  const KivHttpConnectionCounters& GetCounters() const { return _counters; }

 private:
  struct Connection {
    uint32_t address = 0;
    bool busy = false;     // a worker has it
    bool sending = false;  // busy, and its reply waits on the client
    KivHttpReadPhase phase = KivHttpReadPhase::kIdle;
    uint64_t parkSequence = 0;  // eviction order: the oldest park goes first
    uint32_t parkedMs = 0;
    uint32_t lastByteMs = 0;
    uint32_t headStartMs = 0;
    uint32_t bodyStartMs = 0;
    uint64_t bodyBytes = 0;
  };

  using Order = std::set<std::pair<uint64_t, uint64_t>>;  // (park sequence, id)
  // The connections the choice takes its oldest from; null when none.
  const Order* Candidates(const KivHttpEvictionChoice& choice) const;
  void Park(uint64_t id, Connection& connection, uint32_t nowMs, KivHttpReadPhase phase);
  void Unpark(uint64_t id, const Connection& connection);
  // Counts the connection as waiting on its client (a new park sequence), or no more.
  void StartWaiting(uint64_t id, Connection& connection);
  void StopWaiting(uint64_t id, const Connection& connection);
  // Forgets a connection, counting why it goes.
  void Drop(uint64_t id, KivHttpCloseReason reason, std::vector<KivHttpConnectionClose>& closes);
  // The time the connection has left (0: its deadline passed), and why it would go.
  uint32_t TimeLeft(const Connection& connection, uint32_t nowMs,
                    KivHttpCloseReason& reason) const;

  const KivHttpConnectionLimits _limits;
  std::map<uint64_t, Connection> _connections;
  // Parked connections without a body under way, (park sequence, id): the evictable ones.
  Order _evictable;
  size_t _busyCount = 0;
  // The waiting connections of each address, (park sequence, id): the oldest first.
  std::map<uint32_t, Order> _waiting;
  KivHttpConnectionCounters _counters;
};
