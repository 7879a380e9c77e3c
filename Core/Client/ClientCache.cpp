#include "Core/Client/ClientCache.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <sqlite3.h>

#include "Config/ConfigManager.h"
#include "Core/Client/CataloguePeerRows.h"
#include "Core/Client/ClientClock.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/KivLookup3.h"
#include "Xml/MediaStats.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"

namespace {

// Process-wide, so that two rows made in the same microsecond still differ.
std::atomic<uint16_t> gUuidCounter{0};

// The schema, in creation order. A file of this version has exactly these statements.
const char* const kCatalogueCreateStatements[] = {
    "create table if not exists PEERS ( Id integer primary key not null, Name text not null collate nocase, "
    "Location text not null collate nocase, DatabaseSignature integer, DatabaseRevision integer, "
    "DatabaseRevisionAtFirstDelta integer, DateLastAliveConnection integer not null, "
    "DateLastSeenOnConnectionServer integer, DateLastUpdateRequest integer, DateLastUpdate integer, "
    "DateLastUse integer, XmppPresence integer, XmppPresenceDate integer, NeedMoreDelta integer, "
    "AdvertisedDatabaseSignature integer, AdvertisedDatabaseRevision integer, PeerLoad integer, "
    "ConnectionServerIP integer, ConnectionServerTCPPort integer, ConnectionServerUDPPort integer, "
    "MediaTypes integer default 1, MusicFiles integer default 0, MusicCollectionFiles integer default 0, "
    "PhotoFiles integer default 0, PhotoCollectionFiles integer default 0, VideoFiles integer default 0, "
    "VideoCollectionFiles integer default 0, UUID text, UPnPPort integer default 0, unique( Name, Location ) )",
    "create table if not exists REVISIONS ( Id integer primary key not null, PeerId integer not null references "
    "PEERS, Revision integer not null, Additions integer not null, Deletions integer not null, Date integer not "
    "null, unique( PeerId, Revision ) )",
    "create table if not exists XFILES ( Id integer primary key autoincrement not null, PeerId integer not null "
    "references PEERS, RemoteId integer not null, RevisionAdded integer not null, RevisionDeleted integer, "
    "DisplayName text not null, DisplayPath text not null, IsFolder integer not null, Size integer not null, "
    "FileType integer not null, Usage integer not null, DateCreated integer not null, DateModified integer not "
    "null, unique( PeerId, RemoteId) )",
    "create table if not exists XFILESMUSIC ( Id integer primary key not null references XFILES, TranscodingType "
    "integer, MusicChannels integer, MusicName text, MusicAlbum text, MusicArtist text, MusicAlbumArtist text "
    "collate nocase, MusicComposer text collate nocase, MusicComment text, MusicGenre text collate nocase, "
    "MusicYear integer, MusicDuration integer, MusicTrackCount integer, MusicTrackNumber integer, MusicDiscCount "
    "integer, MusicDiscNumber integer, MusicCompilation integer, MusicBitRate integer, MusicSampleRate integer, "
    "MusicBpm integer, MusicAlbumArtSize integer, MusicAlbumArtType integer )",
    "create table if not exists XFILESPHOTO ( Id integer primary key not null references XFILES, PhotoColors "
    "integer not null, PhotoDepth integer not null, PhotoWidth integer not null, PhotoHeight integer not null, "
    "PhotoHorizontalDPI integer, PhotoVerticalDPI integer, PhotoTitle text, PhotoSubject text, PhotoTags text, "
    "PhotoComments text, PhotoAuthor text, PhotoDateTaken integer not null, PhotoCameraMaker text, "
    "PhotoCameraModel text, PhotoLocation text, PhotoLatitude integer, PhotoLongitude integer )",
    "create table if not exists XFILESVIDEO ( Id integer primary key not null references XFILES, TranscodingType "
    "integer, VideoTitle text, VideoDateTaken integer, VideoWidth integer, VideoHeight integer, VideoAspectRatio "
    "real, VideoDuration integer, VideoAudioChannels integer, VideoAudioSampleRate integer, VideoBitRate integer, "
    "Chapters integer, ChapterOffsets text )",
    "create trigger if not exists XFILES_MUSIC_CASCADE_DELETE BEFORE DELETE on XFILES FOR EACH ROW BEGIN    "
    "DELETE from XFILESMUSIC where XFILESMUSIC.Id = OLD.Id;    DELETE from XFILESPHOTO where XFILESPHOTO.Id = "
    "OLD.Id;    DELETE from XFILESVIDEO where XFILESVIDEO.Id = OLD.Id; END;",
    "create table if not exists LISTS ( Id integer primary key not null, ListRemoteId integer not null, PeerId "
    "integer not null references PEERS, Name text not null collate nocase, MediaType integer not null, "
    "CollectionType integer not null, RevisionAdded integer not null, RevisionDeleted integer, unique( PeerId, "
    "ListRemoteId ) )",
    "create table if not exists LISTITEMS ( Id integer primary key not null, PeerId integer not null references "
    "PEERS, RemoteId integer not null, ListRemoteId integer not null, XFileRemoteId integer not null, "
    "RevisionAdded integer not null, RevisionDeleted integer )",
    "create index XFILES_PEERID_REMOTEID_INDEX on XFILES( PeerId, RemoteId )",
    "create index PEERS_NAME_LOCATION_INDEX on PEERS( Name, Location )",
    ("create index XFILES_PEERID_REVISIONADDED_REVISIONDELETED_INDEX on XFILES( PeerId, RevisionAdded, "
     "RevisionDeleted )"),
    "create index LISTITEMS_PEERID_REMOTEID on LISTITEMS(PeerId, RemoteId)",
    "create index LISTITEMS_PEERID_LISTREMOTEID on LISTITEMS(PeerId, ListRemoteId)",
    "create index LISTITEMS_PEERID_XFILEREMOTEID on LISTITEMS(PeerId, XFileRemoteId)",
    "create index LISTS_PEERID_LISTREMOTEID on LISTS(PeerId, ListRemoteId)",
};

// Each connection of the pool (up to 32) has its own page cache: 4 MiB, reads go through the
// mapping (shared by all). After a checkpoint that a reader held back, the log is cut
// back to 4 MiB when the next write starts it again.
const char kConnectionSettings[] =
    "pragma mmap_size = 268435456; pragma cache_size = -4096; pragma journal_size_limit = 4194304";

const char* const kPurgeStatements[] = {
    "delete from XFILES where RevisionDeleted is not null",
    "delete from LISTS where RevisionDeleted is not null",
    "delete from LISTITEMS where RevisionDeleted is not null",
};

}  // namespace

