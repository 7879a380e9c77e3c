#include "Core/Client/CacheReadRequest.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFileType.h"
#include "Xml/XMusicProfile.h"

std::string CacheSqlFormat(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0) return std::string();
  return std::string(text, std::min(static_cast<size_t>(length), sizeof text - 1));
}

namespace {

const auto& Format = CacheSqlFormat;

}  // namespace

const CacheReadRequestKind RawMusicCacheReadRequest::kKind = {
    TYPE_RAW, "RAW", 131072, "SEGMENTS", "MAX(Offset) + Size as FileSize", ""};
const CacheReadRequestKind TranscodedMusicCacheReadRequest::kKind = {
    TYPE_TRANSCODED, "TRANSCODED", 32768, "TFSEGMENTS", "FileSize", "and  Offset = 0 "};
const CacheReadRequestKind PhotoCacheReadRequest::kKind = {TYPE_PHOTO, "PHOTO", 131072, "PHOTOCACHE", "FileSize", ""};
const CacheReadRequestKind TestBuddyCacheReadRequest::kKind = {TYPE_TEST_BUDDY, "TEST BUDDY", 131072, nullptr,
                                                               nullptr, nullptr};

CacheReadRequest::CacheReadRequest(const CacheReadRequestKind& kind, int32_t peerId, uint32_t remoteId,
                                   uint32_t fileSize, uint32_t offset)
    : _peerId(peerId), _remoteId(remoteId), _fileSize(fileSize), _offset(offset), _kind(kind) {}

std::string CacheReadRequest::keyClause() const {
  return Format(" PeerId = %d and  RemoteId = %d ", _peerId, static_cast<int32_t>(_remoteId));
}

std::string CacheReadRequest::GetSegmentQueryAt(uint32_t offset) const {
  return std::string("select * from ") + _kind.table + " where " + keyClause() +
         Format("and  %u >= Offset and  %u < Offset + Size ", offset, offset);
}

std::string CacheReadRequest::GetTouchQuery(int64_t date, int64_t segmentId) const {
  return Format("update %s set DateUsed=%lld where Id = %lld", _kind.table, static_cast<long long>(date),
                static_cast<long long>(segmentId));
}

std::string CacheReadRequest::GetFileSizeQuery() const {
  return std::string("select ") + _kind.fileSizeColumn + " from " + _kind.table + " where " + keyClause() +
         _kind.fileSizeTail;
}

std::string CacheReadRequest::GetSegmentBoundsQuery() const {
  if (_kind.table == nullptr) return std::string();
  return std::string("select Offset, Size from ") + _kind.table + " where " + keyClause() + "order by Offset";
}

int32_t PhotoCacheReadRequest::GetWidth() const {
  return _request.photo ? static_cast<int32_t>(_request.photo->maxWidth) : 0;
}

int32_t PhotoCacheReadRequest::GetHeight() const {
  return _request.photo ? static_cast<int32_t>(_request.photo->maxHeight) : 0;
}

std::string PhotoCacheReadRequest::keyClause() const {
  return CacheReadRequest::keyClause() + Format("and  Width = %d and  Height = %d ", GetWidth(), GetHeight());
}

std::string PhotoCacheReadRequest::GetTouchQuery(int64_t date, int64_t segmentId) const {
  return Format("update PHOTOCACHE set DateUsed=%lld where Id = %lld and Width = %d and Height = %d",
                static_cast<long long>(date), static_cast<long long>(segmentId), GetWidth(), GetHeight());
}

std::string TestBuddyCacheReadRequest::GetSegmentQueryAt(uint32_t /*offset*/) const {
  KIV_ERROR("Assertion failure <%s>", "false");
  return std::string();
}

std::string TestBuddyCacheReadRequest::GetTouchQuery(int64_t /*date*/, int64_t /*segmentId*/) const {
  KIV_ERROR("Assertion failure <%s>", "false");
  return std::string();
}

// Never short of the file: the demo buddy's files count as wholly cached.
std::string TestBuddyCacheReadRequest::GetFileSizeQuery() const { return Format("select %d as FileSize", INT32_MAX); }

TranscodeTarget TranscodeTarget::ForProfile(const XProfile& profile) {
  TranscodeTarget target;
  const auto* music = dynamic_cast<const XMusicProfile*>(&profile);
  if (music == nullptr) return target;
  for (const XFileType type : music->fileFormatsSupported) {
    if (type == FILETYPE_MP3 || type == FILETYPE_OGGVORBIS) {
      target.fileType = static_cast<int32_t>(type);
      break;
    }
  }
  target.bitRate = music->requestedBitRate;
  target.vbr = music->vbrSupported;
  return target;
}

std::string TranscodedMusicCacheReadRequest::GetFileSizeQuery() const {
  return CacheReadRequest::GetFileSizeQuery() +
         Format("and exists (select 1 from TFTARGETS where PeerId = %d and RemoteId = %d and FileType = %d and "
                "BitRate = %u and Vbr = %d) ",
                _peerId, static_cast<int32_t>(_remoteId), _target.fileType, _target.bitRate, _target.vbr ? 1 : 0);
}
