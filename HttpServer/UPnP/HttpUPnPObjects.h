// The content-directory objects every buddy's device registers, one row each, in the order
// that decides the dispatch: a Browse goes to the first object whose id is a prefix of the
// requested one, a Search to the first whose class matches.
#pragma once

#include <memory>
#include <span>

#include "HttpServer/UPnP/HttpUPnPExtension.h"

using HttpUPnPObjectMaker = std::unique_ptr<HttpUPnPExtension> (*)(const HttpUPnPExtension::Setup&);

struct HttpUPnPObjectRow {
  const char* objectId;   // or the prefix of the family
  const char* upnpClass;
  HttpUPnPObjectMaker maker;  // null: the row keeps its place, no object is registered
};

template <class T>
std::unique_ptr<HttpUPnPExtension> MakeUPnPObject(const HttpUPnPExtension::Setup& setup) {
  return std::make_unique<T>(setup);
}

std::span<const HttpUPnPObjectRow> HttpUPnPObjectTable();
