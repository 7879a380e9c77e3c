// The read side of the content cache: local players' requests, the request map, serving
// from the cache, the demo buddy's fetches and the time-outs of requests waiting for a
// buddy.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientClock.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "Core/Client/TestBuddy.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseBlob.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"
#include "Xml/XProfile.h"

namespace {

std::string PeerKeyForLog(const Peer& peer) {
  std::string key;
  peer.GetKey(key);
  return KivEscapedForLog(key, 256);
}

// The request kind for a player's profile. Album art asked through a song's profile
// shares the song's key in the cache, so it never touches the cache.
std::shared_ptr<CacheReadRequest> NewReadRequest(int32_t peerId, const XFile& file, bool transcoded,
                                                 const XProfile& profile, uint32_t offsetInBytes) {
  std::shared_ptr<CacheReadRequest> request;
  switch (profile.GetMediaType()) {
    case 1: {
      if (transcoded) {
        auto song = std::make_shared<TranscodedMusicCacheReadRequest>(peerId, file.id, file.size, offsetInBytes);
        song->_target = TranscodeTarget::ForProfile(profile);
        request = std::move(song);
      } else {
        request = std::make_shared<RawMusicCacheReadRequest>(peerId, file.id, file.size, offsetInBytes);
      }
      XRequestFileWithProfile probe(0, file.id);
      profile.ApplyToRequest(probe);
      if (probe.profile && probe.profile->albumArtOnly) request->_cacheable = false;
      break;
    }
    case 2: {
      auto photo = std::make_shared<PhotoCacheReadRequest>(peerId, file.id, file.size, offsetInBytes);
      photo->_request = XRequestFileWithProfile(0, file.id);
      profile.ApplyToRequest(photo->_request);
      request = std::move(photo);
      break;
    }
    default:
      request = std::make_shared<RawMusicCacheReadRequest>(peerId, file.id, file.size, offsetInBytes);
      break;
  }
  return request;
}

bool IsTestBuddy(int32_t peerId) {
  const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
  return buddy != nullptr && peerId == buddy->GetId();
}

// A demo buddy's file: the 32, 64 or 128 kbit/s file by the music profile's rate; the
// 128 kbit/s one without a music profile.
std::shared_ptr<CacheReadRequest> NewTestBuddyRequest(int32_t peerId, const XFile& file, const XProfile& profile,
                                                      uint32_t offsetInBytes) {
  XRequestFileWithProfile probe(0, file.id);
  profile.ApplyToRequest(probe);
  const uint32_t sizeClass =
      probe.GetMediaType() == 1 ? static_cast<uint32_t>(probe.GetTestBuddyRequestType()) : TestBuddy::SIZE_CLASS_128;
  return std::make_shared<TestBuddyCacheReadRequest>(peerId, file.id, file.size, offsetInBytes, sizeClass);
}

// Ends a demo fetch once its thread is to stop.
class ShutdownAbort : public AbortCallback {
 public:
  explicit ShutdownAbort(Processor& processor) : _processor(processor) {}
  uint32_t GetPollInterval() override { return 200; }
  bool MustAbort() override { return _processor.GetMustShutdownFlag(); }

 private:
  Processor& _processor;
};

// The first byte of a cached transcoded song asked from a time: the same fraction of
// the stored size as of the duration. A time at or beyond the end gives the size, so
// the player gets an empty body rather than bytes from an offset that does not exist.
uint32_t TranscodedStart(uint32_t fileSize, const XFile& file, uint32_t offsetInSeconds) {
  const uint32_t stoptime = file.music ? file.music->stoptime : 0;
  if (stoptime == 0) return 0;
  const double fraction = static_cast<double>(offsetInSeconds) * 1000.0 / static_cast<double>(stoptime);
  const double start = static_cast<double>(fileSize) * fraction;
  if (start >= static_cast<double>(fileSize)) return fileSize;
  return static_cast<uint32_t>(start);
}


// The listed row holding byte offset (of those that do, the one starting last), or none.
const CacheSegment* SegmentHolding(const std::vector<CacheSegment>& segments, uint64_t offset) {
  const int64_t at = static_cast<int64_t>(offset);
  auto row = std::upper_bound(segments.begin(), segments.end(), at,
                              [](int64_t value, const CacheSegment& segment) { return value < segment.offset; });
  while (row != segments.begin()) {
    --row;
    if (at < row->offset + row->size) return &*row;
  }
  return nullptr;
}

}  // namespace

