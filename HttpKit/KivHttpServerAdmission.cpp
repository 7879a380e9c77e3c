// The loop's side of the server: accepts (the per-server cap, the per-address bound, the
// process's descriptor budget and the eviction of idle connections that makes room), the
// parked connections' reads, refusals, and the connections the workers return.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>

#include <algorithm>

#include "HttpKit/KivHttpConnectionCore.h"
#include "HttpKit/KivHttpRequestReader.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpKit/KivHttpServerConnection.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"

using kivhttpserver::AddressText;
using kivhttpserver::kCapWarningIntervalMs;

namespace {

// After a refusal at most this much more of the request is read and dropped.
constexpr uint64_t kMaxDrainBytes = 1024 * 1024;

KivHttpReadPhase PhaseOf(const KivHttpRequestReader& reader) {
  if (reader.IsReadingBody()) return KivHttpReadPhase::kBody;
  return reader.HasPartialRequest() ? KivHttpReadPhase::kHead : KivHttpReadPhase::kIdle;
}

void LogClose(KivHttpCloseReason reason, const KivHttpConnectionLimits& limits) {
  switch (reason) {
    case KivHttpCloseReason::kIdle:
      if (limits.readGapMs == 0) {
        KIV_INFO_LIMITED("HTTP server: no request for %u ms, closing", limits.keepAliveMs);
      } else {
        KIV_DEBUG("HTTP server: no request for %u ms, closing", limits.keepAliveMs);
      }
      break;
    case KivHttpCloseReason::kReadGap:
      KIV_DEBUG("HTTP server: no request byte for %u ms, closing", limits.readGapMs);
      break;
    case KivHttpCloseReason::kHeadTimeout:
      KIV_WARNING_LIMITED("HTTP server: request incomplete after %u ms, closing", limits.headMs);
      break;
    case KivHttpCloseReason::kBodyTimeout:
      KIV_WARNING_LIMITED("HTTP server: request body slower than %u bytes/s, closing",
                          limits.bodyBytesPerSecond);
      break;
    case KivHttpCloseReason::kCapEviction:
    case KivHttpCloseReason::kAddressEviction:
    case KivHttpCloseReason::kBudgetEviction:
      KIV_DEBUG("HTTP server: %s, closing", KivHttpCloseReasonName(reason));
      break;
  }
}

}  // namespace

KivHttpConnectionLimits KivHttpServer::Limits() const {
  KivHttpConnectionLimits limits;
  limits.maxConnections = kKivHttpMaxConnections;
  limits.maxPerAddress = kKivHttpMaxConnectionsPerAddress;
  // Without stayAlive a connection waits for request bytes one read time-out at a time.
  limits.keepAliveMs = _stayAlive ? _times.idleConnectionMs : _times.readTimeoutMs;
  limits.readGapMs = _stayAlive ? 0 : _times.readTimeoutMs;
  limits.headMs = _times.headDeadlineMs;
  limits.bodyGraceMs = _times.bodyGraceMs;
  limits.bodyBytesPerSecond = _times.bodyMinBytesPerSecond;
  return limits;
}

void KivHttpServer::TakeReturned(uint32_t nowMs, std::vector<uint64_t>* due) {
  std::vector<uint64_t> sending;
  {
    KivMutexLock lock(_mutex);
    _taking.swap(_returned);
    sending.swap(_sendingNotices);
    if (due != nullptr) TakeDueRounds(kiv_get_time_ms64(), *due);
  }
  // Before the returns: a notice is of the round its connection comes back from.
  for (uint64_t id : sending) _core->OnSending(id);
  for (const auto& [connection, outcome] : _taking) {
    connection->busy = false;
    if (outcome == Outcome::kClose || connection->evicted) {
      CloseConnection(connection->id);
    } else if (outcome == Outcome::kHold) {
      // Busy for the core (no deadline, never evicted) until its round.
      connection->held = true;
    } else {
      _core->OnParked(connection->id, nowMs, PhaseOf(connection->reader));
    }
  }
  _taking.clear();
}

