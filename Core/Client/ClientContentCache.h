// The content cache: the bytes of buddies' files that local players fetched, kept in
// "ClientContent.db" so that a later request is served without asking the buddy again
// (raw music as segments, transcoded music as whole files, photos per size), with the
// size accounting and the background cleanup. Its thread serves cached requests, stores
// received data and runs the cleanup when idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/CacheReadRequest.h"
#include "Core/Client/CacheWriteRequest.h"
#include "Core/Client/ContentCacheCleaner.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/SqliteDatabase.h"
#include "Shared/KivThread/Processor.h"

class CacheOutputStream;
class ClientCache;
class ClientProcessorManagerInterface;
class InputStreamInterface;
class Peer;
class XFile;
class XProfile;
class XResponseFile;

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
  // The pause after each segment served from the cache, so that players take turns.
  static constexpr uint32_t SEGMENT_PAUSE_MS = 1;
  // The longest wait for a buddy's response while the buddy stays online (seconds).
  static constexpr int64_t FILE_REQUEST_TIMEOUT = 120;
  // Bytes the write queue holds at most (a confirm counts with its total).
  static constexpr uint64_t MAX_WRITE_QUEUE_BYTES = 10485760;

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
  // Ends the loop's idle wait at once (new read or write work); a wake that comes while
  // the loop is busy is kept for its next wait.
  void WakeUp();

  // Read requests of local players (HTTP handler threads). True: the request was accepted
  // and outputStream moved into it (it will be written and closed exactly once). False:
  // nothing started and outputStream is left to the caller, unused. Served from the cache
  // when the whole file is there, else asked of the buddy when it is online.
  bool AsyncWriteXFileToOutputStream(std::unique_ptr<CacheOutputStream>& outputStream, int32_t peerId,
                                     const Peer& peer, const XFile& file, bool transcoded, const XProfile& profile,
                                     uint32_t offsetInSeconds, uint32_t offsetInBytes);
  // Opens the buddy's connection ahead of its first file request.
  bool PreCreateClientConnection(const Peer& peer);
  // Whether the request can be served from the cache alone: the size held reaches the
  // end and the segments run without a gap from the start of the file to it. Segments
  // of a raw file found beyond a gap are deleted so that the chain can grow again.
  bool IsAllInCache(CacheReadRequest* request, bool transcoded, uint32_t offsetInBytes);
  // The size the cache holds of the request's file; -1 when nothing is held.
  int64_t GetCachedFileSize(CacheReadRequest* request);
  // The end of the gapless cached range that starts at the request's offset.
  uint32_t GetCachedEnd(CacheReadRequest* request);
  // Whether a request of that buddy is in the map.
  bool HasCacheReadRequest(int32_t peerId);
  // The ids in the map, in order.
  std::vector<uint32_t> GetReadRequestIds();

  // The request map's locking operations (the response side uses them too). A request
  // returned locked is the caller's until it unlocks it; after that it may be gone.
  CacheReadRequest* lockCacheReadRequest(uint32_t requestId);
  void unlockCacheReadRequest(CacheReadRequest* request);
  // Releases the request and, when it is still in the map, removes it, closes its stream
  // and deletes it.
  void unlockAndDeleteReadRequest(CacheReadRequest* request);

  // A buddy's response (connection thread): its data copied to the waiting player's
  // stream and queued for the cache. True when the data was copied to its end and the
  // rest of the stream drained; false on every failure. The sender must be the buddy the
  // request went to, and the file the one asked for; otherwise the request is left alone.
  bool ReceiveXResponse(const Peer& peer, const XResponseFile& response, InputStreamInterface& input);
  // A response with an error: the waiting request is dropped and its stream closed.
  void ReceiveErrorResponse(const Peer& peer, const XResponseFile& response);
  // The waiting request of a response, locked, once no serving pass holds it; null when
  // there is none or its player went away meanwhile.
  CacheReadRequest* lockReadRequestForResponse(uint32_t requestId);
  // A write request of the read request's kind; none for other kinds.
  std::unique_ptr<CacheWriteRequest> createCacheWriteRequest(CacheReadRequest* request,
                                                             CacheWriteRequest::Operation operation, int32_t peerId,
                                                             const XResponseFile& response, uint32_t offset,
                                                             uint32_t size, std::unique_ptr<uint8_t[]> data);
  // Queues the request unless the queue would pass MAX_WRITE_QUEUE_BYTES (then it is
  // dropped and false returned); a queued request wakes the cache thread.
  bool queueOrDropWriteRequest(std::unique_ptr<CacheWriteRequest> request);
  std::unique_ptr<CacheWriteRequest> dequeueWriteRequest();
  uint64_t GetWriteQueueByteSize();
  // The write step of the loop (public so that tests step it): applies the oldest
  // queued request; false when the queue was empty.
  bool processCacheWriteRequest();

  // The read step of the loop (public so that tests step it): times out waiting
  // requests, then serves one pass of every ready one. True when one was served.
  bool processCacheReadRequest();
  // 0 leaves out the pause between segments (tests, benchmarks).
  void SetSegmentPauseMs(uint32_t ms) { _segmentPauseMs = ms; }

  KivMutex& GetDatabaseMutex() KIV_RETURN_CAPABILITY(_databaseMutex) { return _databaseMutex; }
  ClientProcessorManagerInterface* GetOwner() const { return _owner; }
  ClientCache* GetClientCache() const { return _clientCache; }
  // The cache thread's own; tests step it directly.
  ContentCacheCleaner& GetCleaner() { return _cleaner; }

 private:
  bool deleteFromCache(DatabaseHandle& handle, int32_t peerId) KIV_REQUIRES(_databaseMutex);
  bool deleteFromTable(DatabaseHandle& handle, const char* table, int32_t peerId, const uint32_t* remoteIds,
                       size_t count) KIV_REQUIRES(_databaseMutex);
  class FillingClaim;
  // The cache thread's steps for one write request.
  void insertSegment(const CacheWriteRequest& request);
  // A confirm (the transfer's rows get their total and replace any other version) or an
  // abort (the transfer's unfinished rows go).
  void finishTransfer(const CacheWriteRequest& request);
  // The rows a transfer inserted, taken from the record.
  std::vector<int64_t> takeInsertedRows(uint32_t requestId) KIV_REQUIRES(_databaseMutex);
  // Queues the confirm or abort that ends a transfer of rows confirmed at their end;
  // false when it was dropped.
  bool queueEndOfTransfer(CacheReadRequest* request, CacheWriteRequest::Operation operation, int32_t peerId,
                          const XResponseFile& response, uint32_t total);
  bool requestFileWithProfile(const Peer& peer, uint32_t requestId, uint32_t remoteId, const XProfile& profile,
                              uint32_t offsetInSeconds, uint32_t offsetInBytes);
  // Enters the request under a free id and returns it locked.
  CacheReadRequest* addCacheReadRequest(std::unique_ptr<CacheReadRequest> request);
  // One pass over the locked request: at most one chunk plus a segment read under the
  // database mutex, written to the player without it.
  void serveFromCache(CacheReadRequest* request);
  // The demo buddy's file, fetched over HTTP.
  void serveTestBuddy(CacheReadRequest* request);
  // Closes and deletes the requests left at the end.
  void deleteAllReadRequests();
  // The loop's idle wait: ends at once on a pending wake or a shutdown.
  void waitForWork(uint32_t timeoutMs);
  int64_t sumColumn(DatabaseHandle& handle, const char* sql) KIV_REQUIRES(_databaseMutex);

  ClientProcessorManagerInterface* _owner;
  ClientCache* _clientCache;
  const uint32_t _maxCacheMBytes;  // 0: no serving from the cache, no new content, no cleanup
  KivFilePath _databasePath;
  KivMutex _databaseMutex;  // around every statement on the database
  KivMutex _idReadRequestMapMutex KIV_ACQUIRED_BEFORE(_databaseMutex);
  uint32_t _nextRequestId KIV_GUARDED_BY(_idReadRequestMapMutex) = 0;
  std::map<uint32_t, std::unique_ptr<CacheReadRequest>> _idReadRequestMap KIV_GUARDED_BY(_idReadRequestMapMutex);
  bool _wakeRequested KIV_GUARDED_BY(_shutdownMutex) = false;
  std::atomic<uint32_t> _segmentPauseMs{SEGMENT_PAUSE_MS};
  ContentCacheCleaner _cleaner;  // the cache thread's only
  // One serving pass's segments: their row ids and where their bytes lie in the buffer.
  // The cache thread's only (one pass at a time); kept to spare an allocation per pass.
  struct ServedSegment {
    int64_t id;
    size_t begin;
    size_t size;
  };
  std::vector<ServedSegment> _servedSegments;
  KivMutex _writeRequestQueueMutex;
  std::deque<std::unique_ptr<CacheWriteRequest>> _writeRequestQueue KIV_GUARDED_BY(_writeRequestQueueMutex);
  uint64_t _writeRequestQueueByteSize KIV_GUARDED_BY(_writeRequestQueueMutex) = 0;
  // Rows each transfer inserted, by request id, until its confirm or abort: the end of a
  // transfer touches only its own rows.
  std::map<uint32_t, std::vector<int64_t>> _insertedRows KIV_GUARDED_BY(_databaseMutex);
  // Files (kind, peer, file, size) a transfer is filling now.
  KivMutex _fillingMutex;
  std::set<std::string> _fillingFiles KIV_GUARDED_BY(_fillingMutex);
  std::vector<uint8_t> _servingBuffer;
};
