// Held requests: the bound on how many, a round of the idle handler on a worker, and the
// wait between rounds with no thread (the loop's timer makes a round due).
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "HttpKit/KivHttpConnectionLoop.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpKit/KivHttpServerConnection.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/UserPreferences.h"

using kivhttpserver::kCapWarningIntervalMs;

namespace {

// The client closed its side (or the connection failed): a peek finds the end of stream.
bool PeerClosed(int fd) {
  char byte;
  const ssize_t n = KivSockets().Recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

bool KivHttpServer::HoldRound(Connection& connection, bool& closing, bool& held) {
  closing = true;
  held = false;
  const UserPreferencesReadScope preferences;
  {
    KivMutexLock lock(_mutex);
    connection.roundWakes = _holdWakes;
  }
  std::unique_ptr<KivHttpResponse> response;
  bool headersOnly = false;
  bool ended = IsStopping();
  // A client that left ends the hold without asking the handler again.
  if (!ended && PeerClosed(connection.fd)) {
    KIV_DEBUG("HTTP server: client of a held request left");
    ended = true;
  }
  if (!ended && ProcessIdleRequest(*connection.heldRequest, connection.heldContext, response,
                                   headersOnly) == kKivHttpHold) {
    held = true;
    return true;
  }
  connection.heldRequest.reset();
  ReleaseHold();
  if (ended || response == nullptr) return false;
  return FinishReply(connection, *response, connection.heldPersistent, headersOnly, closing);
}

int KivHttpServer::GetHeldRequestCount() {
  KivMutexLock lock(_mutex);
  return _heldCount;
}

void KivHttpServer::WakeHeldRequests() {
  {
    KivMutexLock lock(_mutex);
    ++_holdWakes;
  }
  WakeLoop();
}

bool KivHttpServer::AdmitHold(std::unique_ptr<KivHttpResponse>& response) {
  KivMutexLock lock(_mutex);
  if (_maxHeldRequests <= 0 || _heldCount < _maxHeldRequests) {
    ++_heldCount;
    return true;
  }
  const uint32_t now = kiv_get_time_ms();
  if (!_holdWarned || now - _lastHoldWarningMs >= kCapWarningIntervalMs) {
    KIV_WARNING_LIMITED("HTTP server on port %d: %d requests held already, answering 503", _port,
                        _maxHeldRequests);
    _holdWarned = true;
    _lastHoldWarningMs = now;
  }
  response = std::make_unique<KivHttpResponse>(503, "Service Unavailable", "HTTP/1.1");
  response->GetHeaders().Set("Retry-After", "5");
  response->GetHeaders().Set("Connection", "close");
  return false;
}

void KivHttpServer::ReleaseHold() {
  KivMutexLock lock(_mutex);
  --_heldCount;
}

bool KivHttpServer::AwaitRound(Connection& connection) {
  if (_stopping) return false;
  const int64_t now = kiv_get_time_ms64();
  _pendingRounds[connection.id] = PendingRound{now, connection.roundWakes};
  if (!KivHttpConnectionLoop::Instance().WakeAt(now + _times.holdIntervalMs)) {
    _pendingRounds.erase(connection.id);
    return false;
  }
  return true;
}

void KivHttpServer::TakeDueRounds(int64_t nowMs, std::vector<uint64_t>& due) {
  for (auto it = _pendingRounds.begin(); it != _pendingRounds.end();) {
    // A wake that came while the handler was asked skips the wait.
    if (it->second.seenWakes != _holdWakes ||
        nowMs >= it->second.lastRoundMs + _times.holdIntervalMs) {
      due.push_back(it->first);
      it = _pendingRounds.erase(it);
    } else {
      ++it;
    }
  }
}