ClientCache::ClientCache(ClientProcessorManagerInterface* owner, const KivFilePath& databaseFolder)
    : Processor("ClientCache", 1),
      _clientProcessorManager(owner),
      _databaseFolder(databaseFolder),
      _databasePath(databaseFolder),
      _localPeer("", ""),
      _writer(*this, _localPeer, owner, _content, _browseIndexes) {
  _writer.SetPeerDeletedCallback([this] { forgetPeerNames(); });
  _peerMaintenanceInterval = GetPeerMaintenanceInterval();
  _databasePath.Append(KivFilePath(KivUtf8String(DATABASE_NAME)));

  const ConfigXml defaults;
  const ConfigXml& xml = ThePeerConfig ? ThePeerConfig->GetXmlDefaults() : defaults;
  if (xml.CommonConfig.RunServer && ThePeerConfig) {
    _localPeer = ThePeerConfig->GetLocalPeer();
    if (_localPeer.location.empty()) KIV_ERROR("Local Peer Name not set!!!");
  }

  _retryIntervalBetweenDatabaseRequests = 60;
  const int32_t listInterval = static_cast<int32_t>(std::min<uint32_t>(xml.ClientConfig.PeerListUpdateInterval, 1u << 28));
  // Three of the list loop's longest periods: below a minute the interval applies only once
  // the own server is listed, and a failed exchange is retried a minute later. Three short
  // intervals (65 s for 10 s) dropped every buddy offline for a cycle at the first late or
  // retried list, and its local servers went and came back.
  _peerOnlineThreshold = 3 * std::max(listInterval, kListLoopLongestSeconds) + _peerMaintenanceInterval;
  _aliveMaintenanceInterval = 3 * _peerMaintenanceInterval;
  if (_peerMaintenanceInterval > 59) {
    KIV_ERROR("ClientCache: peer maintenance every %d s is not shorter than the 60 s retry of database requests",
              static_cast<int>(_peerMaintenanceInterval));
  }

  loadProfiles();

  KIV_INFO("ClientCache using peerOnlineThreshold = %d sec. - Alive maintenance interval = %d sec.  - Db req. "
           "interval = %d - max update request = %d",
           _peerOnlineThreshold, _aliveMaintenanceInterval, _retryIntervalBetweenDatabaseRequests,
           _clientProcessorManager ? _clientProcessorManager->GetMaxUpdateRequests() : 0);
}