int64_t ClientContentCache::NetworkTimeoutSeconds() {
  const uint32_t receiveTimeoutMs =
      ThePeerConfig != nullptr ? ThePeerConfig->GetXmlDefaults().ClientConfig.ZepReceiveTimeout : 15000;
  return 2 * static_cast<int64_t>(receiveTimeoutMs / 1000);
}

bool ClientContentCache::PreCreateClientConnection(const Peer& peer) {
  return _owner != nullptr && _owner->PreCreateClientProcessor(peer);
}

bool ClientContentCache::requestFileWithProfile(const Peer& peer, uint32_t requestId, uint32_t remoteId,
                                                const XProfile& profile, uint32_t offsetInSeconds,
                                                uint32_t offsetInBytes) {
  if (_owner == nullptr) return false;
  XRequestFileWithProfile request(requestId, remoteId, offsetInSeconds, offsetInBytes);
  profile.ApplyToRequest(request);
  return _owner->RequestFileWithProfile(peer, request);
}

void ClientContentCache::addCacheReadRequest(const std::shared_ptr<CacheReadRequest>& request) {
  KivMutexLock lock(_idReadRequestMapMutex);
  // An id still pending (after a wrap of the counter) is passed over.
  while (_idReadRequestMap.count(_nextRequestId) != 0) ++_nextRequestId;
  request->_requestId = _nextRequestId++;
  _idReadRequestMap.emplace(request->_requestId, request);
}

std::shared_ptr<CacheReadRequest> ClientContentCache::FindReadRequest(uint32_t requestId) {
  KivMutexLock lock(_idReadRequestMapMutex);
  const auto found = _idReadRequestMap.find(requestId);
  return found == _idReadRequestMap.end() ? nullptr : found->second;
}

void ClientContentCache::endReadRequest(const std::shared_ptr<CacheReadRequest>& request) {
  {
    KivMutexLock lock(_idReadRequestMapMutex);
    const auto found = _idReadRequestMap.find(request->_requestId);
    if (found != _idReadRequestMap.end() && found->second == request) _idReadRequestMap.erase(found);
  }
  KIV_DEBUG("ClientContentCache::endReadRequest(): deleting cacheReadRequest requestid=%d peerid=%d",
            static_cast<int32_t>(request->_requestId), request->_peerId);
  if (request->_outputStream) request->_outputStream->Close();
}

bool ClientContentCache::EndReadRequest(uint32_t requestId, std::initializer_list<CacheReadRequest::State> states) {
  const std::shared_ptr<CacheReadRequest> request = FindReadRequest(requestId);
  if (!request || !request->MoveState(states, CacheReadRequest::State::kDone)) return false;
  endReadRequest(request);
  return true;
}

// Run by the destructor, when no other thread uses the cache any more.
void ClientContentCache::deleteAllReadRequests() {
  std::map<uint32_t, std::shared_ptr<CacheReadRequest>> left;
  {
    KivMutexLock lock(_idReadRequestMapMutex);
    left.swap(_idReadRequestMap);
  }
  // The players of accepted requests still get the end of their body.
  for (auto& [id, request] : left) {
    if (request->_outputStream) request->_outputStream->Close();
  }
}

bool ClientContentCache::HasCacheReadRequest(int32_t peerId) {
  KivMutexLock lock(_idReadRequestMapMutex);
  for (const auto& [id, request] : _idReadRequestMap) {
    if (request->_peerId != peerId) continue;
    const int64_t requestTime = request->_networkRequestTime.load();
    KIV_DEBUG("ClientContentCache::HasCacheReadRequest(): found cacheReadRequest requestid=%d peerid=%d age=%d "
              "(reqtime=%d)",
              static_cast<int32_t>(id), peerId, static_cast<int32_t>(ContentCacheNowSeconds() - requestTime),
              static_cast<int32_t>(requestTime));
    return true;
  }
  return false;
}

std::vector<uint32_t> ClientContentCache::GetReadRequestIds() {
  std::vector<uint32_t> ids;
  KivMutexLock lock(_idReadRequestMapMutex);
  for (const auto& entry : _idReadRequestMap) ids.push_back(entry.first);
  return ids;
}

