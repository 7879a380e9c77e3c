#include "HttpKit/KivHttpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "HttpKit/KivFileStream.h"
#include "HttpKit/KivHttpHostCheck.h"
#include "HttpKit/KivHttpRequestReader.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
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

// Sends everything; false when the client is gone or the write timed out. more: bytes follow
// at once (the kernel joins them into full segments).
bool SendAll(int fd, const char* data, size_t size, bool more = false) {
  while (size > 0) {
    const ssize_t n = KivSockets().Send(fd, data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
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
  return _threadCount;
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
  _port = ntohs(bound.sin_port);
  _listenFd = fd;
  {
    KivMutexLock lock(_mutex);
    _stopping = false;
  }
  const int error = KivGetThreadSystem().Create(&_listenThread, &KivHttpServer::ListenBody, this);
  if (error != 0) {
    KIV_ERROR("HTTP server: cannot start the listener thread (error %d)", error);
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
    // Shutting a socket down wakes the poll waiting on it.
    KivSockets().Shutdown(_listenFd, SHUT_RDWR);
    for (int fd : _active) KivSockets().Shutdown(fd, SHUT_RDWR);
    for (KivInputStream* body : _bodies) body->Interrupt();
    for (int fd : _pending) SocketUtilities::CloseSocket(fd);
    _connections -= static_cast<int>(_pending.size());
    _pending.clear();
    _workCondition.Broadcast();
    _stopCondition.Broadcast();
  }
  KivGetThreadSystem().Join(_listenThread, nullptr);
  {
    KivMutexLock lock(_mutex);
    while (_threadCount > 0) _threadsCondition.Wait(_mutex);
  }
  JoinEndedThreads();
  SocketUtilities::CloseSocket(_listenFd);
  _listenFd = -1;
  _listening = false;
  KIV_INFO("HTTP server on port %d stopped", _port);
  return kKivHttpSuccess;
}

void* KivHttpServer::ListenBody(void* self) {
  static_cast<KivHttpServer*>(self)->ListenLoop();
  return nullptr;
}

void* KivHttpServer::ConnectionBody(void* self) {
  static_cast<KivHttpServer*>(self)->ConnectionLoop();
  return nullptr;
}

void KivHttpServer::ListenLoop() {
  // The listening socket is non-blocking: under load, accepts follow each other without a
  // poll in between (Linux: accepted sockets do not inherit O_NONBLOCK).
  bool wait = true;
  while (!IsStopping()) {
    if (wait && WaitReadable(_listenFd, _times.acceptWaitMs) == 0) continue;
    if (IsStopping()) break;
    sockaddr_in remote{};
    socklen_t length = sizeof remote;
    const int fd = KivSockets().Accept(_listenFd, reinterpret_cast<sockaddr*>(&remote), &length);
    wait = fd == -1;
    if (fd == -1) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        continue;
      }
      if (!IsStopping()) KIV_ERROR("HTTP server: accept failed (errno %d)", errno);
      break;
    }
    sockaddr_in local{};
    length = sizeof local;
    KivSockets().GetSockName(fd, reinterpret_cast<sockaddr*>(&local), &length);
    if (_localListen && !IsAcceptable(local, remote)) {
      KIV_INFO("HTTP server: refused %s (not on the local network)", AddressText(remote).c_str());
      SocketUtilities::CloseSocket(fd);
      continue;
    }
    JoinEndedThreads();
    Dispatch(fd);
  }
}

bool KivHttpServer::IsAcceptable(const sockaddr_in& local, const sockaddr_in& remote) {
  const uint32_t localAddress = ntohl(local.sin_addr.s_addr);
  const uint32_t remoteAddress = ntohl(remote.sin_addr.s_addr);
  if ((localAddress >> 8) == (remoteAddress >> 8)) return true;
  return AddressText(remote) == "127.0.0.1";
}

void KivHttpServer::Dispatch(int fd) {
  KivMutexLock lock(_mutex);
  if (_stopping) {
    SocketUtilities::CloseSocket(fd);
    return;
  }
  if (_connections >= kKivHttpMaxConnections) {
    const uint32_t now = kiv_get_time_ms();
    if (!_capWarned || now - _lastCapWarningMs >= kCapWarningIntervalMs) {
      KIV_WARNING("HTTP server on port %d: %d connections already, closing a new one", _port,
                  kKivHttpMaxConnections);
      _capWarned = true;
      _lastCapWarningMs = now;
    }
    SocketUtilities::CloseSocket(fd);
    return;
  }
  ++_connections;
  _pending.push_back(fd);
  if (_idleThreads >= static_cast<int>(_pending.size())) {
    _workCondition.Signal();
    return;
  }
  pthread_t thread{};
  const int error = KivGetThreadSystem().Create(&thread, &KivHttpServer::ConnectionBody, this);
  if (error != 0) {
    KIV_ERROR("HTTP server: cannot start a connection thread (error %d)", error);
    _pending.pop_back();
    --_connections;
    SocketUtilities::CloseSocket(fd);
    return;
  }
  ++_threadCount;
}

