/*
 * Keeps the state of a server's connections and decides which ones must go, without touching a
 * socket: callers report events with the current time, and connections to close come back in a
 * list. A connection is either parked, with a read phase and deadlines, or busy, and a busy one
 * may also be sending. _waiting indexes parked and sending connections by address, while
 * _evictable holds the parked ones outside the body phase. Both are ordered by parkSequence, so
 * the first entry has waited longest, and every state change must keep them in step with the
 * connection.
 */
#include "HttpKit/KivHttpConnectionCore.h"

#include <algorithm>
#include <atomic>

const char* KivHttpCloseReasonName(KivHttpCloseReason reason) {
  switch (reason) {
    case KivHttpCloseReason::kIdle: return "idle";
    case KivHttpCloseReason::kReadGap: return "read time-out";
    case KivHttpCloseReason::kHeadTimeout: return "head time-out";
    case KivHttpCloseReason::kBodyTimeout: return "body too slow";
    case KivHttpCloseReason::kCapEviction: return "evicted at the connection cap";
    case KivHttpCloseReason::kAddressEviction: return "evicted at the address bound";
    case KivHttpCloseReason::kBudgetEviction: return "evicted at the descriptor budget";
  }
  return "?";
}

namespace {
// One order for every server's parks, so that the process's oldest idle one can be found.
std::atomic<uint64_t> gNextParkSequence{0};
}  // namespace

void KivHttpConnectionCore::StartWaiting(uint64_t id, Connection& connection) {
  // A fresh number puts the connection at the back of the order. Relaxed ordering is enough
  // because only the number itself matters; no other data is published through it.
  connection.parkSequence = gNextParkSequence.fetch_add(1, std::memory_order_relaxed);
  _waiting[connection.address].insert({connection.parkSequence, id});
}

// Finds the entry by the stored parkSequence, so it must run before StartWaiting draws a new one.
// An address's set is removed with its last entry.
void KivHttpConnectionCore::StopWaiting(uint64_t id, const Connection& connection) {
  const auto waiting = _waiting.find(connection.address);
  if (waiting == _waiting.end()) return;
  waiting->second.erase({connection.parkSequence, id});
  if (waiting->second.empty()) _waiting.erase(waiting);
}

// Starts every clock at nowMs. The connection must be in neither index when this is called, since
// the new parkSequence would make an old entry impossible to find.
void KivHttpConnectionCore::Park(uint64_t id, Connection& connection, uint32_t nowMs,
                                 KivHttpReadPhase phase) {
  connection.busy = false;
  connection.sending = false;
  connection.phase = phase;
  connection.parkedMs = nowMs;
  connection.lastByteMs = nowMs;
  connection.headStartMs = nowMs;
  connection.bodyStartMs = nowMs;
  connection.bodyBytes = 0;
  StartWaiting(id, connection);
  // A connection sending a body is left out, so the total cap and the descriptor budget pass over
  // it; its own address's bound can still evict it.
  if (phase != KivHttpReadPhase::kBody) _evictable.insert({connection.parkSequence, id});
}

void KivHttpConnectionCore::Unpark(uint64_t id, const Connection& connection) {
  // Erasing a missing entry does nothing, so this also suits the body phase.
  _evictable.erase({connection.parkSequence, id});
  StopWaiting(id, connection);
}

bool KivHttpConnectionCore::OnAccept(uint64_t id, uint32_t address, uint32_t nowMs,
                                     std::vector<KivHttpConnectionClose>& closes) {
  if (_connections.count(id) != 0) return false;
  // At the address's bound of connections waiting on it (parked in any phase, or slow to
  // take a reply) its own oldest goes; another address's connections never make room for
  // it. Those doing the server's work (served, held) are bounded elsewhere.
  if (GetWaitingCount(address) >= _limits.maxPerAddress) {
    EvictOldest({.byAddress = true, .address = address}, closes);
  }
  if (_connections.size() >= _limits.maxConnections) {
    // Everything is busy or receiving a body, so the newcomer is refused rather than one of those
    // cut off.
    if (_evictable.empty()) {
      ++_counters.refused;
      return false;
    }
    Drop(_evictable.begin()->second, KivHttpCloseReason::kCapEviction, closes);
  }
  Connection& connection = _connections[id];
  connection.address = address;
  Park(id, connection, nowMs, KivHttpReadPhase::kIdle);
  ++_counters.accepted;
  return true;
}