int64_t ClientContentCache::GetCachedFileSize(CacheReadRequest* request) {
  if (request == nullptr) return -1;
  if (request->GetRequestType() == CacheReadRequest::TYPE_TEST_BUDDY) {
    const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
    const XFile* file = buddy != nullptr ? buddy->FindXFile(request->_remoteId) : nullptr;
    return file != nullptr ? file->size : -1;
  }
  KivMutexLock lock(_databaseMutex);
  DatabaseQuery* query = prepared(request->GetKind().fileSize);
  if (query == nullptr) return -1;
  int64_t size = -1;
  // An aggregate over no row gives one row of NULL: nothing is held either.
  if (request->BindKey(*query) && request->BindFileSizeValues(*query) && query->Next(KIV_DB_WHERE) &&
      !query->IsNull("FileSize")) {
    size = query->GetInt64("FileSize");
  }
  query->Reset();
  return size;
}

uint32_t ClientContentCache::GetCachedEnd(CacheReadRequest* request) {
  if (request == nullptr) return 0;
  if (request->GetRequestType() == CacheReadRequest::TYPE_TEST_BUDDY) return request->_fileSize;
  KivMutexLock lock(_databaseMutex);
  DatabaseQuery* query = prepared(request->GetKind().bounds);
  uint64_t end = request->_offset;
  if (query == nullptr || !request->BindKey(*query)) return request->_offset;
  while (end < request->_fileSize && query->Next(KIV_DB_WHERE)) {
    const int64_t offset = query->GetInt64("Offset");
    const int64_t size = query->GetInt64("Size");
    if (offset < 0 || size <= 0) continue;
    if (static_cast<uint64_t>(offset) > end) break;  // a gap
    end = std::max(end, static_cast<uint64_t>(offset + size));
  }
  query->Reset();
  return static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
}

bool ClientContentCache::IsAllInCache(CacheReadRequest* request, bool transcoded, uint32_t offsetInBytes) {
  if (request == nullptr) return false;
  if (request->GetRequestType() == CacheReadRequest::TYPE_TEST_BUDDY) return true;
  const int64_t held = GetCachedFileSize(request);
  if (held < 0) return false;
  // A transcoded song or scaled photo is held whole at its own size; a raw file must
  // reach the catalogue size.
  const bool wholeFile = transcoded && request->GetRequestType() != CacheReadRequest::TYPE_RAW;
  const bool sizeReached = wholeFile ? offsetInBytes < held : held >= static_cast<int64_t>(request->_fileSize);
  if (!sizeReached) return false;

  // The size alone says nothing of the middle: the cleanup deletes segments one by one.
  // Walk the chain from the start of the file, reading offsets and sizes only.
  const uint64_t end = wholeFile ? static_cast<uint64_t>(held) : request->_fileSize;
  uint64_t chainEnd = 0;
  bool gap = false;
  KivMutexLock lock(_databaseMutex);
  DatabaseQuery* query = prepared(request->GetKind().bounds);
  if (query == nullptr || !request->BindKey(*query)) return false;
  while (query->Next(KIV_DB_WHERE)) {
    const int64_t offset = query->GetInt64("Offset");
    const int64_t size = query->GetInt64("Size");
    if (offset < 0 || size <= 0) continue;
    if (static_cast<uint64_t>(offset) > chainEnd) {
      gap = true;
      break;
    }
    chainEnd = std::max(chainEnd, static_cast<uint64_t>(offset + size));
  }
  query->Reset();
  if (!gap && chainEnd >= end) return true;
  KIV_WARNING("ClientContentCache::IsAllInCache(): %s file peerId=%d remoteId=%d held only up to %lld of %lld",
              request->GetRequestTypeName(), request->_peerId, static_cast<int32_t>(request->_remoteId),
              static_cast<long long>(chainEnd), static_cast<long long>(end));
  // Raw data is stored only as one chain from offset 0, so segments beyond a gap could
  // never be joined again: they go, and the chain grows anew from the buddy.
  if (gap && request->GetRequestType() == CacheReadRequest::TYPE_RAW) {
    DatabaseQuery* cut = prepared("delete from SEGMENTS where PeerId = ?1 and RemoteId = ?2 and Offset >= ?5");
    const bool ok = cut != nullptr && request->BindKey(*cut) &&
                    cut->BindInt64(5, static_cast<int64_t>(chainEnd)) && cut->Execute(KIV_DB_WHERE);
    if (cut != nullptr) cut->Reset();
    if (!ok) KIV_ERROR("SQL error");
  }
  return false;
}

