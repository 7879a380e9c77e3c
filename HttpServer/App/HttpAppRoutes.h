// The route table of the web application server: every path in registration order, the
// first match wins. A row without a maker is a page still to come; it keeps its place so
// that the order never changes when it arrives.
#pragma once

#include <array>
#include <memory>

#include "HttpKit/KivHttpRequestHandler.h"

class HttpAppServer;

struct HttpAppRoute {
  const char* path;
  bool includeChildren;      // prefix row (a character prefix), else exact
  const char* handlerClass;  // the class that serves the row
  // The row's own handler object; null while the class is not built.
  std::unique_ptr<KivHttpRequestHandler> (*make)(HttpAppServer& server, const HttpAppRoute& route);
};

extern const std::array<HttpAppRoute, 35> kHttpAppRoutes;
