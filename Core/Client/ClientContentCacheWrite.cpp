// The receiving side of the content cache: a buddy's file response copied to the waiting
// player's stream, the blocks it delivered turned into write requests, and the cache
// thread's step that stores them.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Core/Client/CacheWriteRequest.h"
#include "Core/Client/ClientClock.h"
#include "Core/Client/ClientContentCache.h"
#include "Shared/KivBase/InputStreamInterface.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Xml/XRequestConstants.h"
#include "Xml/XResponseFile.h"

// Marks a file as filled by one transfer until the claim goes out of scope.
class ClientContentCache::FillingClaim {
 public:
  // The set insert decides who holds the file: second is true only for the first claim of a key. A
  // later claim on the same key does not wait, it just ends up not held.
  FillingClaim(ClientContentCache& cache, std::string key) : _cache(cache), _key(std::move(key)) {
    KivMutexLock lock(_cache._fillingMutex);
    _held = _cache._fillingFiles.insert(_key).second;
  }
  ~FillingClaim() {
    // Only the claim that inserted the key may erase it. Without this test a losing claim would
    // free the winner's key on its way out, and a third transfer could start filling the same
    // file.
    if (!_held) return;
    KivMutexLock lock(_cache._fillingMutex);
    _cache._fillingFiles.erase(_key);
  }
  FillingClaim(const FillingClaim&) = delete;
  FillingClaim& operator=(const FillingClaim&) = delete;
  bool IsHeld() const { return _held; }

 private:
  ClientContentCache& _cache;
  std::string _key;
  bool _held = false;
};

// One response being received: the request it claimed and where the copy stands. Only
// the connection thread that claimed the request uses it.
struct ClientContentCache::Transfer {
  // The answer and the stream are kept as references, so both must outlive the transfer.
  // ReceiveXResponse() keeps it as a local, which guarantees that.
  Transfer(std::shared_ptr<CacheReadRequest> claimed, const XResponseFile& answer, InputStreamInterface& stream)
      : request(std::move(claimed)), response(answer), input(stream) {}
  std::shared_ptr<CacheReadRequest> request;
  const XResponseFile& response;
  InputStreamInterface& input;
  // Bytes of the response that lie before the player's offset and were read off. Together with the
  // response's offset and written it gives the file position of the next block.
  uint64_t skipped = 0;
  // Set once by decideCaching(). During the copy it can only go from true to false, since a file
  // with a missing block must not be continued.
  bool caching = false;
  bool confirmed = false;  // rows confirmed at their end (transcoded songs, photos)
  // Stays null unless the response is cached and needs a confirm. It is released with the
  // transfer, after the last write request was queued; a later transfer's requests then stand
  // behind these in the queue.
  std::unique_ptr<FillingClaim> claim;
  // Bytes the player took, counted whether they are cached or not. A confirm carries this as the
  // total size.
  uint64_t written = 0;
};

void ClientContentCache::ReceiveErrorResponse(int32_t peerId, const XResponseFile& response) {
  if (response.error == XRESPONSE_FILE_ERROR_OK) {
    KIV_ERROR("ClientContentCache::ReceiveErrorResponse(): response %u carries no error: ignored", response.requestId);
    return;
  }
  // The lookup alone claims nothing; the state move below does. The peer is compared before it, so
  // a message from the wrong peer leaves the request waiting for its real answer.
  const std::shared_ptr<CacheReadRequest> request = FindReadRequest(response.requestId);
  if (!request) {
    KIV_WARNING("ClientContentCache: cannot find request id (unlikely event)");
    return;
  }
  // Request ids are no secret between buddies: only the one asked ends the request.
  if (request->_peerId != peerId ||
      !request->MoveState({CacheReadRequest::State::kWaiting}, CacheReadRequest::State::kDone)) {
    KIV_WARNING("ClientContentCache::ReceiveErrorResponse(): error %d of peer %d for request %u, which does not "
                "wait for it: ignored",
                static_cast<int>(response.error), peerId, response.requestId);
    return;
  }
  // Nothing was written yet: the player gets an error status rather than an empty reply. An
  // error the buddy sent is a refusal of the file; the session's own (no answer came on its
  // stream) is worth a retry.
  if (request->_outputStream) {
    request->_outputStream->ReportNotServed(response.error == XRESPONSE_FILE_ERROR_UNKNOWN ? CacheNotServed::kNoAnswer
                                                                                           : CacheNotServed::kRefused);
  }
  // Reached only by the caller whose move from kWaiting to kDone succeeded, so a repeated error
  // cannot end the request a second time here.
  endReadRequest(request);
}

