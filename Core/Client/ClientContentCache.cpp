#include "Core/Client/ClientContentCache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivSessionRandom.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"

namespace {

// The tables, in the order a buddy's content is deleted.
const char* const kContentTables[] = {"SEGMENTS", "TFSEGMENTS", "PHOTOCACHE", "TFTARGETS"};

// What each transcoded file was made for (type, bit rate, VBR). Added beside the tables of
// the schema version, so files built before it get it at their next start.
const char kCreateTargets[] =
    "create table if not exists TFTARGETS ( PeerId integer not null, RemoteId integer not null, FileType integer "
    "not null, BitRate integer not null, Vbr integer not null, primary key ( PeerId, RemoteId ) )";

const char* const kCreateStatements[] = {
    "create table if not exists SEGMENTS ( Id integer primary key not null, PeerId integer not null, "
    "RemoteId integer not null, DateAdded integer not null, DateUsed integer not null, FileSize integer, "
    "Offset integer not null, Size integer not null, Data blob )",
    "create index if not exists SEGMENTS_PEERID_REMOTEID_INDEX on SEGMENTS( PeerId, RemoteId )",
    "create table if not exists TFSEGMENTS ( Id integer primary key not null, PeerId integer not null, "
    "RemoteId integer not null, DateAdded integer not null, DateUsed integer not null, FileSize integer, "
    "Offset integer not null, Size integer not null, Data blob )",
    "create index if not exists TFSEGMENTS_PEERID_REMOTEID_INDEX on TFSEGMENTS( PeerId, RemoteId )",
    "create table if not exists PHOTOCACHE ( Id integer primary key not null, PeerId integer not null, "
    "RemoteId integer not null, Width integer not null, Height integer not null, DateAdded integer not null, "
    "DateUsed integer not null, FileSize integer, Offset integer not null, Size integer not null, Data blob )",
    "create index if not exists PHOTOCACHE_PEERID_REMOTEID_WIDTH_HEIGHT_INDEX on PHOTOCACHE( PeerId, RemoteId, "
    "Width, Height )",
    "create table if not exists PEERS ( Id integer primary key not null, PeerId integer not null, "
    "DatabaseSignature integer not null )",
    kCreateTargets,
};

// A random first request id, never 0, from the session generator: reseeding the C
// library's generator here would reset a process-wide sequence and make ids guessable.
uint32_t FirstRequestId() {
  uint32_t id = 0;
  while (id == 0) {
    if (!KivCrypto::GetSessionRandom().Draw(&id, 1)) {
      KIV_ERROR("ClientContentCache: no random request id; starting at 1");
      return 1;
    }
  }
  return id;
}

}  // namespace

ClientContentCache::ClientContentCache(ClientProcessorManagerInterface* owner, ClientCache* clientCache,
                                       const KivFilePath& databaseFolder, uint32_t maxCacheMBytes)
    : Processor("ClientContentCache", 1),
      _owner(owner),
      _clientCache(clientCache),
      _maxCacheMBytes(maxCacheMBytes),
      _databasePath(databaseFolder),
      // Set here, not under the map's mutex: the owner constructs the cache under its
      // own mutex, which must never be taken before the map's.
      _nextRequestId(FirstRequestId()),
      _cleaner(this) {
  _databasePath.Append(KivFilePath(KivUtf8String(DATABASE_NAME)));
}

ClientContentCache::~ClientContentCache() { deleteAllReadRequests(); }

bool ClientContentCache::IsCacheDisabled() { return static_cast<uint64_t>(_maxCacheMBytes) * 1024 == 0; }

bool ClientContentCache::InitializeTables(DatabaseHandle& handle) {
  for (const char* sql : kCreateStatements) {
    if (!handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("SQL error");
      return false;
    }
  }
  return true;
}

