/*
 * Opens the content cache's database, keeps its prepared statements, drops cached content by buddy
 * or by file, and runs the worker loop. Initialize has to succeed first: the loop and the public
 * calls that touch the database test for it and give up with a logged error otherwise. Later SQL
 * here goes through one long-lived connection whose statements are shared under the database
 * mutex; public calls take that mutex, and the lower-case helpers they use expect it held. The
 * loop alternates a read step and a write step, cleans up when neither found work, then sleeps
 * until a wake, a shutdown or the time-out.
 */
#include "Core/Client/ClientContentCache.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivSessionRandom.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"

namespace {

// SQLite's largest mapping by default; the file beyond it is read as before.
const char kContentConnectionSettings[] = "pragma mmap_size = 2147418112";

// What each transcoded file was made for (type, bit rate, VBR). Added beside the tables of
// the schema version, so files built before it get it at their next start.
const char kCreateTargets[] =
    "create table if not exists TFTARGETS ( PeerId integer not null, RemoteId integer not null, FileType integer "
    "not null, BitRate integer not null, Vbr integer not null, primary key ( PeerId, RemoteId ) )";

// A cached file is spread over rows, each holding the Size bytes that start at Offset. Tables come
// before their indexes because the list runs in order and stops at the first failure; "if not
// exists" makes a repeated run harmless.
const char* const kContentCacheCreateStatements[] = {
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
  // _databasePath holds only the folder until here; Initialize needs the full file name.
  _databasePath.Append(KivFilePath(KivUtf8String(DATABASE_NAME)));
}

ClientContentCache::~ClientContentCache() {
  // The fetch threads work on this object and its requests, so they are joined before either is
  // taken apart.
  stopDemoFetches();
  deleteAllReadRequests();
  KivMutexLock lock(_databaseMutex);
  _statements.reset();  // gives the connection back before the pool closes
}

// Widened before the multiplication: a limit of 4194304 MB times 1024 is 2^32, which would wrap to
// 0 in 32 bits and read as disabled.
bool ClientContentCache::IsCacheDisabled() { return static_cast<uint64_t>(_maxCacheMBytes) * 1024 == 0; }

bool ClientContentCache::InitializeTables(DatabaseHandle& handle) {
  for (const char* sql : kContentCacheCreateStatements) {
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
  // A segment's blob spans some 32 overflow pages: read through a mapping they are copied
  // once, instead of costing a pread each (most of a cached song's serving time).
  GetDatabase()->SetConnectionSettings(kContentConnectionSettings);
  // Readers (players' requests) then never wait for the writer (received data).
  UseWriteAheadLog("ClientContentCache");
  DatabaseHandle handle(*GetDatabase());
  bool ok = handle.Execute(kCreateTargets, KIV_DB_WHERE);
  if (!ok) KIV_ERROR("SQL error");
  // FileSize -1 marks a transfer without its confirm. The record of which rows a transfer inserted
  // lives in memory only, so after a restart nothing could confirm these rows any more. Raw
  // SEGMENTS stay, since they are usable piece by piece.
  for (const char* sql : {"delete from TFSEGMENTS where FileSize = -1", "delete from PHOTOCACHE where FileSize = -1"}) {
    if (ok && !handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("SQL error");
      ok = false;
    }
  }
  KIV_INFO("ClientContentCache:Initialize() done");
  _initialized = true;
  return true;
}

// The cache's own connection and the statements prepared on it, kept for the cache's
// life: the statements of every block and every serving pass are prepared once.
struct ClientContentCache::Statements {
  explicit Statements(Database& database) : handle(database) {}
  // Declared before the queries so that it is destroyed after them: statements must be gone before
  // their connection is.
  DatabaseHandle handle;
  std::unordered_map<const char*, std::unique_ptr<DatabaseQuery>> queries;
};

DatabaseQuery* ClientContentCache::prepared(const char* sql) {
  if (sql == nullptr || !IsInitialized()) return nullptr;
  if (!_statements) _statements = std::make_unique<Statements>(*GetDatabase());
  // The key is the pointer, not the text. Pass literals or static arrays only: a reused buffer
  // with new text at the same address would get the statement prepared for the old text.
  auto& query = _statements->queries[sql];
  if (!query) {
    query = std::make_unique<DatabaseQuery>(_statements->handle, sql);
    if (!query->IsValid()) {
      KIV_ERROR("ClientContentCache: a statement does not prepare (SQL error)");
      // The entry stays in the map as null, so the next call with this text tries to prepare it
      // again.
      query.reset();
      return nullptr;
    }
  }
  return query.get();
}

DatabaseHandle& ClientContentCache::statementHandle() { return _statements->handle; }

int64_t ClientContentCache::sumColumn(const char* sql) {
  DatabaseQuery* query = prepared(sql);
  if (query == nullptr) return 0;
  int64_t value = 0;
  // The statement must name its result column Value. A caller gets 0 for a statement that fails as
  // well, so 0 does not prove an empty table.
  if (query->Next(KIV_DB_WHERE)) value = query->GetInt64("Value");
  // The statement outlives this call; left unreset it would keep its read snapshot open and hold
  // back the write-ahead log's checkpoints.
  query->Reset();
  return value;
}

int32_t ClientContentCache::GetCacheSize(int32_t mediaType) {
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ERROR("ClientContentCache::GetCacheSize(): not initialised");
    return 0;
  }
  int64_t kBytes = 0;
  if (mediaType == 1) {
    // Raw segments count by their own Size, so partly fetched files are included.
    kBytes = sumColumn("select sum(Size) as Value from SEGMENTS") / 1024;
    // Each row of a complete file carries the whole file's size, so only the row at offset 0 is
    // summed: a 100000-byte file in three rows counts 100000, not 300000. The two sums are rounded
    // down separately: 1000 and 1000 bytes give 0 KiB.
    kBytes += sumColumn("select sum(FileSize) as Value from TFSEGMENTS where Offset == 0 and FileSize != -1") / 1024;
  } else if (mediaType == 2) {
    kBytes = sumColumn("select sum(FileSize) as Value from PHOTOCACHE where Offset = 0 and FileSize != -1") / 1024;
  }
  return static_cast<int32_t>(std::clamp<int64_t>(kBytes, 0, std::numeric_limits<int32_t>::max()));
}

bool ClientContentCache::UpdatePeerDatabaseSignature(int32_t peerId, int32_t signature) {
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ERROR("UpdatePeerDatabaseSignature invoked before initialization of ClientContentCache");
    return false;
  }
  // A separate flag, because 0 may itself be a stored signature.
  bool stored = false;
  int32_t storedSignature = 0;
  DatabaseQuery* query = prepared("select DatabaseSignature from PEERS where PeerId == ?1");
  if (query == nullptr || !query->BindInt(1, peerId)) return false;
  // PEERS has no unique constraint on PeerId, so more than one row is possible; the last one with
  // a signature wins.
  while (query->Next(KIV_DB_WHERE)) {
    if (query->IsNull("DatabaseSignature")) continue;
    stored = true;
    storedSignature = query->GetInt("DatabaseSignature");
  }
  query->Reset();
  if (stored && storedSignature == signature) return true;
  KIV_WARNING("CLIENT CONTENT CACHE: dropping all cached content for peer %d because of signature change", peerId);
  if (stored && !deleteFromCache(peerId)) {
    KIV_ERROR("ClientContentCache::UpdatePeerDatabaseSignature(): deleteFromCache() failed");
    return false;
  }
  // A plain insert is enough: either no signature was stored or deleteFromCache has just removed
  // the old row.
  DatabaseQuery* insert = prepared("insert into PEERS (PeerId, DatabaseSignature) values (?1, ?2)");
  const bool inserted =
      insert != nullptr && insert->BindInt(1, peerId) && insert->BindInt(2, signature) && insert->Execute(KIV_DB_WHERE);
  if (insert != nullptr) insert->Reset();
  if (!inserted) {
    KIV_ERROR("SQL error");
    return false;
  }
  return true;
}

