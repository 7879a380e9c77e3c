// One file being delivered to one local player's sink: raw music, transcoded music, a
// photo at one size, or a file of the demo buddy fetched over HTTP. The content cache keeps it in its request map until the file has
// been written (from the cache or from the buddy's response) or the request timed out.
// Whoever works on a request holds its _mutex; the content cache's map mutex comes first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivOpt/CacheOutputStream.h"
#include "Xml/XRequestFileWithProfile.h"

class XProfile;

// The content cache's statements with values, formatted like printf (at most 511 bytes).
__attribute__((format(printf, 1, 2))) std::string CacheSqlFormat(const char* format, ...);

// What differs between the kinds of requests, one row per kind.
struct CacheReadRequestKind {
  int32_t type;
  const char* typeName;
  uint32_t chunkSize;  // bytes served in one pass (one segment more at most)
  const char* table;
  const char* fileSizeColumn;  // the size the cache holds of the file
  const char* fileSizeTail;    // restriction of the size query
};

class CacheReadRequest {
 public:
  enum Type : int32_t { TYPE_RAW = 0, TYPE_TRANSCODED = 1, TYPE_PHOTO = 2, TYPE_TEST_BUDDY = 5 };

  CacheReadRequest(const CacheReadRequestKind& kind, int32_t peerId, uint32_t remoteId, uint32_t fileSize,
                   uint32_t offset);
  CacheReadRequest(const CacheReadRequest&) = delete;
  CacheReadRequest& operator=(const CacheReadRequest&) = delete;
  virtual ~CacheReadRequest() = default;

  // Statements over the kind's table; ids are formatted as signed 32-bit values like every
  // id of the cache, offsets as unsigned ones.
  // The row holding the byte at offset (all columns).
  virtual std::string GetSegmentQueryAt(uint32_t offset) const;
  virtual std::string GetSegmentQuery() const { return GetSegmentQueryAt(_offset); }
  virtual std::string GetTouchQuery(int64_t date, int64_t segmentId) const;
  // One row whose "FileSize" column is the size held of the file.
  virtual std::string GetFileSizeQuery() const;
  virtual const char* GetRequestTypeName() const { return _kind.typeName; }
  virtual int32_t GetRequestType() const { return _kind.type; }
  virtual uint32_t GetChunkSize() const { return _kind.chunkSize; }
  // "Offset" and "Size" of every row of the file in offset order: the walk along the
  // chain of segments reads no blob.
  std::string GetSegmentBoundsQuery() const;

  KivMutex _mutex;
  uint32_t _requestId = 0;  // also the requestId sent to the buddy
  const int32_t _peerId;
  const uint32_t _remoteId;
  uint32_t _fileSize;  // bytes to deliver
  uint32_t _offset;    // file offset of the next byte to deliver
  std::unique_ptr<CacheOutputStream> _outputStream;
  bool _readyToServe = false;
  // Seconds since 1970 at which the request started waiting, 0 while it does not wait;
  // read without the request's mutex by HasCacheReadRequest.
  std::atomic<int64_t> _networkRequestTime{0};
  // False for album art asked through a song's profile: it shares the song's key, so it
  // is neither served from nor written to the cache.
  bool _cacheable = true;

 protected:
  // The row key: peer, file and, for photos, the size asked for.
  virtual std::string keyClause() const;

 private:
  const CacheReadRequestKind& _kind;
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

  // Only a file stored for the same target counts.
  std::string GetFileSizeQuery() const override;

  TranscodeTarget _target;
};

class PhotoCacheReadRequest : public CacheReadRequest {
 public:
  static const CacheReadRequestKind kKind;
  PhotoCacheReadRequest(int32_t peerId, uint32_t remoteId, uint32_t fileSize, uint32_t offset)
      : CacheReadRequest(kKind, peerId, remoteId, fileSize, offset) {}

  std::string GetTouchQuery(int64_t date, int64_t segmentId) const override;

  // The box of the photo profile, the size the photo is cached at.
  int32_t GetWidth() const;
  int32_t GetHeight() const;

  // The file request with the player's photo profile applied.
  XRequestFileWithProfile _request;

 protected:
  std::string keyClause() const override;
};

// A file of the demo buddy: counted as wholly cached, served by one HTTP fetch. It has no
// table: the segment and touch statements are misuse (logged, empty).
class TestBuddyCacheReadRequest : public CacheReadRequest {
 public:
  static const CacheReadRequestKind kKind;
  TestBuddyCacheReadRequest(int32_t peerId, uint32_t remoteId, uint32_t fileSize, uint32_t offset,
                            uint32_t sizeClass)
      : CacheReadRequest(kKind, peerId, remoteId, fileSize, offset), _sizeClass(sizeClass) {}

  std::string GetSegmentQueryAt(uint32_t offset) const override;
  std::string GetTouchQuery(int64_t date, int64_t segmentId) const override;
  std::string GetFileSizeQuery() const override;

  const uint32_t _sizeClass;  // 256, 512 or 1024: the 32, 64 or 128 kbit/s file
};
