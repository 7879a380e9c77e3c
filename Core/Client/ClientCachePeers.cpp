// The peer list from the connection server, the online state derived from the PEERS rows,
// and the thread that keeps the buddies' catalogue copies current.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/Client/CatalogueWriter.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientClock.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "Core/Client/TestBuddy.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/SqliteDatabase.h"
#include "Xml/BuddyList.h"
#include "Xml/PeerWithState.h"

namespace {


KivLoggableText PeerLogText(const std::string& text) { return KivLoggableText(text.data(), text.size()); }

constexpr int32_t kMediaMusicAndPhoto = BUDDY_MEDIA_MUSIC | BUDDY_MEDIA_PHOTO;
// A presence report of absence counts for this long.
constexpr int32_t kPresenceValidity = 300;
// Old peers are looked for this often.
constexpr int32_t kOldPeersCheckInterval = 900;
constexpr const char* kDemoLocation = "Lumivast Demo";

// What the connection server reports of a peer: written when the row is made and on every
// listing. Unsigned values keep their value (a revision compares with the stored one).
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
    {"MusicFiles", [](const PeerState& s) -> int64_t { return s.musicFiles; }},
    {"MusicCollectionFiles", [](const PeerState& s) -> int64_t { return s.musicCollectionFiles; }},
    {"PhotoFiles", [](const PeerState& s) -> int64_t { return s.photoFiles; }},
    {"PhotoCollectionFiles", [](const PeerState& s) -> int64_t { return s.photoCollectionFiles; }},
    {"VideoFiles", [](const PeerState& s) -> int64_t { return s.videoFiles; }},
    {"VideoCollectionFiles", [](const PeerState& s) -> int64_t { return s.videoCollectionFiles; }},
};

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
    return columns + values + ")";
  }();
  return sql;
}

// Last seen, media types, the state, then the row's id.
const std::string& UpdatePeerSql() {
  static const std::string sql = [] {
    std::string text = "update PEERS set DateLastSeenOnConnectionServer = ?, MediaTypes = ?";
    for (const StateColumn& column : kStateColumns) text += std::string(", ") + column.name + " = ?";
    return text + " where Id = ?";
  }();
  return sql;
}

// Binds the state from parameter index first; the index after the last one, 0 on failure.
int BindState(DatabaseStatement& statement, int first, const PeerState& state) {
  for (const StateColumn& column : kStateColumns) {
    if (!statement.BindInt64(first++, column.value(state))) return 0;
  }
  return first;
}

bool BindPeer(DatabaseStatement& statement, const Peer& peer, int first = 1) {
  return statement.IsValid() && statement.BindText(first, peer.screenName.c_str()) &&
         statement.BindText(first + 1, peer.location.c_str());
}

bool DemoEnabled() { return ThePeerConfig != nullptr && ThePeerConfig->GetLumivastDemoEnabled(); }

}  // namespace

int32_t CatalogueWriter::requiredMediaTypes(const PeerWithState& entry, const BuddyList& buddies) const {
  const int32_t allowed = entry.peer.screenName == _localPeer.screenName
                              ? kMediaMusicAndPhoto
                              : buddies.GetMediaTypes(entry.peer.screenName);
  return static_cast<int32_t>(entry.peerState.mediaTypes) & allowed & kMediaMusicAndPhoto;
}

uint32_t CatalogueWriter::catalogueRequestMediaTypes(const std::string& screenName, int32_t storedMediaTypes) const {
  return screenName == _localPeer.screenName ? kMediaMusicAndPhoto : static_cast<uint32_t>(storedMediaTypes);
}

bool CatalogueWriter::isLocalPeerServerListed(const std::vector<PeerWithState>& peers) const {
  for (const PeerWithState& entry : peers) {
    if (entry.peer.screenName == _localPeer.screenName && entry.peer.location == _localPeer.location &&
        entry.peerState.databaseRevision > 1) {
      return true;
    }
  }
  return false;
}

