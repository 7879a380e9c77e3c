// Writing a buddy's catalogue delta into the copy held here: one transaction per delta,
// every value from the peer bound as a parameter. The file's columns are the catalogue's
// column table (Xml/XFileColumnTable.h); one engine builds the statements from it and binds
// through it.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Client/CatalogueWriter.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/ClientClock.h"
#include "Core/Client/ContentCacheLink.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Shared/KivOpt/SqliteDatabase.h"
#include "Xml/XFileColumnTable.h"
#include "Xml/XFileSetDelta.h"

namespace {

// The peer's key text, escaped for a log line.
KivLoggableText PeerKeyText(const Peer& peer) {
  std::string key;
  peer.GetKey(key);
  return KivLoggableText(key.data(), key.size());
}

template <typename T>
size_t ListSize(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

// Remote ids are stored as their signed 32-bit values, like every id of the content cache.
int32_t RemoteId(uint32_t id) { return static_cast<int32_t>(id); }

// An XFILES row: the file with the peer and the revision that adds it.
struct FileRow {
  int32_t peerId;
  uint32_t revision;
  const XFile* file;
};

// The columns that name a buddy's row, before the file's own (XFileColumnsOf(0)). PeerId
// and RemoteId first: they name the row an existing one conflicts with.
struct KeyColumn {
  const char* name;
  int64_t (*value)(const FileRow& row);
};
const KeyColumn kFileKeyColumns[] = {
    {"PeerId", [](const FileRow& row) -> int64_t { return row.peerId; }},
    {"RemoteId", [](const FileRow& row) -> int64_t { return RemoteId(row.file->id); }},
    {"RevisionAdded", [](const FileRow& row) -> int64_t { return row.revision; }},
};
constexpr size_t kConflictColumns = 2;

// The copy's columns of a part: the shared table's, less what stays on the server.
std::vector<const XFileColumn*> CopiedColumns(int mediaType) {
  std::vector<const XFileColumn*> columns;
  for (const XFileColumn& column : XFileColumnsOf(mediaType)) {
    if (column.inCopies) columns.push_back(&column);
  }
  return columns;
}

// "insert into TABLE( [Id, ]a, b) values( ?,?,?)".
std::string InsertSql(const char* table, const std::vector<const char*>& names, bool withId) {
  std::string list = withId ? "Id" : "";
  std::string marks = withId ? "?" : "";
  for (const char* name : names) {
    if (!list.empty()) {
      list += ", ";
      marks += ',';
    }
    list += name;
    marks += '?';
  }
  return std::string("insert into ") + table + "( " + list + ") values( " + marks + ")";
}

std::vector<const char*> NamesOf(const std::vector<const XFileColumn*>& columns) {
  std::vector<const char*> names;
  for (const XFileColumn* column : columns) names.push_back(column->name);
  return names;
}

// A file the peer adds again under an id it already used (after a deletion, or twice in
// one delta) rewrites that row in place: it keeps its local Id and comes back to life.
std::string FileInsertSql() {
  std::vector<const char*> names;
  for (const KeyColumn& column : kFileKeyColumns) names.push_back(column.name);
  for (const char* name : NamesOf(CopiedColumns(0))) names.push_back(name);
  std::string sql =
      InsertSql("XFILES", names, false) + " on conflict( PeerId, RemoteId) do update set ";
  for (size_t i = kConflictColumns; i < names.size(); ++i) {
    sql += std::string(names[i]) + " = excluded." + names[i] + ", ";
  }
  return sql + "RevisionDeleted = null";
}

// Binds the file's columns from index on: integers with the field's own value, texts up to
// their first NUL, each from its own text in texts (kept until the statement has run).
bool BindFileColumns(DatabaseStatement& statement, int index,
                     const std::vector<const XFileColumn*>& columns, const XFile& file,
                     std::vector<std::string>& texts) {
  if (texts.size() < columns.size()) texts.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i, ++index) {
    const XFileColumn& column = *columns[i];
    bool bound = false;
    switch (column.type) {
      case XFileColumnType::kInteger:
        bound = statement.BindInt64(index, column.integer(file));
        break;
      case XFileColumnType::kReal:
        bound = statement.BindDouble(index, column.real(file));
        break;
      case XFileColumnType::kText:
        column.text(file, texts[i]);
        bound = statement.BindText(index, texts[i].c_str());
        break;
    }
    if (!bound) return false;
  }
  return true;
}

// The failure texts of one insert, by step.
enum InsertStep { INSERT_PREPARE, INSERT_BIND, INSERT_STEP, INSERT_RESET };

bool InsertFailed(InsertStep step, const char* what) {
  static const char* const kFormats[] = {
      "CatalogueWriter::insertXFiles(): SQL error on prepare for insert %s",
      "CatalogueWriter::insertXFiles(): SQL error on bind for insert %s",
      "CatalogueWriter::insertXFiles(): SQL error on insert %s",
      "CatalogueWriter::insertXFiles(): SQL error on reset %s",
  };
  KIV_ERROR(kFormats[step], what);
  return false;
}

// The step and reset of a bound insert.
bool RunInsert(DatabaseStatement& statement, const char* what) {
  if (!statement.Execute(KIV_DB_WHERE)) return InsertFailed(INSERT_STEP, what);
  if (!statement.Reset()) return InsertFailed(INSERT_RESET, what);
  return true;
}

// The XFILES row of a file: its key columns, then its base columns.
class FileInsert {
 public:
  explicit FileInsert(DatabaseHandle& handle)
      : _statement(handle, Sql().c_str()), _columns(CopiedColumns(0)) {}

