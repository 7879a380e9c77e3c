// The writer's side of the peer list from the connection server: a PEERS row made or
// updated per listed peer whose media the local side wants, a copy started again when the
// media change, and the stamps of the peers the owner holds a connection to.
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core/Client/CataloguePeerRows.h"
#include "Core/Client/CatalogueWriter.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientClock.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "Core/Client/TestBuddy.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/SqliteDatabase.h"
#include "Xml/BuddyList.h"
#include "Xml/PeerWithState.h"

namespace {

constexpr int32_t kMediaMusicAndPhoto = BUDDY_MEDIA_MUSIC | BUDDY_MEDIA_PHOTO;

// What the connection server reports of a peer: written when the row is made and on every
// listing, these columns then the file counts. Unsigned values keep their value (a revision
// compares with the stored one).
struct StateColumn {
  const char* name;
  int64_t (*value)(const PeerState& state);
};
const StateColumn kStateColumns[] = {
    {"AdvertisedDatabaseSignature", [](const PeerState& s) -> int64_t { return s.databaseSignature; }},
    {"AdvertisedDatabaseRevision", [](const PeerState& s) -> int64_t { return s.databaseRevision; }},
    {"PeerLoad", [](const PeerState& s) -> int64_t { return s.peerLoad; }},
    {"ConnectionServerIP", [](const PeerState& s) -> int64_t { return s.connectionServerIP; }},
    {"ConnectionServerTCPPort", [](const PeerState& s) -> int64_t { return s.connectionServerTCPPort; }},
    {"ConnectionServerUDPPort", [](const PeerState& s) -> int64_t { return s.connectionServerUDPPort; }},
};

// The counts but the kinds (the first), which the row takes from what the local side wants.
constexpr std::span<const PeerState::Field> kFileCounts = std::span(PeerState::kFields).subspan(1);

// Id, name, location, UUID, first seen, media types, then the state.
const std::string& InsertPeerSql() {
  static const std::string sql = [] {
    std::string columns =
        "insert into PEERS (Id, Name, Location, UUID, DateLastSeenOnConnectionServer, MediaTypes, "
        "DateLastAliveConnection, DateLastUpdateRequest, DateLastUpdate, DateLastUse, XmppPresence, "
        "XmppPresenceDate, NeedMoreDelta";
    std::string values = ") values (?, ?, ?, ?, ?, ?, 0, 0, 0, 0, 0, 0, 1";
    for (const StateColumn& column : kStateColumns) {
      columns += std::string(", ") + column.name;
      values += ", ?";
    }
    for (const PeerState::Field& count : kFileCounts) {
      columns += std::string(", ") + count.column;
      values += ", ?";
    }
    return columns + values + ")";
  }();
  return sql;
}

// Last seen, media types, the state, then the row's id.
const std::string& UpdatePeerSql() {
  static const std::string sql = [] {
    std::string text = "update PEERS set DateLastSeenOnConnectionServer = ?, MediaTypes = ?";
    for (const StateColumn& column : kStateColumns)
      text += std::string(", ") + column.name + " = ?";
    for (const PeerState::Field& count : kFileCounts) text += std::string(", ") + count.column + " = ?";
    return text + " where Id = ?";
  }();
  return sql;
}

// Binds the state from parameter index first; the index after the last one, 0 on failure.
int BindState(DatabaseStatement& statement, int first, const PeerState& state) {
  for (const StateColumn& column : kStateColumns) {
    if (!statement.BindInt64(first++, column.value(state))) return 0;
  }
  for (const PeerState::Field& count : kFileCounts) {
    if (!statement.BindInt64(first++, state.*count.member)) return 0;
  }
  return first;
}

}  // namespace

int32_t CatalogueWriter::requiredMediaTypes(const PeerWithState& entry,
                                            const BuddyList& buddies) const {
  const int32_t allowed = entry.peer.screenName == _localPeer.screenName
                              ? kMediaMusicAndPhoto
                              : buddies.GetMediaTypes(entry.peer.screenName);
  return static_cast<int32_t>(entry.peerState.mediaTypes) & allowed & kMediaMusicAndPhoto;
}

uint32_t CatalogueWriter::catalogueRequestMediaTypes(const std::string& screenName,
                                                     int32_t storedMediaTypes) const {
  return screenName == _localPeer.screenName ? kMediaMusicAndPhoto
                                             : static_cast<uint32_t>(storedMediaTypes);
}

