// The server's worker pool (a thread per request at most, idle ones kept a while) and what a
// worker does with a connection: its requests built, checked and routed, and those
// pipelined after them.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "HttpKit/KivHttpHostCheck.h"
#include "HttpKit/KivHttpRequestReader.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpKit/KivHttpServerConnection.h"
#include "Shared/KivBase/KivClientScope.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/KivOpt/UserPreferences.h"
#include "Shared/KivThread/KivThreadSystem.h"

using kivhttpserver::AddressText;
using kivhttpserver::SlowSendNotice;
using kivhttpserver::tSlowSend;

namespace {

// "http 8080", "http-w 8080": one server's threads told apart in top -H.
void NameThread(const char* role, int port) {
  char name[16];
  snprintf(name, sizeof name, "%s %d", role, port);
  pthread_setname_np(pthread_self(), name);
}

// A kept-alive client often sends its next request as soon as it has the reply (a player's
// next piece, a page's next asset): the worker waits this long for it before the loop takes
// the connection back. Each hand-off to the loop and back wakes two threads, which cost a
// small request more than its reply.
constexpr int kNextRequestWaitMs = 2;

enum class NextBytes { kNone, kRead, kGone };

// The client's next bytes within kNextRequestWaitMs, read into the reader; kGone when the
// client closed or the connection failed (Stop and eviction shut the socket down).
NextBytes AwaitNextBytes(int fd, KivHttpRequestReader& reader) {
  pollfd entry{fd, POLLIN, 0};
  if (KivSockets().Poll(&entry, 1, kNextRequestWaitMs) <= 0) return NextBytes::kNone;
  size_t room = 0;
  char* space = reader.GetSpace(room);
  const ssize_t count = KivSockets().Recv(fd, space, room, MSG_DONTWAIT);
  if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
    return NextBytes::kNone;
  }
  if (count <= 0) return NextBytes::kGone;
  reader.Commit(static_cast<size_t>(count));
  return NextBytes::kRead;
}

}  // namespace

int KivHttpServer::GetThreadCount() {
  KivMutexLock lock(_mutex);
  // An idle thread past its keep time is on its way out (a jump of a test's clock may have
  // ended its wait before it could leave): not counted.
  const auto ending = _idleEnds.upper_bound(kiv_get_time_ms64());
  return _threadCount - static_cast<int>(std::distance(_idleEnds.begin(), ending));
}

bool KivHttpServer::IsStopping() { return _stoppingSeen.load(std::memory_order_acquire); }

void* KivHttpServer::WorkerBody(void* self) {
  auto* server = static_cast<KivHttpServer*>(self);
  NameThread("http-w", server->_port);
  server->WorkerLoop();
  return nullptr;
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
      kivhttpserver::tServing = this;
      outcome = Serve(*connection);
      kivhttpserver::tServing = nullptr;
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
  // What the requests take of shared places (listing cursors and slots) counts against
  // their address.
  const KivClientScope client(AddressText(connection.context.remoteAddress));
  bool closing = false;
  bool held = false;
  bool ok = connection.heldRequest != nullptr ? HoldRound(connection, closing, held)
                                              : ServeRequest(connection, closing, held);
  for (;;) {
    if (!ok) return Outcome::kClose;
    if (held) return Outcome::kHold;
    if (closing || IsStopping()) return Outcome::kClose;
    // A request pipelined after this one is served at once, and so is one that comes within
    // a moment; a later one, or a part of one, waits in the loop with no worker held.
    int next = connection.reader.Next(connection.raw);
    if (next == KivHttpRequestReader::kNeedMore && !connection.reader.HasPartialRequest()) {
      const NextBytes bytes = AwaitNextBytes(connection.fd, connection.reader);
      if (bytes == NextBytes::kGone) return Outcome::kClose;
      if (bytes == NextBytes::kRead) next = connection.reader.Next(connection.raw);
    }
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
