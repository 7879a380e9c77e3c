// The online state derived from the PEERS rows, the deltas handed to the writer, and the
// thread that keeps the buddies' catalogue copies current.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/Client/CataloguePeerRows.h"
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

// A presence report of absence counts for this long.
constexpr int32_t kPresenceValidity = 300;
// Old peers are looked for this often.
constexpr int32_t kOldPeersCheckInterval = 900;

}  // namespace

// Turns the peer into the id of its PEERS row and hands the delta, with its ownership, to the
// writer. On the early exits the delta is simply dropped: a null one in silence, one that comes
// before initialization or from a peer without a row with an error in the log.
void ClientCache::ReceiveXFileSetDelta(const Peer& peer, std::unique_ptr<XFileSetDelta> delta,
                                       uint32_t requestedMediaTypes) {
  if (!IsInitialized()) {
    KIV_ERROR("ReceiveXFileSetDelta invoked before initialization of ClientCache");
    return;
  }
  if (!delta) return;
  // The answer 0 is taken as no row for this peer, so 0 must stay unused as a row id.
  const int32_t peerId = GetPeerServerIdByName(peer);
  if (peerId == 0) {
    std::string key;
    peer.GetKey(key);
    KIV_ERROR(
        "ClientCache::ReceiveXFileSetDelta(): Receives XFileSetDelta update from peerserver %s which is not "
        "in database",
        PeerLogText(key).Get());
    return;
  }
  _writer.ReceiveXFileSetDelta(peerId, peer, std::move(delta), requestedMediaTypes);
}

// Appends the condition that makes a PEERS row count as online. The caller's text must end in
// "where" or "and"; the alternatives joined by "or" stand inside one pair of brackets, so that an
// id or name test put in front still limits all of them. A row needs a recent sighting or a recent
// alive connection, and in both cases a revision above 1 and a signature equal to the advertised
// one.
void ClientCache::appendSqlPeerServerOnline(std::string& sql, int32_t now) const {
  // 0 asks for the current time, so a caller can leave the time out but cannot ask about second 0.
  if (now == 0) now = CatalogueNowSeconds();
  // The fixed text and six numbers of at most 11 characters each fit in 384 bytes. snprintf cuts a
  // longer text without an error, so the buffer has to grow with the condition. Example for the
  // presence part with now = 1000: a report of absence dated 750 still counts, as 750 + 300 is not
  // below 1000, while one dated 650 has lapsed and the sighting alone decides.
  char text[384];
  snprintf(text, sizeof text,
           " ((  DateLastSeenOnConnectionServer + %d > %d    and (XmppPresenceDate + %d < %d  or XmppPresence = 1  "
           "      ))or DateLastAliveConnection + %d > %d ) and  DatabaseRevision > 1 and DatabaseSignature = "
           "AdvertisedDatabaseSignature ",
           _peerOnlineThreshold, now, kPresenceValidity, now, 2 * _aliveMaintenanceInterval, now);
  sql += text;
}

// Shared by both id listings. SQL picks the online rows, and the loop then leaves out the local
// peer and, with the demo off, rows at the demo location. When peers is given it grows in step
// with ids, so one index serves both lists. On failure both come back empty and the answer is
// false.
bool ClientCache::queryOnlinePeers(std::vector<int32_t>& ids, std::vector<Peer>* peers, bool includeLocal,
                                   bool ordered, const char* notInitialized) {
  ids.clear();
  if (peers) peers->clear();
  const bool demoEnabled = CatalogueDemoEnabled();
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("%s", notInitialized);
    return false;
  }
  std::string sql = "select Id, Name, Location from PEERS where";
  appendSqlPeerServerOnline(sql);
  if (ordered) sql += " order by Name, Location";
  // Declared after the lock and before the query, so that on return the query goes first, then the
  // connection, and the read lock last.
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle, sql.c_str());
  if (!query.IsValid()) return false;
  while (query.Next(KIV_DB_WHERE)) {
    const std::string name = query.GetText("Name");
    const std::string location = query.GetText("Location");
    // Both name and location have to match: another computer under the same screen name is a
    // different peer and stays listed.
    if (!includeLocal && name == _localPeer.screenName && location == _localPeer.location) continue;
    if (!demoEnabled && location == kDemoLocation) continue;
    ids.push_back(query.GetInt("Id"));
    if (peers) peers->emplace_back(name.c_str(), location.c_str());
  }
  return true;
}

