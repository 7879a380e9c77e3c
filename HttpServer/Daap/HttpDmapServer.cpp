/*
 * Answers the login, logout and long-poll update requests of DMAP clients for one peer, and runs
 * the HTTP listener together with its DNS-SD announcer. The handlers registered in the constructor
 * are thin: they work on the server's session table or pass the request on to HandleUpdate, which
 * either sends a revision or holds the request. A held request comes back through HandleIdle,
 * which reads its revision-number again, so no list of waiting clients is kept here. The offline
 * grace state is separate from all this and guarded by _mutex.
 */
#include "HttpServer/Daap/HttpDmapServer.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "Config/ConfigManager.h"
#include "Core/Client/CatalogueView.h"
#include "HttpKit/KivUrlQuery.h"
#include "HttpServer/Daap/DnssdClientProcessor.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/DaapServerList.h"
#include "Xml/XProfile.h"

namespace {

constexpr char kDmapContentType[] = "application/x-dmap-tagged";

// "mupd" { "mstt" 200, "musr" revision }.
void WriteUpdate(TagOutput& out, int32_t revision) {
  // The container must be closed before the reply takes its bytes: TagOutput aborts the process
  // when a document is read with an element still open.
  out.openTag("mupd").intTag("mstt", 200).intTag("musr", static_cast<uint32_t>(revision)).closeTag();
}

// Without a configuration the limit is 256 added files. The constructor reads it once into a const
// member, so a later configuration change does not reach a running server.
uint32_t ReadMaxScanDelta() {
  return ThePeerConfig ? ThePeerConfig->GetXmlDefaults().ServerConfig.MaxScanDelta : 256;
}

class HttpDmapLoginRequestHandler : public HttpDmapRequestHandler {
 public:
  using HttpDmapRequestHandler::HttpDmapRequestHandler;
  int SetupResponse(const KivHttpRequest&, const KivHttpRequestContext&,
                    KivHttpResponse& response) override {
    const int32_t id = _server->GetSessions().Add();
    // Id 0 stands for no session, so it must not reach the client as an mlid; the client gets 503
    // instead.
    if (id == 0) {
      HttpDmapServer::SendDmapError(response, 503, "Service Unavailable");
      return kKivHttpSuccess;
    }
    KIV_INFO_LIMITED("DAAP LOGIN: session %d", id);
    TagOutput out;
    out.openTag("mlog").intTag("mstt", 200).intTag("mlid", static_cast<uint32_t>(id)).closeTag();
    HttpServerBase::SetResponseHeaders(response, true);
    HttpDmapServer::SendDmapReply(response, out);
    return kKivHttpSuccess;
  }
};

class HttpDmapLogoutRequestHandler : public HttpDmapRequestHandler {
 public:
  using HttpDmapRequestHandler::HttpDmapRequestHandler;
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                    KivHttpResponse& response) override {
    // DAAP clients send "session-id"; "sessionId" is what this server once read.
    int32_t id = 0;
    // The second spelling is tried when the first is absent or does not start with a digit. A
    // failed read leaves id alone, so the two attempts cannot mix.
    if (!ReadDmapQueryNumber(request, "session-id", id) &&
        !ReadDmapQueryNumber(request, "sessionId", id)) {
      HttpDmapServer::SendDmapError(response, 400, "Bad Request");
      return kKivHttpSuccess;
    }
    KIV_INFO_LIMITED("DAAP LOGOUT: session %lu normally logout", static_cast<unsigned long>(id));
    // The reply is the same whether or not the id names a known session, so logging out twice does
    // no harm to the client.
    _server->GetSessions().Remove(id);
    HttpServerBase::SetResponseHeaders(response, true);
    response.SetStatus(204, "OK");
    response.SetProtocol("HTTP/1.0");
    return kKivHttpSuccess;
  }
};

class HttpDmapUpdateRequestHandler : public HttpDmapRequestHandler {
 public:
  using HttpDmapRequestHandler::HttpDmapRequestHandler;
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                    KivHttpResponse& response) override {
    return _server->HandleUpdate(request, response);
  }
};

class HttpDmapIdleHandler : public KivHttpIdleHandler {
 public:
  explicit HttpDmapIdleHandler(HttpDmapServer* server) : _server(server) {}
  int OnIdle(const KivHttpRequest& request, const KivHttpRequestContext&,
             KivHttpResponse& response) override {
    return _server->HandleIdle(request, response);
  }