// Builds the write request class that belongs to the read request's type and takes over the data.
// Confirms and aborts pass no data; for a confirm, size is the total of the transfer instead of a
// block length.
std::unique_ptr<CacheWriteRequest> ClientContentCache::createCacheWriteRequest(
    const CacheReadRequest& request, CacheWriteRequest::Operation operation, const XResponseFile& response,
    uint32_t offset, uint32_t size, std::unique_ptr<uint8_t[]> data) {
  const uint32_t requestId = request._requestId;
  const int32_t peerId = request._peerId;
  const uint32_t remoteId = request._remoteId;
  switch (request.GetRequestType()) {
    case CacheReadRequest::TYPE_RAW:
      return std::make_unique<RawMusicCacheWriteRequest>(operation, requestId, peerId, remoteId, response.fileSize,
                                                         offset, size, std::move(data));
    case CacheReadRequest::TYPE_TRANSCODED: {
      auto write = std::make_unique<TranscodedMusicCacheWriteRequest>(operation, requestId, peerId, remoteId,
                                                                      response.fileSize, offset, size, std::move(data));
      // The cast relies on the request type naming the actual class. The target has to travel with
      // the write, which is carried out later from the queue, apart from the read request.
      write->_target = static_cast<const TranscodedMusicCacheReadRequest&>(request)._target;
      return write;
    }
    case CacheReadRequest::TYPE_PHOTO: {
      const auto& photo = static_cast<const PhotoCacheReadRequest&>(request);
      return std::make_unique<PhotoCacheWriteRequest>(photo.GetWidth(), photo.GetHeight(), operation, requestId,
                                                      peerId, remoteId, response.fileSize, offset, size,
                                                      std::move(data));
    }
    default:
      // Other types have no cached form. Both queueOrDropWriteRequest() and queueEndOfTransfer()
      // test for this null.
      return nullptr;
  }
}

// Takes ownership in every case: on false the request and its block are destroyed on return. It
// never waits for room, so a slow database costs cache entries but does not hold up the player.
bool ClientContentCache::queueOrDropWriteRequest(std::unique_ptr<CacheWriteRequest> request) {
  if (!request) {
    KIV_ERROR("ClientContentCache::queueOrDropWriteRequest(): no request");
    return false;
  }
  {
    KivMutexLock lock(_writeRequestQueueMutex);
    // The limit applies to the sum of _size, not to the number of requests. A confirm counts with
    // its transfer's total although it holds no block, so it can be refused where an abort of size
    // 0 still fits.
    if (_writeRequestQueueByteSize + request->_size > MAX_WRITE_QUEUE_BYTES) {
      KIV_INFO("queueOrDropWriteRequest: dropping cache write requests ( %d + %d over memory limit of %d bytes) - "
               "queue length is %d",
               static_cast<int32_t>(_writeRequestQueueByteSize), static_cast<int32_t>(request->_size),
               static_cast<int32_t>(MAX_WRITE_QUEUE_BYTES), static_cast<int32_t>(_writeRequestQueue.size()));
      return false;
    }
    // The size must be added before the move on the next line, which leaves the pointer null.
    _writeRequestQueueByteSize += request->_size;
    _writeRequestQueue.push_back(std::move(request));
  }
  // Called after the queue lock is released, so the woken thread does not run straight into a held
  // mutex.
  WakeUp();
  return true;
}

// Strictly first in, first out. The order matters: insertSegment() may demand consecutive blocks,
// and a confirm or abort must come after the blocks it refers to.
std::unique_ptr<CacheWriteRequest> ClientContentCache::dequeueWriteRequest() {
  KivMutexLock lock(_writeRequestQueueMutex);
  if (_writeRequestQueue.empty()) {
    _writeRequestQueueByteSize = 0;
    return nullptr;
  }
  std::unique_ptr<CacheWriteRequest> request = std::move(_writeRequestQueue.front());
  _writeRequestQueue.pop_front();
  // The minimum keeps the unsigned counter from wrapping: with 100 counted and a request of 300 it
  // becomes 0 instead of a huge value that would block all further queueing.
  _writeRequestQueueByteSize -= std::min<uint64_t>(_writeRequestQueueByteSize, request->_size);
  return request;
}

uint64_t ClientContentCache::GetWriteQueueByteSize() {
  KivMutexLock lock(_writeRequestQueueMutex);
  return _writeRequestQueueByteSize;
}

