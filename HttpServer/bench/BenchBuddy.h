// What the bench servers share: the generated buddy's PEERS row, listed and present so that
// it counts as online, with the media it advertises.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Core/Client/ClientCache.h"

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