bool CatalogueWriter::isLocalPeerServerListed(const std::vector<PeerWithState>& peers) const {
  for (const PeerWithState& entry : peers) {
    if (entry.peer.screenName == _localPeer.screenName &&
        entry.peer.location == _localPeer.location && entry.peerState.databaseRevision > 1) {
      return true;
    }
  }
  return false;
}

void CatalogueWriter::ReceivePeerServersWithState(std::vector<PeerWithState>& peers) {
  // The buddy list comes from the configuration, read before this cache's lock.
  BuddyList buddies;
  if (ThePeerConfig != nullptr) ThePeerConfig->GetAvailableMediaBuddyList(buddies);
  const bool demoEnabled = CatalogueDemoEnabled();
  // The demo buddy is listed with every list, so it never looks stale.
  const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
  if (demoEnabled && buddy != nullptr) peers.push_back(static_cast<const PeerWithState&>(*buddy));
  // A former buddy stays out whatever the connection server lists until it catches up.
  if (_clientProcessorManager != nullptr) {
    std::erase_if(peers, [this](const PeerWithState& entry) {
      if (_clientProcessorManager->IsBuddyPeer(entry.peer)) return false;
      KIV_INFO("CatalogueWriter::ReceivePeerServersWithState(): %s-%s is listed but no buddy",
               PeerLogText(entry.peer.screenName).Get(), PeerLogText(entry.peer.location).Get());
      return true;
    });
  }

  {
    KivMutexLock lock(_mutex);
    if (!IsOpen()) {
      KIV_ERROR(
          "CatalogueWriter::ReceivePeerServersWithState() invoked before initialization of ClientCache");
      return;
    }
    receivePeerList(peers, buddies, demoEnabled);
  }
  _revisionSignal.Emit(0);
}

void CatalogueWriter::receivePeerList(const std::vector<PeerWithState>& peers,
                                      const BuddyList& buddies, bool demoEnabled) {
  DatabaseHandle handle(*_store.GetDatabase());
  const int32_t now = CatalogueNowSeconds();
  for (const PeerWithState& entry : peers) {
    const Peer& peer = entry.peer;
    if (peer.screenName.empty() || peer.location.empty()) {
      if (peer.screenName.empty() && _localPeer.screenName.empty()) continue;
      KIV_WARNING(
          "CatalogueWriter::ReceivePeerServersWithState(): listed peer (%s-%s) lacks a screen name or a location",
          PeerLogText(peer.screenName).Get(), PeerLogText(peer.location).Get());
    }
    // Only the own demo buddy: another account's would pass for it.
    if (demoEnabled && peer.location == kDemoLocation && peer.screenName != _localPeer.screenName)
      continue;
    const int32_t required = requiredMediaTypes(entry, buddies);
    if (required == 0) {
      KIV_INFO("Peer (%s-%s) does not advertise appropriate media type",
               PeerLogText(peer.screenName).Get(), PeerLogText(peer.location).Get());
      continue;
    }
    receivePeer(handle, entry, required, now);
  }
}

void CatalogueWriter::receivePeer(DatabaseHandle& handle, const PeerWithState& entry,
                                  int32_t requiredMedia, int32_t now) {
  const Peer& peer = entry.peer;
  KIV_INFO("CatalogueWriter::ReceivePeerServersWithState(): handle Peer (%s-%s)",
           PeerLogText(peer.screenName).Get(), PeerLogText(peer.location).Get());
  // The row is found without letter case, and its own id is the one acted on: an id
  // recomputed from a listing that differs in case would name no row.
  bool found = false;
  int32_t peerId = 0;
  int32_t storedMedia = 0;
  {
    DatabaseQuery query(handle, "select Id, MediaTypes from PEERS where Name = ? and Location = ?");
    if (BindPeerNames(query, peer) && query.Next(KIV_DB_WHERE)) {
      found = true;
      peerId = query.GetInt("Id");
      storedMedia = query.GetInt("MediaTypes");
    }
  }

  if (!found) {
    KIV_INFO("CatalogueWriter::ReceivePeerServersWithState(): receive new peer <%s,%s>",
             PeerLogText(peer.screenName).Get(), PeerLogText(peer.location).Get());
    const std::string uuid = ClientCache::makePeerUuid();
    DatabaseStatement insert(handle, InsertPeerSql().c_str());
    const bool ok = BindPeerNames(insert, peer, 2) &&
                    insert.BindInt(1, ClientCache::makePeerId(peer)) &&
                    insert.BindText(4, uuid.c_str()) && insert.BindInt(5, now) &&
                    insert.BindInt(6, requiredMedia) &&
                    BindState(insert, 7, entry.peerState) != 0 && insert.Execute(KIV_DB_WHERE);
    if (!ok) KIV_ERROR("CatalogueWriter::ReceivePeerServersWithState(): SQL error");
    return;
  }

  if (storedMedia == requiredMedia) {
    DatabaseStatement update(handle, UpdatePeerSql().c_str());
    int next = 0;
    const bool ok = update.IsValid() && update.BindInt(1, now) &&
                    update.BindInt(2, requiredMedia) &&
                    (next = BindState(update, 3, entry.peerState)) != 0 &&
                    update.BindInt(next, peerId) && update.Execute(KIV_DB_WHERE);
    if (!ok) KIV_ERROR("CatalogueWriter::ReceivePeerServersWithState(): SQL error");
    return;
  }
  resetPeerMedia(handle, peerId, requiredMedia);
}