ClientCache::~ClientCache() {
  // The content cache's thread is a sub-processor, joined by the owner's shutdown before
  // this runs; its rows go with it.
  KivMutexLock lock(_writer.Mutex());
  _content.Reset();
  KivMutexLock kept(_keptMutex);
  _stampHandle.reset();
}

bool ClientCache::Initialize() {
  KIV_INFO("ClientCache:Initialize() starts");
  {
    KivMutexLock lock(_writer.Mutex());
    if (IsInitialized()) return true;
    if (!InitializeDatabase(_databasePath, SCHEMA_VERSION)) return false;
    // Commits then need no sync of the main file, and readers never wait for a writer.
    UseWriteAheadLog("ClientCache");
    // A browse walks tens of thousands of index entries and a delta touches pages all over
    // the browse indexes: pages read through a mapping and a larger page cache keep both
    // from going to the kernel for every page.
    GetDatabase()->SetConnectionSettings(kConnectionSettings);
    // The memo of query results forgets them at any write but a peer's dates and state.
    GetDatabase()->CountWrites([](const char* table) { return std::strcmp(table, "PEERS") != 0; });
    const ConfigXml defaults;
    const ConfigXml& xml = ThePeerConfig ? ThePeerConfig->GetXmlDefaults() : defaults;
    auto content = std::make_unique<ClientContentCache>(_clientProcessorManager, this, _databaseFolder,
                                                        xml.ClientConfig.MaxContentCacheMBytes);
    if (!content->Initialize()) return false;
    _content.Set(std::move(content));

    KIV_INFO("ClientCache:Initialize() done");
    if (_initialized.exchange(true)) KIV_ERROR("ClientCache::Initialize(): initialised twice");
    _writer.Open();
    // The stamp connection's first look ends a generation: taken now, before any read keeps
    // a result, the first listings keep theirs.
    KivMutexLock kept(_keptMutex);
    if (stampHandle() != nullptr) observedMemo(*_stampHandle);
  }
  // Registering the demo buddy takes the mutex in each step.
  initializeTestBuddy();
  return true;
}

bool ClientCache::InitializeTables(DatabaseHandle& handle) {
  for (const char* sql : kCatalogueCreateStatements) {
    if (!handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("ClientCache::InitializeTables(): SQL error");
      return false;
    }
  }
  return true;
}

bool ClientCache::PostInitializationProcessing(DatabaseHandle& handle, bool isNewDatabase) {
  _writer.Mutex().AssertHeld();  // Initialize holds it
  // One transaction: one sync for all of them.
  bool made = handle.BeginTransaction();
  made = made && _writer.makeBrowseIndexes(handle);
  if (!made || !handle.CommitTransaction()) {
    if (handle.InTransaction()) handle.RollbackTransaction();
    KIV_ERROR("ClientCache::PostInitializationProcessing(): failed to create the browse indexes");
    return false;
  }
  _browseIndexes = true;
  if (isNewDatabase) return true;
  if (CatalogueNowSeconds() - GetMaintenanceDate() <= MAINTENANCE_INTERVAL) return true;
  KIV_DEBUG("ClientCache::PostInitializationProcessing(): starting maintenance...");
  for (const char* sql : kPurgeStatements) {
    if (!handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("ClientCache::PostInitializationProcessing(): SQL error");
      return false;
    }
  }
  SetMaintenanceDate(handle);
  KIV_DEBUG("ClientCache::PostInitializationProcessing(): ... finishing maintenance");
  return true;
}

