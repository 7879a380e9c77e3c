/*
 * Holds the table that ties each URL path of the web application to a small factory for its
 * handler. HttpAppServer's constructor walks the rows from top to bottom, calls each row's maker
 * with the server and the row itself, and registers the result under the row's path, as an exact
 * or a prefix match. The factories run once, while the server is being constructed; requests then
 * go to the handlers they made. What a handler needs later, such as the resource folder, is
 * therefore given as a callback or through the server pointer.
 */
#include "HttpServer/App/HttpAppRoutes.h"

#include "Core/PeerInterface.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/App/HttpBrowseGroupsRequestHandler.h"
#include "HttpServer/App/HttpBrowsePhotosRequestHandler.h"
#include "HttpServer/App/HttpBrowsePlaylistsRequestHandler.h"
#include "HttpServer/App/HttpBrowseRootRequestHandler.h"
#include "HttpServer/App/HttpBrowseSongSetRequestHandler.h"
#include "HttpServer/App/HttpCommandRequestHandler.h"
#include "HttpServer/App/HttpDaapServersRequestHandler.h"
#include "HttpServer/HttpFileRequestHandler.h"
#include "HttpServer/App/HttpPlayRequestHandler.h"
#include "HttpServer/App/HttpSearchRequestHandler.h"
#include "HttpServer/App/HttpStatusRequestHandler.h"
#include "HttpServer/App/HttpXmlGetContentRequestHandler.h"
#include "HttpServer/App/HttpXmlGetFoldersRequestHandler.h"
#include "HttpServer/App/HttpXmlGetPeersRequestHandler.h"
#include "HttpServer/App/HttpXmlGetPhotosRequestHandler.h"

namespace {

// Serves the rows for "/Styles", "/Images" and "/Scripts": each gets its own handler object, told
// apart by route.path. The folder goes in as a callback instead of a string, so that a resource
// folder taken from the configuration is looked up when the handler asks and not frozen at
// construction.
std::unique_ptr<KivHttpRequestHandler> MakeFile(HttpAppServer& server, const HttpAppRoute& route) {
  // The callback outlives this call, so it keeps a pointer to the server, which has to live as
  // long as the handler does.
  HttpAppServer* owner = &server;
  return std::make_unique<HttpFileRequestHandler>(&server, route.path,
                                                  [owner] { return owner->GetResourceFolder(); });
}

// Browsers ask every site for its icon at this path: the one of Images.
std::unique_ptr<KivHttpRequestHandler> MakeFavicon(HttpAppServer& server, const HttpAppRoute&) {
  HttpAppServer* owner = &server;
  // The requested path, "/favicon.ico", does not lie under "/Images", so route.path would be of no
  // use here: the folder's path, the file and its content type are spelled out instead.
  return std::make_unique<HttpFileRequestHandler>(
      &server, "/Images", [owner] { return owner->GetResourceFolder(); }, "/Images/favicon.ico", "image/x-icon");
}

// A handler built from the server alone.
template <class Handler>
std::unique_ptr<KivHttpRequestHandler> Make(HttpAppServer& server, const HttpAppRoute&) {
  // The row is not passed on. A class registered under several paths, such as
  // HttpBrowseSongsRequestHandler with its five rows, gets a separate object for each and can tell
  // the paths apart only by the request.
  return std::make_unique<Handler>(&server);
}

// Hands over the address of PeerRequestShutdown; building the route does not call it.
std::unique_ptr<KivHttpRequestHandler> MakeCommand(HttpAppServer& server, const HttpAppRoute&) {
  return std::make_unique<HttpCommandRequestHandler>(&server, &PeerRequestShutdown);
}

// Names for includeChildren, to make the rows readable. A prefix is compared by characters and not
// by path segments: "/Play" also covers "/Playlist/Artist".
constexpr bool kExact = false;
constexpr bool kPrefix = true;

}  // namespace