  bool IsValid() const { return _statement.IsValid(); }
  bool Insert(const FileRow& row) {
    int index = 1;
    for (const KeyColumn& column : kFileKeyColumns) {
      if (!_statement.BindInt64(index++, column.value(row)))
        return InsertFailed(INSERT_BIND, "XFile");
    }
    if (!BindFileColumns(_statement, index, _columns, *row.file, _texts))
      return InsertFailed(INSERT_BIND, "XFile");
    return RunInsert(_statement, "XFile");
  }

 private:
  static const std::string& Sql() {
    static const std::string sql = FileInsertSql();
    return sql;
  }

  DatabaseStatement _statement;
  const std::vector<const XFileColumn*> _columns;
  std::vector<std::string> _texts;
};

// The media insert of one kind, prepared at its first file of the delta.
class MediaInsert {
 public:
  MediaInsert(const char* table, const char* what, int mediaType)
      : _columns(CopiedColumns(mediaType)),
        _sql(InsertSql(table, NamesOf(_columns), true)),
        _what(what) {}

  // part: whether the file holds the part these columns read.
  bool Insert(DatabaseHandle& handle, int64_t id, const XFile& file, bool part) {
    if (!part) return InsertFailed(INSERT_BIND, _what);
    if (!_statement) {
      _statement = std::make_unique<DatabaseStatement>(handle, _sql.c_str());
      if (!_statement->IsValid()) {
        _statement.reset();
        return InsertFailed(INSERT_PREPARE, _what);
      }
    }
    if (!_statement->BindInt64(1, id) || !BindFileColumns(*_statement, 2, _columns, file, _texts)) {
      return InsertFailed(INSERT_BIND, _what);
    }
    return RunInsert(*_statement, _what);
  }

 private:
  const std::vector<const XFileColumn*> _columns;
  const std::string _sql;
  const char* _what;
  std::unique_ptr<DatabaseStatement> _statement;
  std::vector<std::string> _texts;
};

// Stamps the live rows each id names: bind, step, reset per id.
// A delta touches pages all over the browse indexes: its connection has a larger page
// cache while it writes, then the pool's own again (a pool of readers keeps small ones).
class DeltaPageCache {
 public:
  explicit DeltaPageCache(DatabaseHandle& handle) : _handle(handle) {
    if (!_handle.Execute("pragma cache_size = -16384"))
      KIV_WARNING("CatalogueWriter: the delta's page cache not set");
  }
  ~DeltaPageCache() {
    if (!_handle.Execute("pragma cache_size = -4096"))
      KIV_WARNING("CatalogueWriter: the pool's page cache not set");
  }
  DeltaPageCache(const DeltaPageCache&) = delete;
  DeltaPageCache& operator=(const DeltaPageCache&) = delete;

