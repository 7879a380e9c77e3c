/*
 * Answers a request with a static file after checking its path in steps: valid UTF-8, inside the
 * route's folder by its text, and a resource folder to read from. A path that fails a step gets a
 * 404 and the method returns 0, since the response is then complete. Only a path that passes them
 * all reaches the file reply.
 */
#include "HttpServer/HttpFileRequestHandler.h"

#include "HttpKit/KivHttpFileReply.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivUtf8String.h"

namespace {

void ResourceNotFound(KivHttpResponse& response) {
  response.SetStatus(404, "File Not Found");
  response.SetProtocol("HTTP/1.0");
}

}  // namespace

HttpFileRequestHandler::HttpFileRequestHandler(HttpServerBase* server, std::string folder,
                                               FolderSource resources)
    : HttpRequestHandler(server), _folder(std::move(folder)), _resources(std::move(resources)) {}

// A non-empty file replaces the request's path but still has to pass the same folder check, so it
// must start with folder and "/".
HttpFileRequestHandler::HttpFileRequestHandler(HttpServerBase* server, std::string folder, FolderSource resources,
                                               std::string file, std::string contentType)
    : HttpRequestHandler(server),
      _folder(std::move(folder)),
      _resources(std::move(resources)),
      _file(std::move(file)),
      _contentType(std::move(contentType)) {}

int HttpFileRequestHandler::SetupResponse(const KivHttpRequest& request,
                                          const KivHttpRequestContext& /*context*/,
                                          KivHttpResponse& response) {
  const std::string& path = _file.empty() ? request.GetUrl().GetPath() : _file;
  // The string class logs invalid UTF-8 ("Invalid UTF-8 string").
  const KivUtf8String checked(path);
  if (checked.GetError() != KIV_STRING_OK) {
    ResourceNotFound(response);
    return 0;
  }
  // A file inside the folder: the route is a character prefix, so "/Stylesheet.css" and
  // "/Styles" itself reach this handler too.
  if (path.size() <= _folder.size() + 1 || path.compare(0, _folder.size(), _folder) != 0 ||
      path[_folder.size()] != '/') {
    // For "/Styles", the paths "/Styles" and "/Styles/" are too short, and "/Stylesheet.css" has
    // "h" where the slash must be.
    char escaped[512];
    KivEscapeForLog(path.data(), path.size(), escaped, sizeof escaped);
    KIV_WARNING_LIMITED("Static file: <%s> is no file of %s", escaped, _folder.c_str());
    ResourceNotFound(response);
    return 0;
  }
  // Calling an empty std::function would throw, so a missing source counts as no folder.
  const std::string resources = _resources ? _resources() : std::string();
  if (resources.empty()) {
    KIV_ERROR("Static file: no resource folder");
    ResourceNotFound(response);
    return 0;
  }
  std::string base = resources;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const int result = KivHttpFileReply::SetupResponse(request, response, base + path, base + _folder);
  // Set after the reply is made, because the status decides: 200 and 206 take the fixed type,
  // while an error or a 304 keeps its own.
  if (!_contentType.empty() && response.GetStatusCode() / 100 == 2) response.GetEntity().SetContentType(_contentType);
  return result;
}