void KivHttpServer::PrepareRound(std::vector<pollfd>& entries, uint32_t& waitMs) {
  // No server's round holds the connections closed in the last one now.
  _closed.clear();
  std::vector<uint64_t> due;
  const uint32_t now = kiv_get_time_ms();
  TakeReturned(now, &due);
  JoinEndedThreads();
  for (uint64_t id : due) {
    const auto found = _connectionsById.find(id);
    if (found == _connectionsById.end() || !found->second->held) continue;
    Connection& connection = *found->second;
    connection.held = false;
    connection.busy = true;
    if (!Submit(connection)) CloseConnection(id);
  }
  std::vector<KivHttpConnectionClose> closes;
  _core->Collect(now, closes);
  const KivHttpConnectionLimits limits = Limits();
  for (const KivHttpConnectionClose& close : closes) {
    LogClose(close.reason, limits);
    CloseConnection(close.id);
  }

  _pollBase = entries.size();
  _polled.clear();
  // A paused listener keeps its entry (fd -1: not polled) and the loop wakes at its resume.
  if (_acceptPaused && static_cast<int32_t>(_acceptResumeMs - now) <= 0) _acceptPaused = false;
  entries.push_back({_acceptPaused ? -1 : _listenFd, POLLIN, 0});
  if (_acceptPaused) waitMs = std::min(waitMs, _acceptResumeMs - now);
  for (auto& [id, connection] : _connectionsById) {
    if (connection->busy) continue;
    // A held connection is watched only for the client leaving: the bytes of a request
    // pipelined behind it stay unread.
    entries.push_back(
        {connection->fd, static_cast<short>(connection->held ? POLLRDHUP : POLLIN), 0});
    _polled.push_back(connection.get());
  }
  waitMs = std::min({waitMs, _core->GetTimeToNextDeadline(now), _times.acceptWaitMs});
}

void KivHttpServer::FinishRound(const std::vector<pollfd>& entries) {
  const uint32_t now = kiv_get_time_ms();
  for (size_t i = 0; i < _polled.size(); ++i) {
    // One closed since the poll (another server's accept evicted it) is done with.
    if (entries[_pollBase + 1 + i].revents == 0 || _polled[i]->closed) continue;
    if (_polled[i]->held) {
      KIV_DEBUG("HTTP server: client of a held request left");
      CloseConnection(_polled[i]->id);
    } else {
      ReadParked(*_polled[i], now);
    }
  }
  _polled.clear();
  if (entries[_pollBase].revents != 0) AcceptNew(now);
}

bool KivHttpServer::GetOldest(const KivHttpEvictionChoice& choice, uint64_t& parkSequence) {
  return _core != nullptr && _core->GetOldest(choice, parkSequence);
}

bool KivHttpServer::EvictOldest(const KivHttpEvictionChoice& choice) {
  std::vector<KivHttpConnectionClose> closes;
  if (_core == nullptr || !_core->EvictOldest(choice, closes)) return false;
  for (const KivHttpConnectionClose& close : closes) Evict(close);
  return true;
}

size_t KivHttpServer::GetWaitingCount(uint32_t address) {
  return _core == nullptr ? 0 : _core->GetWaitingCount(address);
}

void KivHttpServer::Evict(const KivHttpConnectionClose& close) {
  LogClose(close.reason, Limits());
  const auto found = _connectionsById.find(close.id);
  if (found != _connectionsById.end() && found->second->busy) {
    Connection& connection = *found->second;
    connection.evicted = true;
    // The worker closes it once its write fails; it sets fd to -1 under the lock first.
    KivMutexLock lock(_mutex);
    if (connection.fd != -1) KivSockets().Shutdown(connection.fd, SHUT_RDWR);
    return;
  }
  CloseConnection(close.id);
}

void KivHttpServer::NoteSending(uint64_t id) {
  KivMutexLock lock(_mutex);
  _sendingNotices.push_back(id);
  ++_slowReplies;
}

int KivHttpServer::GetSlowReplyCount() {
  KivMutexLock lock(_mutex);
  return _slowReplies;
}

