/*
 * Supplies the SQL texts and parameter binding for changes to three cache tables. Each subclass
 * hands its own constant row of statements to the base constructor, and the virtual BindKey fills
 * in the key that those statements share. Numbering is common to the kinds: a statement's own
 * values start at ?5, even where ?3 and ?4 go unused.
 */
#include "Core/Client/CacheWriteRequest.h"

#include <utility>

#include "Shared/KivOpt/DatabaseStatement.h"

// For a block starting at 100, a row [0, 100) matches the first statement, giving 0, but not the
// second, which needs an end beyond 100. SQLite takes the bare Size from the row holding
// MAX(Offset). The delete is strict on at least one side: with ?5 = 0 and ?6 = 300, a row [0, 100)
// goes but [0, 300) stays.
const CacheWriteRequestKind RawMusicCacheWriteRequest::kKind = {
    0,
    false,
    "select min(Offset) as Value from SEGMENTS where PeerId = ?1 and RemoteId = ?2 and Offset < ?5 and "
    "Offset + Size >= ?5",
    "select max(Offset + Size) as Value from SEGMENTS where PeerId = ?1 and RemoteId = ?2 and Offset <= ?5 and "
    "Offset + Size > ?5",
    "select MAX(Offset) + Size as Value from SEGMENTS where PeerId = ?1 and RemoteId = ?2",
    "insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data) values (?1, ?2, "
    "?5, ?5, ?6, ?7, ?8, ?9)",
    "delete from SEGMENTS where PeerId = ?1 and RemoteId = ?2 and ((?5 < Offset and ?6 >= Offset + Size) or "
    "(?5 <= Offset and ?6 > Offset + Size))",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
// An unclosed row has FileSize -1; once confirmRow has written the total there, abortRow no longer
// matches it.
const CacheWriteRequestKind TranscodedMusicCacheWriteRequest::kKind = {
    1,
    true,
    nullptr,
    nullptr,
    nullptr,
    "insert into TFSEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data) values (?1, ?2, "
    "?5, ?5, ?6, ?7, ?8, ?9)",
    nullptr,
    "select Id from TFSEGMENTS where PeerId = ?1 and RemoteId = ?2",
    "update TFSEGMENTS set FileSize = ?5 where PeerId = ?1 and RemoteId = ?2 and Id = ?6",
    "delete from TFSEGMENTS where PeerId = ?1 and RemoteId = ?2 and Id = ?5",
    "delete from TFSEGMENTS where PeerId = ?1 and RemoteId = ?2 and FileSize = -1 and Id = ?5",
};
// Width and height are in every condition, so a change to one size of a photo leaves its other
// sizes alone.
const CacheWriteRequestKind PhotoCacheWriteRequest::kKind = {
    2,
    true,
    "select min(Offset) as Value from PHOTOCACHE where PeerId = ?1 and RemoteId = ?2 and Width = ?3 and "
    "Height = ?4 and Offset < ?5 and Offset + Size >= ?5",
    "select max(Offset + Size) as Value from PHOTOCACHE where PeerId = ?1 and RemoteId = ?2 and Width = ?3 and "
    "Height = ?4 and Offset <= ?5 and Offset + Size > ?5",
    nullptr,
    "insert into PHOTOCACHE (PeerId, RemoteId, Width, Height, DateAdded, DateUsed, FileSize, Offset, Size, Data) "
    "values (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9)",
    "delete from PHOTOCACHE where PeerId = ?1 and RemoteId = ?2 and Width = ?3 and Height = ?4 and ((?5 < Offset "
    "and ?6 >= Offset + Size) or (?5 <= Offset and ?6 > Offset + Size))",
    "select Id from PHOTOCACHE where PeerId = ?1 and RemoteId = ?2 and Width = ?3 and Height = ?4",
    "update PHOTOCACHE set FileSize = ?5 where PeerId = ?1 and RemoteId = ?2 and Width = ?3 and Height = ?4 and "
    "Id = ?6",
    "delete from PHOTOCACHE where PeerId = ?1 and RemoteId = ?2 and Width = ?3 and Height = ?4 and Id = ?5",
    "delete from PHOTOCACHE where PeerId = ?1 and RemoteId = ?2 and Width = ?3 and Height = ?4 and FileSize = -1 "
    "and Id = ?5",
};

// The kind is kept by reference, so it must outlive the request; the subclasses pass static rows.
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

// The id is bound as signed, so 4294967295 becomes -1; a lookup must convert it the same way to
// match.
bool CacheWriteRequest::BindKey(DatabaseStatement& statement) const {
  return statement.BindInt(1, _peerId) && statement.BindInt(2, static_cast<int32_t>(_remoteId));
}

bool PhotoCacheWriteRequest::BindKey(DatabaseStatement& statement) const {
  return CacheWriteRequest::BindKey(statement) && statement.BindInt(3, _width) && statement.BindInt(4, _height);
}

const char* TranscodedMusicCacheWriteRequest::GetRecordTargetStatement() const {
  return "insert or replace into TFTARGETS (PeerId, RemoteId, FileType, BitRate, Vbr) values (?1, ?2, ?5, ?6, ?7)";
}

// BindKey runs first and leaves ?5 to ?7 for the target's values; the first failed bind stops the
// chain.
bool TranscodedMusicCacheWriteRequest::BindTarget(DatabaseStatement& statement) const {
  return BindKey(statement) && statement.BindInt(5, _target.fileType) && statement.BindInt64(6, _target.bitRate) &&
         statement.BindInt(7, _target.vbr ? 1 : 0);
}
