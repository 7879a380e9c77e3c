// The base of every HTTP server the system runs for local players and browsers: the kit
// server bound to the client side's catalogue, with the reply headers and content types
// every handler shares.
#pragma once

#include <string>

#include "HttpKit/KivHttpResponse.h"
#include "HttpKit/KivHttpServer.h"

class ClientCache;
class XFile;

// What a server built on the base fixes; every one of them checks the Host it is named by.
struct HttpServerBaseSettings {
  ClientCache* clientCache = nullptr;  // not owned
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

  ClientCache* GetClientCache() { return _clientCache; }

 private:
  ClientCache* _clientCache;
};
