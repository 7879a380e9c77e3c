// One change to the content cache made from a buddy's response: a block of bytes to
// insert, or the end of a transfer (confirm with the total, or abort). Connection threads
// create them and queue them; the cache thread applies them later, in order. The kinds
// differ in their table and in which statements they have, one row per kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/CacheReadRequest.h"

// What differs between the kinds of write requests.
struct CacheWriteRequestKind {
  int32_t type;      // the read request's type: 0 raw, 1 transcoded, 2 photo
  const char* table;
  bool overlaps;     // tail, head and contained statements: blocks join into a chain
  bool consecutive;  // the chain grows only at its end
  bool confirmed;    // rows start unclosed and end with a confirm or an abort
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

  // Statements of the insert; an empty text means the kind has none. Offsets are the
  // file's, 64-bit in the text.
  // The lowest start of the file's segments that hold bytes just before end.
  std::string GetTailOverlapQuery(uint64_t end) const;
  // The highest end of the file's segments that hold the byte at begin.
  std::string GetHeadOverlapQuery(uint64_t begin) const;
  // The end of the file's chain.
  std::string GetLastEndQuery() const;
  // The row of the bytes [begin, end); the blob is bound as its one parameter.
  virtual std::string GetInsertQuery(uint64_t begin, uint64_t end, int64_t now) const;
  // Removes older segments lying inside [begin, end).
  std::string GetDeleteContainedQuery(uint64_t begin, uint64_t end) const;
  // The end of a transfer touches only the rows it inserted, by row id.
  std::string GetConfirmQuery(const std::vector<int64_t>& rowIds) const;
  std::string GetAbortQuery(const std::vector<int64_t>& rowIds) const;
  // A complete transfer replaces every other version of the same file.
  std::string GetReplaceQuery(const std::vector<int64_t>& rowIds) const;
  // Records what the confirmed file was made for; empty for kinds without a target.
  virtual std::string GetRecordTargetQuery() const { return std::string(); }

  const Operation _operation;
  const uint32_t _requestId;
  const int32_t _peerId;
  const uint32_t _remoteId;
  const uint32_t _fileSize;  // as the response announced it
  const uint32_t _offset;    // file offset of _data
  const uint32_t _size;      // bytes of _data; for a confirm, the file's total
  std::unique_ptr<uint8_t[]> _data;

 protected:
  // The rows of this file: peer, file and, for photos, the size asked for.
  virtual std::string keyClause() const;

 private:
  std::string rowIdClause(const std::vector<int64_t>& rowIds) const;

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

  std::string GetRecordTargetQuery() const override;

  TranscodeTarget _target;
};

class PhotoCacheWriteRequest : public CacheWriteRequest {
 public:
  static const CacheWriteRequestKind kKind;
  template <typename... Args>
  PhotoCacheWriteRequest(int32_t width, int32_t height, Args&&... args)
      : CacheWriteRequest(kKind, std::forward<Args>(args)...), _width(width), _height(height) {}

  std::string GetInsertQuery(uint64_t begin, uint64_t end, int64_t now) const override;

  const int32_t _width;
  const int32_t _height;

 protected:
  std::string keyClause() const override;
};