bool ClientContentCache::AsyncWriteXFileToOutputStream(std::unique_ptr<CacheOutputStream>& outputStream,
                                                       int32_t peerId, const Peer& peer, const XFile& file,
                                                       bool transcoded, const XProfile& playerProfile,
                                                       uint32_t offsetInSeconds, uint32_t offsetInBytes) {
  if (!outputStream) {
    KIV_ERROR("ClientContentCache::AsyncWriteXFileToOutputStream(): no output stream");
    return false;
  }
  // A photo that is not to be scaled is the stored file: asked raw (a photo profile makes
  // the buddy encode it again, to another length than the one the player was told).
  static const XProfile kRaw;
  const XProfile& profile = playerProfile.GetMediaType() == 2 && !transcoded ? kRaw : playerProfile;
  if (_clientCache != nullptr) _clientCache->UpdateDateLastUse(peerId);
  const bool testBuddy = IsTestBuddy(peerId);
  const std::shared_ptr<CacheReadRequest> request =
      testBuddy ? NewTestBuddyRequest(peerId, file, profile, offsetInBytes)
                : NewReadRequest(peerId, file, transcoded, profile, offsetInBytes);
  const bool allInCache = testBuddy || (_maxCacheMBytes != 0 && request->_cacheable &&
                                        IsAllInCache(request.get(), transcoded, offsetInBytes));
  const std::string peerKey = PeerKeyForLog(peer);
  KIV_INFO("ClientContentCache::AsyncWriteXFileToOutputStream(iTunes): fileId=%d  offset=%dsec allInCache=%d "
           "size=%d from peer-server <%s>",
           static_cast<int32_t>(file.id), static_cast<int32_t>(offsetInSeconds), allInCache ? 1 : 0,
           static_cast<int32_t>(file.size), peerKey.c_str());

  if (allInCache) {
    if (transcoded && !testBuddy) {
      const int64_t cachedSize = GetCachedFileSize(request.get());
      request->_fileSize = static_cast<uint32_t>(std::clamp<int64_t>(cachedSize, 0, UINT32_MAX));
      request->_offset =
          profile.GetMediaType() == 1 ? TranscodedStart(request->_fileSize, file, offsetInSeconds) : 0;
    }
    request->_outputStream = std::move(outputStream);
    if (testBuddy) {
      request->MoveState({CacheReadRequest::State::kAccepting}, CacheReadRequest::State::kFetching);
      addCacheReadRequest(request);
      queueDemoFetch(request);
      return true;
    }
    // A sink that had no room calls back once drained to half: the request is served again.
    const std::weak_ptr<CacheReadRequest> weak = request;
    request->_outputStream->SetWritableCallback([this, weak] {
      if (const auto waiting = weak.lock()) waiting->_waitingForRoom = false;
      WakeUp();
    });
    request->MoveState({CacheReadRequest::State::kAccepting}, CacheReadRequest::State::kReady);
    addCacheReadRequest(request);
    KIV_DEBUG("ClientContentCache::AsyncWriteXFileToOutputStream(): skipping network request (ALL IN CACHE) for "
              "peerId=%d remoteId=%d",
              peerId, static_cast<int32_t>(request->_remoteId));
    WakeUp();
    return true;
  }

  if (_clientCache == nullptr || !_clientCache->IsPeerServerOnline(peer)) {
    KIV_INFO("ClientContentCache::AsyncWriteXFileToOutputStream(): peer-server <%s> is offline", peerKey.c_str());
    return false;
  }
  // Waiting before the buddy is asked: its answer may come at once.
  request->_outputStream = std::move(outputStream);
  request->_networkRequestTime = ContentCacheNowSeconds();
  request->MoveState({CacheReadRequest::State::kAccepting}, CacheReadRequest::State::kWaiting);
  addCacheReadRequest(request);
  if (!requestFileWithProfile(peer, request->_requestId, request->_remoteId, profile, offsetInSeconds,
                              offsetInBytes)) {
    KIV_ERROR("ClientContentCache::AsyncWriteXFileToOutputStream(iTunes): failed to RequestFileWithProfile()");
    // Nobody took it meanwhile: the stream goes back to the caller unused.
    if (request->MoveState({CacheReadRequest::State::kWaiting}, CacheReadRequest::State::kDone)) {
      {
        KivMutexLock lock(_idReadRequestMapMutex);
        _idReadRequestMap.erase(request->_requestId);
      }
      outputStream = std::move(request->_outputStream);
      return false;
    }
  }
  KIV_DEBUG("ClientContentCache::AsyncWriteXFileToOutputStream(): success ()");
  return true;
}

