// Request targets through the browse, playlist, photo and search routes of the web
// application, in process, over a small catalogue (songs, photos in folders) whose names hold markup, quotes, "%", "/", "?", invalid
// UTF-8 and control bytes. The first byte picks a route, the second whether the buddy's
// peerId, a User-Agent and a browser's Accept come first; the rest is the path suffix and
// query as sent. Only 200 or 404 may come back, with a body only on 200; a browser's page is
// the shipped stylesheets' HTML, in which no name became markup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/fuzz/ClientFuzzSupport.h"
#include "HttpServer/App/fuzz/AppFuzzSupport.h"
#include "HttpServer/App/HttpAppRoutes.h"
#include "Xml/XFile.h"

namespace {

using appfuzz::Check;

const char* const kNames[] = {"<script>alert(1)</script>", "Night/Day", "100% Hits", "Where To?", "a#b",
                              "javascript:alert(1)", "\"q\" & 'a'", "\xc3\xa9", "\xff\xfe\x01", ""};

HttpAppServer* Server() {
  static HttpAppServer* server = [] {
    appfuzz::FuzzCatalogue catalogue;
    constexpr uint32_t kCount = std::size(kNames);
    for (uint32_t i = 0; i < 30; ++i) {
      XFile file({"M", kNames[i % kCount]}, std::string(kNames[i % kCount]) + ".mp3", 1, 2, 3, false);
      file.id = i + 1;
      file.fileType = i % 3 ? FILETYPE_MP3 : FILETYPE_FLAC;
      file.SetMediaType(XMEDIA_TYPE_MUSIC);
      XMusic* music = file.GetMusic();
      music->name = kNames[i % kCount];
      music->artist = kNames[(i + 1) % kCount];
      music->album = kNames[(i + 2) % kCount];
      music->genre = kNames[(i + 3) % kCount];
      music->tracknumber = static_cast<uint16_t>(i);
      catalogue.files.push_back(file);
    }
    for (uint32_t i = 0; i < 12; ++i) {
      XFile file({kNames[i % kCount], kNames[(i + 1) % kCount]}, std::string(kNames[i % kCount]) + ".jpg", 1, 2, 3,
                 false);
      file.id = 100 + i;
      file.fileType = FILETYPE_JPEG;
      file.SetMediaType(XMEDIA_TYPE_PHOTO);
      file.GetPhoto()->title = kNames[(i + 2) % kCount];
      file.GetPhoto()->dateTaken = i * 100000000u;
      catalogue.files.push_back(file);
    }
    for (uint32_t i = 0; i < 4; ++i) catalogue.AddList(i + 1, kNames[i * 2], XPLAYLIST_MUSIC, 5, 3);
    return appfuzz::ServeCatalogue(
        "browsefuzz", "insert into PEERS (Id, Name, Location, DateLastAliveConnection) values (7, 'b', 'h', 0)",
        std::move(catalogue), KIV_WEB_FOLDER);
  }();
  return server;
}

// The rows this target covers: the browse, playlist, photo and search pages that are built.
bool Covered(const HttpAppRoute& route) {
  const std::string_view name = route.handlerClass;
  return route.make != nullptr && (name.substr(0, 10) == "HttpBrowse" || name == "HttpSearchRequestHandler");
}

std::vector<const HttpAppRoute*> BrowseRoutes() {
  std::vector<const HttpAppRoute*> routes;
  for (const HttpAppRoute& route : kHttpAppRoutes) {
    if (Covered(route)) routes.push_back(&route);
  }
  return routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpAppServer* server = Server();
  static const std::vector<const HttpAppRoute*> routes = BrowseRoutes();
  Check(!routes.empty());
  clientfuzz::Input in(data, size);
  const HttpAppRoute& aimed = *routes[in.Byte() % routes.size()];
  const uint8_t flags = in.Byte();
  std::string rest(reinterpret_cast<const char*>(data) + std::min<size_t>(size, 2), size - std::min<size_t>(size, 2));
  std::string target;
  for (const char* c = aimed.path; *c != '\0'; ++c) target += *c == ' ' ? std::string("%20") : std::string(1, *c);
  if (flags & 1) target += (flags & 2 ? "?peerId=7&" : "?peerId=4294967295&");
  target += rest;

  KivHttpRequest request;
  request._method = "GET";
  request._protocol = "HTTP/1.1";
  if (request._url.SetFromTarget(target, "127.0.0.1", 8087) != 0) return 0;
  if (flags & 4) request._headers.Set("User-Agent", flags & 8 ? "PLAYSTATION 3" : "Windows-Media-Player");
  if (flags & 16) request._headers.Set("Accept", "text/html,application/xml;q=0.9,*/*;q=0.8");
  const HttpAppRoute* found = appfuzz::RouteOf(request.GetUrl().GetPath());
  if (found == nullptr || !Covered(*found)) return 0;
  auto handler = found->make(*server, *found);
  KivHttpResponse response(200, "OK", "HTTP/1.1");
  Check(handler->SetupResponse(request, KivHttpRequestContext(), response) == 0);
  const int status = response.GetStatusCode();
  Check(status == 200 || status == 404);
  if (status == 404) Check(response.GetEntity().GetBody().empty());
  const std::string& body = response.GetEntity().GetBody();
  if (response.GetEntity().GetContentType() == "text/html; charset=utf-8") {
    Check(flags & 16);
    Check(body.rfind("<!DOCTYPE html", 0) == 0);
    Check(body.find("<script>alert") == std::string::npos);
  }
  return 0;
}
