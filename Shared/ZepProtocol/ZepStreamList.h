// The stream table of one connection, for both transports: hands out stream ids round
// robin, holds one reference on each stream and deletes a stream when its last reference
// is dropped. Creating and deleting stream objects are the only stream code run under
// the table's mutex.
//
//   T* stream = table.CreateStream(true, -1);   // two references: the table's and ours
//   ...
//   table.ReleaseStream(stream, 1);             // ours
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/Zep.h"

class ZepConnection;

template <class T>
class ZepStreamList {
 public:
  explicit ZepStreamList(ZepConnection* connection) : _connection(connection) {}
  // Deletes the streams still listed; the owner closes them first (CloseAllStreamsAndWait).
  virtual ~ZepStreamList() {
    KivMutexLock lock(_mutex);
    for (auto& entry : _streams) {
      KIV_ASSERT(entry.second);
      delete entry.second;
    }
    _streams.clear();
  }
  ZepStreamList(const ZepStreamList&) = delete;
  ZepStreamList& operator=(const ZepStreamList&) = delete;

  // The transport's stream factory.
  virtual T* CreateStreamObject(ZepConnection* connection, int streamId, bool createByApiClient) = 0;
  // An id not in the table that a local open must still pass over: the peer may still send
  // on its ended stream. Called under the table's mutex.
  virtual bool IsIdHeld(int /*streamId*/) { return false; }

  // A new stream with the caller's reference, or nullptr. A local open (createByApiClient)
  // takes the next free id round robin (neither in the table nor held); a stream the peer
  // opened keeps its id, and none is made when that id is in use. Either moves the round on
  // past the id, so that a local open does not take at once the id the peer just used.
  T* CreateStream(bool createByApiClient, int streamId) {
    KivMutexLock lock(_mutex);
    if (createByApiClient) {
      int candidate = _nextId;
      int tries = 0;
      while (tries < kIdCount && (_streams.count(candidate) != 0 || IsIdHeld(candidate))) {
        candidate = (candidate + 1) % kIdCount;
        ++tries;
      }
      if (tries == kIdCount) {
        KIV_ERROR("StreamList::CreateStream(): all stream IDs are in use!");
        return nullptr;
      }
      streamId = candidate;
      _nextId = (candidate + 1) % kIdCount;
    } else {
      KIV_ASSERT(createByApiClient || (streamId >= 0 && streamId <= ZEP_MAX_STREAM_ID));
      if (streamId < 0 || streamId > ZEP_MAX_STREAM_ID || _streams.count(streamId) != 0) return nullptr;
    }
    // A stream the peer opens comes from a datagram anyone can forge.
    KIV_INFO_LIMITED_IF(!createByApiClient,
                        "StreamList::CreateStream(): creating stream id %d with createByApiClient=%d", streamId,
                        createByApiClient ? 1 : 0);
    T* stream = CreateStreamObject(_connection, streamId, createByApiClient);
    if (stream == nullptr) return nullptr;
    stream->_refCount += 2;
    _streams[streamId] = stream;
    return stream;
  }

  // The stream with one more reference, or nullptr.
  T* FindStream(int streamId) {
    KivMutexLock lock(_mutex);
    auto i = _streams.find(streamId);
    if (i == _streams.end()) return nullptr;
    ++i->second->_refCount;
    return i->second;
  }

  // Drops count references; at none left the stream leaves the table, is deleted and the
  // caller's pointer becomes nullptr.
  void ReleaseStream(T*& stream, int count) {
    KIV_ASSERT(count > 0);
    T* doomed = nullptr;
    {
      KivMutexLock lock(_mutex);
      for (int i = 0; i < count && stream != nullptr; ++i) {
        if (!stream->HasRef()) {
          // Dropping a reference nobody holds: leave the stream alone rather than free it twice.
          KIV_ASSERT(stream->HasRef());
          KIV_ASSERT(stream->_refCount > 0);
          stream = nullptr;
          return;
        }
        if (--stream->_refCount < 1) {
          auto entry = _streams.find(stream->GetStreamId());
          KIV_ASSERT(entry != _streams.end());
          if (entry != _streams.end() && entry->second == stream) _streams.erase(entry);
          doomed = stream;
          stream = nullptr;
        }
      }
      delete doomed;  // under the mutex: a stream dies only with the table's consent
      if (doomed != nullptr) _released.Broadcast();
    }
  }

  // Every stream, each with one more reference for the caller, in id order.
  std::vector<T*> SnapshotStreams() {
    KivMutexLock lock(_mutex);
    std::vector<T*> streams;
    streams.reserve(_streams.size());
    for (auto& entry : _streams) {
      ++entry.second->_refCount;
      streams.push_back(entry.second);
    }
    return streams;
  }

  // Closes every stream with abort, outside the mutex; a stream whose close succeeded also
  // loses the table's reference.
  void CloseAllStreams() {
    for (T* stream : SnapshotStreams()) {
      const int32_t result = stream->Close(true);
      ReleaseStream(stream, result == Zep::E_OK ? 2 : 1);
    }
  }

  // For the owner's destructor: closes every stream, then gives other threads up to a
  // second to let go of theirs (each stream deleted wakes the wait).
  void CloseAllStreamsAndWait() {
    CloseAllStreams();
    const uint32_t start = kiv_get_time_ms();
    KivMutexLock lock(_mutex);
    while (!_streams.empty()) {
      const uint32_t elapsed = kiv_get_time_ms() - start;
      if (elapsed >= kReleaseWaitMs) break;
      _released.TimedWait(_mutex, kReleaseWaitMs - elapsed);
    }
    KIV_ASSERT(_streams.size() == 0);
  }

  std::size_t GetStreamCount() {
    KivMutexLock lock(_mutex);
    return _streams.size();
  }

 private:
  static constexpr int kIdCount = ZEP_MAX_STREAM_ID + 1;
  static constexpr uint32_t kReleaseWaitMs = 1000;

  ZepConnection* const _connection;
  KivMutex _mutex;
  KivCondition _released;  // a stream left the table
  std::map<int, T*> _streams KIV_GUARDED_BY(_mutex);
  int _nextId KIV_GUARDED_BY(_mutex) = 0;
};