void CatalogueWriter::ReceivePeerServersWithState(std::vector<PeerWithState>& peers) {
  // The buddy list comes from the configuration, read before this cache's lock.
  BuddyList buddies;
  if (ThePeerConfig != nullptr) ThePeerConfig->GetAvailableMediaBuddyList(buddies);
  const bool demoEnabled = DemoEnabled();
  // The demo buddy is listed with every list, so it never looks stale.
  const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
  if (demoEnabled && buddy != nullptr) peers.push_back(static_cast<const PeerWithState&>(*buddy));

  {
    KivMutexLock lock(_mutex);
    if (!IsOpen()) {
      KIV_ERROR("ReceivePeerServersWithState invoked before initialization of ClientCache");
      return;
    }
    receivePeerList(peers, buddies, demoEnabled);
  }
  _revisionSignal.Emit(0);
}

void CatalogueWriter::receivePeerList(const std::vector<PeerWithState>& peers, const BuddyList& buddies,
                                      bool demoEnabled) {
  DatabaseHandle handle(*_store.GetDatabase());
  const int32_t now = CatalogueNowSeconds();
  for (const PeerWithState& entry : peers) {
    const Peer& peer = entry.peer;
    if (peer.screenName.empty() || peer.location.empty()) {
      if (peer.screenName.empty() && _localPeer.screenName.empty()) continue;
      KIV_WARNING("ReceivePeerServersWithState: listed peer (%s-%s) lacks a screen name or a location",
                  PeerLogText(peer.screenName).Get(), PeerLogText(peer.location).Get());
    }
    // Only the own demo buddy: another account's would pass for it.
    if (demoEnabled && peer.location == kDemoLocation && peer.screenName != _localPeer.screenName) continue;
    const int32_t required = requiredMediaTypes(entry, buddies);
    if (required == 0) {
      KIV_INFO("Peer (%s-%s) does not advertise appropriate media type", PeerLogText(peer.screenName).Get(),
               PeerLogText(peer.location).Get());
      continue;
    }
    receivePeer(handle, entry, required, now);
  }
}

void CatalogueWriter::receivePeer(DatabaseHandle& handle, const PeerWithState& entry, int32_t requiredMedia,
                                  int32_t now) {
  const Peer& peer = entry.peer;
  KIV_INFO("ReceivePeerServersWithState handle Peer (%s-%s)", PeerLogText(peer.screenName).Get(),
           PeerLogText(peer.location).Get());
  // The row is found without letter case, and its own id is the one acted on: an id
  // recomputed from a listing that differs in case would name no row.
  bool found = false;
  int32_t peerId = 0;
  int32_t storedMedia = 0;
  {
    DatabaseQuery query(handle, "select Id, MediaTypes from PEERS where Name = ? and Location = ?");
    if (BindPeer(query, peer) && query.Next(KIV_DB_WHERE)) {
      found = true;
      peerId = query.GetInt("Id");
      storedMedia = query.GetInt("MediaTypes");
    }
  }

  if (!found) {
    KIV_INFO("ClientCache::ReceivePeerServersWithState(): receive new peer <%s,%s>", PeerLogText(peer.screenName).Get(),
             PeerLogText(peer.location).Get());
    const std::string uuid = ClientCache::makePeerUuid();
    DatabaseStatement insert(handle, InsertPeerSql().c_str());
    const bool ok = BindPeer(insert, peer, 2) && insert.BindInt(1, ClientCache::makePeerId(peer)) &&
                    insert.BindText(4, uuid.c_str()) && insert.BindInt(5, now) && insert.BindInt(6, requiredMedia) &&
                    BindState(insert, 7, entry.peerState) != 0 && insert.Execute(KIV_DB_WHERE);
    if (!ok) KIV_ERROR("ClientCache::ReceivePeerServersWithState(): SQL error");
    return;
  }

  if (storedMedia == requiredMedia) {
    DatabaseStatement update(handle, UpdatePeerSql().c_str());
    int next = 0;
    const bool ok = update.IsValid() && update.BindInt(1, now) && update.BindInt(2, requiredMedia) &&
                    (next = BindState(update, 3, entry.peerState)) != 0 && update.BindInt(next, peerId) &&
                    update.Execute(KIV_DB_WHERE);
    if (!ok) KIV_ERROR("ClientCache::ReceivePeerServersWithState(): SQL error");
    return;
  }
  resetPeerMedia(handle, peerId, requiredMedia);
}