void ClientCache::ForgetKeptResults() {
  KivMutexLock kept(_keptMutex);
  clearMemo();
}

ClientContentCache* ClientCache::GetClientContentCache() { return _content.Get(); }

int32_t ClientCache::makePeerId(const Peer& peer) {
  std::string key;
  peer.GetKey(key);
  return static_cast<int32_t>(hashlittle(key.data(), key.size(), 0x811c9dc5u));
}

std::string ClientCache::FormatPeerUuid(int64_t seconds, int64_t microseconds, uint16_t counter, const char* arp) {
  seconds += microseconds / 1000000;
  microseconds %= 1000000;
  char text[64];
  snprintf(text, sizeof text, "%8.8x-%4.4x-%4.4x-%2.2x%2.2x-", static_cast<unsigned>(microseconds * 1000),
           static_cast<unsigned>(seconds & 0xFFFF), static_cast<unsigned>(((seconds >> 16) & 0xFFF) | 0x1000),
           static_cast<unsigned>(((counter & 0x3F00) >> 8) | 0x80), static_cast<unsigned>(counter & 0xFF));
  std::string uuid(text);
  for (const char* c = arp; c && *c; ++c) {
    if (*c != ':') uuid += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  }
  return uuid;
}

std::string ClientCache::makePeerUuid() {
  const int64_t nowMs = kiv_get_time_ms64();
  const uint16_t counter = static_cast<uint16_t>(gUuidCounter.fetch_add(1) + 1);
  std::string arp;
  const bool hasArp = ThePeerConfig != nullptr && ThePeerConfig->GetArpAddress(arp);
  return FormatPeerUuid(nowMs / 1000, (nowMs % 1000) * 1000, counter, hasArp ? arp.c_str() : nullptr);
}

int32_t ClientCache::GetPeerServerIdByName(const Peer& peer) {
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("GetPeerServerIdByName invoked before initialization of ClientCache");
    return 0;
  }
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle, "select Id from PEERS where Name = ? and Location = ?");
  if (!BindPeerNames(query, peer) || !query.Next(KIV_DB_WHERE)) return 0;
  return query.GetInt("Id");
}

// The first column of the row the statement finds with the peer id bound to ?1, 0 when
// absent or NULL.
int32_t ClientCache::queryPeerInt(const char* sql, int32_t peerId, const char* notInitialized) {
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("%s", notInitialized);
    return 0;
  }
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle, sql);
  if (!query.IsValid() || !query.BindInt(1, peerId) || !query.Next(KIV_DB_WHERE)) return 0;
  return query.GetColumnInt(0);
}

int32_t ClientCache::GetDatabaseSignatureByPeerId(int32_t peerId) {
  return queryPeerInt("select DatabaseSignature from PEERS where Id == ?1", peerId,
                      "ClientCache::GetDatabaseSignatureByPeerId() invoked before initialization of ClientCache");
}

int32_t ClientCache::GetRevisionByPeerId(int32_t peerId) {
  return queryPeerInt("select DatabaseRevision from PEERS where Id == ?1", peerId,
                      "ClientCache::GetRevisionByPeerId() invoked before initialization of ClientCache");
}

bool ClientCache::GetCatalogueStampByPeerId(int32_t peerId, int32_t& signature, int32_t& revision) {
  signature = revision = 0;
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("ClientCache::GetCatalogueStampByPeerId() invoked before initialization of ClientCache");
    return false;
  }
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle, "select ifnull(DatabaseSignature, 0), ifnull(DatabaseRevision, 0) from PEERS "
                              "where Id == ?1");
  if (!query.IsValid() || !query.BindInt(1, peerId) || !query.Next(KIV_DB_WHERE)) return false;
  signature = query.GetColumnInt(0);
  revision = query.GetColumnInt(1);
  return true;
}