// Points into the live index, so the result must not be used after a change to it. Null means that
// no connection of the address is waiting.
const KivHttpConnectionCore::Order* KivHttpConnectionCore::Candidates(const KivHttpEvictionChoice& choice) const {
  if (!choice.byAddress) return &_evictable;
  const auto waiting = _waiting.find(choice.address);
  return waiting == _waiting.end() ? nullptr : &waiting->second;
}

// Looks without evicting. The numbers come from one process-wide counter, so a caller can compare
// the oldest of several cores and evict from the one with the smallest.
bool KivHttpConnectionCore::GetOldest(const KivHttpEvictionChoice& choice, uint64_t& parkSequence) const {
  const Order* candidates = Candidates(choice);
  if (candidates == nullptr || candidates->empty()) return false;
  parkSequence = candidates->begin()->first;
  return true;
}

bool KivHttpConnectionCore::EvictOldest(const KivHttpEvictionChoice& choice,
                                        std::vector<KivHttpConnectionClose>& closes) {
  const Order* candidates = Candidates(choice);
  if (candidates == nullptr || candidates->empty()) return false;
  // The id first: the drop takes it out of the set, and the set out of its map.
  const uint64_t id = candidates->begin()->second;
  Drop(id, choice.byAddress ? KivHttpCloseReason::kAddressEviction : KivHttpCloseReason::kBudgetEviction, closes);
  return true;
}

size_t KivHttpConnectionCore::GetWaitingCount(uint32_t address) const {
  const auto waiting = _waiting.find(address);
  return waiting == _waiting.end() ? 0 : waiting->second.size();
}

// Moves a parked connection between phases but keeps its parkSequence, so arriving bytes do not
// make it younger in the eviction order. Unknown and busy ids are ignored.
void KivHttpConnectionCore::OnBytes(uint64_t id, uint32_t nowMs, KivHttpReadPhase phase,
                                    uint64_t bodyBytes) {
  const auto found = _connections.find(id);
  if (found == _connections.end() || found->second.busy) return;
  Connection& connection = found->second;
  connection.lastByteMs = nowMs;
  // Set only on leaving the idle phase: later bytes of the same head do not extend its deadline.
  if (connection.phase == KivHttpReadPhase::kIdle && phase != KivHttpReadPhase::kIdle) {
    connection.headStartMs = nowMs;
  }
  if (connection.phase != KivHttpReadPhase::kBody && phase == KivHttpReadPhase::kBody) {
    connection.bodyStartMs = nowMs;
    _evictable.erase({connection.parkSequence, id});
  }
  if (connection.phase == KivHttpReadPhase::kBody && phase != KivHttpReadPhase::kBody) {
    _evictable.insert({connection.parkSequence, id});
  }
  connection.phase = phase;
  // A running total that replaces the old value, as TimeLeft sets it against the time since
  // bodyStartMs.
  connection.bodyBytes = bodyBytes;
}

// Takes the connection out of both indexes, so while it is served it is neither evicted nor timed.
void KivHttpConnectionCore::OnBusy(uint64_t id) {
  const auto found = _connections.find(id);
  if (found == _connections.end() || found->second.busy) return;
  Unpark(id, found->second);
  found->second.busy = true;
  found->second.sending = false;
  ++_busyCount;
}

// The connection counts against its address again, at the back of the order, but stays busy and so
// has no deadline here. The check of sending prevents a second entry under a new number.
void KivHttpConnectionCore::OnSending(uint64_t id) {
  const auto found = _connections.find(id);
  if (found == _connections.end() || !found->second.busy || found->second.sending) return;
  found->second.sending = true;
  StartWaiting(id, found->second);
}

void KivHttpConnectionCore::OnParked(uint64_t id, uint32_t nowMs, KivHttpReadPhase phase) {
  const auto found = _connections.find(id);
  if (found == _connections.end() || !found->second.busy) return;
  // Must come before Park, which overwrites the number this entry is found by.
  if (found->second.sending) StopWaiting(id, found->second);
  --_busyCount;
  Park(id, found->second, nowMs, phase);
}

// Which index entries exist follows from the state: parked may be in both, sending only in
// _waiting, otherwise busy in neither. An id already dropped is ignored.
void KivHttpConnectionCore::OnClosed(uint64_t id) {
  const auto found = _connections.find(id);
  if (found == _connections.end()) return;
  if (found->second.busy) {
    if (found->second.sending) StopWaiting(id, found->second);
    --_busyCount;
  } else {
    Unpark(id, found->second);
  }
  _connections.erase(found);
}

