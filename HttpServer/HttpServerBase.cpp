/*
 * Ties the HTTP kit server to the client catalogue, sets the headers replies share and keeps a
 * short-lived count of received files. When there is a catalogue, the constructor connects a slot
 * to its revision signal; each signal raises a change counter and wakes held requests.
 * GetReceivedFileCount weighs that counter and the age of its last count to decide whether to
 * count again.
 */
#include "HttpServer/HttpServerBase.h"

#include <ctime>

#include "Core/Client/CatalogueView.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Xml/Stats.h"
#include "Xml/XFile.h"

HttpServerBase::HttpServerBase(const HttpServerBaseSettings& settings)
    : KivHttpServer(KivHttpServerSettings{.port = settings.port,
                                          .localListen = settings.localListen,
                                          .keepAlive = settings.keepAlive,
                                          .rebindOnFailure = false,
                                          .maxConnections = 0,
                                          .reuseAddress = settings.reuseAddress,
                                          .stayAlive = settings.stayAlive,
                                          .checkHost = true}),
      _clientCache(settings.clientCache) {
  if (settings.port == 0) {
    KIV_INFO("Creating HttpServer object on port to be determined by server");
  } else {
    KIV_INFO("Creating HttpServer object on port %d", settings.port);
  }
  if (_clientCache != nullptr) _clientCache->GetRevisionSignal().Connect(&_revisionSlot);
}

HttpServerBase::~HttpServerBase() {
  KIV_INFO("Deleting HttpServer object on port %d", GetPort());
  // No wake arrives once this goes; connections end before the members they use go away.
  Signal1<int32_t>::Disconnect(&_revisionSlot);
  Stop();
}

bool HttpServerBase::Initialize() {
  KIV_INFO("Initializing HttpServer");
  return Start() == kKivHttpSuccess;
}

// Call it once per reply: Date and Keep-Alive are added rather than replaced, so a second call
// would repeat them.
void HttpServerBase::SetResponseHeaders(KivHttpResponse& response, bool keepAlive) {
  static const char kServerName[] = "Lumivast Media, Inc.";
  response.SetProtocol("HTTP/1.1");
  KivHttpHeaders& headers = response.GetHeaders();
  headers.Set("DAAP-Server", kServerName);
  headers.Set("Server", kServerName);
  headers.Set("Accept-Ranges", "bytes");
  char date[40] = "";
  const time_t now = time(nullptr);
  tm parts{};
  gmtime_r(&now, &parts);
  strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &parts);
  headers.Add("Date", date);
  if (keepAlive) headers.Add("Keep-Alive", "timeout=5, max=100");
}

bool HttpServerBase::GetReceivedFileCount(uint32_t& count) {
  count = 0;
  if (_clientCache == nullptr) return false;
  // Counted under the lock: polls that arrive together share one count.
  KivMutexLock lock(_receivedMutex);
  const uint64_t changes = _catalogueChanges.load(std::memory_order_acquire);
  const uint32_t now = kiv_get_time_ms();
  // The unsigned difference survives the clock's wrap: a count kept at 4294967000 and read at 200
  // is 496 ms old, still under the 1000 ms limit.
  if (_receivedKept && _receivedChanges == changes && now - _receivedAtMs < kReceivedKeepMs) {
    count = _received;
    return true;
  }
  // Cleared before counting, so a failed count leaves nothing to reuse and the next request tries
  // again.
  _receivedKept = false;
  Stats stats;
  if (!_clientCache->ComputeStats(stats)) return false;
  const MediaStats& total = stats.localTotalStats;
  _received = total.musicFiles + total.photoFiles + total.videoFiles;
  // A change signalled during the count makes the next request count again.
  _receivedChanges = changes;
  // This is the time from before the count, so the time spent counting is part of its age.
  _receivedAtMs = now;
  _receivedKept = true;
  count = _received;
  return true;
}

std::string HttpServerBase::GetContentType(int fileType) {
  const char* type = GetMimeTypeForType(fileType);
  // A type without a MIME name, null or empty, goes out as plain bytes.
  return type != nullptr && *type != '\0' ? type : "application/octet-stream";
}

void HttpServerBase::SetContentType(KivHttpResponse& response, const XFile& file) {
  response.GetHeaders().Set("Content-Type", GetContentType(file.fileType));
}