void KivHttpServer::PauseAccepts(uint32_t nowMs, int error) {
  constexpr uint32_t kFirstPauseMs = 50;
  constexpr uint32_t kLongestPauseMs = 1000;
  constexpr uint32_t kAcceptWarningIntervalMs = 60000;
  _acceptPauseMs = _acceptPauseMs == 0 ? kFirstPauseMs : std::min(2 * _acceptPauseMs, kLongestPauseMs);
  _acceptPaused = true;
  _acceptResumeMs = nowMs + _acceptPauseMs;
  if (!_acceptWarned || nowMs - _lastAcceptWarningMs >= kAcceptWarningIntervalMs) {
    KIV_ERROR("HTTP server on port %d: accept failed (errno %d), %d client connections open in "
              "the process; accepting again in at most %u ms",
              _port, error, KivHttpConnectionLoop::Instance().GetOpenConnections(), kLongestPauseMs);
    _acceptWarned = true;
    _lastAcceptWarningMs = nowMs;
  }
}

void KivHttpServer::AcceptNew(uint32_t nowMs) {
  // Accepts in a batch of at most this many, then reads the parked connections again:
  // a stream of new connections cannot starve the requests already under way.
  constexpr int kAcceptBatch = 32;
  std::vector<KivHttpConnectionClose> closes;
  for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
    // Connections a worker closed (it does not wake the loop for that), even during this
    // batch, leave the cap's count before the next one comes in.
    TakeReturned(nowMs, nullptr);
    KivHttpConnectionLoop& loop = KivHttpConnectionLoop::Instance();
    sockaddr_in remote{};
    socklen_t length = sizeof remote;
    const int fd = KivSockets().Accept(_listenFd, reinterpret_cast<sockaddr*>(&remote), &length);
    if (fd == -1) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // Out of descriptors (or memory): an idle connection gives its descriptor to the new
      // client; with none, accepts pause (the listener stays ready, the loop must not spin).
      if ((error == EMFILE || error == ENFILE) && loop.EvictOldestIdle()) continue;
      PauseAccepts(nowMs, error);
      return;
    }
    _acceptPauseMs = 0;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->context.remoteAddress = remote;
    length = sizeof connection->context.localAddress;
    KivSockets().GetSockName(fd, reinterpret_cast<sockaddr*>(&connection->context.localAddress),
                             &length);
    if (_localListen && !IsAcceptable(connection->context.localAddress, remote)) {
      KIV_INFO_LIMITED("HTTP server: refused %s (not on the local network)", AddressText(remote).c_str());
      SocketUtilities::CloseSocket(fd);
      continue;
    }
    // At the process's budget the oldest idle connection of any server makes room (once a
    // client came: the batch's last look finds none); with none idle the reserve takes the
    // new one, and the per-server cap bounds it.
    if (loop.GetOpenConnections() >= loop.GetConnectionBudget()) loop.EvictOldestIdle();
    connection->id = _nextConnectionId++;
    closes.clear();
    const uint32_t address = ntohl(remote.sin_addr.s_addr);
    // The address's bound counts its connections to every server of the process.
    loop.MakeRoomForAddress(address, Limits().maxPerAddress);
    if (!_core->OnAccept(connection->id, address, nowMs, closes)) {
      if (!_capWarned || nowMs - _lastCapWarningMs >= kCapWarningIntervalMs) {
        KIV_WARNING_LIMITED("HTTP server on port %d: %d connections served already, closing a new one",
                            _port, static_cast<int>(_core->GetCount()));
        _capWarned = true;
        _lastCapWarningMs = nowMs;
      }
      SocketUtilities::CloseSocket(fd);
      continue;
    }
    for (const KivHttpConnectionClose& close : closes) {
      if (close.reason == KivHttpCloseReason::kCapEviction &&
          (!_capWarned || nowMs - _lastCapWarningMs >= kCapWarningIntervalMs)) {
        KIV_INFO_LIMITED("HTTP server on port %d: %d connections, closing the oldest idle ones for new",
                         _port, kKivHttpMaxConnections);
        _capWarned = true;
        _lastCapWarningMs = nowMs;
      }
      Evict(close);
    }
    Connection& added = *connection;
    _connectionsById.emplace(connection->id, std::move(connection));
    {
      KivMutexLock lock(_mutex);
      ++_connectionCount;
    }
    loop.CountOpened();
    // A request often comes with its connection: read now rather than after another poll.
    ReadParked(added, nowMs);
  }
}