// Order matters, as the first match wins: a narrower path has to stand above a prefix that covers
// it. "/Browse/Containers" and the "/Browse/Container/All ..." rows come before
// "/Browse/Container", and the "/Playlist" rows come before "/Play". The array size is repeated in
// the header and must change with it. The class name is plain text beside the maker, so the two
// have to be kept in step by hand.
const std::array<HttpAppRoute, 35> kHttpAppRoutes = {{
    {"/Browse", kExact, "HttpBrowseRootRequestHandler", &Make<HttpBrowseRootRequestHandler>},
    {"/Browse/Containers", kExact, "HttpBrowsePlaylistsRequestHandler", &Make<HttpBrowsePlaylistsRequestHandler>},
    {"/Browse/Container/All Artists", kExact, "HttpBrowseArtistsRequestHandler", &Make<HttpBrowseArtistsRequestHandler>},
    {"/Browse/Artist", kPrefix, "HttpBrowseByArtistRequestHandler", &Make<HttpBrowseByArtistRequestHandler>},
    {"/Playlist/Artist", kPrefix, "HttpBrowseByArtistRequestHandler", &Make<HttpBrowseByArtistRequestHandler>},
    {"/Browse/Container/All Albums", kExact, "HttpBrowseAlbumsRequestHandler", &Make<HttpBrowseAlbumsRequestHandler>},
    {"/Browse/Album", kPrefix, "HttpBrowseByAlbumRequestHandler", &Make<HttpBrowseByAlbumRequestHandler>},
    {"/Playlist/Album", kPrefix, "HttpBrowseByAlbumRequestHandler", &Make<HttpBrowseByAlbumRequestHandler>},
    {"/Browse/Container/All Genres", kExact, "HttpBrowseGenresRequestHandler", &Make<HttpBrowseGenresRequestHandler>},
    {"/Browse/Genre", kPrefix, "HttpBrowseByGenreRequestHandler", &Make<HttpBrowseByGenreRequestHandler>},
    {"/Playlist/Genre", kPrefix, "HttpBrowseByGenreRequestHandler", &Make<HttpBrowseByGenreRequestHandler>},
    {"/Browse/Container/All Songs", kExact, "HttpBrowseSongsRequestHandler", &Make<HttpBrowseSongsRequestHandler>},
    {"/Playlist/Container/All Songs", kExact, "HttpBrowseSongsRequestHandler", &Make<HttpBrowseSongsRequestHandler>},
    {"/Playlist/Container/All Albums", kExact, "HttpBrowseSongsRequestHandler", &Make<HttpBrowseSongsRequestHandler>},
    {"/Playlist/Container/All Genres", kExact, "HttpBrowseSongsRequestHandler", &Make<HttpBrowseSongsRequestHandler>},
    {"/Playlist/Container/All Artists", kExact, "HttpBrowseSongsRequestHandler", &Make<HttpBrowseSongsRequestHandler>},
    {"/Browse/Container/All Photos", kExact, "HttpBrowsePhotosRequestHandler", &Make<HttpBrowsePhotosRequestHandler>},
    {"/Browse/Photos", kPrefix, "HttpBrowsePhotosRequestHandler", &Make<HttpBrowsePhotosRequestHandler>},
    {"/View", kPrefix, "HttpPlayRequestHandler", &Make<HttpPlayRequestHandler>},
    {"/Browse/Container", kPrefix, "HttpBrowseByContainerRequestHandler", &Make<HttpBrowseByContainerRequestHandler>},
    {"/Playlist/Container", kPrefix, "HttpBrowseByContainerRequestHandler", &Make<HttpBrowseByContainerRequestHandler>},
    {"/Play", kPrefix, "HttpPlayRequestHandler", &Make<HttpPlayRequestHandler>},
    {"/WMPNSSv4", kPrefix, "HttpPlayRequestHandler", &Make<HttpPlayRequestHandler>},
    {"/Status", kExact, "HttpStatusRequestHandler", &Make<HttpStatusRequestHandler>},
    {"/Search", kExact, "HttpSearchRequestHandler", &Make<HttpSearchRequestHandler>},
    {"/Styles", kPrefix, "HttpFileRequestHandler", &MakeFile},
    {"/Images", kPrefix, "HttpFileRequestHandler", &MakeFile},
    {"/Scripts", kPrefix, "HttpFileRequestHandler", &MakeFile},
    {"/favicon.ico", kExact, "HttpFileRequestHandler", &MakeFavicon},
    {"/Shutdown", kPrefix, "HttpCommandRequestHandler", &MakeCommand},
    {"/daapservers", kPrefix, "HttpDaapServersRequestHandler", &Make<HttpDaapServersRequestHandler>},
    {"/xml/getpeers", kExact, "HttpXmlGetPeersRequestHandler", &Make<HttpXmlGetPeersRequestHandler>},
    {"/xml/getfolders", kPrefix, "HttpXmlGetFoldersRequestHandler", &Make<HttpXmlGetFoldersRequestHandler>},
    {"/xml/getphotos", kPrefix, "HttpXmlGetPhotosRequestHandler", &Make<HttpXmlGetPhotosRequestHandler>},
    {"/xml/getcontent", kExact, "HttpXmlGetContentRequestHandler", &Make<HttpXmlGetContentRequestHandler>},
}};
