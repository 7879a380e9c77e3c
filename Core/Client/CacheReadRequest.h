// One file being delivered to one local player's sink: raw music, transcoded music, a
// photo at one size, or a file of the demo buddy fetched over HTTP. The content cache keeps
// it in its request map until the file has been written (from the cache or from the
// buddy's response) or the request timed out.
// A request is worked on by one thread at a time: the one its state names (the cache
// thread while it waits or is served, a connection thread while it receives, a demo
// fetcher while it fetches). The state moves only under _mutex, which is held only to
// look at or move the state; the content cache's map mutex, when both are taken, first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "HttpKit/CacheOutputStream.h"
#include "Shared/KivBase/KivMutex.h"
#include "Xml/XRequestFileWithProfile.h"

class DatabaseStatement;
class XProfile;

// What differs between the kinds of requests, one row per kind. The statements are fixed
// texts over the kind's table (none for the demo buddy's kind): ?1 the peer, ?2 the file,
// ?3 and ?4 the photo's width and height; their values from ?5.
struct CacheReadRequestKind {
  int32_t type;
  const char* typeName;
  uint32_t chunkSize;       // bytes served in one pass (one segment more at most)
  const char* table;        // whose Data column is read in place
  const char* segmentById;  // FileSize, Offset, Size of the file's row ?5
  const char* touch;        // DateUsed = ?5 for the row ?6; a row marked already is left alone: SQLite
                            // rewrites the whole row, its blob read and compared, for any change
  const char* fileSize;     // one row whose FileSize column is the size held of the file
  const char* bounds;       // Id, Offset and Size of every row of the file in offset order
};

// Where one row's bytes sit in its file.
struct CacheSegment {
  int64_t id;
  int64_t offset;
  int64_t size;
};

class CacheReadRequest {
 public:
  enum Type : int32_t { TYPE_RAW = 0, TYPE_TRANSCODED = 1, TYPE_PHOTO = 2, TYPE_TEST_BUDDY = 5 };
  enum class State {
    kAccepting,  // being entered by a player's thread; nobody else touches it
    kWaiting,    // asked of the buddy: a response may claim it, the time-out may end it
    kReceiving,  // a connection thread copies a response into it
    kReady,      // the cache thread serves it from the cache
    kStalled,    // the cache has nothing more at its offset: the time-out ends it
    kFetching,   // queued for or in a demo fetch
    kDone,       // out of the map; its sink is closed by whoever ended it
  };

  CacheReadRequest(const CacheReadRequestKind& kind, int32_t peerId, uint32_t remoteId, uint32_t fileSize,
                   uint32_t offset);
  CacheReadRequest(const CacheReadRequest&) = delete;
  CacheReadRequest& operator=(const CacheReadRequest&) = delete;
  virtual ~CacheReadRequest() = default;

  const CacheReadRequestKind& GetKind() const { return _kind; }
  const char* GetRequestTypeName() const { return _kind.typeName; }
  int32_t GetRequestType() const { return _kind.type; }
  uint32_t GetChunkSize() const { return _kind.chunkSize; }
  // Binds the row key (?1 to ?4); false when a bind failed.
  virtual bool BindKey(DatabaseStatement& statement) const;
  // Binds what the file size statement asks beyond the key.
  virtual bool BindFileSizeValues(DatabaseStatement& /*statement*/) const { return true; }

  State GetState() KIV_EXCLUDES(_mutex);
  // Moves from one of the states in `from` to `to`; false (nothing changed) otherwise.
  bool MoveState(std::initializer_list<State> from, State to) KIV_EXCLUDES(_mutex);

  KivMutex _mutex;
  uint32_t _requestId = 0;  // also the requestId sent to the buddy
  const int32_t _peerId;
  const uint32_t _remoteId;
  // The fields below belong to the thread the state names.
  uint32_t _fileSize;  // bytes to deliver
  uint32_t _offset;    // file offset of the next byte to deliver
  std::unique_ptr<CacheOutputStream> _outputStream;
  // The file's rows in offset order, read once for the request (again when a row changed
  // under it), so that a pass reads each row by its id.
  std::vector<CacheSegment> _segments;
  bool _segmentsRead = false;
  // Bytes read from the cache but not yet taken by the sink, [_pendingBegin, _pendingSize)
  // of _pending (which keeps its largest size), and where each row's bytes end in them
  // (the sink gets them row by row).
  std::vector<uint8_t> _pending;
  size_t _pendingSize = 0;
  size_t _pendingBegin = 0;
  std::vector<size_t> _pendingEnds;
  std::vector<int64_t> _pendingRows;
  // The sink had no room at the last pass: served again after its writable callback.
  std::atomic<bool> _waitingForRoom{false};
  // Seconds since 1970 at which the request started waiting, 0 while it does not wait.
  std::atomic<int64_t> _networkRequestTime{0};
  // False for album art asked through a song's profile: it shares the song's key, so it
  // is neither served from nor written to the cache.
  bool _cacheable = true;

 private:
  const CacheReadRequestKind& _kind;
  State _state KIV_GUARDED_BY(_mutex) = State::kAccepting;
};

class RawMusicCacheReadRequest : public CacheReadRequest {
 public:
  static const CacheReadRequestKind kKind;
  RawMusicCacheReadRequest(int32_t peerId, uint32_t remoteId, uint32_t fileSize, uint32_t offset)
      : CacheReadRequest(kKind, peerId, remoteId, fileSize, offset) {}
};

// What a music profile makes the buddy's server transcode to: the first supported type
// it can encode (0: none, the file is sent raw), the bit rate and whether VBR is allowed.
// A cached transcoded file serves only requests of the same target.
struct TranscodeTarget {
  int32_t fileType = 0;
  uint32_t bitRate = 0;
  bool vbr = false;

  static TranscodeTarget ForProfile(const XProfile& profile);
};

class TranscodedMusicCacheReadRequest : public CacheReadRequest {
 public:
  static const CacheReadRequestKind kKind;
  TranscodedMusicCacheReadRequest(int32_t peerId, uint32_t remoteId, uint32_t fileSize, uint32_t offset)
      : CacheReadRequest(kKind, peerId, remoteId, fileSize, offset) {}

  // Only a file stored for the same target counts: ?5 type, ?6 bit rate, ?7 VBR.
  bool BindFileSizeValues(DatabaseStatement& statement) const override;

  TranscodeTarget _target;
};

class PhotoCacheReadRequest : public CacheReadRequest {
 public:
  static const CacheReadRequestKind kKind;
  PhotoCacheReadRequest(int32_t peerId, uint32_t remoteId, uint32_t fileSize, uint32_t offset)
      : CacheReadRequest(kKind, peerId, remoteId, fileSize, offset) {}

  bool BindKey(DatabaseStatement& statement) const override;

  // The box of the photo profile, the size the photo is cached at.
  int32_t GetWidth() const;
  int32_t GetHeight() const;

  // The file request with the player's photo profile applied.
  XRequestFileWithProfile _request;
};

// A file of the demo buddy: counted as wholly cached, served by one HTTP fetch. It has no
// table and no statements.
class TestBuddyCacheReadRequest : public CacheReadRequest {
 public:
  static const CacheReadRequestKind kKind;
  TestBuddyCacheReadRequest(int32_t peerId, uint32_t remoteId, uint32_t fileSize, uint32_t offset,
                            uint32_t sizeClass)
      : CacheReadRequest(kKind, peerId, remoteId, fileSize, offset), _sizeClass(sizeClass) {}

  const uint32_t _sizeClass;  // 256, 512 or 1024: the 32, 64 or 128 kbit/s file
};
