// The read side of the content cache: local players' requests, the request map, serving
// from the cache and the time-outs of requests waiting for a buddy.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "Core/Client/TestBuddy.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"
#include "Xml/XProfile.h"

namespace {

int64_t NowSeconds() { return kiv_get_time_ms64() / 1000; }

void AssertionFailure(const char* text) { KIV_ERROR("Assertion failure <%s>", text); }

// Twice the peer stream's receive time-out: how long a request waits for an offline
// buddy before it is dropped.
int64_t NetworkTimeout() {
  const uint32_t receiveTimeoutMs =
      ThePeerConfig != nullptr ? ThePeerConfig->GetXmlDefaults().ClientConfig.ZepReceiveTimeout : 15000;
  return 2 * static_cast<int64_t>(receiveTimeoutMs / 1000);
}

std::string PeerKeyForLog(const Peer& peer) {
  std::string key;
  peer.GetKey(key);
  char escaped[256];
  KivEscapeForLog(key.c_str(), key.size(), escaped, sizeof escaped);
  return escaped;
}

// The request kind for a player's profile. Album art asked through a song's profile
// shares the song's key in the cache, so it never touches the cache.
std::unique_ptr<CacheReadRequest> NewReadRequest(int32_t peerId, const XFile& file, bool transcoded,
                                                 const XProfile& profile, uint32_t offsetInBytes) {
  std::unique_ptr<CacheReadRequest> request;
  switch (profile.GetMediaType()) {
    case 1: {
      if (transcoded) {
        auto song = std::make_unique<TranscodedMusicCacheReadRequest>(peerId, file.id, file.size, offsetInBytes);
        song->_target = TranscodeTarget::ForProfile(profile);
        request = std::move(song);
      } else {
        request = std::make_unique<RawMusicCacheReadRequest>(peerId, file.id, file.size, offsetInBytes);
      }
      XRequestFileWithProfile probe(0, file.id);
      profile.ApplyToRequest(probe);
      if (probe.profile && probe.profile->albumArtOnly) request->_cacheable = false;
      break;
    }
    case 2: {
      auto photo = std::make_unique<PhotoCacheReadRequest>(peerId, file.id, file.size, offsetInBytes);
      photo->_request = XRequestFileWithProfile(0, file.id);
      profile.ApplyToRequest(photo->_request);
      request = std::move(photo);
      break;
    }
    default:
      request = std::make_unique<RawMusicCacheReadRequest>(peerId, file.id, file.size, offsetInBytes);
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
std::unique_ptr<CacheReadRequest> NewTestBuddyRequest(int32_t peerId, const XFile& file, const XProfile& profile,
                                                      uint32_t offsetInBytes) {
  XRequestFileWithProfile probe(0, file.id);
  profile.ApplyToRequest(probe);
  const uint32_t sizeClass =
      probe.GetMediaType() == 1 ? static_cast<uint32_t>(probe.GetTestBuddyRequestType()) : TestBuddy::SIZE_CLASS_128;
  return std::make_unique<TestBuddyCacheReadRequest>(peerId, file.id, file.size, offsetInBytes, sizeClass);
}

// Ends a demo fetch once the cache thread is to stop.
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


}  // namespace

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

CacheReadRequest* ClientContentCache::addCacheReadRequest(std::unique_ptr<CacheReadRequest> request)
    KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (!request) {
    AssertionFailure("adoptCacheReadRequest");
    return nullptr;
  }
  CacheReadRequest* added = request.get();
  KivMutexLock lock(_idReadRequestMapMutex);
  // An id still pending (after a wrap of the counter) is passed over.
  while (_idReadRequestMap.count(_nextRequestId) != 0) ++_nextRequestId;
  added->_requestId = _nextRequestId++;
  _idReadRequestMap.emplace(added->_requestId, std::move(request));
  added->_mutex.Lock();
  return added;
}

CacheReadRequest* ClientContentCache::lockCacheReadRequest(uint32_t requestId) KIV_NO_THREAD_SAFETY_ANALYSIS {
  KivMutexLock lock(_idReadRequestMapMutex);
  const auto found = _idReadRequestMap.find(requestId);
  if (found == _idReadRequestMap.end()) return nullptr;
  found->second->_mutex.Lock();
  return found->second.get();
}

void ClientContentCache::unlockCacheReadRequest(CacheReadRequest* request) KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (request == nullptr) return;
  if (request->_outputStream && !request->_outputStream->IsWritable()) {
    AssertionFailure("cacheReadRequest->_outputStream->IsWritable()");
  }
  request->_mutex.Unlock();
}

