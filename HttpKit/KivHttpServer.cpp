/*
 * Binds and listens on the server's socket, hands the server to the process-wide connection loop,
 * takes everything down again, and routes requests to their handlers. Start settles the port and
 * prepares the listener and the connection core before it attaches to the loop. Stop reverses
 * this: it wakes the blocked workers, detaches from the loop, waits for the worker count to reach
 * zero, and only then frees the connections. ProcessHttpRequest answers a new request through the
 * first matching route, and ProcessIdleRequest asks again about one that a handler held.
 */
#include "HttpKit/KivHttpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>

#include <random>

#include "HttpKit/KivHttpHostCheck.h"
#include "HttpKit/KivHttpServerConnection.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"

namespace {

constexpr int kPortTries = 100;
constexpr uint32_t kFirstChosenPort = 50000;
constexpr uint32_t kChosenPortCount = 15000;

// A stream time-out reaches callers that compare it with the kit's.
static_assert(static_cast<int>(kKivStreamTimeout) == static_cast<int>(kKivHttpTimeout));

// One instance serves every server of the process, so the engine is locked: drawing a number
// changes its state, and two servers may start on different threads.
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

}  // namespace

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

// During destruction a virtual call runs this class's Stop, not an override in a derived class.
// After an explicit Stop it returns at once, because _listening is false.
KivHttpServer::~KivHttpServer() { Stop(); }

int KivHttpServer::GetPort() { return _port; }

// The handler is taken by value, so a refused one is deleted on return. Requests look through
// _routes without a lock, so routes must be added before Start.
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

// Returns a listening descriptor that the caller owns, or -1 with nothing left open.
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
  // Binds every interface even for a local listener; _localListen takes effect in AcceptNew, once
  // the client's address is known.
  const sockaddr_in address =
      SocketUtilities::MakeSockAddrHostOrder(INADDR_ANY, static_cast<uint16_t>(port));
  if (KivSockets().Bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      KivSockets().Listen(fd, SOMAXCONN) != 0) {
    // Only a debug line, since Start may go on to other ports. It comes before the close, which
    // could change errno.
    KIV_DEBUG("HTTP server: cannot bind or listen on port %d (errno %d)", port, errno);
    SocketUtilities::CloseSocket(fd);
    return -1;
  }
  return fd;
}

int KivHttpServer::Start() {
  if (_listening) return kKivHttpFailure;
  int fd = -1;
  // A fixed port gets one try. If that fails, _rebindOnFailure decides between giving up and
  // falling through to the random ports below.
  if (_port != 0) {
    fd = BindPort(_port);
    if (fd == -1) {
      KIV_ERROR("HTTP server: cannot bind port %d", _port);
      if (!_rebindOnFailure) return kKivHttpFailure;
    }
  }
  for (int attempt = 0; fd == -1 && attempt < kPortTries; ++attempt) {
    const uint32_t r = KivSeam<KivHttpPortSource>::Get().NextRandom();
    // The remainder keeps the port in range: r = 4294967295 leaves 2295, giving port 52295. A port
    // already in use just costs one attempt.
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
  // AcceptNew accepts until EAGAIN, so a blocking listener would stall the loop that all servers
  // share.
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
  // The port really bound replaces the setting, so GetPort reports it and a later Start asks for
  // the same port first.
  _port = ntohs(bound.sin_port);
  _listenFd = fd;
  {
    KivMutexLock lock(_mutex);
    // An earlier Stop leaves both flags true; they must be cleared before the loop can hand work
    // to new workers.
    _stopping = false;
    _stoppingSeen = false;
  }
  // Must exist before Attach, as does _listenFd: the loop's first round may come at once and uses
  // both.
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

thread_local KivHttpServer* kivhttpserver::tServing = nullptr;

KivHttpServer::StopNotice::StopNotice(ReplyStartSignal& signal) : _server(kivhttpserver::tServing), _signal(signal) {
  if (_server == nullptr) return;
  // The check and the insert share one lock hold, as do Stop's flag and its pass over the notices.
  // A signal is therefore either told here or found by Stop, never missed between the two.
  KivMutexLock lock(_server->_mutex);
  if (_server->_stopping) _signal.Note(ReplyStart::kEnded);
  _server->_stopNotices.insert(&_signal);
}

KivHttpServer::StopNotice::~StopNotice() {
  if (_server == nullptr) return;
  KivMutexLock lock(_server->_mutex);
  _server->_stopNotices.erase(&_signal);
}

int KivHttpServer::Stop() {
  if (!_listening) return kKivHttpSuccess;
  {
    // These sockets are shut down but not closed, because workers still use the descriptors and a
    // closed number could be reused for another connection.
    KivMutexLock lock(_mutex);
    _stopping = true;
    _stoppingSeen = true;
    // Shutting a socket down wakes the waits on it.
    for (int fd : _active) KivSockets().Shutdown(fd, SHUT_RDWR);
    for (KivInputStream* body : _bodies) body->Interrupt();
    for (ReplyStartSignal* signal : _stopNotices) signal->Note(ReplyStart::kEnded);
    _workCondition.Broadcast();
  }
  // Called without _mutex, which the loop's own rounds take.
  KivHttpConnectionLoop::Instance().Detach(this);
  {
    KivMutexLock lock(_mutex);
    while (_threadCount > 0) _threadsCondition.Wait(_mutex);
    // The queues hold plain pointers to connections, so they are emptied before the connections
    // are freed below.
    _jobs.clear();
    _returned.clear();
    _pendingRounds.clear();
    _heldCount = 0;
    _connectionCount = 0;
  }
  JoinEndedThreads();
  // Neither the loop nor any worker uses the connections now: all close here.
  for (auto& [id, connection] : _connectionsById) {
    // A worker that closed its socket has set fd to -1 and already counted the connection out.
    if (connection->fd == -1) continue;
    SocketUtilities::CloseSocket(connection->fd);
    KivHttpConnectionLoop::Instance().CountClosed();
  }
  _connectionsById.clear();
  _closed.clear();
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

// The first match wins, so a narrow route must be added before a wider one. With includeChildren
// the test is a plain prefix: "/a" matches "/a/b" and also "/abc".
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
  // An empty response tells the caller that the request is held. Any other result sends the
  // response as the handler left it.
  if (result == kKivHttpHold) response.reset();
  return kKivHttpSuccess;
}

int KivHttpServer::ProcessIdleRequest(const KivHttpRequest& request,
                                      const KivHttpRequestContext& context,
                                      std::unique_ptr<KivHttpResponse>& response,
                                      bool& headersOnly) {
  // Leaves response empty, which ends the held request without a reply.
  if (_idleHandler == nullptr) return kKivHttpSuccess;
  response = std::make_unique<KivHttpResponse>(200, "OK", "HTTP/1.0");
  response->GetHeaders().Set("Server", kDefaultServerHeader);
  headersOnly = false;
  const int result = _idleHandler->OnIdle(request, context, *response);
  if (result == kKivHttpHold) response.reset();
  // Unlike ProcessHttpRequest, passes the handler's result on, so the caller can tell another hold
  // from an answer.
  return result;
}