int32_t ClientCache::GetPreviousRevisionByPeerId(int32_t peerId) {
  return queryPeerInt("select max(Revision) from REVISIONS where PeerId == ?1 and Revision != "
                      "ifnull((select DatabaseRevision from PEERS where Id == ?1), 0)",
                      peerId, "GetPreviousRevisionByPeerId invoked before initialization of ClientCache");
}

bool ClientCache::GetPeerServerNameById(int32_t peerId, Peer& peer) {
  if (!IsInitialized()) {
    KIV_ERROR("ClientCache::GetPeerServerNameById() before initialization of ClientCache");
    return false;
  }
  const uint64_t before = _generation.load(std::memory_order_acquire);
  std::shared_ptr<const PeerNames> names;
  uint64_t namesGeneration = 0;
  {
    KivMutexLock lock(_namesMutex);
    names = _peerNames;
    namesGeneration = _peerNamesGeneration;
  }
  Peer read("", "");
  // The generation a look made now finds: names read in it before are of the file as it is
  // (another program may write it, though our code never renames a row), and so is a name
  // read after the look, kept in it.
  uint64_t generation = 0;
  {
    CatalogueReadLock lock(_readers);
    DatabaseHandle handle(*GetDatabase());
    // A statement first, so that the connection's data version is the file's as it is now.
    int32_t version = 0;
    if (!handle.QueryInt("pragma data_version", &version)) {
      generation = ~uint64_t{0};  // none: nothing looked up nor kept
    } else {
      sameGeneration(handle, before, generation);
    }
    if (namesGeneration == generation) {
      const auto found = names->find(peerId);
      if (found != names->end()) {
        peer = found->second;
        return true;
      }
    }
    if (!getPeerServerNameByIdWithoutLocking(handle, peerId, read)) return false;
  }
  // Kept only when the names are still those looked in (a deletion forgets them after its
  // commit) and the generation has not moved.
  KivMutexLock lock(_namesMutex);
  if (names == _peerNames && _generation.load(std::memory_order_acquire) == generation) {
    auto more = namesGeneration != generation || names->size() >= MAX_LAST_USE_ENTRIES
                    ? std::make_shared<PeerNames>()
                    : std::make_shared<PeerNames>(*names);
    more->emplace(peerId, read);
    _peerNames = std::move(more);
    _peerNamesGeneration = generation;
  }
  peer = std::move(read);
  return true;
}

void ClientCache::forgetPeerNames() {
  KivMutexLock lock(_namesMutex);
  _peerNames = std::make_shared<PeerNames>();
}

bool ClientCache::getPeerServerNameByIdWithoutLocking(DatabaseHandle& handle, int32_t peerId, Peer& peer,
                                                      uint32_t* peerLoad, MediaStats* stats) {
  if (!IsInitialized()) {
    KIV_ERROR("ClientCache::getPeerServerNameByIdWithoutLocking() invoked before initialization of ClientCache");
    return false;
  }
  static const std::string select = [] {
    std::string text = "select Name, Location, PeerLoad";
    for (const auto& field : MediaStats::kFields) text.append(", ").append(field.column);
    return text + " from PEERS where Id == ";
  }();
  const std::string sql = select + std::to_string(peerId);
  DatabaseQuery query(handle, sql.c_str());
  if (!query.IsValid() || !query.Next(KIV_DB_WHERE)) return false;
  peer.screenName = query.GetText("Name");
  peer.location = query.GetText("Location");
  if (peerLoad) *peerLoad = static_cast<uint32_t>(query.GetInt("PeerLoad"));
  if (stats) {
    for (const auto& field : MediaStats::kFields)
      stats->*field.member = static_cast<uint32_t>(query.GetInt(field.column));
  }
  return true;
}

