// What the bench servers share: the generated buddy's PEERS row, listed and present so that
// it counts as online, with the media it advertises.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Xml/PeerWithState.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/CatalogueGenerator.h"

// False (with a message) when the row cannot be written.
inline bool AddListedBenchBuddy(const std::string& folder, int32_t peerId, const char* name, const char* location,
                                int mediaTypes) {
  sqlite3* db = nullptr;
  const std::string file = folder + "/" + ClientCache::DATABASE_NAME;
  const std::string insert =
      "insert or ignore into PEERS (Id, Name, Location, DateLastAliveConnection, "
      "DateLastSeenOnConnectionServer, XmppPresence, AdvertisedDatabaseSignature, MediaTypes) values (" +
      std::to_string(peerId) + ", '" + name + "', '" + location + "', 0, strftime('%s', 'now') + 86400, 1, 1, " +
      std::to_string(mediaTypes) + ")";
  const bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) fprintf(stderr, "cannot add the buddy: %s\n", db ? sqlite3_errmsg(db) : "no database");
  sqlite3_close(db);
  return ok;
}

// The generated buddy listed by the connection server with its catalogue's revision (so
// online), then its whole catalogue received; `adjust` sees each delta first. Its revision.
inline int32_t LoadGeneratedBenchBuddy(ClientCache& cache, const kivtest::CatalogueSpec& spec,
                                       const std::function<void(XFileSetDelta&)>& adjust = {}) {
  const kivtest::CatalogueGenerator generator(spec);
  PeerState state;
  state.databaseSignature = spec.signature;
  state.databaseRevision = generator.GetRevision();
  state.mediaTypes = 3;
  std::vector<PeerWithState> listed{PeerWithState(spec.serverName.c_str(), spec.serverLocation.c_str(), state)};
  cache.ReceivePeerServersWithState(listed);
  const Peer peer(spec.serverName.c_str(), spec.serverLocation.c_str());
  for (auto& delta : generator.MakeDeltas()) {
    if (adjust) adjust(*delta);
    cache.ReceiveXFileSetDelta(peer, std::move(delta));
  }
  return cache.GetRevisionByPeerId(ClientCache::makePeerId(peer));
}