bool ClientContentCache::deleteFromCache(int32_t peerId) {
  // PEERS comes last on purpose of order: there is no transaction here, so if a content delete
  // fails the old signature remains. With 7 stored and 9 reported, the next check sees the
  // mismatch again and repeats the drop.
  static const char* const kDeletes[] = {
      "delete from SEGMENTS where PeerId = ?1",   "delete from TFSEGMENTS where PeerId = ?1",
      "delete from PHOTOCACHE where PeerId = ?1", "delete from TFTARGETS where PeerId = ?1",
      "delete from PEERS where PeerId = ?1",
  };
  for (const char* sql : kDeletes) {
    DatabaseQuery* statement = prepared(sql);
    const bool ok = statement != nullptr && statement->BindInt(1, peerId) && statement->Execute(KIV_DB_WHERE);
    if (statement != nullptr) statement->Reset();
    if (!ok) {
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
  return deleteFromCache(peerId);
}

void ClientContentCache::DeleteFromCache(int32_t peerId, const std::vector<uint32_t>& remoteIds) {
  // PEERS is not in this list: the buddy's signature stays valid when only some of its files go.
  static const char* const kDeletes[] = {
      "delete from SEGMENTS where PeerId = ?1 and RemoteId = ?2",
      "delete from TFSEGMENTS where PeerId = ?1 and RemoteId = ?2",
      "delete from PHOTOCACHE where PeerId = ?1 and RemoteId = ?2",
      "delete from TFTARGETS where PeerId = ?1 and RemoteId = ?2",
  };
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ERROR("DeleteFromCache invoked before initialization of ClientContentCache");
    return;
  }
  // The prepared() call also creates the connection that statementHandle() dereferences next, so
  // it cannot be left out.
  if (remoteIds.empty() || prepared(kDeletes[0]) == nullptr) return;
  // One transaction: tens of thousands of ids cost one commit, not one per statement.
  DatabaseHandle& handle = statementHandle();
  // If no transaction starts, the deletes still run, each committing by itself, and the commit
  // below is skipped.
  const bool transaction = handle.BeginTransaction();
  for (const char* sql : kDeletes) {
    DatabaseQuery* statement = prepared(sql);
    if (statement == nullptr) continue;
    for (const uint32_t remoteId : remoteIds) {
      // Ids above 2147483647 are stored as negative values: 3000000000 is looked up as
      // -1294967296. Without the same conversion the rows would not match.
      const bool ok = statement->BindInt(1, peerId) && statement->BindInt(2, static_cast<int32_t>(remoteId)) &&
                      statement->Execute(KIV_DB_WHERE);
      statement->Reset();
      if (!ok) {
        KIV_ERROR("SQL error");
        break;  // the next table is still cleaned
      }
    }
  }
  if (transaction && !handle.CommitTransaction()) KIV_ERROR("SQL error");
}

uint32_t ClientContentCache::TakeRequestId() {
  KivMutexLock lock(_idReadRequestMapMutex);
  return _nextRequestId++;
}

void ClientContentCache::WakeUp() {
  KivMutexLock lock(_shutdownMutex);
  // Set under the mutex that waitForWork holds while testing it, so a wake cannot slip in between
  // the test and the wait.
  _wakeRequested = true;
  _shutdownCondition.Broadcast();
}

void ClientContentCache::waitForWork(uint32_t timeoutMs) {
  const uint32_t start = kiv_get_time_ms();
  KivMutexLock lock(_shutdownMutex);
  while (!_wakeRequested && !_mustShutdown) {
    // Unsigned subtraction stays right when the millisecond counter wraps: from 4294967290 to 10
    // gives 16.
    const uint32_t elapsed = kiv_get_time_ms() - start;
    if (elapsed >= timeoutMs) break;
    // Waits only for the remainder, since the condition can return early without a wake; the test
    // above keeps the difference from going below zero.
    _shutdownCondition.TimedWait(_shutdownMutex, timeoutMs - elapsed);
  }
  // One flag stands for any number of wakes, so the caller must look for all pending work
  // afterwards, not for one item per wake.
  _wakeRequested = false;
}

bool ClientContentCache::Process(int32_t threadIndex) {
  KIV_INFO("ClientContentCache:Process() starts");
  if (!IsInitialized()) {
    KIV_ERROR("ClientContentCache::Process(): not initialised");
    return false;
  }
  if (threadIndex != 0) {
    KIV_ERROR("ClientContentCache::Process(): no work for thread %d", threadIndex);
    return false;
  }
  KIV_INFO("Client Content Database process() starting - current cache size %d KB and max cache size %d MB",
           GetCacheSize(1), static_cast<int>(_maxCacheMBytes));
  while (!GetMustShutdownFlag()) {
    const bool read = processCacheReadRequest();
    // Called even when a read was served: joining the two calls with || would skip writes for as
    // long as players keep reading.
    const bool written = processCacheWriteRequest();
    if (read || written) continue;
    touchRows();  // the cleanup sees every use
    // One cleanup step at a time, then back to the requests, so a long cleanup does not hold up
    // players.
    if (_cleaner.Step(_databaseMutex, *GetDatabase())) continue;
    // The time-out matters even without a wake, because the read step is also what times out
    // waiting requests.
    waitForWork(IDLE_WAIT_MS);
  }
  // Uses noted since the last batch would otherwise be lost at shutdown, and their rows would look
  // older to the next cleanup.
  touchRows();
  KIV_INFO("ClientContentCache::Process() returns");
  return true;
}
