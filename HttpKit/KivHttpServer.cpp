#include "HttpKit/KivHttpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "HttpKit/KivFileStream.h"
#include "HttpKit/KivHttpConnectionCore.h"
#include "HttpKit/KivHttpHostCheck.h"
#include "HttpKit/KivHttpRequestReader.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/KivOpt/UserPreferences.h"
#include "Shared/KivThread/KivThreadSystem.h"

namespace {

constexpr int kPortTries = 100;
constexpr uint32_t kFirstChosenPort = 50000;
constexpr uint32_t kChosenPortCount = 15000;
constexpr uint32_t kCapWarningIntervalMs = 10000;
// A stream time-out reaches callers that compare it with the kit's.
static_assert(static_cast<int>(kKivStreamTimeout) == static_cast<int>(kKivHttpTimeout));

class RandomPortSource : public KivHttpPortSource {
 public:
  RandomPortSource() : _engine(std::random_device{}()) {}
  uint32_t NextRandom() override {
    KivMutexLock lock(_mutex);
    return static_cast<uint32_t>(_engine());
  }

 private:
  KivMutex _mutex;
  std::mt19937 _engine KIV_GUARDED_BY(_mutex);
};

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// A body in memory up to this size is sent in one piece with its head.
constexpr size_t kJoinedBodyMax = 64 * 1024;

// After a refusal at most this much more of the request is read and dropped.
constexpr uint64_t kMaxDrainBytes = 1024 * 1024;

// "http 8080", "http-w 8080": one server's threads told apart in top -H.
void NameThread(const char* role, int port) {
  char name[16];
  snprintf(name, sizeof name, "%s %d", role, port);
  pthread_setname_np(pthread_self(), name);
}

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

// 1 readable, 0 time-out, -1 error; an interrupted wait counts as a time-out.
int WaitReadable(int fd, uint32_t ms) {
  pollfd entry{fd, POLLIN, 0};
  const int ready = KivSockets().Poll(&entry, 1, static_cast<int>(ms));
  if (ready < 0) return errno == EINTR ? 0 : -1;
  return ready > 0 ? 1 : 0;
}

// After a closing reply: half-closes, then waits for the client's close (it closes once it
// has read the reply), at most kKivHttpLingerMs and 64 KiB of whatever it still sends.
void AwaitClientClose(int fd) {
  KivSockets().Shutdown(fd, SHUT_WR);
  const uint32_t start = kiv_get_time_ms();
  char sink[1024];
  for (size_t discarded = 0; discarded < 64 * 1024;) {
    const uint32_t spent = kiv_get_time_ms() - start;
    if (spent >= kKivHttpLingerMs || WaitReadable(fd, kKivHttpLingerMs - spent) != 1) return;
    const ssize_t count = KivSockets().Recv(fd, sink, sizeof sink, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    discarded += static_cast<size_t>(count);
  }
}

// The reply a worker writes: the first send its client does not take at once tells the loop
// that the connection now waits on its client (then the address bound counts it).
struct SlowSendNotice {
  std::function<void()> tell;
  bool told = false;
};
thread_local SlowSendNotice* tSlowSend = nullptr;

bool SlowSendUntold() { return tSlowSend != nullptr && !tSlowSend->told; }

void TellSlowSend() {
  if (!SlowSendUntold()) return;
  tSlowSend->told = true;
  tSlowSend->tell();
}

// Sends everything; false when the client is gone or the write timed out. more: bytes follow
// at once (the kernel joins them into full segments).
bool SendAll(int fd, const char* data, size_t size, bool more = false) {
  while (size > 0) {
    // Until the client is known to be slow, a send tries without waiting first.
    const bool probe = SlowSendUntold();
    const ssize_t n = KivSockets().Send(fd, data, size,
                                        MSG_NOSIGNAL | (more ? MSG_MORE : 0) | (probe ? MSG_DONTWAIT : 0));
    if (probe && (n < 0 ? errno == EAGAIN || errno == EWOULDBLOCK : static_cast<size_t>(n) < size)) {
      TellSlowSend();
      if (n < 0) continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      KIV_DEBUG("HTTP server: reply write failed (errno %d)", errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The client closed its side (or the connection failed): a peek finds the end of stream.
bool PeerClosed(int fd) {
  char byte;
  const ssize_t n = KivSockets().Recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

// One accepted socket: the loop reads its requests while it is parked, one worker at a time
// serves it while busy.
struct KivHttpServer::Connection {
  uint64_t id = 0;
  int fd = -1;
  KivHttpRequestContext context;
  KivHttpRequestReader reader;
  KivHttpRawRequest raw;  // the complete request handed to a worker
  bool busy = false;      // loop thread only: a worker has it
  bool held = false;      // loop thread only: waits for its next hold round
  bool refused = false;   // a refusal was sent; the rest is read and dropped
  bool evicted = false;   // loop thread only: the core let it go while a worker had it
  uint64_t drained = 0;
  // A held request between its rounds.
  std::unique_ptr<KivHttpRequest> heldRequest;
  KivHttpRequestContext heldContext;
  bool heldPersistent = false;
  uint64_t roundWakes = 0;  // _holdWakes when the round began
};

KivHttpPortSource& KivHttpPortSource::DefaultImpl() {
  static RandomPortSource source;
  return source;
}

KivHttpServer::KivHttpServer(const KivHttpServerSettings& settings)
    : _port(settings.port),
      _localListen(settings.localListen),
      _keepAlive(settings.keepAlive),
      _rebindOnFailure(settings.rebindOnFailure),
      _reuseAddress(settings.reuseAddress),
      _stayAlive(settings.stayAlive),
      _checkHost(settings.checkHost),
      _machineName(settings.checkHost ? KivHttpMachineName() : std::string()) {}

KivHttpServer::~KivHttpServer() { Stop(); }

int KivHttpServer::GetPort() { return _port; }

int KivHttpServer::AddRequestHandler(std::unique_ptr<KivHttpRequestHandler> handler,
                                     const char* path, bool includeChildren) {
  if (handler == nullptr || path == nullptr) {
    KIV_ERROR("HTTP server: route without a handler or a path");
    return kKivHttpFailure;
  }
  _routes.push_back(Route{std::move(handler), path, includeChildren});
  return kKivHttpSuccess;
}

int KivHttpServer::SetIdleHandler(std::unique_ptr<KivHttpIdleHandler> handler) {
  if (_listening) {
    KIV_ERROR("HTTP server: idle handler set after Start");
    return kKivHttpFailure;
  }
  _idleHandler = std::move(handler);
  return kKivHttpSuccess;
}

int KivHttpServer::GetThreadCount() {
  KivMutexLock lock(_mutex);
  // An idle thread past its keep time is on its way out (a jump of a test's clock may have
  // ended its wait before it could leave): not counted.
  const auto ending = _idleEnds.upper_bound(kiv_get_time_ms64());
  return _threadCount - static_cast<int>(std::distance(_idleEnds.begin(), ending));
}

bool KivHttpServer::IsStopping() {
  KivMutexLock lock(_mutex);
  return _stopping;
}

int KivHttpServer::BindPort(int port) {
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  if (fd == -1) {
    KIV_ERROR("HTTP server: cannot create a socket (errno %d)", errno);
    return -1;
  }
  if (_reuseAddress) {
    const int on = 1;
    KivSockets().SetSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  const sockaddr_in address =
      SocketUtilities::MakeSockAddrHostOrder(INADDR_ANY, static_cast<uint16_t>(port));
  if (KivSockets().Bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      KivSockets().Listen(fd, SOMAXCONN) != 0) {
    KIV_DEBUG("HTTP server: cannot bind or listen on port %d (errno %d)", port, errno);
    SocketUtilities::CloseSocket(fd);
    return -1;
  }
  return fd;
}

int KivHttpServer::Start() {
  if (_listening) return kKivHttpFailure;
  int fd = -1;
  if (_port != 0) {
    fd = BindPort(_port);
    if (fd == -1) {
      KIV_ERROR("HTTP server: cannot bind port %d", _port);
      if (!_rebindOnFailure) return kKivHttpFailure;
    }
  }
  for (int attempt = 0; fd == -1 && attempt < kPortTries; ++attempt) {
    const uint32_t r = KivSeam<KivHttpPortSource>::Get().NextRandom();
    fd = BindPort(static_cast<int>(kFirstChosenPort + r % kChosenPortCount));
  }
  if (fd == -1) {
    KIV_ERROR("HTTP server: no free port after %d tries", kPortTries);
    return kKivHttpFailure;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (KivSockets().GetSockName(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    KIV_ERROR("HTTP server: getsockname failed (errno %d)", errno);
    SocketUtilities::CloseSocket(fd);
    return kKivHttpFailure;
  }
  SocketUtilities::SetBlocking(fd, false);
  // Accepted sockets inherit these (Linux copies the listener's socket): no system call a
  // connection for them. A reply's last segment must not wait for the client's delayed
  // ACK of the one before (40 ms a request on a kept-alive connection).
  const timeval sendTimeout{static_cast<time_t>((_times.writeTimeoutMs + 999) / 1000), 0};
  const int on = 1;
  if (KivSockets().SetSockOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) != 0 ||
      KivSockets().SetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    KIV_WARNING("HTTP server: cannot set the listener's send time-out or TCP_NODELAY (errno %d)",
                errno);
  }
  _port = ntohs(bound.sin_port);
  _listenFd = fd;
  {
    KivMutexLock lock(_mutex);
    _stopping = false;
  }
  _core = std::make_unique<KivHttpConnectionCore>(Limits());
  if (!KivHttpConnectionLoop::Instance().Attach(this)) {
    SocketUtilities::CloseSocket(_listenFd);
    _listenFd = -1;
    return kKivHttpFailure;
  }
  _listening = true;
  KIV_INFO("HTTP server listening on port %d", _port);
  return kKivHttpSuccess;
}

int KivHttpServer::Stop() {
  if (!_listening) return kKivHttpSuccess;
  {
    KivMutexLock lock(_mutex);
    _stopping = true;
    // Shutting a socket down wakes the waits on it.
    for (int fd : _active) KivSockets().Shutdown(fd, SHUT_RDWR);
    for (KivInputStream* body : _bodies) body->Interrupt();
    _workCondition.Broadcast();
  }
  KivHttpConnectionLoop::Instance().Detach(this);
  {
    KivMutexLock lock(_mutex);
    while (_threadCount > 0) _threadsCondition.Wait(_mutex);
    _jobs.clear();
    _returned.clear();
    _pendingRounds.clear();
    _heldCount = 0;
    _connectionCount = 0;
  }
  JoinEndedThreads();
  // Neither the loop nor any worker uses the connections now: all close here.
  for (auto& [id, connection] : _connectionsById) {
    if (connection->fd == -1) continue;
    SocketUtilities::CloseSocket(connection->fd);
    KivHttpConnectionLoop::Instance().CountClosed();
  }
  _connectionsById.clear();
  _polled.clear();
  _core.reset();
  SocketUtilities::CloseSocket(_listenFd);
  _listenFd = -1;
  _listening = false;
  KIV_INFO("HTTP server on port %d stopped", _port);
  return kKivHttpSuccess;
}

int KivHttpServer::GetConnectionCount() {
  KivMutexLock lock(_mutex);
  return _connectionCount;
}

void KivHttpServer::WakeLoop() { KivHttpConnectionLoop::Instance().Wake(); }

void* KivHttpServer::WorkerBody(void* self) {
  auto* server = static_cast<KivHttpServer*>(self);
  NameThread("http-w", server->_port);
  server->WorkerLoop();
  return nullptr;
}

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
    if (entries[_pollBase + 1 + i].revents == 0) continue;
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

bool KivHttpServer::GetOldestIdle(uint64_t& parkSequence) {
  return _core != nullptr && _core->GetOldestIdle(parkSequence);
}

bool KivHttpServer::EvictOldestIdle() {
  std::vector<KivHttpConnectionClose> closes;
  if (_core == nullptr || !_core->EvictOldestIdle(closes)) return false;
  for (const KivHttpConnectionClose& close : closes) Evict(close);
  return true;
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
    // At the process's budget the oldest idle connection of any server makes room; with
    // none idle the reserve takes the new one, and the per-server cap bounds it.
    if (loop.GetOpenConnections() >= loop.GetConnectionBudget()) loop.EvictOldestIdle();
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
    connection->id = _nextConnectionId++;
    closes.clear();
    if (!_core->OnAccept(connection->id, ntohl(remote.sin_addr.s_addr), nowMs, closes)) {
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
  const char* reason = status == 414   ? "URI Too Long"
                       : status == 431 ? "Request Header Fields Too Large"
                       : status == 413 ? "Content Too Large"
                       : status == 501 ? "Not Implemented"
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

bool KivHttpServer::Submit(Connection& connection) {
  {
    KivMutexLock lock(_mutex);
    if (_stopping) return false;
    _jobs.push_back(&connection);
    if (_idleThreads + _closingThreads < static_cast<int>(_jobs.size())) {
      if (StartThread(&KivHttpServer::WorkerBody, "worker")) return true;
      if (_threadCount > 0) return true;  // a worker takes it once free
      _jobs.pop_back();
      return false;
    }
  }
  // After the unlock: the woken worker does not block at once on the lock held here.
  _workCondition.Signal();
  return true;
}

bool KivHttpServer::StartThread(void* (*body)(void*), const char* what) {
  pthread_t thread{};
  const int error = KivGetThreadSystem().Create(&thread, body, this);
  if (error != 0) {
    KIV_ERROR("HTTP server: cannot start a %s thread (error %d)", what, error);
    return false;
  }
  ++_threadCount;
  return true;
}

void KivHttpServer::CloseConnection(uint64_t id) {
  _core->OnClosed(id);
  const auto found = _connectionsById.find(id);
  if (found == _connectionsById.end()) return;
  const bool held = found->second->heldRequest != nullptr;
  // A connection its worker closed was counted out by the worker.
  const bool open = found->second->fd != -1;
  if (open) SocketUtilities::CloseSocket(found->second->fd);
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

void KivHttpServer::JoinEndedThreads() {
  std::vector<pthread_t> ended;
  {
    KivMutexLock lock(_mutex);
    ended.swap(_endedThreads);
  }
  for (pthread_t thread : ended) KivGetThreadSystem().Join(thread, nullptr);
}

bool KivHttpServer::IdleWaitEnds(KivCondition& condition, int64_t idleSinceMs) {
  const int64_t endMs = idleSinceMs + _times.threadKeepMs;
  const auto entry = _idleEnds.insert(endMs);
  condition.TimedWaitUntil(_mutex, endMs);
  _idleEnds.erase(entry);
  return kiv_get_time_ms64() >= endMs;
}

void KivHttpServer::WorkerLoop() {
  KivMutexLock lock(_mutex);
  for (;;) {
    const int64_t idleSinceMs = kiv_get_time_ms64();
    while (_jobs.empty() && !_stopping) {
      ++_idleThreads;
      const bool ends = IdleWaitEnds(_workCondition, idleSinceMs);
      --_idleThreads;
      if (ends && _jobs.empty()) break;
    }
    if (_jobs.empty() || _stopping) break;
    Connection* connection = _jobs.front();
    _jobs.pop_front();
    _active.insert(connection->fd);
    Outcome outcome = Outcome::kClose;
    {
      KivMutexUnlock unlock(_mutex);
      const uint64_t id = connection->id;
      SlowSendNotice notice{[this, id] { NoteSending(id); }};
      tSlowSend = &notice;
      outcome = Serve(*connection);
      tSlowSend = nullptr;
    }
    _active.erase(connection->fd);
    if (outcome == Outcome::kHold && !AwaitRound(*connection)) outcome = Outcome::kClose;
    if (outcome == Outcome::kClose) {
      // Closed at once and counted out; the loop forgets the connection at its next round
      // or accept, so it is not woken for it.
      const int fd = connection->fd;
      connection->fd = -1;
      --_connectionCount;
      _returned.emplace_back(connection, outcome);
      // Without the lock: the close sends the FIN (over loopback, through the client's
      // receive path too) while the loop may hand out the next request, which this thread
      // takes once the close is done.
      ++_closingThreads;
      {
        KivMutexUnlock unlock(_mutex);
        SocketUtilities::CloseSocket(fd);
        KivHttpConnectionLoop::Instance().CountClosed();
      }
      --_closingThreads;
      continue;
    }
    _returned.emplace_back(connection, outcome);
    WakeLoop();
  }
  --_threadCount;
  _endedThreads.push_back(pthread_self());
  _threadsCondition.Broadcast();
  // Joined by the loop's next accept or by Stop.
  WakeLoop();
}

bool KivHttpServer::BuildRequest(KivHttpRawRequest& raw, const KivHttpRequestContext& context,
                                 KivHttpRequest& request, bool& absoluteTarget) {
  absoluteTarget = false;
  request._method = std::move(raw.method);
  request._protocol = raw.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (auto& field : raw.fields) request._headers.Add(field.first, field.second);
  request._body = std::move(raw.body);
  const std::string& target = raw.target;
  static const char* const kAbsoluteSchemes[] = {"http://", "daap://", "dpap://"};
  for (const char* scheme : kAbsoluteSchemes) {
    if (target.size() >= 7 && strncasecmp(target.c_str(), scheme, 7) == 0) {
      absoluteTarget = true;
      return request._url.Parse(target, kKivUrlSchemeAny, 80) == kKivHttpSuccess;
    }
  }
  // Without a usable Host header, links must point at the address and port this
  // connection really reached.
  std::string host;
  uint16_t port = 80;
  const std::string* hostHeader = request._headers.Get("Host");
  if (hostHeader == nullptr || !KivParseHostPort(*hostHeader, 80, host, port)) {
    host = AddressText(context.localAddress);
    port = ntohs(context.localAddress.sin_port);
  }
  return request._url.SetFromTarget(target, host, port) == kKivHttpSuccess;
}

bool KivHttpServer::IsHostAcceptable(const KivHttpRequest& request, bool absoluteTarget,
                                     const KivHttpRequestContext& context) {
  if (!_checkHost || KivHttpRequestNamesThisMachine(absoluteTarget, request.GetUrl().GetHost(),
                                                     request.GetHeaders(), _machineName)) {
    return true;
  }
  const std::string* host = request.GetHeaders().Get("Host");
  KIV_WARNING_LIMITED("HTTP server: refused a request from %s naming another host <%s> (403)",
                      AddressText(context.remoteAddress).c_str(),
                      KivEscapedForLog(absoluteTarget || host == nullptr ? request.GetUrl().GetHost() : *host, 512).c_str());
  return false;
}

KivHttpServer::Outcome KivHttpServer::Serve(Connection& connection) {
  bool closing = false;
  bool held = false;
  bool ok = connection.heldRequest != nullptr ? HoldRound(connection, closing, held)
                                              : ServeRequest(connection, closing, held);
  for (;;) {
    if (!ok) return Outcome::kClose;
    if (held) return Outcome::kHold;
    if (closing || IsStopping()) return Outcome::kClose;
    // A request pipelined after this one is served at once; the next one, or a part of
    // one, waits in the loop with no worker held.
    const int next = connection.reader.Next(connection.raw);
    if (next == KivHttpRequestReader::kNeedMore) return Outcome::kPark;
    if (next == KivHttpRequestReader::kError) {
      Refuse(connection);
      // A refusal sent: the loop drops the rest of the request until the client is done.
      return connection.refused ? Outcome::kPark : Outcome::kClose;
    }
    ok = ServeRequest(connection, closing, held);
  }
}

bool KivHttpServer::ServeRequest(Connection& connection, bool& closing, bool& held) {
  closing = true;
  held = false;
  // The request's handler reads its settings with one look at the store.
  const UserPreferencesReadScope preferences;
  const KivHttpRequestContext& context = connection.context;
  KivHttpRawRequest& raw = connection.raw;
  auto request = std::make_unique<KivHttpRequest>();
  const bool http10 = raw.version == 10;
  bool absoluteTarget = false;
  if (!BuildRequest(raw, context, *request, absoluteTarget)) {
    KIV_WARNING_LIMITED("HTTP server: unparsable URI <%s> (%d)", KivEscapedForLog(raw.target, 512).c_str(),
                        kKivHttpInvalidRequestLine);
    return false;
  }
  if (!IsHostAcceptable(*request, absoluteTarget, context)) {
    KivHttpResponse refusal(403, "Forbidden", "HTTP/1.1");
    WriteResponse(connection.fd, refusal, true, false);
    return false;
  }
  const std::string* connectionHeader = request->GetHeaders().Get("Connection");
  const bool persistent =
      http10 ? (connectionHeader && KivHttpHeaders::NamesEqual(*connectionHeader, "keep-alive"))
             : !(connectionHeader && KivHttpHeaders::NamesEqual(*connectionHeader, "close"));

  std::unique_ptr<KivHttpResponse> response;
  bool headersOnly = false;
  if (ProcessHttpRequest(*request, context, response, headersOnly) != kKivHttpSuccess) {
    return false;
  }
  if (!response && AdmitHold(response)) {
    connection.heldRequest = std::move(request);
    connection.heldContext = context;
    connection.heldContext.holdStartMs = std::max<uint32_t>(kiv_get_time_ms(), 1);
    connection.heldPersistent = persistent;
    return HoldRound(connection, closing, held);
  }
  return FinishReply(connection, *response, persistent, headersOnly, closing);
}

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

bool KivHttpServer::FinishReply(Connection& connection, const KivHttpResponse& response,
                                bool persistent, bool headersOnly, bool& closing) {
  const std::string* replyConnection = response.GetHeaders().Get("Connection");
  if (replyConnection != nullptr && *replyConnection != "keep-alive") persistent = false;
  // A body of unknown length ends with the connection.
  closing = !(_keepAlive && persistent) ||
            response.GetEntity().GetContentLength() == KivHttpEntity::kLengthUnknown;
  if (!WriteResponse(connection.fd, response, closing, headersOnly)) return false;
  // The reply is on the wire (and, when it closes the connection, read by the client): what
  // its handler wanted done after it runs here, before the connection takes its next
  // request or closes.
  if (closing && response.HasWrittenCallback()) AwaitClientClose(connection.fd);
  response.RunWrittenCallback();
  return true;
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

bool KivHttpServer::ReadWholeBody(KivInputStream& body, std::string& bytes) {
  {
    KivMutexLock lock(_mutex);
    if (_stopping) body.Interrupt();
    _bodies.insert(&body);
  }
  bool ok = false;
  char buffer[16 * 1024];
  for (;;) {
    size_t count = 0;
    const int result = body.Read(buffer, sizeof buffer, count);
    if (result == kKivStreamSuccess) {
      if (bytes.size() + count > static_cast<uint64_t>(KivHttpEntity::kMaxBodyFromStream)) {
        KIV_WARNING("HTTP server: reply body over %lld bytes, not sent",
                    static_cast<long long>(KivHttpEntity::kMaxBodyFromStream));
        break;
      }
      bytes.append(buffer, count);
      continue;
    }
    if (result == kKivStreamWouldBlock) {
      const int waited = body.WaitReadable(_times.writeTimeoutMs);
      if (waited == kKivStreamTimeout) {
        KIV_WARNING("HTTP server: no reply body data for %u ms, not sent", _times.writeTimeoutMs);
        break;
      }
      if (waited != kKivStreamSuccess) break;
      continue;
    }
    if (result == kKivStreamEndOfStream) ok = true;
    if (!ok) KIV_DEBUG("HTTP server: reply body failed after %zu bytes (%d)", bytes.size(), result);
    break;
  }
  {
    KivMutexLock lock(_mutex);
    _bodies.erase(&body);
  }
  body.Release();
  return ok;
}

bool KivHttpServer::WriteResponse(int fd, const KivHttpResponse& response, bool closing,
                                  bool headersOnly) {
  const KivHttpEntity& entity = response.GetEntity();
  if (entity.GetContentLength() == KivHttpEntity::kLengthFromBody) {
    // The length is known once the whole body is here; a body that fails or does not fit
    // is answered as not found rather than cut.
    std::string bytes;
    KivHttpResponse whole = response;
    if (entity.GetInputStream() == nullptr || !ReadWholeBody(*entity.GetInputStream(), bytes)) {
      whole = KivHttpResponse(404, "File Not Found", "HTTP/1.0");
    } else {
      whole.GetEntity().SetBody(std::move(bytes));
    }
    return WriteResponse(fd, whole, closing, headersOnly);
  }
  std::shared_ptr<KivInputStream> body = entity.GetInputStream();
  std::string head = response.Serialize(closing, true);
  const bool chunked = response.IsChunked();
  const int64_t length = entity.GetContentLength();
  if (headersOnly) {
    // HEAD: the producer of a streamed body learns at once that nobody reads it.
    if (body != nullptr) body->Release();
    return SendAll(fd, head.data(), head.size());
  }
  if (body == nullptr && (chunked || closing ||
                          static_cast<int64_t>(entity.GetBody().size()) == length)) {
    const std::string& bytes = entity.GetBody();
    // A large body goes from where it is: a copy beside the head would double the reply.
    if (bytes.size() > kJoinedBodyMax) {
      return SendAll(fd, head.data(), head.size(), true) && SendAll(fd, bytes.data(), bytes.size());
    }
    head.append(bytes);
    return SendAll(fd, head.data(), head.size());
  }
  // A body in memory whose size is not the announced length goes the way of a stream.
  if (body == nullptr) body = std::make_shared<KivMemoryInputStream>(entity.GetBody());
  // A file body follows at once through sendfile: head and body share segments.
  int fileFd = -1;
  uint64_t offset = 0, remaining = 0;
  const bool fileBody = body->GetFileRegion(fileFd, offset, remaining) && remaining > 0;
  if (!SendAll(fd, head.data(), head.size(), fileBody)) {
    body->Release();
    return false;
  }
  {
    KivMutexLock lock(_mutex);
    if (_stopping) body->Interrupt();
    _bodies.insert(body.get());
  }
  // On a connection that stays open, the next reply starts where Content-Length says:
  // never send more, and close when the body is not that long. A chunked body carries its
  // own end; a closing connection sends everything, as it always did.
  const bool ok = SendBody(fd, *body, closing || chunked ? -1 : length);
  {
    KivMutexLock lock(_mutex);
    _bodies.erase(body.get());
  }
  body->Release();
  return ok;
}

bool KivHttpServer::SendBody(int fd, KivInputStream& body, int64_t limit) {
  constexpr size_t kBufferSize = 64 * 1024;
  // Bytes lent by the body per send: half a media ring, which its writer refills meanwhile.
  constexpr size_t kPeekSize = 256 * 1024;
  constexpr uint64_t kSendFileStep = 4 * 1024 * 1024;
  std::unique_ptr<char[]> buffer;
  uint64_t sent = 0;
  bool useSendFile = true;
  for (;;) {
    const bool atLimit = limit >= 0 && sent == static_cast<uint64_t>(limit);
    int fileFd = -1;
    uint64_t offset = 0, remaining = 0;
    if (!atLimit && useSendFile && body.GetFileRegion(fileFd, offset, remaining) &&
        remaining > 0) {
      uint64_t count = std::min(remaining, kSendFileStep);
      if (limit >= 0) count = std::min(count, static_cast<uint64_t>(limit) - sent);
      off_t position = static_cast<off_t>(offset);
      const ssize_t n = KivSockets().SendFile(fd, fileFd, &position, static_cast<size_t>(count));
      if (n > 0 && static_cast<uint64_t>(n) < count) TellSlowSend();  // the socket filled
      if (n > 0) {
        body.Skip(static_cast<uint64_t>(n));
        sent += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == ENOSYS || errno == EINVAL)) {
        useSendFile = false;  // read and send below
      } else if (n < 0) {
        KIV_DEBUG("HTTP server: body write failed (errno %d)", errno);
        return false;
      }
      // n == 0: the file is shorter than its region; the read below reports it.
    }
    // A body in memory of its own is sent from there; others are copied out first.
    const bool lend = body.CanPeek();
    if (!lend && !buffer) buffer.reset(new char[kBufferSize]);
    // At the limit one more byte tells a whole body from a longer one.
    size_t want = lend ? kPeekSize : kBufferSize;
    if (limit >= 0 && !atLimit) {
      want = static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(limit) - sent));
    }
    if (atLimit) want = 1;
    size_t count = 0;
    const uint8_t* lent = nullptr;
    const int result = lend ? body.Peek(lent, want, count) : body.Read(buffer.get(), want, count);
    if (result == kKivStreamSuccess) {
      if (atLimit) {
        KIV_WARNING("HTTP server: reply body longer than its Content-Length %lld, closing",
                    static_cast<long long>(limit));
        return false;
      }
      const char* data = lend ? reinterpret_cast<const char*>(lent) : buffer.get();
      const bool whole = SendAll(fd, data, count);
      if (lend) body.Consume(count);
      if (!whole) return false;
      sent += count;
      continue;
    }
    if (result == kKivStreamWouldBlock) {
      const int waited = body.WaitReadable(_times.writeTimeoutMs);
      if (waited == kKivStreamTimeout) {
        KIV_WARNING("HTTP server: no reply body data for %u ms, closing", _times.writeTimeoutMs);
        return false;
      }
      if (waited != kKivStreamSuccess) return false;
      continue;
    }
    if (result == kKivStreamEndOfStream) {
      if (limit >= 0 && sent < static_cast<uint64_t>(limit)) {
        KIV_WARNING("HTTP server: reply body ended after %llu of its %lld bytes, closing",
                    static_cast<unsigned long long>(sent), static_cast<long long>(limit));
        return false;
      }
      return true;
    }
    KIV_DEBUG("HTTP server: reply body failed after %llu bytes (%d)",
              static_cast<unsigned long long>(sent), result);
    return false;
  }
}

KivHttpRequestHandler* KivHttpServer::FindRequestHandler(const std::string& path) {
  if (path.find('\0') != std::string::npos) return nullptr;
  for (const Route& route : _routes) {
    if (route.includeChildren ? path.compare(0, route.path.size(), route.path) == 0
                              : path == route.path) {
      return route.handler.get();
    }
  }
  return nullptr;
}

int KivHttpServer::ProcessHttpRequest(const KivHttpRequest& request,
                                      const KivHttpRequestContext& context,
                                      std::unique_ptr<KivHttpResponse>& response,
                                      bool& headersOnly) {
  KivHttpRequestHandler* handler = FindRequestHandler(request.GetUrl().GetPath());
  if (handler == nullptr) {
    response = std::make_unique<KivHttpResponse>(404, "Not Found", "HTTP/1.1");
    return kKivHttpSuccess;
  }
  response = std::make_unique<KivHttpResponse>(200, "OK", "HTTP/1.1");
  response->GetHeaders().Set("Server", kDefaultServerHeader);
  const int result = handler->SetupResponse(request, context, *response);
  headersOnly = request.GetMethod() == "HEAD";
  if (result == kKivHttpHold) response.reset();
  return kKivHttpSuccess;
}

int KivHttpServer::ProcessIdleRequest(const KivHttpRequest& request,
                                      const KivHttpRequestContext& context,
                                      std::unique_ptr<KivHttpResponse>& response,
                                      bool& headersOnly) {
  if (_idleHandler == nullptr) return kKivHttpSuccess;
  response = std::make_unique<KivHttpResponse>(200, "OK", "HTTP/1.0");
  response->GetHeaders().Set("Server", kDefaultServerHeader);
  headersOnly = false;
  const int result = _idleHandler->OnIdle(request, context, *response);
  if (result == kKivHttpHold) response.reset();
  return result;
}
