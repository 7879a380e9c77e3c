// Static files of the web application ("/Styles", "/Images", "/Scripts"): a file of the
// route's own folder under the resource folder, whole or one range. Nothing outside that
// folder is ever served: not through "..", links, a path beside the folder ("/Stylesheet.css")
// or the folder itself.
#pragma once

#include <functional>
#include <string>

#include "HttpServer/HttpRequestHandler.h"

class HttpFileRequestHandler : public HttpRequestHandler {
 public:
  // The resource folder, read at each request (empty: none, every request gets 404).
  using FolderSource = std::function<std::string()>;

  // folder: the route's path, such as "/Styles".
  HttpFileRequestHandler(HttpServerBase* server, std::string folder, FolderSource resources);
  // One fixed file of the folder whatever the path ("/favicon.ico": "/Images/favicon.ico"),
  // with its content type.
  HttpFileRequestHandler(HttpServerBase* server, std::string folder, FolderSource resources, std::string file,
                         std::string contentType);

  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;

 private:
  const std::string _folder;
  const FolderSource _resources;
  const std::string _file;  // empty: the request's path
  const std::string _contentType;
};
