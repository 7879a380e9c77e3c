// The pages behind "All Artists", "All Albums" and "All Genres": one entry per group of a
// buddy's music with its track count and the encoded names the songs links are made of.
// One engine; each page is a row of its table.
#pragma once

#include "HttpServer/HttpRequestHandler.h"

class HttpBrowseGroupsRequestHandler : public HttpRequestHandler {
 public:
  enum class Group { kArtists, kAlbums, kGenres };

  HttpBrowseGroupsRequestHandler(HttpServerBase* server, Group group) : HttpRequestHandler(server), _group(group) {}

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;

 private:
  const Group _group;
};

class HttpBrowseArtistsRequestHandler : public HttpBrowseGroupsRequestHandler {
 public:
  explicit HttpBrowseArtistsRequestHandler(HttpServerBase* server)
      : HttpBrowseGroupsRequestHandler(server, Group::kArtists) {}
};

class HttpBrowseAlbumsRequestHandler : public HttpBrowseGroupsRequestHandler {
 public:
  explicit HttpBrowseAlbumsRequestHandler(HttpServerBase* server)
      : HttpBrowseGroupsRequestHandler(server, Group::kAlbums) {}
};

class HttpBrowseGenresRequestHandler : public HttpBrowseGroupsRequestHandler {
 public:
  explicit HttpBrowseGenresRequestHandler(HttpServerBase* server)
      : HttpBrowseGroupsRequestHandler(server, Group::kGenres) {}
};