void KivHttpServer::ReadParked(Connection& connection, uint32_t nowMs) {
  size_t room = 0;
  char* space = connection.reader.GetSpace(room);
  char sink[8192];
  if (connection.refused) {
    // After a refusal the rest of what the client sends is read and dropped, so that the
    // close does not reset the connection before the client has read the refusal.
    space = sink;
    room = sizeof sink;
  }
  const ssize_t count = KivSockets().Recv(connection.fd, space, room, MSG_DONTWAIT);
  if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (count <= 0) {
    if (connection.reader.HasPartialRequest() && !connection.refused) {
      KIV_DEBUG("HTTP server: client %s left in the middle of a request",
                AddressText(connection.context.remoteAddress).c_str());
    }
    CloseConnection(connection.id);
    return;
  }
  if (connection.refused) {
    connection.drained += static_cast<uint64_t>(count);
    if (connection.drained > kMaxDrainBytes) CloseConnection(connection.id);
    return;
  }
  connection.reader.Commit(static_cast<size_t>(count));
  const int next = connection.reader.Next(connection.raw);
  if (next == KivHttpRequestReader::kRequest) {
    _core->OnBusy(connection.id);
    connection.busy = true;
    if (!Submit(connection)) CloseConnection(connection.id);
    return;
  }
  if (next == KivHttpRequestReader::kError) {
    Refuse(connection);
    if (!connection.refused) {
      CloseConnection(connection.id);
      return;
    }
  }
  _core->OnBytes(connection.id, nowMs, PhaseOf(connection.reader),
               connection.reader.GetBodyBytes());
}

void KivHttpServer::Refuse(Connection& connection) {
  const int status = connection.reader.GetErrorStatus();
  KIV_WARNING_LIMITED("HTTP server: bad request from %s (%d): %s",
                      AddressText(connection.context.remoteAddress).c_str(), kKivHttpInvalidRequestLine,
                      KivEscapedForLog(connection.reader.GetError(), 512).c_str());
  // A malformed head is not told (it may be no HTTP at all), but a control byte in a
  // request line is.
  const bool told400 = status == 400 && connection.reader.IsErrorAnswered();
  const char* reason = status == 414   ? "URI Too Long"
                       : status == 431 ? "Request Header Fields Too Large"
                       : status == 413 ? "Content Too Large"
                       : status == 501 ? "Not Implemented"
                       : told400       ? "Bad Request"
                                       : nullptr;
  if (reason == nullptr) return;
  const std::string reply = KivHttpResponse(status, reason, "HTTP/1.1").Serialize(true, true);
  // A few bytes into an empty send buffer: a refusal never waits for the client.
  if (KivSockets().Send(connection.fd, reply.data(), reply.size(),
                        MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(reply.size())) {
    return;
  }
  KivSockets().Shutdown(connection.fd, SHUT_WR);
  connection.refused = true;
}

void KivHttpServer::CloseConnection(uint64_t id) {
  _core->OnClosed(id);
  const auto found = _connectionsById.find(id);
  if (found == _connectionsById.end()) return;
  Connection& connection = *found->second;
  const bool held = connection.heldRequest != nullptr;
  // A connection its worker closed was counted out by the worker.
  const bool open = connection.fd != -1;
  if (open) SocketUtilities::CloseSocket(connection.fd);
  connection.fd = -1;
  connection.closed = true;
  _closed.push_back(std::move(found->second));
  _connectionsById.erase(found);
  {
    KivMutexLock lock(_mutex);
    if (open) --_connectionCount;
    if (held) _pendingRounds.erase(id);
  }
  if (open) KivHttpConnectionLoop::Instance().CountClosed();
  if (held) ReleaseHold();
}

bool KivHttpServer::IsAcceptable(const sockaddr_in& local, const sockaddr_in& remote) {
  const uint32_t localAddress = ntohl(local.sin_addr.s_addr);
  const uint32_t remoteAddress = ntohl(remote.sin_addr.s_addr);
  if ((localAddress >> 8) == (remoteAddress >> 8)) return true;
  return AddressText(remote) == "127.0.0.1";
}