 private:
  HttpDmapServer* _server;
};

}  // namespace

bool ReadDmapQueryNumber(std::string_view text, int32_t& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  int64_t number = 0;
  // Clamping after each digit keeps number at or below 2147483647 before the next multiplication,
  // so a text of any length cannot overflow the int64_t. "12abc" gives 12 and "99999999999" gives
  // 2147483647.
  for (char c : text) {
    if (c < '0' || c > '9') break;
    number = std::min<int64_t>(number * 10 + (c - '0'), std::numeric_limits<int32_t>::max());
  }
  value = static_cast<int32_t>(number);
  return true;
}

bool ReadDmapQueryNumber(const KivHttpRequest& request, std::string_view name, int32_t& value) {
  const KivUrlQuery query(request.GetUrl().GetQuery());
  const std::string* text = query.GetField(name);
  return text != nullptr && ReadDmapQueryNumber(*text, value);
}

DmapUpdateDecision DecideDmapUpdate(int32_t current, int32_t requested, bool firstUpdate,
                                    uint32_t limit,
                                    const std::function<int32_t(int32_t)>& addedCount) {
  if (firstUpdate) return {false, std::max(current, 1)};
  if (requested >= current) return {true, requested};
  // Here requested is below current, so requested + 1 cannot overflow. The first step is taken
  // whatever its count, so a client that is behind moves on even when one revision alone passes
  // the limit. With requested 5, current 9, limit 256 and counts of 100, 200 and 300 for revisions
  // 6, 7 and 8, the walk stops at 8 and sends 7.
  int32_t toSend = std::min(requested + 1, current);
  for (int32_t c = toSend; c < current; ++c) {
    const int32_t count = addedCount(c);
    // A negative count means that no count could be had, as when HandleUpdate's callback finds no
    // catalogue; the walk then ends at the last revision accepted.
    if (count < 0 || static_cast<uint32_t>(count) > limit) break;
    toSend = c;
  }
  return {false, toSend};
}

HttpDmapServer::HttpDmapServer(CatalogueView* clientCache, int port, const Peer& peer, int32_t peerServerId,
                               int32_t kind)
    // No worker of its own: connections are served by the kit's threads, and the
    // processor only orders the announcer's shutdown.
    : Processor("HttpDmapServer", 0),
      HttpServerBase(HttpServerBaseSettings{.clientCache = clientCache,
                                            .port = port,
                                            .localListen = true,
                                            .keepAlive = true,
                                            .stayAlive = false,
                                            .reuseAddress = false}),
      _peer(peer),
      _peerServerId(peerServerId),
      _kind(kind),
      _maxScanDelta(ReadMaxScanDelta()) {
  KIV_ASSERT(_peerServerId != 0);
  SetMaxHeldRequests(kDmapMaxHeldUpdates);
  // Each handler keeps a plain pointer to this server, so none of them may be used after it is
  // gone.
  AddRequestHandler(std::make_unique<HttpDmapLoginRequestHandler>(this), "/login", false);
  AddRequestHandler(std::make_unique<HttpDmapLogoutRequestHandler>(this), "/logout", false);
  AddRequestHandler(std::make_unique<HttpDmapUpdateRequestHandler>(this), "/update", false);
  SetIdleHandler(std::make_unique<HttpDmapIdleHandler>(this));
}

HttpDmapServer::~HttpDmapServer() {
  // Connection threads and the announcer use this object's members: they end first.
  Shutdown();
  WaitShutdownCompletion();
}

bool HttpDmapServer::Initialize() {
  if (IsInitialized()) return true;
  KIV_INFO("HttpDmapServer:Initialize() starts");
  if (!HttpServerBase::Initialize()) {
    KIV_WARNING("Could not initialize HttpDmapServer using pre-determined port, re-trying");
    // Port 0 lets the system choose a free port, so a fixed port that is already taken does not
    // keep the library from being served.
    SetPort(0);
    if (!HttpServerBase::Initialize()) {
      KIV_ERROR("FAILURE: could not initialize HttpDmapServer");
      return false;
    }
  }
  // The announcer is given the port as it stands now, so it is built only after the listener is
  // up: the retry above may have replaced the configured port.
  _dnssdClientProcessor = std::make_unique<DnssdClientProcessor>(_peer, GetPort(), _kind);
  if (!_dnssdClientProcessor->Start()) {
    KIV_ERROR("HttpDmapServer: fail to startup Dns-SD Client processor");
    return false;
  }
  // Only a plain pointer is handed over; _dnssdClientProcessor keeps the ownership.
  AddSubProcessor(_dnssdClientProcessor.get());
  KIV_INFO("HttpDmapServer:Initialize() done");
  return Processor::Initialize();
}

