/*
 * Ties the web application's paths to the handlers that answer them. Each row gives a path, exact
 * or prefix matching, a handler class name, and a factory function or null. The factories share
 * one signature so that the table can hold them as plain pointers; each returns a new handler
 * owned by the caller. Rows with a null factory carry the class name alone.
 */
#include "HttpServer/HttpAppRoutes.h"

#include "Core/PeerInterface.h"
#include "HttpServer/HttpAppServer.h"
#include "HttpServer/HttpCommandRequestHandler.h"
#include "HttpServer/HttpDaapServersRequestHandler.h"
#include "HttpServer/HttpFileRequestHandler.h"
#include "HttpServer/HttpPlayRequestHandler.h"

namespace {

// The route's path doubles as the folder name: "/Styles" serves files from "/Styles" under the
// resource folder.
std::unique_ptr<KivHttpRequestHandler> MakeFile(HttpAppServer& server, const HttpAppRoute& route) {
  // The lambda keeps this pointer and asks for the folder when called, so a folder set later is
  // still seen. The server must outlive the handler.
  HttpAppServer* owner = &server;
  return std::make_unique<HttpFileRequestHandler>(&server, route.path,
                                                  [owner] { return owner->GetResourceFolder(); });
}

std::unique_ptr<KivHttpRequestHandler> MakePlay(HttpAppServer& server, const HttpAppRoute&) {
  return std::make_unique<HttpPlayRequestHandler>(&server);
}

// The shutdown function is passed on as a pointer and not called here, so making the handler stops
// nothing.
std::unique_ptr<KivHttpRequestHandler> MakeCommand(HttpAppServer& server, const HttpAppRoute&) {
  return std::make_unique<HttpCommandRequestHandler>(&server, &PeerRequestShutdown);
}

std::unique_ptr<KivHttpRequestHandler> MakeDaapServers(HttpAppServer& server,
                                                       const HttpAppRoute&) {
  return std::make_unique<HttpDaapServersRequestHandler>(&server);
}

constexpr bool kExact = false;
constexpr bool kPrefix = true;

}  // namespace

// Longer paths stand above the prefixes that also cover them: "/Browse/Container/All Artists"
// above "/Browse/Container", and "/Playlist/Container" above "/Play", its first five characters.
// Keep this order: a search from the top would otherwise stop at the shorter prefix. A new row
// needs 34 raised; a row removed without lowering it compiles but leaves an empty entry at the
// end.
const std::array<HttpAppRoute, 34> kHttpAppRoutes = {{
    {"/Browse", kExact, "HttpBrowseRootRequestHandler", nullptr},
    {"/Browse/Containers", kExact, "HttpBrowsePlaylistsRequestHandler", nullptr},
    {"/Browse/Container/All Artists", kExact, "HttpBrowseArtistsRequestHandler", nullptr},
    {"/Browse/Artist", kPrefix, "HttpBrowseByArtistRequestHandler", nullptr},
    {"/Playlist/Artist", kPrefix, "HttpBrowseByArtistRequestHandler", nullptr},
    {"/Browse/Container/All Albums", kExact, "HttpBrowseAlbumsRequestHandler", nullptr},
    {"/Browse/Album", kPrefix, "HttpBrowseByAlbumRequestHandler", nullptr},
    {"/Playlist/Album", kPrefix, "HttpBrowseByAlbumRequestHandler", nullptr},
    {"/Browse/Container/All Genres", kExact, "HttpBrowseGenresRequestHandler", nullptr},
    {"/Browse/Genre", kPrefix, "HttpBrowseByGenreRequestHandler", nullptr},
    {"/Playlist/Genre", kPrefix, "HttpBrowseByGenreRequestHandler", nullptr},
    {"/Browse/Container/All Songs", kExact, "HttpBrowseSongsRequestHandler", nullptr},
    {"/Playlist/Container/All Songs", kExact, "HttpBrowseSongsRequestHandler", nullptr},
    {"/Playlist/Container/All Albums", kExact, "HttpBrowseSongsRequestHandler", nullptr},
    {"/Playlist/Container/All Genres", kExact, "HttpBrowseSongsRequestHandler", nullptr},
    {"/Playlist/Container/All Artists", kExact, "HttpBrowseSongsRequestHandler", nullptr},
    {"/Browse/Container/All Photos", kExact, "HttpBrowsePhotosRequestHandler", nullptr},
    {"/Browse/Photos", kPrefix, "HttpBrowsePhotosRequestHandler", nullptr},
    {"/View", kPrefix, "HttpPlayRequestHandler", &MakePlay},
    {"/Browse/Container", kPrefix, "HttpBrowseByContainerRequestHandler", nullptr},
    {"/Playlist/Container", kPrefix, "HttpBrowseByContainerRequestHandler", nullptr},
    {"/Play", kPrefix, "HttpPlayRequestHandler", &MakePlay},
    {"/WMPNSSv4", kPrefix, "HttpPlayRequestHandler", &MakePlay},
    {"/Status", kExact, "HttpStatusRequestHandler", nullptr},
    {"/Search", kExact, "HttpSearchRequestHandler", nullptr},
    {"/Styles", kPrefix, "HttpFileRequestHandler", &MakeFile},
    {"/Images", kPrefix, "HttpFileRequestHandler", &MakeFile},
    {"/Scripts", kPrefix, "HttpFileRequestHandler", &MakeFile},
    {"/Shutdown", kPrefix, "HttpCommandRequestHandler", &MakeCommand},
    {"/daapservers", kPrefix, "HttpDaapServersRequestHandler", &MakeDaapServers},
    {"/xml/getpeers", kExact, "HttpXmlGetPeersRequestHandler", nullptr},
    {"/xml/getfolders", kPrefix, "HttpXmlGetFoldersRequestHandler", nullptr},
    {"/xml/getphotos", kPrefix, "HttpXmlGetPhotosRequestHandler", nullptr},
    {"/xml/getcontent", kExact, "HttpXmlGetContentRequestHandler", nullptr},
}};
