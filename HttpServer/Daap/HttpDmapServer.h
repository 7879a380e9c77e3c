// The part of a buddy's DAAP server that does not depend on the media: a processor the peer
// server manager starts and stops, and an HTTP server on its own port answering "/login",
// "/logout" and the "/update" long poll, with the grace period of a buddy gone offline.
// The DAAP server derives from it and adds the catalogue requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "HttpKit/KivHttp.h"
#include "HttpServer/Daap/DmapSessionTable.h"
#include "HttpServer/HttpRevisionMap.h"
#include "HttpServer/HttpServerBase.h"
#include "HttpServer/Daap/TagOutput.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivThread/Processor.h"
#include "Xml/Peer.h"

class DaapServer;
class DnssdClientProcessor;
class HttpDmapServer;

// Held "/update" requests of one server; the rest of the kit's 256 connections stay for
// the other requests.
constexpr int kDmapMaxHeldUpdates = kKivHttpMaxConnections - 32;
constexpr uint32_t kDmapGraceMs = 15000;

// A query number: its leading decimal digits, saturating at 2^31 - 1. False (value left
// alone) when the field is absent or does not start with a digit.
bool ReadDmapQueryNumber(const KivHttpRequest& request, std::string_view name, int32_t& value);
bool ReadDmapQueryNumber(std::string_view text, int32_t& value);

// What an "/update" gets.
struct DmapUpdateDecision {
  bool hold = false;      // held until the buddy passes `revision`
  int32_t revision = 0;   // the revision to send, or to wait past
};
// current: the buddy's revision; requested: "revision-number" (absent: 1); firstUpdate:
// the client's first update, answered at once with the current revision (at least 1).
// A client behind gets the furthest revision up to which at most limit music files were
// added (addedCount(c): added between requested and c).
DmapUpdateDecision DecideDmapUpdate(int32_t current, int32_t requested, bool firstUpdate,
                                    uint32_t limit,
                                    const std::function<int32_t(int32_t)>& addedCount);

class HttpDmapRequestHandler : public KivHttpRequestHandler {
 public:
  explicit HttpDmapRequestHandler(HttpDmapServer* server) : _server(server) {}

 protected:
  HttpDmapServer* _server;
};

class HttpDmapServer : public Processor, public HttpServerBase {
 public:
  HttpDmapServer(CatalogueView* clientCache, int port, const Peer& peer, int32_t peerServerId, int32_t kind);
  ~HttpDmapServer() override;

  // Starts the HTTP server (once more on a chosen port when the given one fails), then the
  // announcer as a sub-processor. True at once when already initialised.
  bool Initialize() override;
  // Stops the HTTP server first, so that held requests end at once.
  void Shutdown() override;

  void SetPeerOnline();
  // The grace period: false at the first call after the buddy went offline and until more
  // than the grace (15 s unless set) has passed since.
  bool IsReadyForShutdown();
  // The grace of every server of the process, read at each check (kiv-peer-host
  // --offline-grace-ms shortens it for tests of the whole program).
  static void SetOfflineGraceMs(uint32_t ms);
  static uint32_t GetOfflineGraceMs();
  void ResetActivityTime();

  // The document as the body, "application/x-dmap-tagged", never compressed. A refused
  // document is answered 500.
  static void SendDmapReply(KivHttpResponse& response, TagOutput& output);
  static void SendDmapReply(KivHttpResponse& response, std::string bytes);
  // A reply of length bytes pulled from body while it is sent.
  static void SendDmapStream(KivHttpResponse& response, std::shared_ptr<KivInputStream> body, uint64_t length);
  // Status and reason, no body; logged.
  static void SendDmapError(KivHttpResponse& response, int status, const char* reason);
  void FillDaapServer(DaapServer& entry);

  // "/update" and the idle handler.
  int HandleUpdate(const KivHttpRequest& request, KivHttpResponse& response);
  int HandleIdle(const KivHttpRequest& request, KivHttpResponse& response);
  void sendUpdate(KivHttpResponse& response, int32_t revision);

  DmapSessionTable& GetSessions() { return _sessions; }
  // Restarts the idle time of the request's session, when it names one.
  void TouchSession(const KivHttpRequest& request);
  const Peer& GetPeer() const { return _peer; }
  int32_t GetPeerServerId() const { return _peerServerId; }
  // The revision shown to clients for the buddy's copy now; every revision a client sends
  // or is sent is a shown one.
  HttpShownRevision CurrentRevision();

 private:

  const Peer _peer;
  const int32_t _peerServerId;
  const int32_t _kind;
  const uint32_t _maxScanDelta;
  std::unique_ptr<DnssdClientProcessor> _dnssdClientProcessor;
  DmapSessionTable _sessions;
  HttpRevisionMap _revisions;

  KivMutex _mutex;
  uint32_t _activityTime KIV_GUARDED_BY(_mutex) = 0;
  bool _peerOnline KIV_GUARDED_BY(_mutex) = true;
};
