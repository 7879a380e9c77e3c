/*
 * Holds the SQL texts and key bindings by which a request finds its file in the cache tables, and
 * moves the request between its states. BindKey() fills the key of a kind's statement, and
 * BindFileSizeValues() adds what the size lookup needs beyond it. Photos extend the key with their
 * width and height; transcoded music adds its target to the size lookup alone.
 */
#include "Core/Client/CacheReadRequest.h"

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Xml/XFileType.h"
#include "Xml/XMusicProfile.h"

// The aggregate of the raw size takes Size from the row of the highest offset.
const CacheReadRequestKind RawMusicCacheReadRequest::kKind = {
    TYPE_RAW,
    "RAW",
    131072,
    "SEGMENTS",
    "select FileSize, Offset, Size from SEGMENTS where Id = ?5 and PeerId = ?1 and RemoteId = ?2",
    "update SEGMENTS set DateUsed = ?5 where Id = ?6 and DateUsed <> ?5",
    "select MAX(Offset) + Size as FileSize from SEGMENTS where PeerId = ?1 and RemoteId = ?2",
    "select Id, Offset, Size from SEGMENTS where PeerId = ?1 and RemoteId = ?2 order by Offset",
};
// A size is found when the row at offset 0 exists and TFTARGETS holds the same type, bit rate and
// VBR flag; a file cached for another target yields no row.
const CacheReadRequestKind TranscodedMusicCacheReadRequest::kKind = {
    TYPE_TRANSCODED,
    "TRANSCODED",
    32768,
    "TFSEGMENTS",
    "select FileSize, Offset, Size from TFSEGMENTS where Id = ?5 and PeerId = ?1 and RemoteId = ?2",
    "update TFSEGMENTS set DateUsed = ?5 where Id = ?6 and DateUsed <> ?5",
    "select FileSize from TFSEGMENTS where PeerId = ?1 and RemoteId = ?2 and Offset = 0 and exists (select 1 from "
    "TFTARGETS where PeerId = ?1 and RemoteId = ?2 and FileType = ?5 and BitRate = ?6 and Vbr = ?7)",
    "select Id, Offset, Size from TFSEGMENTS where PeerId = ?1 and RemoteId = ?2 order by Offset",
};
const CacheReadRequestKind PhotoCacheReadRequest::kKind = {
    TYPE_PHOTO,
    "PHOTO",
    131072,
    "PHOTOCACHE",
    "select FileSize, Offset, Size from PHOTOCACHE where Id = ?5 and PeerId = ?1 and RemoteId = ?2 and Width = ?3 "
    "and Height = ?4",
    "update PHOTOCACHE set DateUsed = ?5 where Id = ?6 and Width = ?3 and Height = ?4 and DateUsed <> ?5",
    "select FileSize from PHOTOCACHE where PeerId = ?1 and RemoteId = ?2 and Width = ?3 and Height = ?4",
    "select Id, Offset, Size from PHOTOCACHE where PeerId = ?1 and RemoteId = ?2 and Width = ?3 and Height = ?4 "
    "order by Offset",
};
const CacheReadRequestKind TestBuddyCacheReadRequest::kKind = {TYPE_TEST_BUDDY, "TEST BUDDY", 131072, nullptr,
                                                               nullptr, nullptr, nullptr, nullptr};

CacheReadRequest::CacheReadRequest(const CacheReadRequestKind& kind, int32_t peerId, uint32_t remoteId,
                                   uint32_t fileSize, uint32_t offset)
    : _peerId(peerId), _remoteId(remoteId), _fileSize(fileSize), _offset(offset), _kind(kind) {}

// Ids are stored as their signed 32-bit values like every id of the cache.
bool CacheReadRequest::BindKey(DatabaseStatement& statement) const {
  // A remote id of 4294967295 is bound as -1; bound as an unsigned value it would not match the
  // stored row.
  return statement.BindInt(1, _peerId) && statement.BindInt(2, static_cast<int32_t>(_remoteId));
}

CacheReadRequest::State CacheReadRequest::GetState() {
  KivMutexLock lock(_mutex);
  return _state;
}

// Test and change happen under one lock, so when two threads both try to leave kWaiting, one gets
// true and the other false. A GetState() followed by a separate change would let both through.
bool CacheReadRequest::MoveState(std::initializer_list<State> from, State to) {
  KivMutexLock lock(_mutex);
  for (const State state : from) {
    if (state != _state) continue;
    _state = to;
    return true;
  }
  return false;
}

// Without a photo in the request both sides of the box are 0, and BindKey() then looks for rows of
// 0 by 0.
int32_t PhotoCacheReadRequest::GetWidth() const {
  return _request.photo ? static_cast<int32_t>(_request.photo->maxWidth) : 0;
}

int32_t PhotoCacheReadRequest::GetHeight() const {
  return _request.photo ? static_cast<int32_t>(_request.photo->maxHeight) : 0;
}

bool PhotoCacheReadRequest::BindKey(DatabaseStatement& statement) const {
  return CacheReadRequest::BindKey(statement) && statement.BindInt(3, GetWidth()) &&
         statement.BindInt(4, GetHeight());
}

TranscodeTarget TranscodeTarget::ForProfile(const XProfile& profile) {
  TranscodeTarget target;
  const auto* music = dynamic_cast<const XMusicProfile*>(&profile);
  if (music == nullptr) return target;
  // The profile's order decides: Ogg Vorbis listed before MP3 gives Ogg Vorbis. With neither
  // listed, fileType stays 0 while the bit rate and VBR flag are still copied.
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

bool TranscodedMusicCacheReadRequest::BindFileSizeValues(DatabaseStatement& statement) const {
  // The bit rate is an unsigned 32-bit number, so it is bound as 64 bits to keep values above
  // 2147483647 positive.
  return statement.BindInt(5, _target.fileType) && statement.BindInt64(6, _target.bitRate) &&
         statement.BindInt(7, _target.vbr ? 1 : 0);
}