void ClientContentCache::unlockAndDeleteReadRequest(CacheReadRequest* request) KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (request == nullptr) return;
  const uint32_t requestId = request->_requestId;
  request->_mutex.Unlock();
  std::unique_ptr<CacheReadRequest> owned;
  {
    KivMutexLock lock(_idReadRequestMapMutex);
    const auto found = _idReadRequestMap.find(requestId);
    // Gone already: another thread deleted it once it was released.
    if (found == _idReadRequestMap.end()) return;
    if (found->second.get() != request) AssertionFailure("cacheReadRequest == i->second");
    // Waits for any other holder; nobody finds it once it is out of the map.
    found->second->_mutex.Lock();
    owned = std::move(found->second);
    _idReadRequestMap.erase(found);
  }
  KIV_DEBUG("ClientContentCache::unlockAndDeleteReadRequest(): deleting cacheReadRequest requestid=%d peerid=%d",
            static_cast<int32_t>(owned->_requestId), owned->_peerId);
  owned->_mutex.Unlock();
  if (owned->_outputStream) owned->_outputStream->Close();
}

// Run by the destructor, when no other thread uses the cache any more; the owner may hold
// its own mutex, which must never be taken before the map's, so the map's is not taken.
void ClientContentCache::deleteAllReadRequests() KIV_NO_THREAD_SAFETY_ANALYSIS {
  std::map<uint32_t, std::unique_ptr<CacheReadRequest>> left;
  left.swap(_idReadRequestMap);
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
              static_cast<int32_t>(id), peerId, static_cast<int32_t>(NowSeconds() - requestTime),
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
    AssertionFailure("false");
    const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
    const XFile* file = buddy != nullptr ? buddy->FindXFile(request->_remoteId) : nullptr;
    if (file != nullptr) return file->size;
  }
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ASSERT(IsInitialized());
    return -1;
  }
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle, request->GetFileSizeQuery().c_str());
  // An aggregate over no row gives one row of NULL: nothing is held either.
  if (!query.IsValid() || !query.Next(KIV_DB_WHERE) || query.IsNull("FileSize")) return -1;
  return query.GetInt64("FileSize");
}

uint32_t ClientContentCache::GetCachedEnd(CacheReadRequest* request) {
  if (request == nullptr) return 0;
  if (request->GetRequestType() == CacheReadRequest::TYPE_TEST_BUDDY) return request->_fileSize;
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ASSERT(IsInitialized());
    return request->_offset;
  }
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery query(handle, request->GetSegmentBoundsQuery().c_str());
  uint64_t end = request->_offset;
  while (end < request->_fileSize && query.IsValid() && query.Next(KIV_DB_WHERE)) {
    const int64_t offset = query.GetInt64("Offset");
    const int64_t size = query.GetInt64("Size");
    if (offset < 0 || size <= 0) continue;
    if (static_cast<uint64_t>(offset) > end) break;  // a gap
    end = std::max(end, static_cast<uint64_t>(offset + size));
  }
  return static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
}

bool ClientContentCache::IsAllInCache(CacheReadRequest* request, bool transcoded, uint32_t offsetInBytes) {
  if (request == nullptr) return false;
  if (request->GetRequestType() == CacheReadRequest::TYPE_TEST_BUDDY) return true;
  KivMutexLock lock(_databaseMutex);
  if (!IsInitialized()) {
    KIV_ASSERT(IsInitialized());
    return false;
  }
  DatabaseHandle handle(*GetDatabase());
  int64_t held = -1;
  {
    DatabaseQuery query(handle, request->GetFileSizeQuery().c_str());
    if (!query.IsValid() || !query.Next(KIV_DB_WHERE) || query.IsNull("FileSize")) return false;
    held = query.GetInt64("FileSize");
  }
  if (held == UNCLOSED_TRANSCODED_FILE_SIZE) return false;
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
  {
    DatabaseQuery query(handle, request->GetSegmentBoundsQuery().c_str());
    while (query.IsValid() && query.Next(KIV_DB_WHERE)) {
      const int64_t offset = query.GetInt64("Offset");
      const int64_t size = query.GetInt64("Size");
      if (offset < 0 || size <= 0) continue;
      if (static_cast<uint64_t>(offset) > chainEnd) {
        gap = true;
        break;
      }
      chainEnd = std::max(chainEnd, static_cast<uint64_t>(offset + size));
    }
  }
  if (!gap && chainEnd >= end) return true;
  KIV_WARNING("ClientContentCache::IsAllInCache(): %s file peerId=%d remoteId=%d held only up to %lld of %lld",
              request->GetRequestTypeName(), request->_peerId, static_cast<int32_t>(request->_remoteId),
              static_cast<long long>(chainEnd), static_cast<long long>(end));
  // Raw data is stored only as one chain from offset 0, so segments beyond a gap could
  // never be joined again: they go, and the chain grows anew from the buddy.
  if (gap && request->GetRequestType() == CacheReadRequest::TYPE_RAW) {
    char sql[160];
    snprintf(sql, sizeof sql, "delete from SEGMENTS where PeerId = %d and RemoteId = %d and Offset >= %llu",
             request->_peerId, static_cast<int32_t>(request->_remoteId), static_cast<unsigned long long>(chainEnd));
    if (!handle.Execute(sql, KIV_DB_WHERE)) KIV_ERROR("SQL error");
  }
  return false;
}