void KivHttpServer::JoinEndedThreads() {
  std::vector<pthread_t> ended;
  {
    KivMutexLock lock(_mutex);
    ended.swap(_endedThreads);
  }
  for (pthread_t thread : ended) KivGetThreadSystem().Join(thread, nullptr);
}

void KivHttpServer::ConnectionLoop() {
  KivMutexLock lock(_mutex);
  for (;;) {
    while (_pending.empty() && !_stopping) {
      ++_idleThreads;
      const int waited = _workCondition.TimedWait(_mutex, _times.threadKeepMs);
      --_idleThreads;
      if (waited == ETIMEDOUT && _pending.empty()) break;
    }
    if (_pending.empty() || _stopping) break;
    const int fd = _pending.front();
    _pending.pop_front();
    _active.insert(fd);
    {
      KivMutexUnlock unlock(_mutex);
      ServeConnection(fd);
    }
    _active.erase(fd);
    SocketUtilities::CloseSocket(fd);
    --_connections;
  }
  --_threadCount;
  _endedThreads.push_back(pthread_self());
  _threadsCondition.Broadcast();
}

int KivHttpServer::ReadMore(int fd, KivHttpRequestReader& reader, uint32_t& lastByteMs,
                            uint32_t& headStartMs) {
  for (;;) {
    const int ready = WaitReadable(fd, _times.readTimeoutMs);
    if (IsStopping()) return 0;
    if (ready < 0) return -1;
    // A request must be complete within its deadline, however slowly its bytes drip in.
    const uint32_t now = kiv_get_time_ms();
    if (reader.HasPartialRequest() && now - headStartMs >= _times.headDeadlineMs) {
      KIV_WARNING("HTTP server: request incomplete after %u ms, closing", _times.headDeadlineMs);
      return 0;
    }
    if (ready == 0) {
      // Under stayAlive a partial request is kept across read time-outs.
      if (!_stayAlive) return 0;
      if (now - lastByteMs >= _times.idleConnectionMs) {
        KIV_INFO("HTTP server: no request for %u ms, closing", _times.idleConnectionMs);
        return 0;
      }
      continue;
    }
    size_t room = 0;
    char* space = reader.GetSpace(room);
    if (room == 0) return -1;
    const ssize_t count = KivSockets().Recv(fd, space, room, 0);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) return count == 0 ? 0 : -1;
    const uint32_t readMs = kiv_get_time_ms();
    if (!reader.HasPartialRequest()) headStartMs = readMs;
    lastByteMs = readMs;
    reader.Commit(static_cast<size_t>(count));
    return 1;
  }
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
  KIV_WARNING("HTTP server: refused a request from %s naming another host <%s> (403)",
              AddressText(context.remoteAddress).c_str(),
              KivEscapedForLog(absoluteTarget || host == nullptr ? request.GetUrl().GetHost() : *host, 512).c_str());
  return false;
}