bool ClientCache::GetPeerProperties(int32_t peerId, std::string& uuid, int32_t& upnpPort, int32_t& mediaTypes) {
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("ClientCache::GetPeerProperties() before initialization of ClientCache");
    return false;
  }
  char sql[128];
  snprintf(sql, sizeof sql, "select UUID, UPnPPort, MediaTypes from PEERS where Id == %d", peerId);
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle, sql);
  if (!query.IsValid() || !query.Next(KIV_DB_WHERE)) return false;
  uuid = query.GetText("UUID");
  upnpPort = query.GetInt("UPnPPort");
  mediaTypes = query.GetInt("MediaTypes");
  return true;
}

bool ClientCache::GetConnectionServerAddress(const Peer& peer, uint32_t& ip, uint32_t& tcpPort, uint32_t& udpPort) {
  CatalogueReadLock lock(_readers);
  if (!IsInitialized()) {
    KIV_ERROR("GetConnectionServerAddress invoked before initialization of ClientCache");
    return false;
  }
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle,
                      "select ConnectionServerIP, ConnectionServerTCPPort, ConnectionServerUDPPort from PEERS "
                      "where Name = ? and Location = ?");
  if (!BindPeerNames(query, peer) || !query.Next(KIV_DB_WHERE)) return false;
  ip = __builtin_bswap32(static_cast<uint32_t>(query.GetInt("ConnectionServerIP")));
  tcpPort = __builtin_bswap16(static_cast<uint16_t>(query.GetInt("ConnectionServerTCPPort")));
  udpPort = __builtin_bswap16(static_cast<uint16_t>(query.GetInt("ConnectionServerUDPPort")));
  return true;
}

void ClientCache::UpdateDateLastUse(int32_t peerId) {
  KivMutexLock lock(_writer.Mutex());
  if (!IsInitialized()) {
    KIV_ERROR("ClientCache::UpdateDateLastUse() invoked before initialization of ClientCache");
    return;
  }
  updateDateLastUse(peerId);
}

void ClientCache::stampLastUse(int32_t peerId) {
  // A recent stamp is seen without the writer's lock or the kept state's.
  if (!IsInitialized() || !lastUseDue(peerId, CatalogueNowSeconds()) || !_writer.Mutex().TryLock())
    return;
  updateDateLastUse(peerId);
  _writer.Mutex().Unlock();
}

bool ClientCache::lastUseDue(int32_t peerId, int32_t now) {
  KivMutexLock times(_lastUseMutex);
  const auto found = _lastUseWriteTimes.find(peerId);
  const int32_t last = found == _lastUseWriteTimes.end() ? 0 : found->second;
  return static_cast<int64_t>(now) - last > LAST_USE_WRITE_INTERVAL;
}

void ClientCache::updateDateLastUse(int32_t peerId) {
  const int32_t now = CatalogueNowSeconds();
  if (!lastUseDue(peerId, now)) return;
  KivMutexLock kept(_keptMutex);
  char sql[96];
  snprintf(sql, sizeof sql, "update PEERS set DateLastUse = %d where Id == %d", now, peerId);
  DatabaseHandle* stamp = stampHandle();
  if (stamp == nullptr) {
    KIV_ERROR("ClientCache::updateDateLastUse(): no connection to update DateLastUse for PeerId=%d", peerId);
    return;
  }
  // A stamp never waits for a lock another connection holds: a reader would wait for a
  // write (and, on a test clock, forever); a later read writes it.
  Database::Connection* connection = stamp->GetConnectionState();
  const uint32_t wait = Database::ExchangeBusyTimeout(connection, 0);
  const bool stamped = stamp->Execute(sql, KIV_DB_WHERE);
  Database::ExchangeBusyTimeout(connection, wait);
  if (!stamped) {
    if (stamp->GetLastError() == SQLITE_BUSY) {
      KIV_DEBUG("ClientCache::updateDateLastUse(): database busy, DateLastUse of PeerId=%d later", peerId);
    } else {
      KIV_ERROR("ClientCache::updateDateLastUse(): SQL error on updating DateLastUse for PeerId=%d", peerId);
    }
    return;
  }
  KivMutexLock times(_lastUseMutex);
  if (_lastUseWriteTimes.size() > MAX_LAST_USE_ENTRIES) _lastUseWriteTimes.clear();
  _lastUseWriteTimes[peerId] = now;
}