// The media rights or the offer changed: the copy starts again from revision 0 with the
// new media. The listing itself is written by the next list. A request still out asked
// for the old media (its answer is dropped): the next pass asks at once, not after it.
void CatalogueWriter::resetPeerMedia(DatabaseHandle& handle, int32_t peerId, int32_t requiredMedia) {
  if (peerId == 0) KIV_ERROR("ClientCache::resetPeerMedia(): no peer id");
  if (!handle.BeginTransaction()) {
    KIV_ERROR("ClientCache::ReceivePeerServersWithState(): BeginTransaction() failed");
    return;
  }
  if (!deletePeerEntries(handle, peerId)) {
    KIV_ERROR("ClientCache::ReceivePeerServersWithState(): deletePeerEntries() failed");
    handle.RollbackTransaction();
    return;
  }
  char sql[160];
  snprintf(sql, sizeof sql,
           "update PEERS set DatabaseRevision = 0, MediaTypes = %d, DateLastUpdateRequest = 0 where Id == %d",
           requiredMedia, peerId);
  if (!handle.Execute(sql, KIV_DB_WHERE)) {
    KIV_ERROR("ClientCache::ReceivePeerServersWithState(): UPDATE failed");
    handle.RollbackTransaction();
    return;
  }
  if (!handle.CommitTransaction()) KIV_ERROR("ClientCache::ReceivePeerServersWithState(): CommitTransaction() failed");
}

void ClientCache::appendSqlPeerServerOnline(std::string& sql, int32_t now) const {
  if (now == 0) now = CatalogueNowSeconds();
  char text[384];
  snprintf(text, sizeof text,
           " ((  DateLastSeenOnConnectionServer + %d > %d    and (XmppPresenceDate + %d < %d  or XmppPresence = 1  "
           "      ))or DateLastAliveConnection + %d > %d ) and  DatabaseRevision > 1 and DatabaseSignature = "
           "AdvertisedDatabaseSignature ",
           _peerOnlineThreshold, now, kPresenceValidity, now, 2 * _aliveMaintenanceInterval, now);
  sql += text;
}

bool ClientCache::queryOnlinePeers(std::vector<int32_t>& ids, std::vector<Peer>* peers, bool includeLocal,
                                   bool ordered, const char* notInitialized) {
  ids.clear();
  if (peers) peers->clear();
  const bool demoEnabled = DemoEnabled();
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("%s", notInitialized);
    return false;
  }
  std::string sql = "select Id, Name, Location from PEERS where";
  appendSqlPeerServerOnline(sql);
  if (ordered) sql += " order by Name, Location";
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle, sql.c_str());
  if (!query.IsValid()) return false;
  while (query.Next(KIV_DB_WHERE)) {
    const std::string name = query.GetText("Name");
    const std::string location = query.GetText("Location");
    if (!includeLocal && name == _localPeer.screenName && location == _localPeer.location) continue;
    if (!demoEnabled && location == kDemoLocation) continue;
    ids.push_back(query.GetInt("Id"));
    if (peers) peers->emplace_back(name.c_str(), location.c_str());
  }
  return true;
}

void ClientCache::GetOnlinePeerServerIds(std::vector<int32_t>& ids, bool includeLocal) {
  queryOnlinePeers(ids, nullptr, includeLocal, true, "GetOnlinePeerServerIds invoked before initialization of ClientCache");
}

void ClientCache::GetOnlinePeerServerIds(std::vector<int32_t>& ids, std::vector<Peer>& peers, bool includeLocal) {
  queryOnlinePeers(ids, &peers, includeLocal, false,
                   "GetOnlinePeerServerIds invoked before initialization of ClientCache");
  // The demo buddy is listed even before its catalogue is written.
  const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
  if (!DemoEnabled() || buddy == nullptr) return;
  const int32_t demoId = buddy->GetId();
  if (std::find(ids.begin(), ids.end(), demoId) != ids.end()) return;
  ids.push_back(demoId);
  peers.push_back(buddy->peer);
}

bool ClientCache::IsPeerServerOnline(int32_t peerId) {
  const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
  if (buddy != nullptr && peerId == buddy->GetId() && DemoEnabled()) return true;
  char prefix[96];
  snprintf(prefix, sizeof prefix, "select count(*) as Count from PEERS where Id == %d and", peerId);
  return isPeerServerOnline(prefix, nullptr);
}

