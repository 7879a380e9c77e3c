/*
 * Keeps sessions in a map by id and in a list ordered by last use, both under one mutex. Each
 * entry holds its place in the list, so a use or a removal needs no search there. Public calls
 * first drop sessions that have idled too long, so no timer thread is needed.
 */
#include "HttpServer/Daap/DmapSessionTable.h"

#include <errno.h>
#include <sys/random.h>

#include <cstring>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"

namespace {
// Draws of a taken id before giving up; with at most 1,024 live ids of 2^31 - 1 a repeat
// is already rare.
constexpr int kIdDraws = 16;
}  // namespace

// A signal may interrupt the call before any bytes come, so EINTR tries again; other failures are
// logged and returned.
bool DmapSessionTable::KernelRandom(uint32_t& value) {
  for (;;) {
    const ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return true;
    if (n < 0 && errno == EINTR) continue;
    KIV_ERROR("DMAP sessions: getrandom failed (%s)", n < 0 ? strerror(errno) : "short read");
    return false;
  }
}

// A capacity of 0 becomes 1, so Add never takes the front of an empty list.
DmapSessionTable::DmapSessionTable(size_t capacity, uint32_t idleMs, RandomSource random)
    : _capacity(capacity > 0 ? capacity : 1), _idleMs(idleMs), _random(std::move(random)) {}

int32_t DmapSessionTable::Add() {
  KivMutexLock lock(_mutex);
  // Read under the lock, so that list order and time stamps agree.
  const uint32_t now = kiv_get_time_ms();
  ExpireLocked(now);
  int32_t id = 0;
  for (int draw = 0; draw < kIdDraws && id == 0; ++draw) {
    uint32_t bits = 0;
    if (!_random(bits)) return 0;
    // Clears the sign bit: 0x80000005 becomes 5. Zero is drawn again because it means failure to
    // the caller.
    const auto candidate = static_cast<int32_t>(bits & 0x7FFFFFFFu);
    if (candidate != 0 && _sessions.count(candidate) == 0) id = candidate;
  }
  if (id == 0) {
    KIV_ERROR("DMAP sessions: no free session id in %d draws", kIdDraws);
    return 0;
  }
  // Evicts only once an id is in hand, so a failed draw costs nobody a session.
  if (_sessions.size() >= _capacity) {
    KIV_INFO_LIMITED("DMAP sessions: %zu live, ending the least recently used", _sessions.size());
    _sessions.erase(_byUse.front());
    _byUse.pop_front();
  }
  // Goes in first so that std::prev(end()) is this id's own node.
  _byUse.push_back(id);
  _sessions.emplace(id, Entry{now, false, std::prev(_byUse.end())});
  return id;
}

bool DmapSessionTable::Remove(int32_t id) {
  KivMutexLock lock(_mutex);
  ExpireLocked(kiv_get_time_ms());
  const auto found = _sessions.find(id);
  if (found == _sessions.end()) return false;
  _byUse.erase(found->second.position);
  _sessions.erase(found);
  return true;
}

DmapSessionTable::Entry* DmapSessionTable::UseLocked(int32_t id) {
  const uint32_t now = kiv_get_time_ms();
  ExpireLocked(now);
  const auto found = _sessions.find(id);
  if (found == _sessions.end()) return nullptr;
  Entry& entry = found->second;
  entry.lastUseMs = now;
  // Moves the node without invalidating the stored iterator.
  _byUse.splice(_byUse.end(), _byUse, entry.position);
  return &entry;
}

bool DmapSessionTable::Touch(int32_t id) {
  KivMutexLock lock(_mutex);
  return UseLocked(id) != nullptr;
}

bool DmapSessionTable::MarkUpdateAnswered(int32_t id) {
  KivMutexLock lock(_mutex);
  Entry* entry = UseLocked(id);
  if (entry == nullptr) return false;
  const bool before = entry->updateAnswered;
  entry->updateAnswered = true;
  return before;
}

size_t DmapSessionTable::Size() {
  KivMutexLock lock(_mutex);
  ExpireLocked(kiv_get_time_ms());
  return _sessions.size();
}

// The front is the oldest, so the first live session ends the scan. Unsigned subtraction survives
// clock wrap: last use 0xFFFFFF00 and now 0x100 give 512 ms.
void DmapSessionTable::ExpireLocked(uint32_t now) {
  while (!_byUse.empty()) {
    const auto found = _sessions.find(_byUse.front());
    if (now - found->second.lastUseMs < _idleMs) return;
    KIV_INFO("DMAP sessions: session %d idle for %u s, ended", found->first, _idleMs / 1000);
    _sessions.erase(found);
    _byUse.pop_front();
  }
}
