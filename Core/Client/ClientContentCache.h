// The content cache: the bytes of buddies' files that local players fetched, kept in
// "ClientContent.db" so that a later request is served without asking the buddy again
// (raw music as segments, transcoded music as whole files, photos per size), with the
// size accounting and the background cleanup. Its thread serves cached requests, stores
// received data and runs the cleanup when idle.
#pragma once

#include <cstdint>
#include <vector>

#include "Core/Client/ContentCacheCleaner.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/SqliteDatabase.h"
#include "Shared/KivThread/Processor.h"

class ClientCache;
class ClientProcessorManagerInterface;

class ClientContentCache : public Processor, public SqliteDatabase {
 public:
  static constexpr int32_t SCHEMA_VERSION = 16642;
  static constexpr const char* DATABASE_NAME = "ClientContent.db";
  // FileSize of the rows of a transcoded file (or a photo) still being received.
  static constexpr int32_t UNCLOSED_TRANSCODED_FILE_SIZE = -1;
  // Remote ids written into one delete statement at most.
  static constexpr size_t MAX_IDS_PER_STATEMENT = 500;
  // The loop's wait after a cycle that did nothing; WakeUp ends it early.
  static constexpr uint32_t IDLE_WAIT_MS = 100;

  ClientContentCache(ClientProcessorManagerInterface* owner, ClientCache* clientCache,
                     const KivFilePath& databaseFolder, uint32_t maxCacheMBytes);
  ~ClientContentCache() override;

  // Opens (or builds) the database and drops the rows of files left unfinished; a second
  // call returns true at once.
  bool Initialize() override;
  bool Process(int32_t threadIndex) override;
  bool InitializeTables(DatabaseHandle& handle) override;
  virtual bool IsCacheDisabled();

  // Whether the database is open (the processor's flag follows it).
  bool IsInitialized() const { return SqliteDatabase::IsInitialized(); }

  // KiB used by a media type (1 music: raw segments plus complete transcoded files; 2
  // photos: complete images; others 0). Sums are read in 64 bits.
  int32_t GetCacheSize(int32_t mediaType);
  uint32_t GetMaxCacheMBytes() const { return _maxCacheMBytes; }

  // Called at every check of a buddy's catalogue signature: a new signature drops what
  // was cached for the old catalogue. False stops the check.
  bool UpdatePeerDatabaseSignature(int32_t peerId, int32_t signature);
  // Drops all content of a buddy and its signature.
  bool DeleteFromCache(int32_t peerId);
  // Drops the content of files a catalogue delta deleted. Ids are the peer's unsigned
  // numbers, stored as their signed 32-bit values like every id of the cache.
  void DeleteFromCache(int32_t peerId, const std::vector<uint32_t>& remoteIds);

  // A new request id: the current value, then one more (wrapping).
  uint32_t TakeRequestId();
  // Ends the loop's idle wait at once (new read or write work).
  void WakeUp();

  KivMutex& GetDatabaseMutex() KIV_RETURN_CAPABILITY(_databaseMutex) { return _databaseMutex; }
  ClientProcessorManagerInterface* GetOwner() const { return _owner; }
  ClientCache* GetClientCache() const { return _clientCache; }
  // The cache thread's own; tests step it directly.
  ContentCacheCleaner& GetCleaner() { return _cleaner; }

 private:
  bool deleteFromCache(DatabaseHandle& handle, int32_t peerId) KIV_REQUIRES(_databaseMutex);
  bool deleteFromTable(DatabaseHandle& handle, const char* table, int32_t peerId, const uint32_t* remoteIds,
                       size_t count) KIV_REQUIRES(_databaseMutex);
  // The read and write steps of the loop; true when they did something.
  bool processCacheReadRequest();
  bool processCacheWriteRequest();
  int64_t sumColumn(DatabaseHandle& handle, const char* sql) KIV_REQUIRES(_databaseMutex);

  ClientProcessorManagerInterface* _owner;
  ClientCache* _clientCache;
  const uint32_t _maxCacheMBytes;  // 0: no serving from the cache, no new content, no cleanup
  KivFilePath _databasePath;
  KivMutex _databaseMutex;  // around every statement on the database
  KivMutex _idReadRequestMapMutex;
  uint32_t _nextRequestId KIV_GUARDED_BY(_idReadRequestMapMutex) = 0;
  ContentCacheCleaner _cleaner;  // the cache thread's only
};
