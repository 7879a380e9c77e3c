// What the web application's fuzz targets share: an app server for the whole run over a small
// hand-made catalogue of buddy "b - h" (id 7), and the route a request's path reaches.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/fuzz/ClientFuzzSupport.h"
#include "HttpServer/App/HttpAppRoutes.h"
#include "HttpServer/App/HttpAppServer.h"
#include "Xml/XFile.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XPlaylist.h"
#include "Xml/XPlaylistItem.h"

namespace appfuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

struct FuzzCatalogue {
  std::vector<XFile> files;
  std::vector<XPlaylist> lists;
  std::vector<XPlaylistItem> items;

  // List `id` with `count` items: item k holds file id + k * step.
  void AddList(uint32_t id, const char* name, int32_t collectionType, uint32_t count, uint32_t step) {
    XPlaylist list;
    list.id = id;
    list.name = name;
    list.collectionType = collectionType;
    lists.push_back(list);
    for (uint32_t k = 0; k < count; ++k) items.push_back(XPlaylistItem((id - 1) * 10 + k + 1, id, id + k * step));
  }
};

// The catalogue at revision 2 in a store of its own, the buddy's row written by
// peerInsertSql (id 7, "b", "h"); resources: the server's resource folder.
inline HttpAppServer* ServeCatalogue(const char* name, const char* peerInsertSql, FuzzCatalogue catalogue,
                                     const char* resources = "/nonexistent") {
  ClientCache* cache = clientfuzz::CreateCache(name, peerInsertSql);
  auto delta = std::make_unique<XFileSetDelta>();
  delta->server = Peer("b", "h");
  delta->databaseSignature = 1;
  delta->toRevision = delta->currentRevision = 2;
  delta->addedFiles = std::move(catalogue.files);
  delta->addedPlaylists = std::move(catalogue.lists);
  delta->addedPlaylistItems = std::move(catalogue.items);
  cache->ReceiveXFileSetDelta(Peer("b", "h"), std::move(delta));
  return new HttpAppServer(cache, 0, resources);
}

// The row of the route table that serves the path, as the server matches them; null for none.
inline const HttpAppRoute* RouteOf(const std::string& path) {
  for (const HttpAppRoute& route : kHttpAppRoutes) {
    const bool match =
        route.includeChildren ? path.compare(0, std::strlen(route.path), route.path) == 0 : path == route.path;
    if (match) return &route;
  }
  return nullptr;
}

}  // namespace appfuzz