// The ids come sorted by name and location. Unlike the overload with peers, this one adds no demo
// buddy that PEERS does not give.
void ClientCache::GetOnlinePeerServerIds(std::vector<int32_t>& ids, bool includeLocal) {
  queryOnlinePeers(ids, nullptr, includeLocal, true, "GetOnlinePeerServerIds invoked before initialization of ClientCache");
}

// The answer of queryOnlinePeers is not looked at, so the demo buddy can be the sole entry when
// the query gave nothing. Rows come in no stated order, with an added demo buddy at the end.
void ClientCache::GetOnlinePeerServerIds(std::vector<int32_t>& ids, std::vector<Peer>& peers, bool includeLocal) {
  queryOnlinePeers(ids, &peers, includeLocal, false,
                   "GetOnlinePeerServerIds invoked before initialization of ClientCache");
  // The demo buddy is listed even before its catalogue is written.
  const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
  if (!CatalogueDemoEnabled() || buddy == nullptr) return;
  const int32_t demoId = buddy->GetId();
  // Once its catalogue is written the demo buddy can come from PEERS as well; the search keeps it
  // from being listed twice.
  if (std::find(ids.begin(), ids.end(), demoId) != ids.end()) return;
  ids.push_back(demoId);
  peers.push_back(buddy->peer);
}

// The demo buddy is answered without a look at the database. For other ids the id is printed into
// the statement, so there is nothing to bind and the peer argument is null.
bool ClientCache::IsPeerServerOnline(int32_t peerId) {
  const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
  if (buddy != nullptr && peerId == buddy->GetId() && CatalogueDemoEnabled()) return true;
  char prefix[96];
  snprintf(prefix, sizeof prefix, "select count(*) as Count from PEERS where Id == %d and", peerId);
  return isPeerServerOnline(prefix, nullptr);
}

// Same question by name and location. The names go in as bound values in the order of the two
// question marks, so a quote in a screen name does not disturb the statement.
bool ClientCache::IsPeerServerOnline(const Peer& peer) {
  const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
  if (buddy != nullptr && peer.screenName == buddy->peer.screenName &&
      peer.location == buddy->peer.location && CatalogueDemoEnabled()) {
    return true;
  }
  return isPeerServerOnline("select count(*) as Count from PEERS where Name = ? and Location = ? and", &peer);
}

// Completes the prefix with the online condition and counts the rows. Without initialization, with
// a statement that does not prepare or bind, or with no row to read, the peer counts as offline.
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
  // The order matters: the statement must be valid before names are bound, and bound before its
  // first step.
  if (!query.IsValid() || (peer && !BindPeerNames(query, *peer)) || !query.Next(KIV_DB_WHERE))
    return false;
  const int32_t count = query.GetInt("Count");
  // More than one row for a peer is logged and, as only a count of exactly 1 gives true, reported
  // as offline.
  if (count != 0 && count != 1) KIV_ERROR("ClientCache: %d online rows for one peer server, at most 1 expected", count);
  return count == 1;
}

// Lists the online peers with their revision and whether their copy is current. The time can be
// given so that the caller judges by its own moment; 0 means now. Unlike queryOnlinePeers it does
// not leave out rows at the demo location.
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
    // Worked out in SQL: a row at revision 7 with 9 advertised gives 0, and so does one at 9 of 9
    // that still needs more delta.
    info.upToDate = query.GetInt("UpToDate") == 1;
    // Read as 64 bits and then narrowed, because a revision such as 3000000000 fits uint32_t but
    // not int32_t.
    info.databaseRevision = static_cast<uint32_t>(query.GetInt64("DatabaseRevision"));
    infos.push_back(std::move(info));
  }
}