bool ClientContentCache::Initialize() {
  KIV_INFO("ClientContentCache:Initialize() starts");
  KivMutexLock lock(_databaseMutex);
  if (IsInitialized()) return true;
  if (!InitializeDatabase(_databasePath, SCHEMA_VERSION)) return false;
  // Readers (players' requests) then never wait for the writer (received data).
  UseWriteAheadLog("ClientContentCache");
  DatabaseHandle handle(*GetDatabase());
  char sql[128];
  bool ok = handle.Execute(kCreateTargets, KIV_DB_WHERE);
  if (!ok) KIV_ERROR("SQL error");
  for (const char* table : {"TFSEGMENTS", "PHOTOCACHE"}) {
    snprintf(sql, sizeof sql, "delete from %s where FileSize = %d", table, UNCLOSED_TRANSCODED_FILE_SIZE);
    if (ok && !handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("SQL error");
      ok = false;
    }
  }
  KIV_INFO("ClientContentCache:Initialize() done");
  _initialized = true;
  return true;
}

int64_t ClientContentCache::sumColumn(DatabaseHandle& handle, const char* sql) {
  DatabaseQuery query(handle, sql);
  if (!query.IsValid() || !query.Next(KIV_DB_WHERE)) return 0;
  // The one column is named after its expression, e.g. "sum(Size)".
  const char* from = strstr(sql, " from ");
  const std::string column(sql + 7, from ? static_cast<size_t>(from - sql - 7) : 0);
  return query.GetInt64(column.c_str());
}

int32_t ClientContentCache::GetCacheSize(int32_t mediaType) {
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ASSERT(IsInitialized());
    return 0;
  }
  DatabaseHandle handle(*GetDatabase());
  char sql[128];
  int64_t kBytes = 0;
  if (mediaType == 1) {
    kBytes = sumColumn(handle, "select sum(Size) from SEGMENTS") / 1024;
    snprintf(sql, sizeof sql, "select sum(FileSize) from TFSEGMENTS where Offset == 0 and FileSize != %d",
             UNCLOSED_TRANSCODED_FILE_SIZE);
    kBytes += sumColumn(handle, sql) / 1024;
  } else if (mediaType == 2) {
    snprintf(sql, sizeof sql, "select sum(FileSize) from PHOTOCACHE where Offset = 0 and FileSize != %d",
             UNCLOSED_TRANSCODED_FILE_SIZE);
    kBytes = sumColumn(handle, sql) / 1024;
  }
  return static_cast<int32_t>(std::clamp<int64_t>(kBytes, 0, std::numeric_limits<int32_t>::max()));
}

bool ClientContentCache::UpdatePeerDatabaseSignature(int32_t peerId, int32_t signature) {
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ERROR("UpdatePeerDatabaseSignature invoked before initialization of ClientContentCache");
    return false;
  }
  DatabaseHandle handle(*GetDatabase());
  char sql[128];
  snprintf(sql, sizeof sql, "select DatabaseSignature from PEERS where PeerId == %d ", peerId);
  bool stored = false;
  int32_t storedSignature = 0;
  {
    DatabaseQuery query(handle, sql);
    while (query.IsValid() && query.Next(KIV_DB_WHERE)) {
      if (query.IsNull("DatabaseSignature")) continue;
      stored = true;
      storedSignature = query.GetInt("DatabaseSignature");
    }
  }
  if (stored && storedSignature == signature) return true;
  KIV_WARNING("CLIENT CONTENT CACHE: dropping all cached content for peer %d because of signature change", peerId);
  if (stored && !deleteFromCache(handle, peerId)) {
    KIV_ERROR("ClientContentCache::UpdatePeerDatabaseSignature(): deleteFromCache() failed");
    return false;
  }
  snprintf(sql, sizeof sql, "insert into PEERS (PeerId,DatabaseSignature) values(%d,%d)", peerId, signature);
  if (!handle.Execute(sql, KIV_DB_WHERE)) {
    KIV_ERROR("SQL error");
    return false;
  }
  return true;
}