DatabaseHandle* ClientCache::stampHandle() {
  Database* pool = GetDatabase();
  if (pool != _stampPool) {
    _stampHandle.reset();
    _stampPool = nullptr;
  }
  if (!_stampHandle && pool) {
    auto handle = std::make_unique<DatabaseHandle>(*pool);
    if (!handle->IsValid()) {
      KIV_ERROR("ClientCache: no connection for the last-use stamps");
      return nullptr;
    }
    _stampHandle = std::move(handle);
    _stampPool = pool;
  }
  return _stampHandle.get();
}

bool ClientCache::isLocalPeerName(DatabaseHandle& handle, int32_t peerId) {
  char sql[64];
  snprintf(sql, sizeof sql, "select Name from PEERS where Id == %d", peerId);
  DatabaseQuery query(handle, sql);
  if (!query.IsValid() || !query.Next(KIV_DB_WHERE)) return false;
  return _localPeer.screenName == query.GetText("Name");
}

void ClientCache::checkOldPeers() {
  int32_t peerId = 0;
  bool found = false;
  {
    CatalogueReadLock lock(_readers);
    if (!IsInitialized()) return;
    char sql[128];
    snprintf(sql, sizeof sql, "select Id from PEERS where DateLastSeenOnConnectionServer + %d < %d LIMIT 1",
             OLD_PEER_AGE, CatalogueNowSeconds());
    DatabaseHandle handle(*GetDatabase());
    DatabaseQuery query(handle, sql);
    if (query.IsValid() && query.Next(KIV_DB_WHERE)) {
      found = true;
      peerId = query.GetInt("Id");
    }
  }
  if (!found) {
    KIV_INFO("ClientCache::checkOldPeers() no peer to delete");
    return;
  }
  if (GetMustShutdownFlag()) return;
  KIV_INFO("ClientCache::checkOldPeers() going to delete peer %d", peerId);
  if (!deletePeer(peerId)) KIV_ERROR("ClientCache::checkOldPeers() failed to delete peerId %d", peerId);
}

void ClientCache::GetXFilesKeptPage(int32_t peerId, int32_t revision, const FieldFilters& filters,
                                    std::vector<XFile>& files, const XMusicProfile& profile, const XPageRequest& page,
                                    const CatalogueOrder& sortOrder) {
  constexpr int32_t kMusic = static_cast<int32_t>(CatalogueMedia::kMusic);
  // Kept ids stand for the page only where the listing's order decides every place.
  if (filters.empty() || sortOrder.random || (sortOrder.IsNone() && !IsTagIndexWalk(kMusic, sortOrder, filters))) {
    GetXFiles(CatalogueMedia::kMusic, peerId, -1, revision, filters, files, profile, &page, sortOrder);
    return;
  }
  const char* operation = "ClientCache::GetXFilesKeptPage()";
  files.clear();
  withQueryHandle(peerId, true, [&](DatabaseHandle& handle) {
    _readers.AssertHeld();
    CatalogueSql listing;
    buildFileQuery(handle, "select RemoteId ", kMusic, peerId, -1, revision, filters, true, {}, profile, nullptr,
                   sortOrder, listing);
    // Equal keys in row id order, as a page's walk of the index gives them, whatever plan
    // the statement without a limit gets.
    if (!sortOrder.IsNone()) listing.Append(", XFILES.Id");
    std::vector<uint32_t> ids;
    memoizedIds(handle, operation, listing, "RemoteId", ids);
    // The paging clause's reading: a count and an offset only when positive.
    const size_t first = std::min(ids.size(), static_cast<size_t>(std::max(page.GetOffset(), 0)));
    const size_t end = page.GetCount() > 0 ? std::min(ids.size(), first + static_cast<size_t>(page.GetCount()))
                                           : ids.size();
    if (end > first) {
      // The kept ids are the set's rows at that revision: no revision test of their own.
      readFilesByRemoteId(handle, "ClientCache::GetXFilesKeptPage() by id", CatalogueMedia::kMusic, peerId,
                          std::nullopt, ids.data() + first, end - first, files);
    }
  });
}