void KivHttpServer::ServeConnection(int fd) {
  KivHttpRequestContext context;
  socklen_t length = sizeof context.localAddress;
  KivSockets().GetSockName(fd, reinterpret_cast<sockaddr*>(&context.localAddress), &length);
  length = sizeof context.remoteAddress;
  KivSockets().GetPeerName(fd, reinterpret_cast<sockaddr*>(&context.remoteAddress), &length);
  SocketUtilities::SetSendTimeout(fd, static_cast<int>((_times.writeTimeoutMs + 999) / 1000));
  // A reply's last segment must not wait for the client's delayed ACK of the one before
  // (40 ms a request on a kept-alive connection).
  const int on = 1;
  KivSockets().SetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  KivHttpRequestReader reader;
  uint32_t lastByteMs = kiv_get_time_ms();
  uint32_t headStartMs = lastByteMs;
  for (;;) {
    KivHttpRawRequest raw;
    const int next = reader.Next(raw);
    if (next == KivHttpRequestReader::kError) {
      KIV_WARNING("HTTP server: bad request from %s (%d): %s", AddressText(context.remoteAddress).c_str(),
                  kKivHttpInvalidRequestLine, KivEscapedForLog(reader.GetError(), 512).c_str());
      return;
    }
    if (next == KivHttpRequestReader::kNeedMore) {
      if (ReadMore(fd, reader, lastByteMs, headStartMs) != 1) return;
      continue;
    }
    if (reader.HasPartialRequest()) headStartMs = kiv_get_time_ms();

    KivHttpRequest request;
    const bool http10 = raw.version == 10;
    bool absoluteTarget = false;
    if (!BuildRequest(raw, context, request, absoluteTarget)) {
      KIV_WARNING("HTTP server: unparsable URI <%s> (%d)", KivEscapedForLog(raw.target, 512).c_str(),
                  kKivHttpInvalidRequestLine);
      return;
    }
    if (!IsHostAcceptable(request, absoluteTarget, context)) {
      KivHttpResponse refusal(403, "Forbidden", "HTTP/1.1");
      WriteResponse(fd, refusal, true, false);
      return;
    }
    const std::string* connection = request.GetHeaders().Get("Connection");
    bool persistent = http10 ? (connection && KivHttpHeaders::NamesEqual(*connection, "keep-alive"))
                             : !(connection && KivHttpHeaders::NamesEqual(*connection, "close"));

    std::unique_ptr<KivHttpResponse> response;
    bool headersOnly = false;
    if (ProcessHttpRequest(request, context, response, headersOnly) != kKivHttpSuccess) return;
    if (!response && !HoldRequest(fd, request, context, response, headersOnly)) return;

    const std::string* replyConnection = response->GetHeaders().Get("Connection");
    if (replyConnection != nullptr && *replyConnection != "keep-alive") persistent = false;
    // A body of unknown length ends with the connection.
    const bool closing = !(_keepAlive && persistent) ||
                         response->GetEntity().GetContentLength() == KivHttpEntity::kLengthUnknown;
    if (!WriteResponse(fd, *response, closing, headersOnly)) return;
    if (closing && response->HasWrittenCallback()) AwaitClientClose(fd);
    response->RunWrittenCallback();
    if (closing || IsStopping()) return;
  }
}

int KivHttpServer::GetHeldRequestCount() {
  KivMutexLock lock(_mutex);
  return _heldCount;
}

void KivHttpServer::WakeHeldRequests() {
  KivMutexLock lock(_mutex);
  ++_holdWakes;
  _stopCondition.Broadcast();
}

bool KivHttpServer::AdmitHold(std::unique_ptr<KivHttpResponse>& response) {
  KivMutexLock lock(_mutex);
  if (_maxHeldRequests <= 0 || _heldCount < _maxHeldRequests) {
    ++_heldCount;
    return true;
  }
  const uint32_t now = kiv_get_time_ms();
  if (!_holdWarned || now - _lastHoldWarningMs >= kCapWarningIntervalMs) {
    KIV_WARNING("HTTP server on port %d: %d requests held already, answering 503", _port,
                _maxHeldRequests);
    _holdWarned = true;
    _lastHoldWarningMs = now;
  }
  response = std::make_unique<KivHttpResponse>(503, "Service Unavailable", "HTTP/1.1");
  response->GetHeaders().Set("Retry-After", "5");
  response->GetHeaders().Set("Connection", "close");
  return false;
}

bool KivHttpServer::HoldRequest(int fd, const KivHttpRequest& request,
                                const KivHttpRequestContext& context,
                                std::unique_ptr<KivHttpResponse>& response, bool& headersOnly) {
  if (!AdmitHold(response)) return true;
  struct Release {
    KivHttpServer* server;
    ~Release() {
      KivMutexLock lock(server->_mutex);
      --server->_heldCount;
    }
  } release{this};
  KivHttpRequestContext held = context;
  held.holdStartMs = kiv_get_time_ms();
  if (held.holdStartMs == 0) held.holdStartMs = 1;
  uint64_t seenWakes = 0;
  {
    KivMutexLock lock(_mutex);
    seenWakes = _holdWakes;
  }
  // The idle handler is asked at once, then after each interval or wake, until it answers.
  // A wake that came while the handler was asked skips the next wait.
  for (bool first = true;; first = false) {
    if (!first) {
      KivMutexLock lock(_mutex);
      if (!_stopping && _holdWakes == seenWakes) {
        _stopCondition.TimedWait(_mutex, _times.holdIntervalMs);
      }
      seenWakes = _holdWakes;
    }
    if (IsStopping()) return false;
    // A client that left would otherwise keep this thread until the handler answers.
    if (PeerClosed(fd)) {
      KIV_DEBUG("HTTP server: client of a held request left");
      return false;
    }
    if (ProcessIdleRequest(request, held, response, headersOnly) != kKivHttpHold) break;
  }
  return response != nullptr;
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
    head.append(entity.GetBody());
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