bool ClientContentCache::processCacheReadRequest() {
  using State = CacheReadRequest::State;
  const int64_t networkTimeout = NetworkTimeoutSeconds();
  const int64_t now = ContentCacheNowSeconds();
  std::vector<std::shared_ptr<CacheReadRequest>> requests;
  {
    KivMutexLock lock(_idReadRequestMapMutex);
    requests.reserve(_idReadRequestMap.size());
    for (const auto& entry : _idReadRequestMap) requests.push_back(entry.second);
  }
  std::vector<std::shared_ptr<CacheReadRequest>> ready;
  for (const auto& request : requests) {
    const State state = request->GetState();
    if (state == State::kReady) {
      if (!request->_waitingForRoom.load()) ready.push_back(request);
      continue;
    }
    if (state != State::kWaiting && state != State::kStalled) continue;
    if (networkTimeout > FILE_REQUEST_TIMEOUT)
      KIV_ERROR("ClientContentCache: network time-out %lld s beyond the file request time-out %lld s",
                static_cast<long long>(networkTimeout), static_cast<long long>(FILE_REQUEST_TIMEOUT));
    const int64_t elapsed = now - request->_networkRequestTime.load();
    const bool expired = !request->_outputStream || !request->_outputStream->IsWritable() ||
                         (elapsed >= networkTimeout &&
                          (elapsed >= FILE_REQUEST_TIMEOUT || _clientCache == nullptr ||
                           !_clientCache->IsPeerServerOnline(request->_peerId)));
    // A response may have claimed it meanwhile: then it is the response's.
    if (!expired || !request->MoveState({State::kWaiting, State::kStalled}, State::kDone)) continue;
    KIV_INFO("ClientContentCache::processCacheReadRequest(): timing out cacheReadRequest requestid=%d peerid=%d",
             static_cast<int32_t>(request->_requestId), request->_peerId);
    // A body the cache lost the rest of is cut: its reader must not take it for a whole one
    // (a chunked reply would otherwise end with its last chunk).
    if (state == State::kStalled && request->_outputStream) request->_outputStream->ReportError(-1);
    // One that never had an answer: its player is told the buddy did not answer in time.
    if (state == State::kWaiting && request->_outputStream) {
      request->_outputStream->ReportNotServed(CacheNotServed::kTimedOut);
    }
    endReadRequest(request);
  }
  bool served = false;
  for (const auto& request : ready) served = serveFromCache(request) || served;
  return served;
}

void ClientContentCache::readSegments(CacheReadRequest& request) {
  request._segments.clear();
  request._segmentsRead = true;
  DatabaseQuery* query = prepared(request.GetKind().bounds);
  if (query == nullptr || !request.BindKey(*query)) return;
  while (query->Next(KIV_DB_WHERE)) {
    const CacheSegment segment{query->GetInt64("Id"), query->GetInt64("Offset"), query->GetInt64("Size")};
    if (segment.offset >= 0 && segment.size > 0) request._segments.push_back(segment);
  }
  query->Reset();
}

bool ClientContentCache::readChunk(CacheReadRequest& request) {
  request._pendingSize = 0;
  request._pendingBegin = 0;
  request._pendingEnds.clear();
  request._pendingRows.clear();
  // Whole rows, until the chunk is reached (one segment more at most); the buffer keeps
  // its largest size: no pass clears or zeroes it again.
  const auto place = [&request](size_t at, size_t count) {
    if (request._pending.size() < at + count) request._pending.resize(at + count);
    return request._pending.data() + at;
  };
  request._pendingSize = readRows(request, request.GetKind().chunkSize + 1, false, place, &request._pendingEnds,
                                  request._pendingRows);
  return request._pendingSize > 0;
}

