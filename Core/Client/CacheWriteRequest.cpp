#include "Core/Client/CacheWriteRequest.h"

#include <algorithm>
#include <utility>

#include "Core/Client/ClientContentCache.h"

namespace {

const auto& Format = CacheSqlFormat;

long long Ll(uint64_t value) { return static_cast<long long>(value); }

}  // namespace

const CacheWriteRequestKind RawMusicCacheWriteRequest::kKind = {0, "SEGMENTS", true, true, false};
const CacheWriteRequestKind TranscodedMusicCacheWriteRequest::kKind = {1, "TFSEGMENTS", false, false, true};
const CacheWriteRequestKind PhotoCacheWriteRequest::kKind = {2, "PHOTOCACHE", true, false, true};

CacheWriteRequest::CacheWriteRequest(const CacheWriteRequestKind& kind, Operation operation, uint32_t requestId,
                                     int32_t peerId, uint32_t remoteId, uint32_t fileSize, uint32_t offset,
                                     uint32_t size, std::unique_ptr<uint8_t[]> data)
    : _operation(operation),
      _requestId(requestId),
      _peerId(peerId),
      _remoteId(remoteId),
      _fileSize(fileSize),
      _offset(offset),
      _size(size),
      _data(std::move(data)),
      _kind(kind) {}

std::string CacheWriteRequest::keyClause() const {
  return Format(" PeerId = %d and  RemoteId = %d ", _peerId, static_cast<int32_t>(_remoteId));
}

std::string PhotoCacheWriteRequest::keyClause() const {
  return CacheWriteRequest::keyClause() + Format("and  Width = %d and  Height = %d ", _width, _height);
}

std::string CacheWriteRequest::GetTailOverlapQuery(uint64_t end) const {
  if (!_kind.overlaps) return std::string();
  return std::string("select min(Offset) as Value from ") + _kind.table + " where " + keyClause() +
         Format("and  Offset < %lld and  Offset+Size >= %lld", Ll(end), Ll(end));
}

std::string CacheWriteRequest::GetHeadOverlapQuery(uint64_t begin) const {
  if (!_kind.overlaps) return std::string();
  return std::string("select max(Offset+Size) as Value from ") + _kind.table + " where " + keyClause() +
         Format("and  Offset <= %lld and  Offset+Size > %lld", Ll(begin), Ll(begin));
}

std::string CacheWriteRequest::GetLastEndQuery() const {
  if (!_kind.consecutive) return std::string();
  return std::string("select MAX(Offset) + size as Value from ") + _kind.table + " where " + keyClause();
}

std::string CacheWriteRequest::GetInsertQuery(uint64_t begin, uint64_t end, int64_t now) const {
  // Rows of a transfer that ends with a confirm stay unclosed until then.
  const long long fileSize =
      _kind.confirmed ? ClientContentCache::UNCLOSED_TRANSCODED_FILE_SIZE : static_cast<long long>(_fileSize);
  return std::string("insert into ") + _kind.table +
         Format("( PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data) values( %d, %d, %lld, %lld, "
                "%lld, %lld, %lld, ?)",
                _peerId, static_cast<int32_t>(_remoteId), static_cast<long long>(now), static_cast<long long>(now),
                fileSize, Ll(begin), Ll(end - begin));
}

std::string PhotoCacheWriteRequest::GetInsertQuery(uint64_t begin, uint64_t end, int64_t now) const {
  return Format("insert into PHOTOCACHE( PeerId, RemoteId, Width, Height, DateAdded, DateUsed, FileSize, Offset, "
                "Size, Data) values( %d, %d, %d, %d, %lld, %lld, %d, %lld, %lld, ?)",
                _peerId, static_cast<int32_t>(_remoteId), _width, _height, static_cast<long long>(now),
                static_cast<long long>(now), ClientContentCache::UNCLOSED_TRANSCODED_FILE_SIZE, Ll(begin),
                Ll(end - begin));
}

std::string CacheWriteRequest::GetDeleteContainedQuery(uint64_t begin, uint64_t end) const {
  if (!_kind.overlaps) return std::string();
  return std::string("delete from ") + _kind.table + " where " + keyClause() +
         Format("and ( (%lld < Offset and %lld >= Offset + Size) or  (%lld <= Offset and %lld > Offset + Size) )",
                Ll(begin), Ll(end), Ll(begin), Ll(end));
}

std::string CacheWriteRequest::rowIdClause(const std::vector<int64_t>& rowIds) const {
  std::string clause = "Id in (";
  for (size_t i = 0; i < rowIds.size(); ++i) {
    if (i > 0) clause += ',';
    clause += std::to_string(rowIds[i]);
  }
  return clause + ')';
}

std::string CacheWriteRequest::GetConfirmQuery(const std::vector<int64_t>& rowIds) const {
  if (!_kind.confirmed || rowIds.empty()) return std::string();
  return std::string("update ") + _kind.table + Format(" set FileSize=%lld where ", Ll(_size)) + keyClause() +
         "and " + rowIdClause(rowIds);
}

std::string CacheWriteRequest::GetAbortQuery(const std::vector<int64_t>& rowIds) const {
  if (!_kind.confirmed || rowIds.empty()) return std::string();
  return std::string("delete from ") + _kind.table + " where " + keyClause() +
         Format("and FileSize = %d and ", ClientContentCache::UNCLOSED_TRANSCODED_FILE_SIZE) + rowIdClause(rowIds);
}

std::string CacheWriteRequest::GetReplaceQuery(const std::vector<int64_t>& rowIds) const {
  if (!_kind.confirmed || rowIds.empty()) return std::string();
  return std::string("delete from ") + _kind.table + " where " + keyClause() + "and not " + rowIdClause(rowIds);
}

std::string TranscodedMusicCacheWriteRequest::GetRecordTargetQuery() const {
  return Format("insert or replace into TFTARGETS (PeerId, RemoteId, FileType, BitRate, Vbr) values (%d, %d, %d, %u, "
                "%d)",
                _peerId, static_cast<int32_t>(_remoteId), _target.fileType, _target.bitRate, _target.vbr ? 1 : 0);
}