bool ClientContentCache::AsyncWriteXFileToOutputStream(std::unique_ptr<CacheOutputStream>& outputStream,
                                                       int32_t peerId, const Peer& peer, const XFile& file,
                                                       bool transcoded, const XProfile& profile,
                                                       uint32_t offsetInSeconds, uint32_t offsetInBytes)
    KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (!outputStream) {
    AssertionFailure("outputStream != NULL");
    return false;
  }
  if (_clientCache != nullptr) _clientCache->UpdateDateLastUse(peerId);
  const bool testBuddy = IsTestBuddy(peerId);
  std::unique_ptr<CacheReadRequest> created = testBuddy
                                                  ? NewTestBuddyRequest(peerId, file, profile, offsetInBytes)
                                                  : NewReadRequest(peerId, file, transcoded, profile, offsetInBytes);
  const bool allInCache = testBuddy || (_maxCacheMBytes != 0 && created->_cacheable &&
                                        IsAllInCache(created.get(), transcoded, offsetInBytes));
  CacheReadRequest* request = addCacheReadRequest(std::move(created));
  if (request == nullptr) {
    AssertionFailure("cacheReadRequest != NULL");
    return false;
  }
  const std::string peerKey = PeerKeyForLog(peer);
  KIV_INFO("ClientContentCache::AsyncWriteXFileToOutputStream(iTunes): fileId=%d  offset=%dsec allInCache=%d "
           "size=%d from peer-server <%s>",
           static_cast<int32_t>(file.id), static_cast<int32_t>(offsetInSeconds), allInCache ? 1 : 0,
           static_cast<int32_t>(file.size), peerKey.c_str());

  if (allInCache) {
    if (transcoded) {
      const int64_t cachedSize = GetCachedFileSize(request);
      request->_fileSize = static_cast<uint32_t>(std::clamp<int64_t>(cachedSize, 0, UINT32_MAX));
      request->_offset =
          profile.GetMediaType() == 1 ? TranscodedStart(request->_fileSize, file, offsetInSeconds) : 0;
    }
    request->_readyToServe = true;
    KIV_DEBUG("ClientContentCache::AsyncWriteXFileToOutputStream(): skipping network request (ALL IN CACHE) for "
              "peerId=%d remoteId=%d",
              peerId, static_cast<int32_t>(request->_remoteId));
    request->_outputStream = std::move(outputStream);
    unlockCacheReadRequest(request);
    KIV_DEBUG("ClientContentCache::AsyncWriteXFileToOutputStream(): success ()");
    WakeUp();
    return true;
  }

  if (_clientCache == nullptr || !_clientCache->IsPeerServerOnline(peer)) {
    KIV_INFO("ClientContentCache::AsyncWriteXFileToOutputStream(): peer-server <%s> is offline", peerKey.c_str());
    unlockAndDeleteReadRequest(request);
    return false;
  }
  if (!requestFileWithProfile(peer, request->_requestId, request->_remoteId, profile, offsetInSeconds,
                              offsetInBytes)) {
    unlockAndDeleteReadRequest(request);
    KIV_ERROR("ClientContentCache::AsyncWriteXFileToOutputStream(iTunes): failed to RequestFileWithProfile()");
    return false;
  }
  request->_readyToServe = false;
  request->_networkRequestTime = NowSeconds();
  request->_outputStream = std::move(outputStream);
  unlockCacheReadRequest(request);
  KIV_DEBUG("ClientContentCache::AsyncWriteXFileToOutputStream(): success ()");
  return true;
}

