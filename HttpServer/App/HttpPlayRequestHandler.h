// The media links of the web application: "/Play/<peer>/<file>" (a buddy's song), "/View/..."
// (a photo) and "/WMPNSSv4/..." (a song, or with albumArt=true its album art, for media-connect
// clients). Finds the record in the catalogue copy and hands it to the server's senders, whose
// ring becomes the reply body.
#pragma once

#include "HttpServer/HttpRequestHandler.h"

class HttpPlayRequestHandler : public HttpRequestHandler {
 public:
  // Album art is addressed by the song's id with this bit set.
  static constexpr uint32_t kAlbumArtBit = 0x40000000;

  explicit HttpPlayRequestHandler(HttpServerBase* server) : HttpRequestHandler(server) {}

  // 0; a refusal is 404 "File Not Found" "HTTP/1.0" without a body.
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;
};