bool ClientCache::IsPeerServerOnline(const Peer& peer) {
  const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
  if (buddy != nullptr && peer.screenName == buddy->peer.screenName && peer.location == buddy->peer.location &&
      DemoEnabled()) {
    return true;
  }
  return isPeerServerOnline("select count(*) as Count from PEERS where Name = ? and Location = ? and", &peer);
}

bool ClientCache::isPeerServerOnline(const char* prefix, const Peer* peer) {
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("IsPeerServerOnline() invoked before initialization of ClientCache");
    return false;
  }
  std::string sql = prefix;
  appendSqlPeerServerOnline(sql);
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle, sql.c_str());
  if (!query.IsValid() || (peer && !BindPeer(query, *peer)) || !query.Next(KIV_DB_WHERE)) return false;
  const int32_t count = query.GetInt("Count");
  if (count != 0 && count != 1) KIV_ERROR("ClientCache: %d online rows for one peer server, at most 1 expected", count);
  return count == 1;
}

void ClientCache::GetInfoForOnlinePeers(std::vector<OnlinePeerInfo>& infos, bool includeLocal, int32_t now) {
  infos.clear();
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("GetInfoForOnlinePeers invoked before initialization of ClientCache");
    return;
  }
  std::string sql =
      "select Id, Name, Location, DatabaseRevision, (DatabaseSignature = AdvertisedDatabaseSignature and "
      "DatabaseRevision = AdvertisedDatabaseRevision and NeedMoreDelta = 0) as UpToDate from PEERS where";
  appendSqlPeerServerOnline(sql, now);
  sql += " order by Name, Location";
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle, sql.c_str());
  if (!query.IsValid()) return;
  while (query.Next(KIV_DB_WHERE)) {
    OnlinePeerInfo info;
    info.peer = Peer(query.GetText("Name"), query.GetText("Location"));
    if (!includeLocal && info.peer.screenName == _localPeer.screenName && info.peer.location == _localPeer.location) {
      continue;
    }
    info.peerId = query.GetInt("Id");
    info.upToDate = query.GetInt("UpToDate") == 1;
    info.databaseRevision = static_cast<uint32_t>(query.GetInt64("DatabaseRevision"));
    infos.push_back(std::move(info));
  }
}

void CatalogueWriter::updatePeersWithAliveConnection() {
  const int32_t now = CatalogueNowSeconds();
  std::vector<Peer> alive;
  // The owner's lock is never taken inside this cache's.
  if (_clientProcessorManager != nullptr) _clientProcessorManager->GetAliveClientPeers(&alive);
  KivMutexLock lock(_mutex);
  if (!IsOpen()) return;
  char sql[128];
  snprintf(sql, sizeof sql, "update PEERS set DateLastAliveConnection = %d where Name = ? and Location = ?", now);
  DatabaseHandle handle(*_store.GetDatabase());
  for (const Peer& peer : alive) {
    if (!executeForPeer(handle, sql, peer)) KIV_ERROR("ClientCache::updatePeersWithAliveConnection(): SQL error");
  }
}