bool ClientContentCache::processCacheReadRequest() KIV_NO_THREAD_SAFETY_ANALYSIS {
  const int64_t networkTimeout = NetworkTimeout();
  const int64_t now = NowSeconds();
  std::vector<uint32_t> ready;
  std::vector<std::unique_ptr<CacheReadRequest>> timedOut;
  {
    KivMutexLock lock(_idReadRequestMapMutex);
    for (auto entry = _idReadRequestMap.begin(); entry != _idReadRequestMap.end();) {
      CacheReadRequest* request = entry->second.get();
      // Held elsewhere: being accepted or receiving its response.
      if (!request->_mutex.TryLock()) {
        ++entry;
        continue;
      }
      const int64_t requestTime = request->_networkRequestTime.load();
      bool expired = false;
      if (request->_readyToServe) {
        ready.push_back(entry->first);
      } else if (requestTime != 0) {
        if (networkTimeout > FILE_REQUEST_TIMEOUT) AssertionFailure("NETWORK_TIMEOUT <= FILE_REQUEST_TIMEOUT");
        const int64_t elapsed = now - requestTime;
        expired = !request->_outputStream || !request->_outputStream->IsWritable() ||
                  (elapsed >= networkTimeout &&
                   (elapsed >= FILE_REQUEST_TIMEOUT || _clientCache == nullptr ||
                    !_clientCache->IsPeerServerOnline(request->_peerId)));
      }
      if (!expired) {
        request->_mutex.Unlock();
        ++entry;
        continue;
      }
      KIV_INFO("ClientContentCache::processCacheReadRequest(): timing out cacheReadRequest requestid=%d peerid=%d",
               static_cast<int32_t>(request->_requestId), request->_peerId);
      request->_mutex.Unlock();
      timedOut.push_back(std::move(entry->second));
      entry = _idReadRequestMap.erase(entry);
    }
  }
  // Out of the map nobody reaches them: close and delete without the map's lock.
  for (auto& request : timedOut) {
    if (request->_outputStream) request->_outputStream->Close();
  }
  timedOut.clear();

  bool served = false;
  for (const uint32_t id : ready) {
    CacheReadRequest* request = lockCacheReadRequest(id);
    if (request == nullptr) continue;
    serveFromCache(request);
    served = true;
  }
  return served;
}