bool ClientContentCache::deleteFromCache(DatabaseHandle& handle, int32_t peerId) {
  char sql[96];
  for (const char* table : {"SEGMENTS", "TFSEGMENTS", "PHOTOCACHE", "TFTARGETS", "PEERS"}) {
    snprintf(sql, sizeof sql, "delete from %s where PeerId = %d", table, peerId);
    if (!handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("SQL error");
      return false;
    }
  }
  return true;
}

bool ClientContentCache::DeleteFromCache(int32_t peerId) {
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ERROR("DeleteFromCache invoked before initialization of ClientContentCache");
    return false;
  }
  DatabaseHandle handle(*GetDatabase());
  return deleteFromCache(handle, peerId);
}

void ClientContentCache::DeleteFromCache(int32_t peerId, const std::vector<uint32_t>& remoteIds) {
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ERROR("DeleteFromCache invoked before initialization of ClientContentCache");
    return;
  }
  if (remoteIds.empty()) return;
  DatabaseHandle handle(*GetDatabase());
  // One transaction: tens of thousands of ids cost one commit, not one per statement.
  const bool transaction = handle.BeginTransaction();
  for (const char* table : kContentTables) {
    for (size_t first = 0; first < remoteIds.size(); first += MAX_IDS_PER_STATEMENT) {
      const size_t count = std::min(MAX_IDS_PER_STATEMENT, remoteIds.size() - first);
      deleteFromTable(handle, table, peerId, remoteIds.data() + first, count);
    }
  }
  if (transaction && !handle.CommitTransaction()) KIV_ERROR("SQL error");
}

bool ClientContentCache::deleteFromTable(DatabaseHandle& handle, const char* table, int32_t peerId,
                                         const uint32_t* remoteIds, size_t count) {
  // Ids from a peer's delta reach the statement only as formatted integers.
  std::string sql = "delete from " + std::string(table) + " where PeerId == " + std::to_string(peerId) +
                    " and RemoteId in (";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ',';
    sql += std::to_string(static_cast<int32_t>(remoteIds[i]));
  }
  sql += ')';
  if (!handle.Execute(sql.c_str(), KIV_DB_WHERE)) {
    KIV_ERROR("SQL error");
    return false;
  }
  return true;
}

uint32_t ClientContentCache::TakeRequestId() {
  KivMutexLock lock(_idReadRequestMapMutex);
  return _nextRequestId++;
}

void ClientContentCache::WakeUp() {
  KivMutexLock lock(_shutdownMutex);
  _wakeRequested = true;
  _shutdownCondition.Broadcast();
}

void ClientContentCache::waitForWork(uint32_t timeoutMs) {
  const uint32_t start = kiv_get_time_ms();
  KivMutexLock lock(_shutdownMutex);
  while (!_wakeRequested && !_mustShutdown) {
    const uint32_t elapsed = kiv_get_time_ms() - start;
    if (elapsed >= timeoutMs) break;
    _shutdownCondition.TimedWait(_shutdownMutex, timeoutMs - elapsed);
  }
  _wakeRequested = false;
}

bool ClientContentCache::Process(int32_t threadIndex) {
  KIV_ASSERT(0== threadIndex);
  KIV_INFO("ClientContentCache:Process() starts");
  if (!IsInitialized()) {
    KIV_ASSERT(IsInitialized());
    return false;
  }
  KIV_INFO("Client Content Database process() starting - current cache size %d KB and max cache size %d MB",
           GetCacheSize(1), static_cast<int>(_maxCacheMBytes));
  while (!GetMustShutdownFlag()) {
    const bool read = processCacheReadRequest();
    const bool written = processCacheWriteRequest();
    if (read || written) continue;
    if (_cleaner.Step(_databaseMutex, *GetDatabase())) continue;
    waitForWork(IDLE_WAIT_MS);
  }
  KIV_INFO("ClientContentCache::Process() returns");
  return true;
}