// Handles one request per call and returns false only when the queue was empty, so it can be
// called until then. A request whose SQL failed still counts as handled and is not queued again.
bool ClientContentCache::processCacheWriteRequest() {
  std::unique_ptr<CacheWriteRequest> request = dequeueWriteRequest();
  if (!request) return false;
  if (request->_operation == CacheWriteRequest::CACHE_WRITE_INSERT) {
    insertSegment(*request);
  } else {
    finishTransfer(*request);
  }
  return true;
}

// Stores one block as a row after cutting off what the file's rows already cover. Which checks
// apply depends on the kind: a null statement switches its step off. Blocks that are redundant or
// do not fit are dropped without an error to the caller.
void ClientContentCache::insertSegment(const CacheWriteRequest& request) {
  const CacheWriteRequestKind& kind = request.GetKind();
  // The block is the half-open range from begin up to, but not including, end. In 64 bits an
  // offset of 4294967000 plus 1000 bytes gives 4294968000 and does not wrap.
  uint64_t begin = request._offset;
  uint64_t end = begin + request._size;
  if (begin >= end || request._data == nullptr) {
    KIV_ERROR("ClientContentCache::insertSegment(): empty block of request %u", request._requestId);
    return;
  }
  // Held to the end of the method: the prepared statements are shared, and the last insert row id
  // read below must belong to this insert.
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ERROR("ClientContentCache::insertSegment() before initialization");
    return;
  }
  // One value of an aggregate over the file's rows (with ?5 bound when given); false for
  // no row.
  const auto queryValue = [&](const char* sql, const uint64_t* bound, int64_t* value) KIV_REQUIRES(_databaseMutex) {
    DatabaseQuery* query = prepared(sql);
    if (query == nullptr) return false;
    // An SQL aggregate over no rows can still return one row holding NULL, hence the IsNull()
    // test. A failed bind gives false as well, so callers treat it like a missing row.
    const bool found = request.BindKey(*query) &&
                       (bound == nullptr || query->BindInt64(5, static_cast<int64_t>(*bound))) &&
                       query->Next(KIV_DB_WHERE) && !query->IsNull("Value");
    if (found) *value = query->GetInt64("Value");
    // The value is copied out first, because the reset ends access to the row. It runs on failure
    // too, leaving the statement ready for its next use.
    query->Reset();
    return found;
  };
  int64_t value = 0;
  const auto llBegin = [&] { return static_cast<long long>(begin); };
  const auto llEnd = [&] { return static_cast<long long>(end); };
  if (kind.tailOverlap != nullptr && queryValue(kind.tailOverlap, &end, &value)) {
    // Trims the end. For a block from 1000 to 1500, a value of 1200 leaves 1000 to 1200, while a
    // value of 1000 or less leaves nothing and the block is dropped.
    if (static_cast<int64_t>(begin) >= value) {
      KIV_INFO("New cache insertion at [ %lld, +%lld, %lld [ dropped as it is fully contained in existing segment",
               llBegin(), static_cast<long long>(end - begin), llEnd());
      return;
    }
    KIV_INFO("Cache insertion truncated from [ %lld, +%lld, %lld [ to [ %lld, +%lld, %lld ]  because of overlap",
             llBegin(), static_cast<long long>(end - begin), llEnd(), llBegin(),
             static_cast<long long>(value - llBegin()), static_cast<long long>(value));
    end = static_cast<uint64_t>(value);
  }
  if (kind.headOverlap != nullptr && queryValue(kind.headOverlap, &begin, &value)) {
    // The mirror case for the start, working on the end as already trimmed. For 1000 to 1500 a
    // value of 1300 leaves 1300 to 1500; a value of 1500 or more drops the block.
    if (static_cast<int64_t>(end) <= value) {
      KIV_INFO("New cache insertion at [ %lld, +%lld, %lld ] dropped as it is fully contained in existing segment",
               llBegin(), static_cast<long long>(end - begin), llEnd());
      return;
    }
    KIV_INFO("Cache insertion truncated from [ %lld, +%lld, %lld [ to [ %lld, +%lld, %lld ]  because of overlap",
             llBegin(), static_cast<long long>(end - begin), llEnd(), static_cast<long long>(value),
             static_cast<long long>(llEnd() - value), llEnd());
    begin = static_cast<uint64_t>(value);
  }
  if (kind.lastEnd != nullptr) {
    int64_t lastEnd = 0;
    // With no row yet the expected start is 0, so a file must begin with its first byte. With rows
    // ending at 4096, a block at 4096 is accepted and one at 8192 is skipped; one lost block
    // therefore keeps the blocks after it out too.
    if (!queryValue(kind.lastEnd, nullptr, &lastEnd)) lastEnd = 0;
    if (static_cast<int64_t>(begin) != lastEnd) {
      KIV_INFO("Cache insertion skipped from [ %lld, +%lld, %lld ] as non-consecutive", llBegin(),
               static_cast<long long>(end - begin), llEnd());
      return;
    }
  }
  // Trimming can only shrink the block to a non-empty part of itself.
  if (!(begin < end && begin >= request._offset && end <= request._offset + static_cast<uint64_t>(request._size))) {
    KIV_ERROR("ClientContentCache::insertSegment(): [%lld, %lld) trimmed out of its block", llBegin(), llEnd());
    return;
  }
  // Rows of a transfer that ends with a confirm stay unclosed until then.
  const int64_t fileSize = kind.confirmed ? UNCLOSED_TRANSCODED_FILE_SIZE : static_cast<int64_t>(request._fileSize);
  // The chain stops at the first failed bind, so an incomplete row is never executed. The blob
  // pointer moves along with the trimming: a block at offset 1000 whose begin became 1300 is
  // stored from its byte 300 on.
  DatabaseQuery* insert = prepared(kind.insert);
  const bool inserted = insert != nullptr && request.BindKey(*insert) && insert->BindInt64(5, ContentCacheNowSeconds()) &&
                        insert->BindInt64(6, fileSize) && insert->BindInt64(7, static_cast<int64_t>(begin)) &&
                        insert->BindInt64(8, static_cast<int64_t>(end - begin)) &&
                        insert->BindBlob(9, request._data.get() + (begin - request._offset),
                                         static_cast<int32_t>(end - begin)) &&
                        insert->Execute(KIV_DB_WHERE);
  if (insert != nullptr) insert->Reset();
  if (!inserted) {
    KIV_ERROR("SQL error");
    return;
  }
  // Remembers the row under the request id, so that finishTransfer() can later confirm or abort
  // exactly the rows of this transfer.
  if (kind.confirmed) _insertedRows[request._requestId].push_back(statementHandle().GetLastInsertRowId());
  KIV_DEBUG("CacheWriteRequest inserted for peerId=%d remoteId=%d [ %lld, +%lld, %lld ]", request._peerId,
            static_cast<int32_t>(request._remoteId), llBegin(), static_cast<long long>(end - begin), llEnd());
  // Done only after the insert succeeded, so older rows are not given up for a block that was
  // never stored. The range bound is the trimmed one.
  if (kind.deleteContained == nullptr) return;
  DatabaseQuery* contained = prepared(kind.deleteContained);
  const bool deleted = contained != nullptr && request.BindKey(*contained) &&
                       contained->BindInt64(5, static_cast<int64_t>(begin)) &&
                       contained->BindInt64(6, static_cast<int64_t>(end)) && contained->Execute(KIV_DB_WHERE);
  if (contained != nullptr) contained->Reset();
  if (!deleted) KIV_ERROR("SQL error");
}