size_t ClientContentCache::readRows(CacheReadRequest& request, size_t limit, bool cut,
                                    const std::function<uint8_t*(size_t at, size_t count)>& place,
                                    std::vector<size_t>* ends, std::vector<int64_t>& rows) {
  const CacheReadRequestKind& kind = request.GetKind();
  const bool isRaw = request.GetRequestType() == CacheReadRequest::TYPE_RAW;
  size_t done = 0;
  // Only the reading holds the database: a slow player must not stall the cache.
  KivMutexLock lock(_databaseMutex);
  DatabaseQuery* row = prepared(kind.segmentById);
  if (row == nullptr || !request.BindKey(*row)) return 0;
  if (!request._segmentsRead) readSegments(request);
  // Each row's bytes go from the database's pages straight to their place.
  DatabaseBlob blob(statementHandle(), kind.table, "Data");
  uint64_t readOffset = request._offset;
  bool readAgain = false;
  while (readOffset < request._fileSize && done < limit) {
    const CacheSegment* found = SegmentHolding(request._segments, readOffset);
    // The row as it is now: the cleanup or a newer version may have replaced it since the
    // rows were listed.
    bool listed = false;
    int64_t fileSize = 0;
    if (found != nullptr) {
      listed = row->BindInt64(5, found->id) && row->Next(KIV_DB_WHERE) && row->GetInt64("Offset") == found->offset &&
               row->GetInt64("Size") == found->size;
      // Read only while the statement stands on the row.
      if (listed) fileSize = row->GetInt64("FileSize");
      row->Reset();
    }
    if (!listed) {
      // Listed once more per pass; still nothing at the offset ends the pass.
      if (readAgain) break;
      readAgain = true;
      readSegments(request);
      continue;
    }
    const CacheSegment segment = *found;
    const bool blobOk = blob.Open(segment.id);
    const int64_t blobSize = blobOk ? blob.GetSize() : 0;
    const int64_t offsetInBlob = static_cast<int64_t>(readOffset) - segment.offset;
    // A row that does not hold what it claims is never read past its blob: the pass
    // ends there and the request stalls until its time-out.
    if (!blobOk || blobSize <= 0 || blobSize != segment.size || offsetInBlob < 0 || offsetInBlob >= blobSize ||
        (!isRaw && fileSize == UNCLOSED_TRANSCODED_FILE_SIZE)) {
      KIV_ERROR("ClientContentCache::serveFromCache(): inconsistent segment Id=%lld Offset=%lld Size=%lld "
                "blob=%lld FileSize=%lld for offset %llu",
                static_cast<long long>(segment.id), static_cast<long long>(segment.offset),
                static_cast<long long>(segment.size), static_cast<long long>(blobSize),
                static_cast<long long>(fileSize), static_cast<unsigned long long>(readOffset));
      break;
    }
    // Never beyond the size the player was announced, nor past the place when it is cut.
    int64_t sizeToRead =
        std::min<int64_t>(blobSize - offsetInBlob, static_cast<int64_t>(request._fileSize - readOffset));
    if (cut) sizeToRead = std::min<int64_t>(sizeToRead, static_cast<int64_t>(limit - done));
    if (!blob.Read(place(done, static_cast<size_t>(sizeToRead)), static_cast<int32_t>(sizeToRead),
                   static_cast<int32_t>(offsetInBlob))) {
      break;
    }
    done += static_cast<size_t>(sizeToRead);
    if (ends != nullptr) ends->push_back(done);
    if (rows.empty() || rows.back() != segment.id) rows.push_back(segment.id);
    readOffset += static_cast<uint64_t>(sizeToRead);
  }
  // The blob's read of the database ends before the lock goes.
  blob.Close();
  return done;
}

void ClientContentCache::noteUsedRows(const std::shared_ptr<CacheReadRequest>& request,
                                      const std::vector<int64_t>& rows) {
  if (rows.empty()) return;
  if (_usedRows.empty()) _usedRowsSinceMs = kiv_get_time_ms64();
  if (_usedRows.empty() || _usedRows.back().first != request) _usedRows.emplace_back(request, std::vector<int64_t>());
  std::vector<int64_t>& noted = _usedRows.back().second;
  noted.insert(noted.end(), rows.begin(), rows.end());
  if (kiv_get_time_ms64() - _usedRowsSinceMs >= 1000) touchRows();
}

void ClientContentCache::touchRows() {
  if (_usedRows.empty()) return;
  std::vector<std::pair<std::shared_ptr<CacheReadRequest>, std::vector<int64_t>>> used;
  used.swap(_usedRows);
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized() || prepared(used.front().first->GetKind().touch) == nullptr) return;
  // One commit for every row noted since the last.
  DatabaseHandle& handle = statementHandle();
  const bool transaction = handle.BeginTransaction();
  const int64_t now = ContentCacheNowSeconds();
  for (const auto& [request, rows] : used) {
    DatabaseQuery* touch = prepared(request->GetKind().touch);
    if (touch == nullptr || !request->BindKey(*touch)) continue;
    for (const int64_t id : rows) {
      if (!touch->BindInt64(5, now) || !touch->BindInt64(6, id) || !touch->Execute(KIV_DB_WHERE)) {
        KIV_ERROR("FAILED to update DateUsed");
      }
      touch->Reset();
    }
  }
  if (transaction && !handle.CommitTransaction()) KIV_ERROR("FAILED to update DateUsed");
}