void ClientCache::requestUpdates() {
  struct Request {
    int32_t peerId;
    PeerWithState peer;
    uint32_t revision;
    uint32_t revisionAtFirstDelta;
  };
  if (_clientProcessorManager == nullptr) return;
  const int32_t maxRequests = _clientProcessorManager->GetMaxUpdateRequests();
  std::vector<Request> requests;
  {
    KivMutexLock lock(_writer._mutex);
    const int32_t now = CatalogueNowSeconds();
    char sql[512];
    snprintf(sql, sizeof sql,
             "select Id, Name, Location, DatabaseRevision, DatabaseRevisionAtFirstDelta, DateLastUpdate, "
             "DateLastUpdateRequest, MediaTypes from PEERS where ( DatabaseSignature != AdvertisedDatabaseSignature "
             "or   DatabaseRevision != AdvertisedDatabaseRevision or   NeedMoreDelta != 0  ) and  "
             "DateLastSeenOnConnectionServer + %d > %d  ORDER BY DateLastUse DESC LIMIT %d ",
             _peerOnlineThreshold, now, maxRequests);
    DatabaseHandle handle(*GetDatabase());
    DatabaseQuery query(handle, sql);
    while (query.IsValid() && query.Next(KIV_DB_WHERE)) {
      const int64_t lastUpdate = query.GetInt64("DateLastUpdate");
      const int64_t lastRequest = query.GetInt64("DateLastUpdateRequest");
      // A request is outstanding: its answer gets time before the peer is asked again.
      if (lastUpdate < lastRequest && now < lastRequest + _retryIntervalBetweenDatabaseRequests) continue;
      Request request{query.GetInt("Id"), PeerWithState(query.GetText("Name"), query.GetText("Location")),
                      static_cast<uint32_t>(query.GetInt64("DatabaseRevision")),
                      static_cast<uint32_t>(query.GetInt64("DatabaseRevisionAtFirstDelta"))};
      request.peer.peerState.mediaTypes =
          _writer.catalogueRequestMediaTypes(request.peer.peer.screenName, query.GetInt("MediaTypes"));
      requests.push_back(std::move(request));
    }
  }

  for (const Request& request : requests) {
    if (GetMustShutdownFlag()) return;
    if (!_clientProcessorManager->RequestFileDatabaseUpdate(request.peer, request.revision,
                                                            request.revisionAtFirstDelta)) {
      KIV_WARNING("ClientCache::Process(): failed to queue request update for <%s-%s>",
                  PeerLogText(request.peer.peer.screenName).Get(), PeerLogText(request.peer.peer.location).Get());
      continue;
    }
    char sql[96];
    snprintf(sql, sizeof sql, "update PEERS set DateLastUpdateRequest = %d where Id == %d", CatalogueNowSeconds(),
             request.peerId);
    KivMutexLock lock(_writer._mutex);
    DatabaseHandle handle(*GetDatabase());
    if (!handle.Execute(sql, KIV_DB_WHERE)) KIV_ERROR("ClientCache::Process(): SQL error on update PEERS");
  }
}

void ClientCache::ReleaseIdleReaders() {
  if (const size_t ended = _cursors->EndDue(); ended > 0) {
    KIV_INFO("ClientCache: %zu listings read past their deadline were ended", ended);
  }
  if (const uint32_t closed = GetDatabase()->CloseIdleConnections(); closed > 0) {
    KIV_INFO("ClientCache: %u idle catalogue connections closed", closed);
  }
}

bool ClientCache::Process(int32_t threadIndex) {
  if (threadIndex != 0) KIV_ERROR("ClientCache::Process() runs on thread %d; it has only thread 0", threadIndex);
  if (!IsInitialized()) return false;
  KIV_INFO("ClientCache:Process() starts");
  ClientContentCache* contentCache = GetClientContentCache();
  if (!contentCache->Start()) {
    KIV_ERROR("ClientCache::Process() failing because ClientContentCache().Startup() failed");
    return false;
  }
  AddSubProcessor(contentCache);

  int32_t lastOldPeersCheck = CatalogueNowSeconds();
  int32_t lastAliveRefresh = lastOldPeersCheck;
  while (!GetMustShutdownFlag()) {
    const int32_t passStart = CatalogueNowSeconds();
    requestUpdates();
    KeepWantedGroups();
    ReleaseIdleReaders();
    const int32_t now = CatalogueNowSeconds();
    // Each at its own period: at or past it, so that the 5 s passes keep the period exact.
    if (now - lastOldPeersCheck >= kOldPeersCheckInterval) {
      checkOldPeers();
      lastOldPeersCheck = now;
    }
    if (now - lastAliveRefresh >= _aliveMaintenanceInterval) {
      updatePeersWithAliveConnection();
      lastAliveRefresh = now;
    }
    if (_peerMaintenanceInterval <= 0)
      KIV_ERROR("ClientCache::Process(): peer maintenance interval %d s, not above 0",
                static_cast<int>(_peerMaintenanceInterval));
    const int32_t wait = _peerMaintenanceInterval + passStart - CatalogueNowSeconds();
    if (wait > 0) TimedWaitShutdownRequest(wait);
  }
  KIV_INFO("ClientCache::Process() returns");
  return true;
}