// Asks peers whose advertised catalogue differs from the copy for an update. It works in two
// steps: candidates are copied out under the writer's mutex, then queued without it, so that the
// writer is not held up by the processor manager. The mutex is taken again briefly to note each
// request that was queued.
void ClientCache::requestUpdates() {
  struct Request {
    int32_t peerId;
    PeerWithState peer;
    uint32_t revision;
    uint32_t revisionAtFirstDelta;
  };
  if (_clientProcessorManager == nullptr) return;
  // Used as the LIMIT of the select, most recently used peers first. Rows skipped below for an
  // outstanding request count towards it, so a pass may queue fewer.
  const int32_t maxRequests = _clientProcessorManager->GetMaxUpdateRequests();
  std::vector<Request> requests;
  {
    KivMutexLock lock(_writer.Mutex());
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
      // Example with a retry interval of 60 s: asked at 1000 and last updated at 900, the peer is
      // skipped until 1060; updated at 1010, it can be asked again at once.
      const int64_t lastUpdate = query.GetInt64("DateLastUpdate");
      const int64_t lastRequest = query.GetInt64("DateLastUpdateRequest");
      // A request is outstanding: its answer gets time before the peer is asked again.
      if (lastUpdate < lastRequest && now < lastRequest + _retryIntervalBetweenDatabaseRequests) continue;
      Request request{query.GetInt("Id"), PeerWithState(query.GetText("Name"), query.GetText("Location")),
                      static_cast<uint32_t>(query.GetInt64("DatabaseRevision")),
                      static_cast<uint32_t>(query.GetInt64("DatabaseRevisionAtFirstDelta"))};
      // Asked while the writer's mutex is still held; the result travels with the copied request.
      request.peer.peerState.mediaTypes =
          _writer.catalogueRequestMediaTypes(request.peer.peer.screenName, query.GetInt("MediaTypes"));
      requests.push_back(std::move(request));
    }
  }

  for (const Request& request : requests) {
    // Looked at before each request, so that a shutdown does not wait for the rest of the list.
    if (GetMustShutdownFlag()) return;
    if (!_clientProcessorManager->RequestFileDatabaseUpdate(request.peer, request.revision,
                                                            request.revisionAtFirstDelta)) {
      KIV_WARNING("ClientCache::Process(): failed to queue request update for <%s-%s>",
                  PeerLogText(request.peer.peer.screenName).Get(), PeerLogText(request.peer.peer.location).Get());
      // Without the stamp below, a request that was not queued is not taken for an outstanding
      // one, and the next pass can try it again.
      continue;
    }
    char sql[96];
    // Stamped with the time of queueing, not of the select; requestUpdates measures the retry
    // interval from this value.
    snprintf(sql, sizeof sql, "update PEERS set DateLastUpdateRequest = %d where Id == %d", CatalogueNowSeconds(),
             request.peerId);
    KivMutexLock lock(_writer.Mutex());
    DatabaseHandle handle(*GetDatabase());
    if (!handle.Execute(sql, KIV_DB_WHERE)) KIV_ERROR("ClientCache::Process(): SQL error on update PEERS");
  }
}

// Housekeeping that Process runs once per pass: listings past their deadline are ended first, then
// idle connections are closed. It logs only when there was something to end or close.
void ClientCache::ReleaseIdleReaders() {
  if (const size_t ended = _cursors->EndDue(); ended > 0) {
    KIV_INFO("ClientCache: %zu listings read past their deadline were ended", ended);
  }
  if (const uint32_t closed = GetDatabase()->CloseIdleConnections(); closed > 0) {
    KIV_INFO("ClientCache: %u idle catalogue connections closed", closed);
  }
}

// The body of the cache's thread: starts the content cache, then repeats its passes until
// shutdown. It returns false when it could not begin and true after a shutdown. Another thread
// index than 0 is logged but does not stop the run.
bool ClientCache::Process(int32_t threadIndex) {
  if (threadIndex != 0) KIV_ERROR("ClientCache::Process() runs on thread %d; it has only thread 0", threadIndex);
  if (!IsInitialized()) return false;
  KIV_INFO("ClientCache:Process() starts");
  ClientContentCache* contentCache = GetClientContentCache();
  if (!contentCache->Start()) {
    KIV_ERROR("ClientCache::Process() failing because ClientContentCache().Startup() failed");
    return false;
  }
  // Added only after its start succeeded, so a content cache that failed to start is not
  // registered as a sub processor.
  AddSubProcessor(contentCache);

  // Both periods count from the start, so the first pass does neither job. Started at 1000, the
  // old peers are first checked by the pass that runs at or after 1900.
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
      // The next period counts from this pass, not from when the check fell due: run at 1903, it
      // is due again from 2803.
      lastOldPeersCheck = now;
    }
    if (now - lastAliveRefresh >= _aliveMaintenanceInterval) {
      _writer.updatePeersWithAliveConnection();
      lastAliveRefresh = now;
    }
    if (_peerMaintenanceInterval <= 0)
      KIV_ERROR("ClientCache::Process(): peer maintenance interval %d s, not above 0",
                static_cast<int>(_peerMaintenanceInterval));
    // The time the pass took is taken off the wait. With an interval of 5 s and a pass from 100 to
    // 102 the thread waits 3 s; a pass that took 7 s gives -2, and the next one begins at once.
    const int32_t wait = _peerMaintenanceInterval + passStart - CatalogueNowSeconds();
    if (wait > 0) TimedWaitShutdownRequest(wait);
  }
  KIV_INFO("ClientCache::Process() returns");
  return true;
}