// Hands the rows over and forgets them, so a second call for the same id returns an empty list. It
// takes no lock itself; finishTransfer() calls it with the database mutex held.
std::vector<int64_t> ClientContentCache::takeInsertedRows(uint32_t requestId) {
  std::vector<int64_t> rows;
  const auto inserted = _insertedRows.find(requestId);
  if (inserted == _insertedRows.end()) return rows;
  rows.swap(inserted->second);
  _insertedRows.erase(inserted);
  return rows;
}

// Ends a transfer whose rows were stored unclosed: an abort runs abortRow on each of them, a
// confirm gives them their final size and deletes the file's other rows.
void ClientContentCache::finishTransfer(const CacheWriteRequest& request) {
  const CacheWriteRequestKind& kind = request.GetKind();
  KivMutexLock lock(_databaseMutex);
  // Taken before any check, so the entry leaves _insertedRows even when the method returns early.
  const std::vector<int64_t> rows = takeInsertedRows(request._requestId);
  if (!IsInitialized()) {
    KIV_ERROR("ClientContentCache::finishTransfer() before initialization");
    return;
  }
  // No rows means that no block was stored or that an earlier abort already took them. In both
  // cases there is nothing left to do, which makes a repeated abort harmless.
  if (rows.empty() || !kind.confirmed) return;
  // Runs one statement of the file with ?5 (and ?6) bound.
  const auto run = [&](const char* sql, int64_t first, int64_t second) KIV_REQUIRES(_databaseMutex) {
    DatabaseQuery* statement = prepared(sql);
    // A negative second value means that the statement has no sixth parameter. The row statements
    // for deleting pass -1; confirmRow passes the total size first and the row id second.
    const bool ok = statement != nullptr && request.BindKey(*statement) && statement->BindInt64(5, first) &&
                    (second < 0 || statement->BindInt64(6, second)) && statement->Execute(KIV_DB_WHERE);
    if (statement != nullptr) statement->Reset();
    return ok;
  };
  if (request._operation == CacheWriteRequest::CACHE_WRITE_ABORT) {
    // Works only on ids this transfer inserted, so rows of a version stored earlier are not
    // addressed.
    for (const int64_t row : rows) {
      if (!run(kind.abortRow, row, -1)) {
        KIV_ERROR("SQL error");
        return;
      }
    }
    KIV_INFO("Aborting TranscodedFileCache entries for peerId=%d remoteId=%d", request._peerId,
             static_cast<int32_t>(request._remoteId));
    return;
  }
  // The new version replaces any other of the same file (another target, an older copy)
  // in one step, so that a reader never sees two or none.
  std::vector<int64_t> others;
  // The ids are collected and the statement is reset before anything is deleted, so no read is
  // open on rows being changed. If this transfer inserted 7 and 8 and the query yields 3, 7 and 8,
  // only 3 goes into others.
  DatabaseQuery* fileRows = prepared(kind.fileRows);
  if (fileRows == nullptr || !request.BindKey(*fileRows)) return;
  while (fileRows->Next(KIV_DB_WHERE)) {
    const int64_t id = fileRows->GetInt64("Id");
    if (std::find(rows.begin(), rows.end(), id) == rows.end()) others.push_back(id);
  }
  fileRows->Reset();
  DatabaseHandle& handle = statementHandle();
  const bool transaction = handle.BeginTransaction();
  bool ok = true;
  // After the first failure ok stays false and the remaining statements are skipped, which leads
  // to the rollback below.
  for (const int64_t row : others) ok = ok && run(kind.deleteRow, row, -1);
  // Each row receives the size of the whole file, not its own: blocks of 4096, 4096 and 1000 bytes
  // all get 9192.
  for (const int64_t row : rows) ok = ok && run(kind.confirmRow, request._size, row);
  // The target is recorded before the commit, so that it changes together with the rows it
  // describes. Kinds without such a statement skip this.
  if (ok && request.GetRecordTargetStatement() != nullptr) {
    DatabaseQuery* target = prepared(request.GetRecordTargetStatement());
    ok = target != nullptr && request.BindTarget(*target) && target->Execute(KIV_DB_WHERE);
    if (target != nullptr) target->Reset();
  }
  if (!ok) {
    KIV_ERROR("SQL error");
    if (transaction) handle.RollbackTransaction();
    return;
  }
  if (transaction && !handle.CommitTransaction()) {
    KIV_ERROR("SQL error");
    return;
  }
  KIV_INFO("Confirming TranscodedFileCache entries for peerId=%d remoteId=%d totalSize=%d", request._peerId,
           static_cast<int32_t>(request._remoteId), static_cast<int32_t>(request._size));
}