void HttpDmapServer::Shutdown() {
  Stop();
  Processor::Shutdown();
}

namespace {
// Atomic because each server reads it under its own _mutex, which cannot guard a value shared
// between servers.
std::atomic<uint32_t> gOfflineGraceMs{kDmapGraceMs};
}  // namespace

void HttpDmapServer::SetOfflineGraceMs(uint32_t ms) { gOfflineGraceMs.store(ms); }

uint32_t HttpDmapServer::GetOfflineGraceMs() { return gOfflineGraceMs.load(); }

// Cancels a running grace period. The next IsReadyForShutdown() then finds the peer online and
// starts the full wait over again.
void HttpDmapServer::SetPeerOnline() {
  KivMutexLock lock(_mutex);
  if (_peerOnline) return;
  KIV_INFO("Peer went back online before HttpDmapServer has shutdown.");
  _peerOnline = true;
}

// Not a plain query: a call while the peer counts as online marks it offline and starts the grace
// period. The caller has to ask again later to get true.
bool HttpDmapServer::IsReadyForShutdown() {
  KivMutexLock lock(_mutex);
  const uint32_t now = kiv_get_time_ms();
  if (_peerOnline) {
    KIV_INFO("Peer went off line. Waiting a bit before allowing shutdown.");
    _peerOnline = false;
    _activityTime = now;
    return false;
  }
  // The unsigned difference stays right when the millisecond counter wraps: from 4294967290 to 10
  // it is 16. Equality still waits, so a grace of 15000 ends at 15001.
  if (now - _activityTime <= GetOfflineGraceMs()) {
    KIV_INFO("HttpDmapServer was not inactive long enough to shutdown");
    return false;
  }
  KIV_INFO("HttpDmapServer was inactive long enough to shutdown");
  return true;
}

// Moves the start of a running grace period to now. While the peer counts as online this does not
// change the outcome, because the first offline check overwrites the time.
void HttpDmapServer::ResetActivityTime() {
  KivMutexLock lock(_mutex);
  KIV_INFO("Resetting activity time for HttpDmapServer");
  _activityTime = kiv_get_time_ms();
}

void HttpDmapServer::SendDmapReply(KivHttpResponse& response, TagOutput& output) {
  // Must be tested before the bytes are taken: a refused document has dropped its content and
  // would go out as an empty reply.
  if (output.IsRefused()) {
    SendDmapError(response, 500, "Internal Server Error");
    return;
  }
  SendDmapReply(response, output.TakeBytes());
}

void HttpDmapServer::SendDmapReply(KivHttpResponse& response, std::string bytes) {
  KivHttpEntity& entity = response.GetEntity();
  entity.SetContentType(kDmapContentType);
  entity.SetContentEncoding("");
  // The length is read before the move below, which leaves bytes without its content.
  entity.SetContentLength(static_cast<int64_t>(bytes.size()));
  entity.SetBody(std::move(bytes));
}

void HttpDmapServer::SendDmapStream(KivHttpResponse& response, std::shared_ptr<KivInputStream> body,
                                    uint64_t length) {
  KivHttpEntity& entity = response.GetEntity();
  entity.SetContentType(kDmapContentType);
  entity.SetContentEncoding("");
  entity.SetInputStream(std::move(body));
  // The length is announced before the body has been pulled, so the stream must deliver exactly
  // this many bytes or the client misjudges where the reply ends.
  entity.SetContentLength(static_cast<int64_t>(length));
}

void HttpDmapServer::SendDmapError(KivHttpResponse& response, int status, const char* reason) {
  KIV_INFO_LIMITED("DMAP request answered %d %s", status, reason);
  response.SetStatus(status, reason);
  response.SetProtocol("HTTP/1.1");
  response.GetEntity().SetBody(std::string());
  // An explicit length of 0 tells the client that the reply is complete, which it could not
  // otherwise know on a connection that stays open.
  response.GetEntity().SetContentLength(0);
}