 private:
  DatabaseHandle& _handle;
};

bool StampIds(DatabaseHandle& handle, const char* format, uint32_t stamp, int32_t peerId,
              const std::vector<uint32_t>& ids, const char* error) {
  char sql[160];
  snprintf(sql, sizeof sql, format, stamp, peerId);
  DatabaseStatement statement(handle, sql);
  bool ok = statement.IsValid();
  for (size_t i = 0; ok && i < ids.size(); ++i) {
    ok = statement.BindInt(1, RemoteId(ids[i])) && statement.Execute(KIV_DB_WHERE) &&
         statement.Reset();
  }
  if (!ok) KIV_ERROR("%s", error);
  return ok;
}

template <typename T>
const std::vector<T>& ListOf(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

}  // namespace

void CatalogueWriter::ReceiveXFileSetDelta(int32_t peerId, const Peer& peer,
                                           std::unique_ptr<XFileSetDelta> delta,
                                           uint32_t requestedMediaTypes) {
  if (!delta) return;
  if (!verifyOrChangeDatabaseSignature(peerId, delta->databaseSignature)) {
    KIV_ERROR(
        "CatalogueWriter::ReceiveXFileSetDelta: failed to handle signature change for peerserver %s",
        PeerKeyText(peer).Get());
    return;
  }
  if (delta->fromRevision > delta->toRevision) {
    KIV_WARNING(
        "CatalogueWriter::ReceiveXFileSetDelta: %s sent a delta from revision %u back to %u; ignored",
        PeerKeyText(peer).Get(), delta->fromRevision, delta->toRevision);
    return;
  }
  if (delta->fromRevision == delta->toRevision) {
    if (ListSize(delta->addedFiles) != 0 || ListSize(delta->deletedFileIds) != 0) {
      KIV_WARNING(
          "CatalogueWriter::ReceiveXFileSetDelta: %s sent changes within revision %u; ignored",
          PeerKeyText(peer).Get(), delta->toRevision);
    }
    return;
  }
  KIV_INFO(
      "Receiving XFileSetDelta from %u to %u - xfiles: +%zu  -%zu - playlist  +%zu  -%zu  - playlist items: "
      "+%zu  -%zu",
      delta->fromRevision, delta->toRevision, ListSize(delta->addedFiles),
      ListSize(delta->deletedFileIds), ListSize(delta->addedPlaylists),
      ListSize(delta->deletedPlaylistIds), ListSize(delta->addedPlaylistItems),
      ListSize(delta->deletedPlaylistItemIds));
  // The content goes only once the deletion is committed, without this cache's mutex.
  if (!writeXFileSetDelta(peerId, peer, *delta, requestedMediaTypes)) return;
  if (ListSize(delta->deletedFileIds) != 0) {
    ClientContentCache* contentCache = _content.Get();
    if (contentCache) contentCache->DeleteFromCache(peerId, *delta->deletedFileIds);
  }
  _revisionSignal.Emit(peerId);
}

bool CatalogueWriter::verifyOrChangeDatabaseSignature(int32_t peerId, int32_t signature) {
  if (!IsOpen()) {
    KIV_ERROR(
        "CatalogueWriter::verifyOrChangeDatabaseSignature() invoked before initialization of ClientCache");
    return false;
  }
  // The content cache first, without this cache's mutex (the lock order).
  ClientContentCache* contentCache = _content.Get();
  if (contentCache == nullptr || !contentCache->UpdatePeerDatabaseSignature(peerId, signature))
    return false;

  KivMutexLock lock(_mutex);
  DatabaseHandle handle(*_store.GetDatabase());
  char sql[128];
  snprintf(sql, sizeof sql, "select DatabaseSignature from PEERS where Id == %d", peerId);
  bool stored = false;
  {
    DatabaseQuery query(handle, sql);
    if (query.IsValid() && query.Next(KIV_DB_WHERE) && !query.IsNull("DatabaseSignature")) {
      stored = true;
      if (query.GetInt("DatabaseSignature") == signature) return true;
    }
  }
  KIV_WARNING(
      "CatalogueWriter::verifyOrChangeDatabaseSignature(): dropping all data for peer %d because of signature "
      "change",
      peerId);
  if (stored && !deletePeerEntries(handle, peerId)) {
    KIV_ERROR("CatalogueWriter::verifyOrChangeDatabaseSignature(): failed to delete peer entries");
    return false;
  }
  snprintf(sql, sizeof sql,
           "update PEERS set DatabaseSignature = %d, DatabaseRevision = 0 where Id == %d",
           signature, peerId);
  if (!handle.Execute(sql, KIV_DB_WHERE)) {
    KIV_ERROR("CatalogueWriter::verifyOrChangeDatabaseSignature(): SQL error");
    return false;
  }
  return true;
}

bool CatalogueWriter::writeXFileSetDelta(int32_t peerId, const Peer& peer,
                                         const XFileSetDelta& delta, uint32_t requestedMediaTypes) {
  const size_t counts[] = {
      ListSize(delta.addedFiles),         ListSize(delta.deletedFileIds),
      ListSize(delta.addedPlaylists),     ListSize(delta.deletedPlaylistIds),
      ListSize(delta.addedPlaylistItems), ListSize(delta.deletedPlaylistItemIds)};
  const uint32_t from = delta.fromRevision;
  const uint32_t to = delta.toRevision;
  KivMutexLock lock(_mutex);
  if (!IsOpen()) {
    KIV_ERROR("CatalogueWriter::writeXFileSetDelta() invoked before initialization of ClientCache");
    return false;
  }
  const uint64_t startMs = kiv_get_time_ms64();
  DatabaseHandle handle(*_store.GetDatabase());
  const DeltaPageCache cache(handle);

  char sql[256];
  snprintf(sql, sizeof sql, "select Name, DatabaseRevision, MediaTypes from PEERS where Id == %d",
           peerId);
  int64_t stored = 0;
  uint32_t wanted = requestedMediaTypes;
  {
    DatabaseQuery query(handle, sql);
    if (query.IsValid() && query.Next(KIV_DB_WHERE)) {
      if (!query.IsNull("DatabaseRevision")) stored = query.GetInt64("DatabaseRevision");
      wanted = catalogueRequestMediaTypes(query.GetText("Name"), query.GetInt("MediaTypes"));
    }
  }
  if (stored != static_cast<int64_t>(from)) {
    KIV_WARNING(
        "CatalogueWriter::writeXFileSetDelta(): Receives unusable XFileSetDelta from revision %u while client "
        "is on revision %lld",
        from, static_cast<long long>(stored));
    return true;
  }
  // The media set changed while the request was out (the copy was started again for the
  // new one): this answer covers the old set only, and stored at the peer's revision it
  // would pass for the whole copy. The next pass asks again.
  if (requestedMediaTypes != 0 && wanted != requestedMediaTypes) {
    KIV_WARNING(
        "CatalogueWriter::writeXFileSetDelta(): XFileSetDelta from %s asked for media types %u, the copy now "
        "takes %u; dropped",
        PeerKeyText(peer).Get(), requestedMediaTypes, wanted);
    return true;
  }

  KIV_INFO("CatalogueWriter::writeXFileSetDelta(): Start");
  if (!handle.BeginTransaction()) {
    KIV_ERROR("CatalogueWriter::writeXFileSetDelta(): BeginTransaction() failed");
    return false;
  }
  // From here on, a return before the commit rolls the whole delta back with the handle.
  snprintf(
      sql, sizeof sql,
      "insert into REVISIONS (PeerId, Revision, Additions, Deletions, Date) values (%d, %u, %zu, %zu, %d)",
      peerId, to, counts[0], counts[1], CatalogueNowSeconds());
  if (!handle.Execute(sql, KIV_DB_WHERE)) {
    KIV_ERROR("CatalogueWriter::writeXFileSetDelta(): SQL error on inserting into REVISIONS");
    // A revision this copy already has: committing the revision without the contents
    // would leave the copy silently short of them, so nothing of the delta is kept.
    if (handle.GetLastError() == 19) {
      KIV_ERROR(
          "CatalogueWriter::writeXFileSetDelta(): peer %s already has revision %u; delta from %u rolled back",
          PeerKeyText(peer).Get(), to, from);
    }
    return false;
  }
  if (!writeDeltaContents(handle, peerId, delta)) return false;

  std::string update = "update PEERS set DatabaseRevision = " + std::to_string(to) +
                       ", DateLastUpdate = " + std::to_string(CatalogueNowSeconds()) +
                       ", NeedMoreDelta = " + (delta.hasMoreDelta ? "1" : "0");
  if (from == 0)
    update += ", DatabaseRevisionAtFirstDelta = " + std::to_string(delta.currentRevision);
  update += " where Name = ? and Location = ?";
  if (!executeForPeer(handle, update.c_str(), peer)) {
    KIV_ERROR("CatalogueWriter::writeXFileSetDelta(): SQL error on updating PEERS");
    return false;
  }
  if (!handle.CommitTransaction()) {
    KIV_ERROR("CatalogueWriter::writeXFileSetDelta(): CommitTransaction() failed");
    return false;
  }
  const uint64_t seconds = (kiv_get_time_ms64() - startMs) / 1000;
  if (seconds > 3) {
    KIV_WARNING(
        "CatalogueWriter::writeXFileSetDelta() took %llu seconds to apply XFileSetDelta from %u to %u - xfiles: "
        "+%zu  -%zu - playlist  +%zu  -%zu  - playlist items: +%zu  -%zu",
        static_cast<unsigned long long>(seconds), from, to, counts[0], counts[1], counts[2],
        counts[3], counts[4], counts[5]);
  }
  KIV_INFO("CatalogueWriter::writeXFileSetDelta(): Finish");
  return true;
}

bool CatalogueWriter::writeDeltaContents(DatabaseHandle& handle, int32_t peerId,
                                         const XFileSetDelta& delta) {
  const uint32_t deleted = delta.fromRevision + 1;
  const uint32_t added = delta.toRevision;
  const std::vector<uint32_t>& deletedFiles = ListOf(delta.deletedFileIds);
  // Live rows only: a tombstone keeps the revision it was deleted at.
  if (!StampIds(
          handle,
          "update XFILES set RevisionDeleted = %u where PeerId == %d and RemoteId == ? and RevisionDeleted is "
          "null",
          deleted, peerId, deletedFiles,
          "CatalogueWriter::writeXFileSetDelta(): SQL error on updating XFILES")) {
    return false;
  }
  if (delta.addedFiles && !insertXFiles(handle, peerId, added, *delta.addedFiles)) {
    KIV_ERROR("CatalogueWriter::writeXFileSetDelta(): insertXFiles() failed");
    return false;
  }
  // A catch-up's groups are summed up once at its end; until then readers walk the summary.
  if (!summarizeDelta(handle, peerId, added, delta.hasMoreDelta) ||
      (!delta.hasMoreDelta && !sumGroupChanges(handle, peerId))) {
    return false;
  }
  if (!StampIds(
          handle,
          "update LISTITEMS set RevisionDeleted = %u where PeerId == %d and XFileRemoteId == ? and "
          "RevisionDeleted is null",
          deleted, peerId, deletedFiles,
          "CatalogueWriter::writeXFileSetDelta(): SQL error on updating LISTITEMS for xfile deletion") ||
      !StampIds(
          handle,
          "update LISTS set RevisionDeleted = %u where PeerId == %d and ListRemoteId == ? and RevisionDeleted "
          "is null",
          deleted, peerId, ListOf(delta.deletedPlaylistIds),
          "CatalogueWriter::writeXFileSetDelta(): SQL error on updating LISTS for deletion")) {
    return false;
  }

  char sql[400];
  if (delta.addedPlaylists) {
    // A list added again under an id the peer used before is rewritten in place.
    snprintf(
        sql, sizeof sql,
        "insert into LISTS(ListRemoteId,PeerId,Name,MediaType,CollectionType,RevisionAdded,RevisionDeleted) "
        "values( ?, %d, ?, ?, ?, %u, null) on conflict( PeerId, ListRemoteId) do update set Name = "
        "excluded.Name, MediaType = excluded.MediaType, CollectionType = excluded.CollectionType, "
        "RevisionAdded = excluded.RevisionAdded, RevisionDeleted = null",
        peerId, added);
    DatabaseStatement statement(handle, sql);
    bool ok = statement.IsValid();
    for (const XPlaylist& list : *delta.addedPlaylists) {
      if (!ok) break;
      ok = statement.BindInt(1, RemoteId(list.id)) && statement.BindText(2, list.name.c_str()) &&
           statement.BindInt(3, list.collectionType >> 8) &&
           statement.BindInt(4, list.collectionType) && statement.Execute(KIV_DB_WHERE) &&
           statement.Reset();
    }
    if (!ok) {
      KIV_ERROR("CatalogueWriter::writeXFileSetDelta(): SQL error on updating LISTS for addition");
      return false;
    }
  }

  if (!StampIds(
          handle,
          "update LISTITEMS set RevisionDeleted = %u where PeerId == %d and RemoteId == ? and RevisionDeleted "
          "is null",
          deleted, peerId, ListOf(delta.deletedPlaylistItemIds),
          "CatalogueWriter::writeXFileSetDelta(): SQL error on updating LISTITEMS for deletion")) {
    return false;
  }
  if (delta.addedPlaylistItems) {
    snprintf(
        sql, sizeof sql,
        "insert into LISTITEMS( PeerId, RemoteId, ListRemoteId, XFileRemoteId, RevisionAdded, RevisionDeleted ) "
        "values( %d, ?, ?, ?, %u, NULL)",
        peerId, added);
    DatabaseStatement statement(handle, sql);
    if (!statement.IsValid()) {
      KIV_ERROR(
          "CatalogueWriter::writeXFileSetDelta(): SQL error on updating LISTITEMS for additions");
      return false;
    }
    for (const XPlaylistItem& item : *delta.addedPlaylistItems) {
      if (!statement.BindInt(1, RemoteId(item.id)) ||
          !statement.BindInt(2, RemoteId(item.playlistId)) ||
          !statement.BindInt(3, RemoteId(item.fileId)) || !statement.Execute(KIV_DB_WHERE) ||
          !statement.Reset()) {
        KIV_ERROR(
            "CatalogueWriter::writeXFileSetDelta(): SQL error on updating LISTITEMS for addition");
        return false;
      }
    }
  }
  return true;
}

bool CatalogueWriter::insertXFiles(DatabaseHandle& handle, int32_t peerId, uint32_t revision,
                                   const std::vector<XFile>& files) {
  FileInsert fileInsert(handle);
  if (!fileInsert.IsValid()) return InsertFailed(INSERT_PREPARE, "XFile");
  MediaInsert music("XFILESMUSIC", "Music", XMEDIA_TYPE_MUSIC);
  MediaInsert photo("XFILESPHOTO", "Photo", XMEDIA_TYPE_PHOTO);
  MediaInsert video("XFILESVIDEO", "Video", XMEDIA_TYPE_VIDEO);

  for (const XFile& file : files) {
    const int64_t lastInsert = handle.GetLastInsertRowId();
    if (!fileInsert.Insert(FileRow{peerId, revision, &file})) return false;
    int64_t id = handle.GetLastInsertRowId();
    if (id == lastInsert) {
      // No new row: the id was known and its row rewritten; its old media part goes.
      char sql[200];
      snprintf(sql, sizeof sql, "select Id from XFILES where PeerId == %d and RemoteId == %d",
               peerId, RemoteId(file.id));
      DatabaseQuery query(handle, sql);
      if (!query.IsValid() || !query.Next(KIV_DB_WHERE)) return InsertFailed(INSERT_STEP, "XFile");
      id = query.GetInt64("Id");
      for (const char* table : {"XFILESMUSIC", "XFILESPHOTO", "XFILESVIDEO"}) {
        snprintf(sql, sizeof sql, "delete from %s where Id == %lld", table,
                 static_cast<long long>(id));
        if (!handle.Execute(sql, KIV_DB_WHERE)) return InsertFailed(INSERT_STEP, "XFile");
      }
    }
    switch (file.GetMediaType()) {
      case XMEDIA_TYPE_MUSIC:
        if (!music.Insert(handle, id, file, file.music.has_value())) return false;
        break;
      case XMEDIA_TYPE_PHOTO:
        if (!photo.Insert(handle, id, file, file.photo.has_value())) return false;
        break;
      case XMEDIA_TYPE_VIDEO:
        if (!video.Insert(handle, id, file, file.video.has_value())) return false;
        break;
      default:
        break;  // folders and files without a media part: the XFILES row only
    }
  }
  return true;
}