bool ClientContentCache::queueEndOfTransfer(const CacheReadRequest& request, CacheWriteRequest::Operation operation,
                                            const XResponseFile& response, uint32_t total) {
  auto end = createCacheWriteRequest(request, operation, response, 0, total, nullptr);
  // Kinds without a confirm have no unclosed rows, so there is nothing to queue, and that counts
  // as success.
  if (!end || !end->GetKind().confirmed) return true;
  if (queueOrDropWriteRequest(std::move(end))) return true;
  // A dropped confirm: the rows go now rather than at the next start. An abort carries
  // no bytes, so it always fits.
  if (operation == CacheWriteRequest::CACHE_WRITE_CONFIRM) {
    queueOrDropWriteRequest(
        createCacheWriteRequest(request, CacheWriteRequest::CACHE_WRITE_ABORT, response, 0, 0, nullptr));
  }
  // False reports that the requested end was dropped, even if the abort sent in its place was
  // queued.
  return false;
}

// Step 1: the request the response answers, claimed for this thread. Nothing is read
// from the stream when there is none.
std::shared_ptr<CacheReadRequest> ClientContentCache::claimForResponse(int32_t peerId,
                                                                       const XResponseFile& response) {
  // All checks come before the state move, so a response that is turned away leaves the request as
  // it was and the right buddy can still answer it.
  const std::shared_ptr<CacheReadRequest> request = FindReadRequest(response.requestId);
  if (!request) {
    KIV_WARNING("ClientContentCache::ReceiveXResponse(): no request waits for request id %u (fileId=%u)",
                response.requestId, response.fileId);
    return nullptr;
  }
  // Only the buddy that was asked may answer, and only with the file asked for: request
  // ids are no secret between buddies.
  const uint32_t remoteId = request->_remoteId;
  // A request with the thumbnail bit set accepts the file id with or without that bit. For a
  // request without it the mask changes nothing, and only the exact id matches.
  const bool fileMatches =
      response.fileId == remoteId || response.fileId == (remoteId & ~static_cast<uint32_t>(XRequestThumbnailImage));
  if (request->_peerId != peerId || !fileMatches) {
    KIV_ERROR("ClientContentCache::ReceiveXResponse(): response of peer %d for file %u does not answer request %u "
              "(peer %d, file %u): ignored",
              peerId, response.fileId, response.requestId, request->_peerId, remoteId);
    return nullptr;
  }
  // A second answer, or one for a request served from the cache, finds it taken.
  if (!request->MoveState({CacheReadRequest::State::kWaiting}, CacheReadRequest::State::kReceiving)) {
    KIV_WARNING("ClientContentCache::ReceiveXResponse(): request %u does not wait for a response: ignored",
                response.requestId);
    return nullptr;
  }
  // Cleared only after the claim succeeded; a rejected response does not touch the time.
  request->_networkRequestTime = 0;
  return request;
}