void HttpDmapServer::FillDaapServer(DaapServer& entry) {
  GetPeerKey(_peer, entry.name);
  // The loopback address makes the entry usable only by players on this same machine.
  entry.host = "127.0.0.1";
  entry.port = static_cast<uint32_t>(GetPort());
}

void HttpDmapServer::TouchSession(const KivHttpRequest& request) {
  int32_t id = 0;
  if (ReadDmapQueryNumber(request, "session-id", id)) _sessions.Touch(id);
}

HttpShownRevision HttpDmapServer::CurrentRevision() {
  return _revisions.Read(GetClientCache(), _peerServerId);
}

int HttpDmapServer::HandleUpdate(const KivHttpRequest& request, KivHttpResponse& response) {
  // One snapshot serves the whole decision. The callback below converts both revisions with it, so
  // the numbers compared belong to the same catalogue copy.
  const HttpShownRevision shown = CurrentRevision();
  const int32_t current = shown.current;
  int32_t requested = 1;
  ReadDmapQueryNumber(request, "revision-number", requested);
  // A client's first update is answered at once: held, a client that starts at revision 1
  // would hang while the buddy stays there, and one behind would list an old revision. So
  // is a client of the buddy's earlier catalogue: it lists the new one whole.
  int32_t session = 0;
  const bool hasSession = ReadDmapQueryNumber(request, "session-id", session);
  // Asking and marking are one call, made for every request that names a session, whatever
  // revision it asks for.
  const bool answeredBefore = hasSession && _sessions.MarkUpdateAnswered(session);
  // A new session asking with revision 1 is answered at once; when it asks with 1 again,
  // answeredBefore is true and the request is held while the current revision is 1. Without a
  // session-id, a request for revision 1 or lower counts as a first one each time.
  const bool first = (requested <= 1 && !answeredBefore) || shown.IsOfEarlierCatalogue(requested);

  const XMusicProfile* profile = nullptr;
  const DmapUpdateDecision decision =
      DecideDmapUpdate(current, requested, first, _maxScanDelta, [&](int32_t candidate) {
        CatalogueView* cache = GetClientCache();
        if (cache == nullptr) return -1;
        // Looked up for the first candidate and kept for the rest, so a request that is held or
        // answered at once costs no profile lookup.
        if (profile == nullptr) {
          const std::string* agent = request.GetHeaders().Get("User-Agent");
          profile = cache->GetXMusicProfile(agent != nullptr ? agent->c_str() : nullptr);
        }
        return cache->GetXFileAddedIdsCount(CatalogueMedia::kMusic, _peerServerId, shown.ToCopy(requested),
                                            shown.ToCopy(candidate), *profile);
      });
  if (decision.hold) {
    KIV_INFO_LIMITED("DMAP REQUEST UPDATE: subscribing for revision %d", decision.revision);
    return kKivHttpHold;
  }
  KIV_INFO_LIMITED("DMAP REQUEST UPDATE: send update for %d", decision.revision);
  sendUpdate(response, decision.revision);
  return kKivHttpSuccess;
}

int HttpDmapServer::HandleIdle(const KivHttpRequest& request, KivHttpResponse& response) {
  // Every held request waits on its own revision; each one the buddy passed is answered.
  int32_t requested = 1;
  ReadDmapQueryNumber(request, "revision-number", requested);
  const int32_t current = CurrentRevision().current;
  // Equality keeps waiting: a request for 7 stays held at 7 and is answered at 8. The reply
  // carries the current revision itself; the limit on added files that HandleUpdate applies plays
  // no part here.
  if (current <= requested) return kKivHttpHold;
  KIV_INFO("HttpDmapServer: distributeUpdates(%d) (mupd)", current);
  TagOutput out;
  WriteUpdate(out, current);
  SendDmapReply(response, out);
  return kKivHttpSuccess;
}

void HttpDmapServer::sendUpdate(KivHttpResponse& response, int32_t revision) {
  KIV_INFO(">> sendUpdate(%d) (mupd)", revision);
  TagOutput out;
  WriteUpdate(out, revision);
  SetResponseHeaders(response, true);
  SendDmapReply(response, out);
}
