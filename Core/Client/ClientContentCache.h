// The content cache: the bytes of buddies' files that local players fetched, kept in
// "ClientContent.db" so that a later request is served without asking the buddy again
// (raw music as segments, transcoded music as whole files, photos per size), with the
// size accounting and the background cleanup. Its thread serves cached requests, stores
// received data and runs the cleanup when idle; demo fetches run on their own threads.
// Lock order: read-request map mutex, then a request's mutex, then the database mutex;
// no lock is held while a sink is written or a buddy's stream is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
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
class DatabaseQuery;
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
  // The loop's wait after a cycle that did nothing; WakeUp ends it early.
  static constexpr uint32_t IDLE_WAIT_MS = 100;
  // The longest wait for a buddy's response while the buddy stays online (seconds).
  static constexpr int64_t FILE_REQUEST_TIMEOUT = 120;
  // How long a request waits for an offline buddy before it is dropped (seconds): twice the
  // peer stream's receive time-out. A player is told by then that its song does not come.
  static int64_t NetworkTimeoutSeconds();
  // Bytes the write queue holds at most (a confirm counts with its total).
  static constexpr uint64_t MAX_WRITE_QUEUE_BYTES = 10485760;
  // Demo fetches at once; more wait in their queue.
  static constexpr int32_t DEMO_FETCH_THREADS = 2;

  ClientContentCache(ClientProcessorManagerInterface* owner, ClientCache* clientCache,
                     const KivFilePath& databaseFolder, uint32_t maxCacheMBytes);
  ~ClientContentCache() override;

  // Opens (or builds) the database and drops the rows of files left unfinished; a second
  // call returns true at once.
  bool Initialize() override;
  bool Process(int32_t threadIndex) override;
  // Stops the demo fetches too.
  void Shutdown() override;
  bool WaitShutdownCompletion() override;
  bool InitializeTables(DatabaseHandle& handle) override;
  virtual bool IsCacheDisabled();

  // Whether the database is open (the processor's flag follows it).
  bool IsInitialized() const { return SqliteDatabase::IsInitialized(); }

  // KiB used by a media type (1 music: raw segments plus complete transcoded files; 2
  // photos: complete images; others 0). Sums are read in 64 bits.
  int32_t GetCacheSize(int32_t mediaType) KIV_EXCLUDES(_databaseMutex);
  uint32_t GetMaxCacheMBytes() const { return _maxCacheMBytes; }

  // Called at every check of a buddy's catalogue signature: a new signature drops what
  // was cached for the old catalogue. False stops the check.
  bool UpdatePeerDatabaseSignature(int32_t peerId, int32_t signature) KIV_EXCLUDES(_databaseMutex);
  // Drops all content of a buddy and its signature.
  bool DeleteFromCache(int32_t peerId) KIV_EXCLUDES(_databaseMutex);
  // Drops the content of files a catalogue delta deleted. Ids are the peer's unsigned
  // numbers, stored as their signed 32-bit values like every id of the cache.
  void DeleteFromCache(int32_t peerId, const std::vector<uint32_t>& remoteIds) KIV_EXCLUDES(_databaseMutex);

  // A new request id: the current value, then one more (wrapping).
  uint32_t TakeRequestId() KIV_EXCLUDES(_idReadRequestMapMutex);
  // Ends the loop's idle wait at once (new read or write work); a wake that comes while
  // the loop is busy is kept for its next wait.
  void WakeUp();

  // Read requests of local players (HTTP handler threads). True: the request was accepted
  // and outputStream moved into it (it will be written and closed exactly once). False:
  // nothing started and outputStream is left to the caller, unused. Served from the cache
  // when the whole file is there, else asked of the buddy when it is online. A photo
  // profile with transcoded false delivers the stored photo (a raw request).
  bool AsyncWriteXFileToOutputStream(std::unique_ptr<CacheOutputStream>& outputStream, int32_t peerId,
                                     const Peer& peer, const XFile& file, bool transcoded, const XProfile& profile,
                                     uint32_t offsetInSeconds, uint32_t offsetInBytes);
  // Opens the buddy's connection ahead of its first file request.
  bool PreCreateClientConnection(const Peer& peer);
  // Whether the request can be served from the cache alone: the size held reaches the
  // end and the segments run without a gap from the start of the file to it. Segments
  // of a raw file found beyond a gap are deleted so that the chain can grow again.
  bool IsAllInCache(CacheReadRequest* request, bool transcoded, uint32_t offsetInBytes) KIV_EXCLUDES(_databaseMutex);
  // The size the cache holds of the request's file; -1 when nothing is held.
  int64_t GetCachedFileSize(CacheReadRequest* request) KIV_EXCLUDES(_databaseMutex);
  // The end of the gapless cached range that starts at the request's offset.
  uint32_t GetCachedEnd(CacheReadRequest* request) KIV_EXCLUDES(_databaseMutex);
  // Whether a request of that buddy is in the map.
  bool HasCacheReadRequest(int32_t peerId) KIV_EXCLUDES(_idReadRequestMapMutex);
  // The ids in the map, in order.
  std::vector<uint32_t> GetReadRequestIds() KIV_EXCLUDES(_idReadRequestMapMutex);
  // The request of that id while it is in the map, else null.
  std::shared_ptr<CacheReadRequest> FindReadRequest(uint32_t requestId) KIV_EXCLUDES(_idReadRequestMapMutex);
  // Ends the request if it is in one of the states given: out of the map, its sink closed.
  // False when it was not there or in another state.
  bool EndReadRequest(uint32_t requestId, std::initializer_list<CacheReadRequest::State> states)
      KIV_EXCLUDES(_idReadRequestMapMutex);

  // A buddy's response (connection thread), from the buddy of that peer id: its data
  // copied to the waiting player's stream and queued for the cache. True when the data
  // was copied to its end and the rest of the stream drained; false on every failure. The
  // sender must be the buddy the request went to, the file the one asked for and the
  // request waiting for it; otherwise the request is left alone and nothing is read.
  bool ReceiveXResponse(int32_t peerId, const XResponseFile& response, InputStreamInterface& input);
  // A response with an error: the request waiting for that buddy is dropped and its stream
  // closed.
  void ReceiveErrorResponse(int32_t peerId, const XResponseFile& response);
  // A write request of the read request's kind; none for other kinds.
  std::unique_ptr<CacheWriteRequest> createCacheWriteRequest(const CacheReadRequest& request,
                                                             CacheWriteRequest::Operation operation,
                                                             const XResponseFile& response, uint32_t offset,
                                                             uint32_t size, std::unique_ptr<uint8_t[]> data);
  // Queues the request unless the queue would pass MAX_WRITE_QUEUE_BYTES (then it is
  // dropped and false returned); a queued request wakes the cache thread.
  bool queueOrDropWriteRequest(std::unique_ptr<CacheWriteRequest> request) KIV_EXCLUDES(_writeRequestQueueMutex);
  std::unique_ptr<CacheWriteRequest> dequeueWriteRequest() KIV_EXCLUDES(_writeRequestQueueMutex);
  uint64_t GetWriteQueueByteSize() KIV_EXCLUDES(_writeRequestQueueMutex);
  // The write step of the loop (public so that tests step it): applies the oldest
  // queued request; false when the queue was empty.
  bool processCacheWriteRequest();

  // The read step of the loop (public so that tests step it): times out waiting
  // requests, then serves one pass of every ready one. True when one was served.
  bool processCacheReadRequest();
  // Demo fetches queued or running.
  size_t GetDemoFetchCount() KIV_EXCLUDES(_demoMutex);

  KivMutex& GetDatabaseMutex() KIV_RETURN_CAPABILITY(_databaseMutex) { return _databaseMutex; }
  ClientProcessorManagerInterface* GetOwner() const { return _owner; }
  ClientCache* GetClientCache() const { return _clientCache; }
  // The cache thread's own; tests step it directly.
  ContentCacheCleaner& GetCleaner() { return _cleaner; }

 private:
  class FillingClaim;
  // The demo fetch threads: a bounded pool fed from the demo queue.
  class DemoFetcher : public Processor {
   public:
    explicit DemoFetcher(ClientContentCache& cache) : Processor("ClientContentCacheDemo", DEMO_FETCH_THREADS), _cache(cache) {}
    bool Process(int32_t /*threadIndex*/) override {
      _cache.runDemoFetches(*this);
      return true;
    }

   private:
    ClientContentCache& _cache;
  };
  struct Statements;
  struct Transfer;
  // The statement of that fixed text on the cache's own connection, prepared at its
  // first use and kept; null (logged) when it does not prepare. The caller resets it.
  DatabaseQuery* prepared(const char* sql) KIV_REQUIRES(_databaseMutex);
  // The connection of those statements (for transactions and row ids); only after a
  // prepared() that succeeded.
  DatabaseHandle& statementHandle() KIV_REQUIRES(_databaseMutex);
  bool deleteFromCache(int32_t peerId) KIV_REQUIRES(_databaseMutex);
  int64_t sumColumn(const char* sql) KIV_REQUIRES(_databaseMutex);
  // The cache thread's steps for one write request.
  void insertSegment(const CacheWriteRequest& request) KIV_EXCLUDES(_databaseMutex);
  // A confirm (the transfer's rows get their total and replace any other version) or an
  // abort (the transfer's unfinished rows go).
  void finishTransfer(const CacheWriteRequest& request) KIV_EXCLUDES(_databaseMutex);
  // The rows a transfer inserted, taken from the record.
  std::vector<int64_t> takeInsertedRows(uint32_t requestId) KIV_REQUIRES(_databaseMutex);
  // Queues the confirm or abort that ends a transfer of rows confirmed at their end;
  // false when it was dropped.
  bool queueEndOfTransfer(const CacheReadRequest& request, CacheWriteRequest::Operation operation,
                          const XResponseFile& response, uint32_t total);
  bool requestFileWithProfile(const Peer& peer, uint32_t requestId, uint32_t remoteId, const XProfile& profile,
                              uint32_t offsetInSeconds, uint32_t offsetInBytes);
  // Enters the request under a free id.
  void addCacheReadRequest(const std::shared_ptr<CacheReadRequest>& request) KIV_EXCLUDES(_idReadRequestMapMutex);
  // Takes the request out of the map (when it is still there) and closes its sink.
  void endReadRequest(const std::shared_ptr<CacheReadRequest>& request) KIV_EXCLUDES(_idReadRequestMapMutex);
  // The steps of a response.
  std::shared_ptr<CacheReadRequest> claimForResponse(int32_t peerId, const XResponseFile& response)
      KIV_EXCLUDES(_idReadRequestMapMutex);
  bool readResponseHead(Transfer& transfer);
  void decideCaching(Transfer& transfer);
  bool copyResponseBlocks(Transfer& transfer);
  // One pass over a ready request (the cache thread owns it): bytes read under the
  // database mutex, written without it as far as the sink takes them now.
  bool serveFromCache(const std::shared_ptr<CacheReadRequest>& request);
  // Reads the next chunk (plus a segment) at the request's offset into its pending bytes.
  bool readChunk(CacheReadRequest& request) KIV_EXCLUDES(_databaseMutex);
  // Reads rows' bytes from the request's offset, each where place(at, count) says, until
  // limit bytes (the row that passes it read whole, or cut at limit when cut); the end of
  // each row's bytes into ends when given, the row ids into rows. The bytes read: fewer
  // where a row is missing or inconsistent (logged).
  size_t readRows(CacheReadRequest& request, size_t limit, bool cut,
                  const std::function<uint8_t*(size_t at, size_t count)>& place, std::vector<size_t>* ends,
                  std::vector<int64_t>& rows) KIV_EXCLUDES(_databaseMutex);
  // A pass over a request whose sink lends its buffer: rows read straight into the regions
  // it lends, up to a chunk. The pass's result as serveFromCache's.
  bool serveIntoRegions(const std::shared_ptr<CacheReadRequest>& request, uint8_t* region, uint32_t regionSize);
  // The ends of a serving pass, shared by both: the request served to its end (or its sink
  // failed); nothing left at its offset (the cache lost the rest: the time-out ends it); the
  // sink full (its call wakes the request, unless it came between the test and now).
  void endServing(const std::shared_ptr<CacheReadRequest>& request);
  static void stallServing(CacheReadRequest& request);
  static void awaitRoom(CacheReadRequest& request, CacheOutputStream& sink);
  // Lists the rows of the request's file (id, offset, size) in offset order.
  void readSegments(CacheReadRequest& request) KIV_REQUIRES(_databaseMutex);
  // Rows served are marked as used in batches: noted per chunk, written in one transaction
  // at most once a second, when a reply ends and before every cleanup step (so the cleanup
  // sees every use, as if each chunk had been marked at once).
  void noteUsedRows(const std::shared_ptr<CacheReadRequest>& request, const std::vector<int64_t>& rows);
  void touchRows() KIV_EXCLUDES(_databaseMutex);
  // Hands a demo request to the fetch threads.
  void queueDemoFetch(const std::shared_ptr<CacheReadRequest>& request) KIV_EXCLUDES(_demoMutex);
  // Runs on a demo fetch thread until shutdown.
  void runDemoFetches(Processor& fetcher) KIV_EXCLUDES(_demoMutex);
  // Ends the fetches (their players get the end of their body) and joins the threads.
  void stopDemoFetches() KIV_EXCLUDES(_demoMutex);
  // Closes and deletes the requests left at the end.
  void deleteAllReadRequests() KIV_EXCLUDES(_idReadRequestMapMutex);
  // The loop's idle wait: ends at once on a pending wake or a shutdown.
  void waitForWork(uint32_t timeoutMs);

  ClientProcessorManagerInterface* _owner;
  ClientCache* _clientCache;
  const uint32_t _maxCacheMBytes;  // 0: no serving from the cache, no new content, no cleanup
  KivFilePath _databasePath;
  KivMutex _idReadRequestMapMutex;
  KivMutex _databaseMutex KIV_ACQUIRED_AFTER(_idReadRequestMapMutex);  // around every statement
  uint32_t _nextRequestId KIV_GUARDED_BY(_idReadRequestMapMutex) = 0;
  std::map<uint32_t, std::shared_ptr<CacheReadRequest>> _idReadRequestMap KIV_GUARDED_BY(_idReadRequestMapMutex);
  bool _wakeRequested KIV_GUARDED_BY(_shutdownMutex) = false;
  ContentCacheCleaner _cleaner;  // the cache thread's only
  // Rows served and not yet marked, by request (the cache thread's only).
  std::vector<std::pair<std::shared_ptr<CacheReadRequest>, std::vector<int64_t>>> _usedRows;
  uint64_t _usedRowsSinceMs = 0;
  std::unique_ptr<Statements> _statements KIV_GUARDED_BY(_databaseMutex);
  KivMutex _writeRequestQueueMutex;
  std::deque<std::unique_ptr<CacheWriteRequest>> _writeRequestQueue KIV_GUARDED_BY(_writeRequestQueueMutex);
  uint64_t _writeRequestQueueByteSize KIV_GUARDED_BY(_writeRequestQueueMutex) = 0;
  // Rows each transfer inserted, by request id, until its confirm or abort: the end of a
  // transfer touches only its own rows.
  std::map<uint32_t, std::vector<int64_t>> _insertedRows KIV_GUARDED_BY(_databaseMutex);
  // Files (kind, peer, file, size) a transfer is filling now.
  KivMutex _fillingMutex;
  std::set<std::string> _fillingFiles KIV_GUARDED_BY(_fillingMutex);
  // Demo fetches: the queue, how many run, and the fetch threads (started at the first).
  KivMutex _demoMutex;
  KivCondition _demoCondition;
  std::deque<std::shared_ptr<CacheReadRequest>> _demoQueue KIV_GUARDED_BY(_demoMutex);
  size_t _demoRunning KIV_GUARDED_BY(_demoMutex) = 0;
  bool _demoStopping KIV_GUARDED_BY(_demoMutex) = false;
  std::unique_ptr<DemoFetcher> _demoFetcher KIV_GUARDED_BY(_demoMutex);
};