// Step 2: the read-ahead and the position of the data against the player's offset.
bool ClientContentCache::readResponseHead(Transfer& transfer) {
  // False ends the transfer before any block is copied. The caller then still ends the request,
  // but makes no further use of the stream.
  CacheReadRequest& request = *transfer.request;
  const XResponseFile& response = transfer.response;
  InputStreamInterface& input = transfer.input;
  CacheOutputStream& output = *request._outputStream;
  const uint32_t chunk = request.GetChunkSize();
  const uint32_t preferred = output.GetPreferredBlockSize(chunk);
  // Reads ahead one and a half blocks: a chunk of 32768 gives 49152. The multiplication is done in
  // 64 bits because a 32-bit product would wrap for blocks above about 28 million bytes.
  const uint64_t target = static_cast<uint64_t>(preferred != 0 ? preferred : chunk) * 150 / 100;
  input.Prefetch(static_cast<uint32_t>(std::min<uint64_t>(target, UINT32_MAX)));
  if (input.IsFailed()) {
    KIV_ERROR("ClientContentCache::ReceiveXResponse): prefetch failure (last error %d)", input.GetLastReadResult());
    output.ReportError(input.GetLastReadResult());
    return false;
  }
  // Data that starts after the player's position would leave a gap in the stream, and the missing
  // bytes cannot be had from this response.
  if (response.offsetInBytes > request._offset) {
    KIV_ERROR("ClientContentCache::ReceiveXResponse(): offset mismatch: %d  !=  %d",
              static_cast<int32_t>(response.offsetInSeconds), static_cast<int32_t>(request._offset));
    return false;
  }
  if (response.offsetInBytes < request._offset) {
    // Data that starts too early is read off: with the response at 1000 and the player at 1500,
    // 500 bytes are skipped and the first block belongs at 1500.
    const uint32_t difference = request._offset - response.offsetInBytes;
    const int64_t result = input.Skip(difference);
    // A shorter skip must end the transfer, or every following byte would reach the player and the
    // cache at the wrong position.
    if (result < 0 || static_cast<uint64_t>(result) != difference) {
      KIV_WARNING("ClientContentCache::ReceiveXResponse(): giving up after failure in skip (%lld of %u)",
                  static_cast<long long>(result), difference);
      return false;
    }
    transfer.skipped = static_cast<uint64_t>(result);
  }
  return true;
}