// The media rights or the offer changed: the copy starts again from revision 0 with the
// new media. The listing itself is written by the next list. A request still out asked
// for the old media (its answer is dropped): the next pass asks at once, not after it.
void CatalogueWriter::resetPeerMedia(DatabaseHandle& handle, int32_t peerId,
                                     int32_t requiredMedia) {
  if (peerId == 0) KIV_ERROR("CatalogueWriter::resetPeerMedia(): no peer id");
  if (!handle.BeginTransaction()) {
    KIV_ERROR("CatalogueWriter::ReceivePeerServersWithState(): BeginTransaction() failed");
    return;
  }
  if (!deletePeerEntries(handle, peerId)) {
    KIV_ERROR("CatalogueWriter::ReceivePeerServersWithState(): deletePeerEntries() failed");
    handle.RollbackTransaction();
    return;
  }
  char sql[160];
  snprintf(
      sql, sizeof sql,
      "update PEERS set DatabaseRevision = 0, MediaTypes = %d, DateLastUpdateRequest = 0 where Id == %d",
      requiredMedia, peerId);
  if (!handle.Execute(sql, KIV_DB_WHERE)) {
    KIV_ERROR("CatalogueWriter::ReceivePeerServersWithState(): UPDATE failed");
    handle.RollbackTransaction();
    return;
  }
  if (!handle.CommitTransaction())
    KIV_ERROR("CatalogueWriter::ReceivePeerServersWithState(): CommitTransaction() failed");
}

std::vector<Peer> CatalogueWriter::TakePeersOffline(const std::function<bool(const Peer&)>& keep) {
  std::vector<Peer> taken;
  KivMutexLock lock(_mutex);
  if (!IsOpen()) return taken;
  DatabaseHandle handle(*_store.GetDatabase());
  std::vector<int32_t> ids;
  {
    DatabaseQuery query(handle,
                        "select Id, Name, Location from PEERS where DateLastSeenOnConnectionServer > 0 or "
                        "DateLastAliveConnection > 0");
    while (query.Next(KIV_DB_WHERE)) {
      const char* name = query.GetText("Name");
      const char* location = query.GetText("Location");
      Peer peer(name ? name : "", location ? location : "");
      if (keep(peer)) continue;
      ids.push_back(query.GetInt("Id"));
      taken.push_back(std::move(peer));
    }
  }
  for (const int32_t id : ids) {
    DatabaseStatement update(handle,
                             "update PEERS set DateLastSeenOnConnectionServer = 0, DateLastAliveConnection = 0 "
                             "where Id == ?");
    if (!update.IsValid() || !update.BindInt(1, id) || !update.Execute(KIV_DB_WHERE)) {
      KIV_ERROR("CatalogueWriter::TakePeersOffline(): SQL error on peer %d", id);
    }
  }
  return taken;
}

void CatalogueWriter::updatePeersWithAliveConnection() {
  const int32_t now = CatalogueNowSeconds();
  std::vector<Peer> alive;
  // The owner's lock is never taken inside this cache's.
  if (_clientProcessorManager != nullptr) _clientProcessorManager->GetAliveClientPeers(&alive);
  KivMutexLock lock(_mutex);
  if (!IsOpen()) return;
  char sql[128];
  snprintf(sql, sizeof sql,
           "update PEERS set DateLastAliveConnection = %d where Name = ? and Location = ?", now);
  DatabaseHandle handle(*_store.GetDatabase());
  for (const Peer& peer : alive) {
    if (!executeForPeer(handle, sql, peer))
      KIV_ERROR("CatalogueWriter::updatePeersWithAliveConnection(): SQL error");
  }
}