bool ClientContentCache::serveFromCache(const std::shared_ptr<CacheReadRequest>& requestHandle) {
  CacheReadRequest& request = *requestHandle;
  CacheOutputStream* sink = request._outputStream.get();
  if (sink == nullptr) {
    endServing(requestHandle);
    return false;
  }
  const uint32_t start = request._offset;
  bool fresh = false;
  uint8_t* region = nullptr;
  uint32_t regionSize = 0;
  if (request._pendingBegin >= request._pendingSize && request._offset < request._fileSize &&
      sink->LendRegion(region, regionSize)) {
    return serveIntoRegions(requestHandle, region, regionSize);
  }
  if (request._pendingBegin >= request._pendingSize) {
    if (request._offset >= request._fileSize || !readChunk(request)) {
      const bool finished = request._offset >= request._fileSize;
      if (finished) {
        endServing(requestHandle);
        return true;
      }
      stallServing(request);
      return false;
    }
    fresh = true;
  }
  // What the sink takes now, segment by segment as the rows were; the rest stays pending.
  uint32_t room = sink->GetWritableSize();
  uint32_t served = 0;
  while (request._pendingBegin < request._pendingSize && room > 0) {
    const auto rowEnd = std::upper_bound(request._pendingEnds.begin(), request._pendingEnds.end(),
                                         request._pendingBegin);
    const size_t end = rowEnd != request._pendingEnds.end() ? *rowEnd : request._pendingSize;
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(end - request._pendingBegin, room));
    if (!sink->Write(request._pending.data() + request._pendingBegin, size)) {
      KIV_INFO("FAILED to writing buffer from blob to output stream");
      endServing(requestHandle);
      return true;
    }
    request._pendingBegin += size;
    request._offset += size;
    served += size;
    // Asked again, not counted down: a chunked sink spends room on each block's framing.
    if (room != CacheOutputStream::kNoLimit) room = sink->GetWritableSize();
  }
  // The rows read count as used; marked after the player has its first bytes.
  if (fresh) noteUsedRows(requestHandle, request._pendingRows);
  KIV_DEBUG("CacheReadRequest reading from cache for peerId=%d remoteId=%d requestType=%s offset=%ld size=%d",
            request._peerId, static_cast<int32_t>(request._remoteId), request.GetRequestTypeName(),
            static_cast<long>(start), static_cast<int32_t>(served));
  if (request._pendingBegin < request._pendingSize) {
    awaitRoom(request, *sink);
    return served > 0;
  }
  if (request._offset >= request._fileSize) {
    touchRows();  // the reply's uses, at its end
    endServing(requestHandle);
  }
  return true;
}

bool ClientContentCache::serveIntoRegions(const std::shared_ptr<CacheReadRequest>& requestHandle, uint8_t* region,
                                          uint32_t regionSize) {
  CacheReadRequest& request = *requestHandle;
  CacheOutputStream& sink = *request._outputStream;
  const uint32_t start = request._offset;
  uint32_t served = 0;
  std::vector<int64_t>& rows = request._pendingRows;
  // A chunk a pass, as when the bytes pass through the pending buffer: the other requests
  // get their turn.
  while (regionSize > 0 && served < request.GetChunkSize() && request._offset < request._fileSize) {
    rows.clear();
    const size_t read = readRows(
        request, regionSize, true, [region](size_t at, size_t) { return region + at; }, nullptr, rows);
    // Only whole reads are handed over: a row that failed leaves nothing of it behind.
    if (!sink.CommitRegion(static_cast<uint32_t>(read))) {
      KIV_INFO("FAILED to writing buffer from blob to output stream");
      endServing(requestHandle);
      return true;
    }
    if (read == 0) {
      stallServing(request);
      return served > 0;
    }
    request._offset += static_cast<uint32_t>(read);
    served += static_cast<uint32_t>(read);
    noteUsedRows(requestHandle, rows);
    if (request._offset >= request._fileSize) break;
    if (!sink.LendRegion(region, regionSize)) {
      // The sink stopped lending (its byte limit): the next pass writes through the pending bytes.
      return true;
    }
  }
  KIV_DEBUG("CacheReadRequest reading from cache in place for peerId=%d remoteId=%d requestType=%s offset=%ld "
            "size=%d",
            request._peerId, static_cast<int32_t>(request._remoteId), request.GetRequestTypeName(),
            static_cast<long>(start), static_cast<int32_t>(served));
  if (request._offset >= request._fileSize) {
    touchRows();  // the reply's uses, at its end
    endServing(requestHandle);
    return true;
  }
  if (regionSize == 0) {
    awaitRoom(request, sink);
  }
  return served > 0;
}