// Step 3: whether the response goes into the cache.
void ClientContentCache::decideCaching(Transfer& transfer) {
  const CacheReadRequest& request = *transfer.request;
  const XResponseFile& response = transfer.response;
  const int32_t type = request.GetRequestType();
  const bool cacheableType = type == CacheReadRequest::TYPE_RAW || type == CacheReadRequest::TYPE_TRANSCODED ||
                             type == CacheReadRequest::TYPE_PHOTO;
  const int32_t mediaType = type == CacheReadRequest::TYPE_PHOTO ? 2 : 1;
  // Sizes are compared in units of 1024 bytes. A limit of 100 means 102400: with 102000 in use, a
  // response of 300000 bytes adds 292 and is cached, one of 500000 adds 488 and is not. A limit of
  // 0 turns caching off.
  transfer.caching = _maxCacheMBytes != 0 && response.offsetInSeconds == 0 && request._cacheable && cacheableType &&
                     static_cast<int64_t>(GetCacheSize(mediaType)) + response.length / 1024 <
                         static_cast<int64_t>(_maxCacheMBytes) * 1024;
  if (!transfer.caching) KIV_DEBUG("ClientContentCache::ReceiveXResponse(): not trying to cache.");
  // A file whose rows are confirmed at the end is filled by one transfer at a time.
  transfer.confirmed = type != CacheReadRequest::TYPE_RAW;
  if (!transfer.caching || !transfer.confirmed) return;
  // The separators keep peer 1 with file 23 apart from peer 12 with file 3. The target of a
  // transcoded song is left out on purpose of exclusion: two targets of one song may not fill at
  // once, since a confirm replaces the other's rows.
  std::string key = std::to_string(type) + ':' + std::to_string(request._peerId) + ':' +
                    std::to_string(request._remoteId);
  if (type == CacheReadRequest::TYPE_PHOTO) {
    const auto& photo = static_cast<const PhotoCacheReadRequest&>(request);
    // Each photo size is a file of its own, so different sizes of one photo can be filled at the
    // same time.
    key += ':' + std::to_string(photo.GetWidth()) + 'x' + std::to_string(photo.GetHeight());
  }
  transfer.claim = std::make_unique<FillingClaim>(*this, std::move(key));
  if (!transfer.claim->IsHeld()) {
    KIV_INFO("ClientContentCache::ReceiveXResponse(): another transfer fills peerId=%d remoteId=%d: delivered, "
             "not cached",
             request._peerId, static_cast<int32_t>(request._remoteId));
    // The response still reaches the player; only the storing is left to the transfer that holds
    // the claim.
    transfer.caching = false;
  }
}

// Step 4: the blocks, from the buddy's stream to the player's sink and the write queue.
// No lock is held here: a slow buddy or player holds up only this transfer.
bool ClientContentCache::copyResponseBlocks(Transfer& transfer) {
  // Returns true when the stream can go on being used, which lets ReceiveXResponse() read off what
  // is left of this response.
  CacheReadRequest& request = *transfer.request;
  const XResponseFile& response = transfer.response;
  InputStreamInterface& input = transfer.input;
  CacheOutputStream& output = *request._outputStream;
  const uint32_t chunk = request.GetChunkSize();
  enum class Outcome { kEnd, kUnwritable, kStreamFailure, kWriteFailure };
  Outcome outcome = Outcome::kEnd;
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t bufferSize = 0;
  for (;;) {
    // Tested before each read, so that no block is fetched for a player that is already gone.
    if (!output.IsWritable()) {
      outcome = Outcome::kUnwritable;
      break;
    }
    const uint32_t preferred = output.GetPreferredBlockSize(chunk);
    const uint32_t n = preferred != 0 ? preferred : chunk;
    // The buffer is reused while blocks are not cached. It is allocated anew after its ownership
    // went to a write request, or when the sink asks for a larger block.
    if (!buffer || bufferSize < n) {
      buffer.reset(new uint8_t[n]);
      bufferSize = n;
    }
    if (input.IsFailed()) {
      outcome = Outcome::kStreamFailure;
      break;
    }
    uint32_t got = 0;
    const int32_t result = input.ReadBuffered(buffer.get(), n, &got);
    const bool endOfSegment = result == InputStreamInterface::kEndOfSegment;
    // The byte count decides, not the result code: bytes that arrive together with a segment end
    // or just before a failure are still delivered, and the failure is handled in the next round.
    if (got > 0) {
      if (!output.Write(buffer.get(), got)) {
        outcome = Outcome::kWriteFailure;
        break;
      }
      if (endOfSegment) output.EndSegment();
      request._offset += got;
      if (transfer.caching) {
        // The block's position in the file, taken before written is advanced: with offset 1000,
        // 500 skipped and 4096 written it is 5596. The cast below is capped, and a block beyond
        // the 32-bit range fails the next test and is not queued.
        const uint64_t offset = response.offsetInBytes + transfer.skipped + transfer.written;
        auto insert = createCacheWriteRequest(request, CacheWriteRequest::CACHE_WRITE_INSERT, response,
                                              static_cast<uint32_t>(std::min<uint64_t>(offset, UINT32_MAX)), got,
                                              std::move(buffer));
        // The buffer now belongs to the write request, so the next round has to allocate another.
        bufferSize = 0;
        // Past 4 GiB a block has no place in the cache.
        if (offset + got > UINT32_MAX || !queueOrDropWriteRequest(std::move(insert))) {
          transfer.caching = false;
          // The rows already stored would stay unclosed: they go at once.
          if (transfer.confirmed) queueEndOfTransfer(request, CacheWriteRequest::CACHE_WRITE_ABORT, response, 0);
        }
      }
      transfer.written += got;
      continue;
    }
    // An empty segment is not the end of the response: the segment is closed for the player and
    // reading goes on.
    if (endOfSegment) {
      output.EndSegment();
      continue;
    }
    if (input.IsFailed()) continue;  // ends at the failure test above
    KIV_INFO("ClientContentCache::ReceiveXResponse(): reach normally end of ZEP stream.");
    break;
  }
  buffer.reset();

  // False if a block was dropped earlier: the abort was queued at that point, and a confirm now
  // would close a file with a hole.
  const bool endCaching = transfer.caching && transfer.confirmed;
  // The cap never falsifies a confirm, because caching has already stopped once a block reaches
  // past the 32-bit range.
  const uint32_t total = static_cast<uint32_t>(std::min<uint64_t>(transfer.written, UINT32_MAX));
  switch (outcome) {
    case Outcome::kEnd:
      if (endCaching) queueEndOfTransfer(request, CacheWriteRequest::CACHE_WRITE_CONFIRM, response, total);
      KIV_INFO("ClientContentCache::ReceiveXResponse(): closing normally output stream at the end of ZEP data");
      return true;
    case Outcome::kUnwritable:
    case Outcome::kWriteFailure:
      // The player hung up: an ordinary end. What it did not take is read off below.
      if (endCaching) queueEndOfTransfer(request, CacheWriteRequest::CACHE_WRITE_ABORT, response, 0);
      KIV_INFO("ClientContentCache::ReceiveXResponse(): the player of request %u went away after %llu bytes",
               request._requestId, static_cast<unsigned long long>(transfer.written));
      // A sink found closed before a read gives true, a write that failed gives false and ends the
      // use of the stream.
      return outcome == Outcome::kUnwritable;
    case Outcome::kStreamFailure:
      KIV_ERROR("ClientContentCache::ReceiveXResponse(): failure in ZEP input stream with error %d. Giving up.",
                input.GetLastReadResult());
      // Part of the data may already have been delivered, so the player is told of the error
      // instead of seeing what looks like a normal end.
      output.ReportError(input.GetLastReadResult());
      break;
  }
  if (endCaching) queueEndOfTransfer(request, CacheWriteRequest::CACHE_WRITE_ABORT, response, 0);
  return false;
}