void ClientContentCache::serveFromCache(CacheReadRequest* request) KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (request == nullptr) {
    AssertionFailure("cacheReadRequest != NULL");
    return;
  }
  if (request->GetRequestType() == CacheReadRequest::TYPE_TEST_BUDDY) {
    serveTestBuddy(request);
    return;
  }
  const uint32_t start = request->_offset;
  const uint32_t chunkSize = request->GetChunkSize();
  const bool isRaw = request->GetRequestType() == CacheReadRequest::TYPE_RAW;
  // The pass's bytes go into one buffer kept from pass to pass.
  std::vector<uint8_t>& buffer = _servingBuffer;
  std::vector<ServedSegment>& segments = _servedSegments;
  buffer.clear();
  segments.clear();
  bool mayBeMore = false;
  {
    // Only the reading holds the database: a slow player must not stall the cache.
    KivMutexLock lock(_databaseMutex);
    if (!IsInitialized()) {
      KIV_ASSERT(IsInitialized());
    } else {
      DatabaseHandle handle(*GetDatabase());
      uint64_t readOffset = request->_offset;
      uint64_t readBytes = 0;
      while (readOffset < request->_fileSize) {
        if (readBytes > chunkSize) {
          mayBeMore = true;
          break;
        }
        DatabaseQuery query(handle, request->GetSegmentQueryAt(static_cast<uint32_t>(readOffset)).c_str());
        if (!query.IsValid() || !query.Next(KIV_DB_WHERE)) break;
        const int64_t fileSize = query.GetInt64("FileSize");
        const int64_t segmentOffset = query.GetInt64("Offset");
        const int64_t segmentSize = query.GetInt64("Size");
        const void* blobData = nullptr;
        int32_t blobSize = 0;
        const bool blobOk = query.GetBlob("Data", &blobData, &blobSize);
        if (!isRaw && fileSize == UNCLOSED_TRANSCODED_FILE_SIZE) {
          AssertionFailure("fileSize != static_cast<size_t>(UNCLOSED_TRANSCODED_FILE_SIZE)");
        }
        if (segmentOffset + segmentSize > fileSize) AssertionFailure("segmentOffset + segmentSize <= fileSize");
        const int64_t offsetInBlob = static_cast<int64_t>(readOffset) - segmentOffset;
        // A row that does not hold what it claims is never read past its blob: the pass
        // ends there and the request stalls until its time-out.
        if (!blobOk || blobSize <= 0 || blobData == nullptr || blobSize != segmentSize || offsetInBlob < 0 ||
            offsetInBlob >= blobSize) {
          KIV_ERROR("ClientContentCache::serveFromCache(): inconsistent segment Id=%lld Offset=%lld Size=%lld "
                    "blob=%d for offset %llu",
                    static_cast<long long>(query.GetInt64("Id")), static_cast<long long>(segmentOffset),
                    static_cast<long long>(segmentSize), static_cast<int>(blobSize),
                    static_cast<unsigned long long>(readOffset));
          break;
        }
        // Never beyond the size the player was announced.
        const int64_t sizeToRead = std::min<int64_t>(blobSize - offsetInBlob,
                                                     static_cast<int64_t>(request->_fileSize - readOffset));
        const auto* from = static_cast<const uint8_t*>(blobData) + offsetInBlob;
        segments.push_back({query.GetInt64("Id"), buffer.size(), static_cast<size_t>(sizeToRead)});
        buffer.insert(buffer.end(), from, from + sizeToRead);
        readOffset += static_cast<uint64_t>(sizeToRead);
        readBytes += static_cast<uint64_t>(sizeToRead);
      }
    }
  }

  uint32_t served = 0;
  std::vector<int64_t> touched;
  bool failed = false;
  for (const ServedSegment& segment : segments) {
    if (!touched.empty()) KivSleepMs(_segmentPauseMs.load());
    const uint32_t size = static_cast<uint32_t>(segment.size);
    if (!request->_outputStream || !request->_outputStream->Write(buffer.data() + segment.begin, size)) {
      KIV_ERROR("FAILED to writing buffer from blob to output stream");
      failed = true;
      break;
    }
    served += size;
    request->_offset += size;
    touched.push_back(segment.id);
  }
  if (!touched.empty()) {
    KivMutexLock lock(_databaseMutex);
    if (IsInitialized()) {
      DatabaseHandle handle(*GetDatabase());
      const int64_t now = NowSeconds();
      for (const int64_t id : touched) {
        if (!handle.Execute(request->GetTouchQuery(now, id).c_str(), KIV_DB_WHERE)) {
          KIV_ERROR("FAILED to update DateUsed");
        }
      }
    }
  }
  if (failed) {
    unlockAndDeleteReadRequest(request);
    return;
  }

  const bool finished = request->_offset >= request->_fileSize;
  KIV_DEBUG("CacheReadRequest reading from cache for peerId=%d remoteId=%d requestType=%s offset=%ld size=%d "
            "(%s) %s",
            request->_peerId, static_cast<int32_t>(request->_remoteId), request->GetRequestTypeName(),
            static_cast<long>(start), static_cast<int32_t>(served),
            finished ? "served whole file" : "served partial file", mayBeMore ? "may be more data in cache" : "");
  request->_readyToServe = !finished && mayBeMore;
  if (!request->_readyToServe) request->_networkRequestTime = NowSeconds();
  if (finished) {
    unlockAndDeleteReadRequest(request);
  } else {
    unlockCacheReadRequest(request);
  }
}

// One fetch from the demo buddy's server, then the request ends. The fetch (megabytes
// from the network) runs without the database mutex, so that players, responses and
// catalogue checks go on meanwhile; it still holds the cache thread.
void ClientContentCache::serveTestBuddy(CacheReadRequest* request) KIV_NO_THREAD_SAFETY_ANALYSIS {
  auto* demo = static_cast<TestBuddyCacheReadRequest*>(request);
  // Held for the fetch: a new cache may replace the demo buddy meanwhile.
  const std::shared_ptr<TestBuddy> buddy = TheTestBuddy.Acquire();
  if (demo->_offset < demo->_fileSize && demo->_outputStream && buddy != nullptr) {
    ShutdownAbort abort(*this);
    buddy->WriteFileToOutputStream(demo->_remoteId, demo->_offset, demo->_sizeClass, *demo->_outputStream, &abort);
  }
  unlockAndDeleteReadRequest(request);
}
