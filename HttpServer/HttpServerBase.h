// The base of every HTTP server the system runs for local players and browsers: the kit
// server bound to the client side's catalogue, with the reply headers and content types
// every handler shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "HttpKit/KivHttpRequest.h"
#include "HttpKit/KivHttpResponse.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpKit/KivStream.h"
#include "HttpServer/HttpPageRenderer.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivThread/Signal1.h"

class CatalogueView;
class Peer;
class XFile;

// What a server built on the base fixes; every one of them checks the Host it is named by.
struct HttpServerBaseSettings {
  CatalogueView* clientCache = nullptr;  // not owned
  int port = 0;                        // 0: chosen at start
  bool localListen = true;
  bool keepAlive = false;
  bool stayAlive = false;
  bool reuseAddress = false;
};

class HttpServerBase : public KivHttpServer {
 public:
  explicit HttpServerBase(const HttpServerBaseSettings& settings);
  ~HttpServerBase() override;

  // Starts the server once: true when Start answered 0.
  bool Initialize();

  // Protocol "HTTP/1.1"; "DAAP-Server", "Server" and "Accept-Ranges" replaced; "Date" (and,
  // with keepAlive, "Keep-Alive") added.
  static void SetResponseHeaders(KivHttpResponse& response, bool keepAlive);
  static std::string GetContentType(int fileType);
  static void SetContentType(KivHttpResponse& response, const XFile& file);

  CatalogueView* GetClientCache() { return _clientCache; }

  // A browse page (its element tree) as the HTML its stylesheet makes of it, for browsers
  // that ask for HTML. False (nothing rendered) on a server without pages or when the
  // transform fails: the page then goes out as XML; false with html set when the page's
  // stylesheet is missing: html is the error page that says so.
  virtual bool RenderPage(const KivXmlElement& /*root*/, const std::string& /*stylesheet*/,
                          const HttpPageRenderer::Parameters& /*parameters*/,
                          std::string& /*html*/) {
    return false;
  }

  // Makes sure the buddy's client connection exists before a stream; false (logged) when
  // it could not be started. Callers go on regardless.
  bool PreCreateClientConnection(const Peer& peer);

  // The media senders. Each sets the reply's status, headers and entity; when it starts a
  // send, the content cache writes the body into `stream` (the write side of the reply's
  // ring) and the caller makes the ring's read side the body with AttachReplyBody. A reply
  // the sender answered itself (an error, a probe from memory) goes out as it is.
  // By media kind: songs to SendRemoteFile, photos to SendRemotePhoto; -1 for any other
  // kind, the reply left untouched.
  int SendRemoteMedia(const KivHttpRequest& request, KivHttpResponse& response,
                      const KivHttpRequestContext& context, std::shared_ptr<KivOutputStream> stream,
                      int32_t peerId, const Peer& peer, const XFile& file);
  // A song: profile by User-Agent, raw or transcoded, ranges, probe replies, ICY and DLNA
  // headers, then the content cache. 0.
  int SendRemoteFile(const KivHttpRequest& request, KivHttpResponse& response,
                     const KivHttpRequestContext& context, std::shared_ptr<KivOutputStream> stream,
                     int32_t peerId, const Peer& peer, const XFile& file);
  // A photo as stored or scaled to the profile ("imageSize", and "width"/"height" for
  // "customImage"). 0.
  int SendRemotePhoto(const KivHttpRequest& request, KivHttpResponse& response,
                      const KivHttpRequestContext& context, std::shared_ptr<KivOutputStream> stream,
                      int32_t peerId, const Peer& peer, const XFile& file);
  // A song's album art as JPEG, or 404 when the song or the player has none. 0.
  int SendAlbumArt(const KivHttpRequest& request, KivHttpResponse& response,
                   const KivHttpRequestContext& context, std::shared_ptr<KivOutputStream> stream,
                   int32_t peerId, const Peer& peer, const XFile& file);
  // After a sender: the ring's read side becomes the body of a 200 or 206 reply that has
  // no body of its own; any other reply goes out without it.
  static void AttachReplyBody(KivHttpResponse& response, std::shared_ptr<KivInputStream> readSide);
  // The ring a media sender writes and the reply reads. The content cache refills it when
  // half is free: a large ring wakes the cache thread once per 256 KiB sent rather than
  // per 16 KiB, and holds a whole segment.
  static constexpr uint32_t kMediaRingBytes = 512 * 1024;
  static void CreateMediaRing(std::shared_ptr<KivInputStream>& readSide,
                              std::shared_ptr<KivOutputStream>& writeSide);

  // The files the online buddies' catalogue copies hold (what "/Status" reports as
  // received): counted again once the catalogue signals a change, and at the latest
  // kReceivedKeepMs after the last count, since buddies also go offline as time passes.
  // False (count 0) when there is no catalogue or the count failed.
  static constexpr uint32_t kReceivedKeepMs = 1000;
  bool GetReceivedFileCount(uint32_t& count) KIV_EXCLUDES(_receivedMutex);

 private:
  // Held requests look again as soon as the catalogue's revisions or online set move.
  class RevisionSlot : public Slot1<int32_t> {
   public:
    explicit RevisionSlot(HttpServerBase* server) : _server(server) {}
    void Receive(const int32_t&) override {
      _server->_catalogueChanges.fetch_add(1, std::memory_order_acq_rel);
      _server->WakeHeldRequests();
    }

   private:
    HttpServerBase* _server;
  };

  CatalogueView* _clientCache;
  // Moves at every change the catalogue signals.
  std::atomic<uint64_t> _catalogueChanges{0};
  KivMutex _receivedMutex;
  bool _receivedKept KIV_GUARDED_BY(_receivedMutex) = false;
  uint64_t _receivedChanges KIV_GUARDED_BY(_receivedMutex) = 0;
  uint32_t _receivedAtMs KIV_GUARDED_BY(_receivedMutex) = 0;
  uint32_t _received KIV_GUARDED_BY(_receivedMutex) = 0;
  RevisionSlot _revisionSlot{this};
};