void KivHttpConnectionCore::Drop(uint64_t id, KivHttpCloseReason reason,
                                 std::vector<KivHttpConnectionClose>& closes) {
  switch (reason) {
    case KivHttpCloseReason::kIdle: ++_counters.idleClosed; break;
    case KivHttpCloseReason::kReadGap: ++_counters.readGapClosed; break;
    case KivHttpCloseReason::kHeadTimeout: ++_counters.headTimeouts; break;
    case KivHttpCloseReason::kBodyTimeout: ++_counters.bodyTimeouts; break;
    case KivHttpCloseReason::kCapEviction: ++_counters.capEvictions; break;
    case KivHttpCloseReason::kAddressEviction: ++_counters.addressEvictions; break;
    case KivHttpCloseReason::kBudgetEviction: ++_counters.budgetEvictions; break;
  }
  // Only the bookkeeping ends here; the caller must close the real connection from this list.
  closes.push_back({id, reason});
  OnClosed(id);
}

// Returns 0 when the connection is due. On a tie the phase's own reason stays, since a later bound
// must be strictly shorter to replace it.
uint32_t KivHttpConnectionCore::TimeLeft(const Connection& connection, uint32_t nowMs,
                                         KivHttpCloseReason& reason) const {
  // Each bound as (its start, its length, its reason); the earliest end counts.
  uint32_t left = UINT32_MAX;
  auto bound = [&](uint32_t startMs, uint64_t lengthMs, KivHttpCloseReason why) {
    // Unsigned subtraction survives a wrap of the clock: from 0xFFFFFF00 to 0x100 it gives 512 ms.
    const uint32_t elapsed = nowMs - startMs;
    const uint64_t rest = elapsed >= lengthMs ? 0 : lengthMs - elapsed;
    if (rest < left) {
      left = static_cast<uint32_t>(rest);
      reason = why;
    }
  };
  switch (connection.phase) {
    case KivHttpReadPhase::kIdle:
      bound(connection.parkedMs, _limits.keepAliveMs, KivHttpCloseReason::kIdle);
      break;
    case KivHttpReadPhase::kHead:
      bound(connection.headStartMs, _limits.headMs, KivHttpCloseReason::kHeadTimeout);
      break;
    case KivHttpReadPhase::kBody: {
      // Every byte received buys the time the minimum rate gives it.
      const uint64_t rate = std::max<uint32_t>(_limits.bodyBytesPerSecond, 1);
      // With 10000 ms of grace and 1024 bytes per second, 20480 received bytes add 20000 ms, so
      // the body may run until 30000 ms after its start.
      bound(connection.bodyStartMs, _limits.bodyGraceMs + connection.bodyBytes * 1000 / rate,
            KivHttpCloseReason::kBodyTimeout);
      break;
    }
  }
  // A readGapMs of 0 turns this bound off, and an idle connection has only its keep-alive time.
  if (_limits.readGapMs > 0 && connection.phase != KivHttpReadPhase::kIdle) {
    bound(connection.lastByteMs, _limits.readGapMs, KivHttpCloseReason::kReadGap);
  }
  return left;
}

void KivHttpConnectionCore::Collect(uint32_t nowMs, std::vector<KivHttpConnectionClose>& closes) {
  // Gathered first because Drop erases from _connections, which would invalidate the loop's
  // iterator.
  std::vector<std::pair<uint64_t, KivHttpCloseReason>> due;
  for (const auto& [id, connection] : _connections) {
    if (connection.busy) continue;
    KivHttpCloseReason reason = KivHttpCloseReason::kIdle;
    if (TimeLeft(connection, nowMs, reason) == 0) due.emplace_back(id, reason);
  }
  for (const auto& [id, reason] : due) Drop(id, reason, closes);
}

// Tells how long a caller may wait before Collect has work: 0 if a connection is already due,
// UINT32_MAX if none is parked.
uint32_t KivHttpConnectionCore::GetTimeToNextDeadline(uint32_t nowMs) const {
  uint32_t next = UINT32_MAX;
  for (const auto& [id, connection] : _connections) {
    if (connection.busy) continue;
    KivHttpCloseReason reason = KivHttpCloseReason::kIdle;
    next = std::min(next, TimeLeft(connection, nowMs, reason));
  }
  return next;
}
