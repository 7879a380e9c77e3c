// The receiving side of the content cache: a buddy's file response copied to the waiting
// player's stream, the blocks it delivered turned into write requests, and the cache
// thread's step that stores them.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Core/Client/CacheWriteRequest.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Shared/KivBase/InputStreamInterface.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Xml/Peer.h"
#include "Xml/XRequestConstants.h"
#include "Xml/XResponseFile.h"

namespace {

void AssertionFailure(const char* text) { KIV_ERROR("Assertion failure <%s>", text); }

int64_t NowSeconds() { return kiv_get_time_ms64() / 1000; }

// The one value of an aggregate query; false when no segment matched (NULL) or on failure.
bool QueryValue(DatabaseHandle& handle, const std::string& sql, int64_t* value) {
  DatabaseQuery query(handle, sql.c_str());
  if (!query.IsValid() || !query.Next(KIV_DB_WHERE)) return false;
  if (query.IsNull("Value")) return false;
  *value = query.GetInt64("Value");
  return true;
}

}  // namespace

// Marks a file as filled by one transfer until the claim goes out of scope.
class ClientContentCache::FillingClaim {
 public:
  FillingClaim(ClientContentCache& cache, std::string key) : _cache(cache), _key(std::move(key)) {
    KivMutexLock lock(_cache._fillingMutex);
    _held = _cache._fillingFiles.insert(_key).second;
  }
  ~FillingClaim() {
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

CacheReadRequest* ClientContentCache::lockReadRequestForResponse(uint32_t requestId) KIV_NO_THREAD_SAFETY_ANALYSIS {
  CacheReadRequest* request = lockCacheReadRequest(requestId);
  // Being served from the cache: wait for the pass to end.
  while (request != nullptr && request->_readyToServe) {
    unlockCacheReadRequest(request);
    KivSleepMs(10);
    request = lockCacheReadRequest(requestId);
    if (request != nullptr && (!request->_outputStream || !request->_outputStream->IsWritable())) {
      unlockAndDeleteReadRequest(request);
      return nullptr;
    }
  }
  return request;
}

void ClientContentCache::ReceiveErrorResponse(const Peer& /*peer*/, const XResponseFile& response)
    KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (response.error == XRESPONSE_FILE_ERROR_OK) AssertionFailure("responseFile.error != XRESPONSE_FILE_ERROR_OK");
  if (!IsInitialized()) AssertionFailure("IsInitialized()");
  CacheReadRequest* request = lockCacheReadRequest(response.requestId);
  if (request == nullptr) {
    KIV_WARNING("ClientContentCache: cannot find request id (unlikely event)");
    return;
  }
  unlockAndDeleteReadRequest(request);
}

std::unique_ptr<CacheWriteRequest> ClientContentCache::createCacheWriteRequest(
    CacheReadRequest* request, CacheWriteRequest::Operation operation, int32_t peerId, const XResponseFile& response,
    uint32_t offset, uint32_t size, std::unique_ptr<uint8_t[]> data) {
  const uint32_t requestId = request->_requestId;
  const uint32_t remoteId = request->_remoteId;
  switch (request->GetRequestType()) {
    case CacheReadRequest::TYPE_RAW:
      return std::make_unique<RawMusicCacheWriteRequest>(operation, requestId, peerId, remoteId, response.fileSize,
                                                         offset, size, std::move(data));
    case CacheReadRequest::TYPE_TRANSCODED: {
      auto write = std::make_unique<TranscodedMusicCacheWriteRequest>(operation, requestId, peerId, remoteId,
                                                                      response.fileSize, offset, size, std::move(data));
      write->_target = static_cast<const TranscodedMusicCacheReadRequest*>(request)->_target;
      return write;
    }
    case CacheReadRequest::TYPE_PHOTO: {
      const auto* photo = static_cast<const PhotoCacheReadRequest*>(request);
      return std::make_unique<PhotoCacheWriteRequest>(photo->GetWidth(), photo->GetHeight(), operation, requestId,
                                                      peerId, remoteId, response.fileSize, offset, size,
                                                      std::move(data));
    }
    default:
      return nullptr;
  }
}

bool ClientContentCache::queueOrDropWriteRequest(std::unique_ptr<CacheWriteRequest> request) {
  if (!request) {
    AssertionFailure("adoptCacheWriteRequest");
    return false;
  }
  {
    KivMutexLock lock(_writeRequestQueueMutex);
    if (_writeRequestQueueByteSize + request->_size > MAX_WRITE_QUEUE_BYTES) {
      KIV_INFO("queueOrDropWriteRequest: dropping cache write requests ( %d + %d over memory limit of %d bytes) - "
               "queue length is %d",
               static_cast<int32_t>(_writeRequestQueueByteSize), static_cast<int32_t>(request->_size),
               static_cast<int32_t>(MAX_WRITE_QUEUE_BYTES), static_cast<int32_t>(_writeRequestQueue.size()));
      return false;
    }
    _writeRequestQueueByteSize += request->_size;
    _writeRequestQueue.push_back(std::move(request));
  }
  WakeUp();
  return true;
}

std::unique_ptr<CacheWriteRequest> ClientContentCache::dequeueWriteRequest() {
  KivMutexLock lock(_writeRequestQueueMutex);
  if (_writeRequestQueue.empty()) {
    if (_writeRequestQueueByteSize != 0) AssertionFailure("_writeRequestQueueByteSize == 0");
    return nullptr;
  }
  std::unique_ptr<CacheWriteRequest> request = std::move(_writeRequestQueue.front());
  _writeRequestQueue.pop_front();
  if (_writeRequestQueueByteSize < request->_size) {
    AssertionFailure("_writeRequestQueueByteSize >= cacheWriteRequest->_size");
    _writeRequestQueueByteSize = 0;
  } else {
    _writeRequestQueueByteSize -= request->_size;
  }
  return request;
}

uint64_t ClientContentCache::GetWriteQueueByteSize() {
  KivMutexLock lock(_writeRequestQueueMutex);
  return _writeRequestQueueByteSize;
}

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

void ClientContentCache::insertSegment(const CacheWriteRequest& request) {
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    AssertionFailure("IsInitialized()");
    return;
  }
  DatabaseHandle handle(*GetDatabase());
  uint64_t begin = request._offset;
  uint64_t end = begin + request._size;
  if (begin >= end || request._data == nullptr) {
    AssertionFailure("begin < end");
    return;
  }
  int64_t value = 0;
  const auto llBegin = [&] { return static_cast<long long>(begin); };
  const auto llEnd = [&] { return static_cast<long long>(end); };
  std::string sql = request.GetTailOverlapQuery(end);
  if (!sql.empty() && QueryValue(handle, sql, &value)) {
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
  sql = request.GetHeadOverlapQuery(begin);
  if (!sql.empty() && QueryValue(handle, sql, &value)) {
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
  sql = request.GetLastEndQuery();
  if (!sql.empty()) {
    int64_t lastEnd = 0;
    if (!QueryValue(handle, sql, &lastEnd)) lastEnd = 0;
    if (static_cast<int64_t>(begin) != lastEnd) {
      KIV_INFO("Cache insertion skipped from [ %lld, +%lld, %lld ] as non-consecutive", llBegin(),
               static_cast<long long>(end - begin), llEnd());
      return;
    }
  }
  // Trimming can only shrink the block to a non-empty part of itself.
  if (!(begin < end && begin >= request._offset && end <= request._offset + static_cast<uint64_t>(request._size))) {
    AssertionFailure("begin < end && begin >= cacheWriteRequest._offset && end <= cacheWriteRequest._offset + "
                     "cacheWriteRequest._size");
    return;
  }
  sql = request.GetInsertQuery(begin, end, NowSeconds());
  if (!handle.ExecuteWithBlob(sql.c_str(), request._data.get() + (begin - request._offset),
                              static_cast<int32_t>(end - begin))) {
    KIV_ERROR("SQL error");
    return;
  }
  if (request.GetKind().confirmed) _insertedRows[request._requestId].push_back(handle.GetLastInsertRowId());
  KIV_DEBUG("CacheWriteRequest inserted for peerId=%d remoteId=%d [ %lld, +%lld, %lld ]", request._peerId,
            static_cast<int32_t>(request._remoteId), llBegin(), static_cast<long long>(end - begin), llEnd());
  sql = request.GetDeleteContainedQuery(begin, end);
  if (!sql.empty() && !handle.Execute(sql.c_str(), KIV_DB_WHERE)) KIV_ERROR("SQL error");
}

std::vector<int64_t> ClientContentCache::takeInsertedRows(uint32_t requestId) {
  std::vector<int64_t> rows;
  const auto inserted = _insertedRows.find(requestId);
  if (inserted == _insertedRows.end()) return rows;
  rows.swap(inserted->second);
  _insertedRows.erase(inserted);
  return rows;
}

void ClientContentCache::finishTransfer(const CacheWriteRequest& request) {
  KivMutexLock lock(_databaseMutex);
  const std::vector<int64_t> rows = takeInsertedRows(request._requestId);
  if (!IsInitialized()) {
    AssertionFailure("IsInitialized()");
    return;
  }
  if (rows.empty()) return;
  DatabaseHandle handle(*GetDatabase());
  if (request._operation == CacheWriteRequest::CACHE_WRITE_ABORT) {
    if (!handle.Execute(request.GetAbortQuery(rows).c_str(), KIV_DB_WHERE)) {
      KIV_ERROR("SQL error");
      return;
    }
    KIV_INFO("Aborting TranscodedFileCache entries for peerId=%d remoteId=%d", request._peerId,
             static_cast<int32_t>(request._remoteId));
    return;
  }
  // The new version replaces any other of the same file (another target, an older copy)
  // in one step, so that a reader never sees two or none.
  const bool transaction = handle.BeginTransaction();
  const std::string replace = request.GetReplaceQuery(rows);
  const std::string confirm = request.GetConfirmQuery(rows);
  const std::string target = request.GetRecordTargetQuery();
  if (!handle.Execute(replace.c_str(), KIV_DB_WHERE) || !handle.Execute(confirm.c_str(), KIV_DB_WHERE) ||
      (!target.empty() && !handle.Execute(target.c_str(), KIV_DB_WHERE))) {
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

bool ClientContentCache::queueEndOfTransfer(CacheReadRequest* request, CacheWriteRequest::Operation operation,
                                            int32_t peerId, const XResponseFile& response, uint32_t total) {
  auto end = createCacheWriteRequest(request, operation, peerId, response, 0, total, nullptr);
  if (!end || !end->GetKind().confirmed) return true;
  if (queueOrDropWriteRequest(std::move(end))) return true;
  // A dropped confirm: the rows go now rather than at the next start. An abort carries
  // no bytes, so it always fits.
  if (operation == CacheWriteRequest::CACHE_WRITE_CONFIRM) {
    queueOrDropWriteRequest(createCacheWriteRequest(request, CacheWriteRequest::CACHE_WRITE_ABORT, peerId, response,
                                                    0, 0, nullptr));
  }
  return false;
}

bool ClientContentCache::ReceiveXResponse(const Peer& peer, const XResponseFile& response,
                                          InputStreamInterface& input) KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (!IsInitialized()) AssertionFailure("IsInitialized()");
  if (!(response.fileSize == 0 && response.transcoded)) {
    if (response.offsetInBytes > response.fileSize) {
      AssertionFailure("(responseFile.fileSize == 0&& responseFile.transcoded) || (responseFile.offsetInBytes <= "
                       "responseFile.fileSize)");
    }
    if (static_cast<uint64_t>(response.offsetInBytes) + response.length > response.fileSize) {
      AssertionFailure("(responseFile.fileSize == 0&& responseFile.transcoded) || (responseFile.offsetInBytes + "
                       "responseFile.length <= responseFile.fileSize)");
    }
  }
  if (response.requestId == 0) AssertionFailure("responseFile.requestId");

  const int32_t peerId = _clientCache != nullptr ? _clientCache->GetPeerServerIdByName(peer) : 0;
  if (peerId == 0) {
    std::string key;
    peer.GetKey(key);
    char escaped[256];
    KivEscapeForLog(key.c_str(), key.size(), escaped, sizeof escaped);
    KIV_ERROR("ClientContentCache::ReceiveXResponse(): receive XResponse from unknown peer server <%s>", escaped);
    return false;
  }
  if (response.error != XRESPONSE_FILE_ERROR_OK) AssertionFailure("responseFile.error == XRESPONSE_FILE_ERROR_OK");

  CacheReadRequest* request = lockReadRequestForResponse(response.requestId);
  if (request == nullptr) {
    KIV_WARNING("ClientContentCache::ReceiveXResponse(): no request waits for request id %u (fileId=%u)",
                response.requestId, response.fileId);
    return false;
  }
  // Only the buddy that was asked may answer, and only with the file asked for: request
  // ids are no secret between buddies.
  const uint32_t remoteId = request->_remoteId;
  const bool fileMatches =
      response.fileId == remoteId || response.fileId == (remoteId & ~static_cast<uint32_t>(XRequestThumbnailImage));
  if (request->_peerId != peerId || !fileMatches) {
    KIV_ERROR("ClientContentCache::ReceiveXResponse(): response of peer %d for file %u does not answer request %u "
              "(peer %d, file %u): ignored",
              peerId, response.fileId, response.requestId, request->_peerId, remoteId);
    unlockCacheReadRequest(request);
    return false;
  }

  CacheOutputStream* output = request->_outputStream.get();
  if (output == nullptr) {
    AssertionFailure("cacheReadRequest->_outputStream != NULL");
    unlockAndDeleteReadRequest(request);
    return false;
  }
  const uint32_t chunk = request->GetChunkSize();
  const auto blockSize = [&] {
    const uint32_t size = output->GetPreferredBlockSize(chunk);
    return size != 0 ? size : chunk;
  };
  const uint64_t target = static_cast<uint64_t>(blockSize()) * 150 / 100;
  input.Prefetch(static_cast<uint32_t>(std::min<uint64_t>(target, UINT32_MAX)));
  if (input.IsFailed()) {
    KIV_ERROR("ClientContentCache::ReceiveXResponse): prefetch failure (last error %d)", input.GetLastReadResult());
    output->ReportError(input.GetLastReadResult());
    unlockAndDeleteReadRequest(request);
    return false;
  }

  uint64_t skipped = 0;
  if (response.offsetInBytes > request->_offset) {
    if (response.offsetInSeconds != request->_offset) {
      AssertionFailure("responseFile.offsetInSeconds == cacheReadRequest->_offset");
    }
    KIV_ERROR("ClientContentCache::ReceiveXResponse(): offset mismatch: %d  !=  %d",
              static_cast<int32_t>(response.offsetInSeconds), static_cast<int32_t>(request->_offset));
    unlockAndDeleteReadRequest(request);
    return false;
  }
  if (response.offsetInBytes < request->_offset) {
    const uint32_t difference = request->_offset - response.offsetInBytes;
    const int64_t result = input.Skip(difference);
    if (result < 0) {
      KIV_WARNING("ClientContentCache::ReceiveXResponse(): giving up after failure in skip");
      unlockAndDeleteReadRequest(request);
      return false;
    }
    skipped = static_cast<uint64_t>(result);
    if (skipped != difference) AssertionFailure("cacheReadRequest->_offset == responseFile.offsetInBytes + sizeSkipped");
  }

  const int32_t type = request->GetRequestType();
  const bool cacheableType = type == CacheReadRequest::TYPE_RAW || type == CacheReadRequest::TYPE_TRANSCODED ||
                             type == CacheReadRequest::TYPE_PHOTO;
  const int32_t mediaType = type == CacheReadRequest::TYPE_PHOTO ? 2 : 1;
  bool caching = _maxCacheMBytes != 0 && response.offsetInSeconds == 0 && request->_cacheable && cacheableType &&
                 static_cast<int64_t>(GetCacheSize(mediaType)) + response.length / 1024 <
                     static_cast<int64_t>(_maxCacheMBytes) * 1024;
  if (!caching) KIV_DEBUG("ClientContentCache::ReceiveXResponse(): not trying to cache.");
  // A file whose rows are confirmed at the end is filled by one transfer at a time.
  const bool confirmed = type != CacheReadRequest::TYPE_RAW;
  std::string fillingKey;
  if (caching && confirmed) {
    fillingKey = std::to_string(type) + ':' + std::to_string(peerId) + ':' + std::to_string(remoteId);
    if (type == CacheReadRequest::TYPE_PHOTO) {
      const auto* photo = static_cast<const PhotoCacheReadRequest*>(request);
      fillingKey += ':' + std::to_string(photo->GetWidth()) + 'x' + std::to_string(photo->GetHeight());
    }
  }
  FillingClaim claim(*this, fillingKey);
  if (caching && confirmed && !claim.IsHeld()) {
    KIV_INFO("ClientContentCache::ReceiveXResponse(): another transfer fills peerId=%d remoteId=%d: delivered, "
             "not cached",
             peerId, static_cast<int32_t>(remoteId));
    caching = false;
  }

  enum class Outcome { kEnd, kUnwritable, kStreamFailure, kWriteFailure };
  Outcome outcome = Outcome::kEnd;
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t bufferSize = 0;
  uint64_t written = 0;
  for (;;) {
    if (!output->IsWritable()) {
      outcome = Outcome::kUnwritable;
      break;
    }
    const uint32_t n = blockSize();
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
    if (got > 0) {
      if (!output->Write(buffer.get(), got)) {
        KIV_ERROR("ClientContentCache::ReceiveXResponse(): FAILED while writing buffer of size %d from ZEP to "
                  "outputStream",
                  static_cast<int32_t>(got));
        outcome = Outcome::kWriteFailure;
        break;
      }
      if (endOfSegment) {
        KIV_DEBUG("ClientContentCache::ReceiveXResponse(): reach end of a segment.");
        output->EndSegment();
      }
      KIV_DEBUG("ClientContentCache::ReceiveXResponse(): Wrote buffer of size %d from ZEP to outputStream",
                static_cast<int32_t>(got));
      request->_offset += got;
      if (caching) {
        const uint64_t offset = response.offsetInBytes + skipped + written;
        auto insert = createCacheWriteRequest(request, CacheWriteRequest::CACHE_WRITE_INSERT, peerId, response,
                                              static_cast<uint32_t>(std::min<uint64_t>(offset, UINT32_MAX)), got,
                                              std::move(buffer));
        bufferSize = 0;
        // Past 4 GiB a block has no place in the cache.
        if (offset + got > UINT32_MAX || !queueOrDropWriteRequest(std::move(insert))) {
          caching = false;
          // The rows already stored would stay unclosed: they go at once.
          if (confirmed) queueEndOfTransfer(request, CacheWriteRequest::CACHE_WRITE_ABORT, peerId, response, 0);
        }
      }
      written += got;
      continue;
    }
    if (endOfSegment) {
      KIV_DEBUG("ClientContentCache::ReceiveXResponse(): reach end of a segment.");
      output->EndSegment();
      continue;
    }
    if (input.IsFailed()) continue;  // ends at the failure test above
    KIV_INFO("ClientContentCache::ReceiveXResponse(): reach normally end of ZEP stream.");
    break;
  }
  buffer.reset();

  const bool abortCaching = caching && confirmed;
  switch (outcome) {
    case Outcome::kEnd:
    case Outcome::kUnwritable:
      if (abortCaching) {
        queueEndOfTransfer(request,
                           outcome == Outcome::kEnd ? CacheWriteRequest::CACHE_WRITE_CONFIRM
                                                    : CacheWriteRequest::CACHE_WRITE_ABORT,
                           peerId, response, static_cast<uint32_t>(std::min<uint64_t>(written, UINT32_MAX)));
      }
      if (outcome == Outcome::kEnd) {
        KIV_INFO("ClientContentCache::ReceiveXResponse(): closing normally output stream at the end of ZEP data");
      } else {
        AssertionFailure("false");
      }
      unlockAndDeleteReadRequest(request);
      // What the player did not take is read off, so that the stream serves the next request.
      return input.Skip(UINT32_MAX) >= 0;
    case Outcome::kStreamFailure:
      KIV_ERROR("ClientContentCache::ReceiveXResponse(): failure in ZEP input stream with error %d. Giving up.",
                input.GetLastReadResult());
      output->ReportError(input.GetLastReadResult());
      break;
    case Outcome::kWriteFailure:
      break;
  }
  if (abortCaching) queueEndOfTransfer(request, CacheWriteRequest::CACHE_WRITE_ABORT, peerId, response, 0);
  unlockAndDeleteReadRequest(request);
  return false;
}