void ClientContentCache::endServing(const std::shared_ptr<CacheReadRequest>& request) {
  if (request->MoveState({CacheReadRequest::State::kReady}, CacheReadRequest::State::kDone)) endReadRequest(request);
}

void ClientContentCache::stallServing(CacheReadRequest& request) {
  request._networkRequestTime = ContentCacheNowSeconds();
  request.MoveState({CacheReadRequest::State::kReady}, CacheReadRequest::State::kStalled);
}

void ClientContentCache::awaitRoom(CacheReadRequest& request, CacheOutputStream& sink) {
  request._waitingForRoom = true;
  if (sink.GetWritableSize() > 0) request._waitingForRoom = false;
}

void ClientContentCache::queueDemoFetch(const std::shared_ptr<CacheReadRequest>& request) {
  {
    KivMutexLock lock(_demoMutex);
    if (!_demoStopping) {
      if (!_demoFetcher) {
        _demoFetcher = std::make_unique<DemoFetcher>(*this);
        if (!_demoFetcher->Start()) {
          KIV_ERROR("ClientContentCache: the demo fetch threads do not start");
          _demoFetcher.reset();
        }
      }
      if (_demoFetcher) {
        _demoQueue.push_back(request);
        _demoCondition.Broadcast();
        return;
      }
    }
  }
  if (request->MoveState({CacheReadRequest::State::kFetching}, CacheReadRequest::State::kDone)) {
    endReadRequest(request);
  }
}

size_t ClientContentCache::GetDemoFetchCount() {
  KivMutexLock lock(_demoMutex);
  return _demoQueue.size() + _demoRunning;
}

// One fetch from the demo buddy's server per request, then the request ends. Fetches run
// here, never on the cache thread, which goes on serving, storing and timing out.
void ClientContentCache::runDemoFetches(Processor& fetcher) {
  for (;;) {
    std::shared_ptr<CacheReadRequest> request;
    {
      KivMutexLock lock(_demoMutex);
      while (_demoQueue.empty() && !_demoStopping) _demoCondition.Wait(_demoMutex);
      if (_demoStopping) return;
      request = std::move(_demoQueue.front());
      _demoQueue.pop_front();
      ++_demoRunning;
    }
    auto& demo = static_cast<TestBuddyCacheReadRequest&>(*request);
    // Held for the fetch: a new cache may replace the demo buddy meanwhile.
    const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
    if (demo._offset < demo._fileSize && demo._outputStream && buddy != nullptr) {
      ShutdownAbort abort(fetcher);
      buddy->WriteFileToOutputStream(demo._remoteId, demo._offset, demo._sizeClass, *demo._outputStream, &abort);
    }
    if (request->MoveState({CacheReadRequest::State::kFetching}, CacheReadRequest::State::kDone)) {
      endReadRequest(request);
    }
    KivMutexLock lock(_demoMutex);
    --_demoRunning;
  }
}

void ClientContentCache::stopDemoFetches() {
  std::unique_ptr<DemoFetcher> fetcher;
  std::deque<std::shared_ptr<CacheReadRequest>> queued;
  {
    KivMutexLock lock(_demoMutex);
    _demoStopping = true;
    _demoCondition.Broadcast();
    fetcher = std::move(_demoFetcher);
    queued.swap(_demoQueue);
  }
  if (fetcher) {
    fetcher->Shutdown();
    fetcher->WaitShutdownCompletion();
  }
  for (const auto& request : queued) {
    if (request->MoveState({CacheReadRequest::State::kFetching}, CacheReadRequest::State::kDone)) {
      endReadRequest(request);
    }
  }
}

void ClientContentCache::Shutdown() {
  Processor::Shutdown();
  KivMutexLock lock(_demoMutex);
  _demoStopping = true;
  _demoCondition.Broadcast();
  if (_demoFetcher) _demoFetcher->Shutdown();
}

bool ClientContentCache::WaitShutdownCompletion() {
  const bool result = Processor::WaitShutdownCompletion();
  stopDemoFetches();
  return result;
}
