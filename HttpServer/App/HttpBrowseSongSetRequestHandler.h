// The sets of songs a browser opens, each in two forms: a Songs page under "/Browse" and a
// playlist (PLS, M3U, XSPF) under "/Playlist". The whole library (in four orders), one
// album, artist or genre (named by the path after its first two segments), or one music
// list of the buddy; optionally shuffled and paged. One engine; each handler is a row of
// its table.
#pragma once

#include <string>

#include "Core/Client/CatalogueQuery.h"

#include "HttpServer/HttpRequestHandler.h"

class HttpBrowsePage;

class HttpBrowseSongSetRequestHandler : public HttpRequestHandler {
 public:
  enum class Set { kAllSongs, kAlbum, kArtist, kGenre, kContainer };

  HttpBrowseSongSetRequestHandler(HttpServerBase* server, Set set) : HttpRequestHandler(server), _set(set) {}

  // 0. A path without a set name, or of another form, is 404 "File Not Found".
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;

  // A row of the sets' table.
  struct SongSet;

 private:
  // The unpaged whole library, written while it is read.
  int ReplyStreamed(HttpBrowsePage& page, const KivHttpRequest& request, KivHttpResponse& response,
                    const SongSet& set, bool browse, const std::string& name, const CatalogueOrder& order);

  const Set _set;
};

class HttpBrowseSongsRequestHandler : public HttpBrowseSongSetRequestHandler {
 public:
  explicit HttpBrowseSongsRequestHandler(HttpServerBase* server)
      : HttpBrowseSongSetRequestHandler(server, Set::kAllSongs) {}
};

class HttpBrowseByAlbumRequestHandler : public HttpBrowseSongSetRequestHandler {
 public:
  explicit HttpBrowseByAlbumRequestHandler(HttpServerBase* server)
      : HttpBrowseSongSetRequestHandler(server, Set::kAlbum) {}
};

class HttpBrowseByArtistRequestHandler : public HttpBrowseSongSetRequestHandler {
 public:
  explicit HttpBrowseByArtistRequestHandler(HttpServerBase* server)
      : HttpBrowseSongSetRequestHandler(server, Set::kArtist) {}
};

class HttpBrowseByGenreRequestHandler : public HttpBrowseSongSetRequestHandler {
 public:
  explicit HttpBrowseByGenreRequestHandler(HttpServerBase* server)
      : HttpBrowseSongSetRequestHandler(server, Set::kGenre) {}
};

class HttpBrowseByContainerRequestHandler : public HttpBrowseSongSetRequestHandler {
 public:
  explicit HttpBrowseByContainerRequestHandler(HttpServerBase* server)
      : HttpBrowseSongSetRequestHandler(server, Set::kContainer) {}
};
