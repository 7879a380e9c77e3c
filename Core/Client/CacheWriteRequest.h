// One change to the content cache made from a buddy's response: a block of bytes to
// insert, or the end of a transfer (confirm with the total, or abort). Connection threads
// create them and queue them; the cache thread applies them later, in order. The kinds
// differ in their table and in which statements they have, one row per kind.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/Client/CacheReadRequest.h"

// What differs between the kinds of write requests. Statements are fixed texts (null: the
// kind has none): ?1 the peer, ?2 the file, ?3 and ?4 the photo's width and height; their
// values from ?5. Aggregates name their one column "Value".
struct CacheWriteRequestKind {
  int32_t type;      // the read request's type: 0 raw, 1 transcoded, 2 photo
  bool confirmed;    // rows start unclosed and end with a confirm or an abort
  const char* tailOverlap;      // lowest start of the rows holding bytes just before ?5
  const char* headOverlap;      // highest end of the rows holding the byte at ?5
  const char* lastEnd;          // the end of the file's chain
  const char* insert;           // ?5 now, ?6 FileSize, ?7 offset, ?8 size, ?9 the bytes
  const char* deleteContained;  // older rows lying inside [?5, ?6)
  const char* fileRows;         // Id of every row of the file
  const char* confirmRow;       // FileSize = ?5 for the row ?6 of the file
  const char* deleteRow;        // the row ?5 of the file
  const char* abortRow;         // the row ?5 of the file while it is unclosed
};

class CacheWriteRequest {
 public:
  enum Operation : int32_t { CACHE_WRITE_INSERT = 0, CACHE_WRITE_ABORT = 1, CACHE_WRITE_CONFIRM = 2 };

  CacheWriteRequest(const CacheWriteRequestKind& kind, Operation operation, uint32_t requestId, int32_t peerId,
                    uint32_t remoteId, uint32_t fileSize, uint32_t offset, uint32_t size,
                    std::unique_ptr<uint8_t[]> data);
  CacheWriteRequest(const CacheWriteRequest&) = delete;
  CacheWriteRequest& operator=(const CacheWriteRequest&) = delete;
  virtual ~CacheWriteRequest() = default;

  int32_t GetType() const { return _kind.type; }
  const CacheWriteRequestKind& GetKind() const { return _kind; }
  // Binds the row key (?1 to ?4); false when a bind failed.
  virtual bool BindKey(DatabaseStatement& statement) const;
  // The statement recording what a confirmed file was made for (null for kinds without a
  // target) and its values.
  virtual const char* GetRecordTargetStatement() const { return nullptr; }
  virtual bool BindTarget(DatabaseStatement& /*statement*/) const { return false; }

  const Operation _operation;
  const uint32_t _requestId;
  const int32_t _peerId;
  const uint32_t _remoteId;
  const uint32_t _fileSize;  // as the response announced it
  const uint32_t _offset;    // file offset of _data
  const uint32_t _size;      // bytes of _data; for a confirm, the file's total
  std::unique_ptr<uint8_t[]> _data;

 private:
  const CacheWriteRequestKind& _kind;
};

class RawMusicCacheWriteRequest : public CacheWriteRequest {
 public:
  static const CacheWriteRequestKind kKind;
  template <typename... Args>
  explicit RawMusicCacheWriteRequest(Args&&... args) : CacheWriteRequest(kKind, std::forward<Args>(args)...) {}
};

class TranscodedMusicCacheWriteRequest : public CacheWriteRequest {
 public:
  static const CacheWriteRequestKind kKind;
  template <typename... Args>
  explicit TranscodedMusicCacheWriteRequest(Args&&... args)
      : CacheWriteRequest(kKind, std::forward<Args>(args)...) {}

  const char* GetRecordTargetStatement() const override;
  bool BindTarget(DatabaseStatement& statement) const override;

  TranscodeTarget _target;
};

class PhotoCacheWriteRequest : public CacheWriteRequest {
 public:
  static const CacheWriteRequestKind kKind;
  template <typename... Args>
  PhotoCacheWriteRequest(int32_t width, int32_t height, Args&&... args)
      : CacheWriteRequest(kKind, std::forward<Args>(args)...), _width(width), _height(height) {}

  bool BindKey(DatabaseStatement& statement) const override;

  const int32_t _width;
  const int32_t _height;
};