// Runs one response through claim, head, caching decision and copy. The return value says whether
// the stream stands at the end of this response and can carry another; it does not tell whether
// anything was cached.
bool ClientContentCache::ReceiveXResponse(int32_t peerId, const XResponseFile& response,
                                          InputStreamInterface& input) {
  if (!IsInitialized()) KIV_ERROR("ClientContentCache::ReceiveXResponse() before initialization");
  // Values the buddy announces are only reported: the copy is bounded by the request.
  if (!(response.fileSize == 0 && response.transcoded) &&
      (response.offsetInBytes > response.fileSize ||
       static_cast<uint64_t>(response.offsetInBytes) + response.length > response.fileSize)) {
    // Offset and length are added in 64 bits, so two large values cannot wrap to a small sum that
    // passes. A transcoded response with file size 0 is exempt from the check.
    KIV_WARNING("ClientContentCache::ReceiveXResponse(): response %u announces offset %u and length %u beyond its "
                "file size %u",
                response.requestId, response.offsetInBytes, response.length, response.fileSize);
  }
  if (response.error != XRESPONSE_FILE_ERROR_OK) {
    KIV_ERROR("ClientContentCache::ReceiveXResponse(): response %u carries error %d: ignored", response.requestId,
              static_cast<int>(response.error));
    return false;
  }
  const std::shared_ptr<CacheReadRequest> request = claimForResponse(peerId, response);
  if (!request) return false;
  Transfer transfer(request, response, input);
  bool complete = false;
  if (readResponseHead(transfer)) {
    decideCaching(transfer);
    complete = copyResponseBlocks(transfer);
  }
  // Runs after a failed head or copy as well, so a claimed request is not left in kReceiving. If
  // the state was changed elsewhere in the meantime, the move fails and the request is not ended
  // again here.
  if (request->MoveState({CacheReadRequest::State::kReceiving}, CacheReadRequest::State::kDone)) {
    endReadRequest(request);
  }
  // What the player did not take is read off, so that the stream serves the next request.
  return complete && input.Skip(UINT32_MAX) >= 0;
}
