/*
 * Keeps the catalogue of shared files in an SQLite database as a series of numbered revisions, and
 * answers requests for the changes since a given one. A full update opens an UpdateSession, notes
 * the ids of the live files, strikes off those it meets again, writes new files in grouped
 * transactions and at its end flags the rest as deleted. Such changes carry the pending revision,
 * which becomes the current one when its REVISIONS row commits. Delta reads use a connection of
 * their own and stop at the current revision, so they leave out what is still pending. The
 * session, the pending counters and _revision are shared under _databaseMutex.
 */
#include "MediaLibrary/FileDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <vector>

#include "Config/ConfigManager.h"
#include "MediaLibrary/CatalogueTextBounds.h"
#include "MediaLibrary/XFileColumns.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Shared/KivThread/Processor.h"
#include "Xml/XmlMessageBuffer.h"

namespace {

// InitializeTables() runs these in order, as an index needs its table first. The autoincrement of
// XFILES makes SQLite keep the highest id in sqlite_sequence, which undeleteFile() relies on. The
// unique index on RootId and FileHandle allows one row per file, so the old row of a modified file
// must go before AddFile() inserts the new one.
const char* const kFileDatabaseCreateStatements[] = {
    "create table CONFIGS ( Id integer primary key autoincrement not null, MusicFileSharingType integer, "
    "PlaylistSharingType integer, PhotoFileSharingType integer, VideoFileSharingType integer )",
    "create table REVISIONS ( Revision integer primary key not null, Additions integer not null, "
    "Deletions integer not null, PlaylistAdditions integer not null, PlaylistDeletions integer not null, "
    "PlaylistItemAdditions integer not null, PlaylistItemDeletions integer not null, Date integer )",
    "create table XFILES ( Id integer primary key autoincrement not null, RootId integer not null, "
    "FileHandle text not null, RevisionAdded integer not null, RevisionDeleted integer, "
    "FieldUpdateRevision integer, DisplayName text not null, DisplayPath text not null, "
    "IsFolder integer not null, Size integer not null, FileType integer not null, Usage integer not null, "
    "DateCreated integer not null, DateModified integer not null, TranscodingType integer, "
    "MusicChannels integer, MusicName text, MusicAlbum text, MusicArtist text, MusicAlbumArtist text, "
    "MusicComposer text, MusicComment text, MusicGenre text, MusicYear integer, MusicDuration integer, "
    "MusicTrackCount integer, MusicTrackNumber integer, MusicDiscCount integer, MusicDiscNumber integer, "
    "MusicCompilation integer, MusicBitRate integer, MusicSampleRate integer, MusicBpm integer, "
    "MusicAlbumArtSize integer, MusicAlbumArtType integer, MusicAlbumArt text, PhotoColors integer, "
    "PhotoDepth integer, PhotoWidth integer, PhotoHeight integer, PhotoHorizontalDPI integer, "
    "PhotoVerticalDPI integer, PhotoTitle text, PhotoSubject text, PhotoTags text, PhotoComments text, "
    "PhotoAuthor text, PhotoDateTaken integer, PhotoCameraMaker text, PhotoCameraModel text, "
    "PhotoLocation text, PhotoLatitude integer, PhotoLongitude integer, VideoTitle text, "
    "VideoDateTaken integer, VideoWidth integer, VideoHeight integer, VideoAspectRatio real, "
    "VideoDuration integer, VideoAudioChannels integer, VideoAudioSampleRate integer, VideoBitRate integer, "
    "Chapters integer, ChapterOffsets text )",
    "create unique index XFILES_ROOTID_FILEHANDLE_INDEX on XFILES ( RootId, FileHandle )",
    "create table XFILEDELETIONS ( XFileId integer not null, RevisionAdded integer not null, "
    "RevisionDeleted integer not null, MediaType integer not null )",
    "create index XFILEDELETIONS_REVISIONDELETED_INDEX on XFILEDELETIONS ( RevisionDeleted )",
    "create unique index XFILEDELETIONS_XFILEID_REVISIONDELETED_INDEX on XFILEDELETIONS ( XFileId, "
    "RevisionDeleted )",
    "create table ROOTS ( Id integer primary key autoincrement not null, Directory text not null, "
    "RootType integer not null, Deleted integer )",
    "create table LISTS ( Id integer primary key not null, Name text not null, MediaType integer not null, "
    "CollectionType integer not null, RevisionAdded integer not null, RevisionDeleted integer )",
    "create table LISTITEMS ( Id integer primary key not null, ListId integer not null references LISTS, "
    "XFileId integer not null references XFILES, RevisionAdded integer not null, RevisionDeleted integer )",
};

// Has no condition on RevisionDeleted on purpose: a soft-deleted row must be found too, so that an
// unchanged file that came back can be revived with its metadata.
const char kLookupFile[] =
    "select Id, RevisionAdded, RevisionDeleted, IsFolder, Size, DateModified, " KIV_ROW_MEDIA_KIND
    "  as MediaType from XFILES where  RootId == ? and FileHandle == ? ";
// A soft delete: the row stays with its metadata, stamped with the revision that removed it.
const char kFlagFile[] = "update XFILES set RevisionDeleted = ? where Id = ?";
// The records of rows deleted in a revision that do not have theirs yet: a batch of the
// end of an update, or what an update cut short left behind.
const char kRecordDeletions[] =
    "insert into XFILEDELETIONS (XFileId, RevisionAdded, RevisionDeleted, MediaType) select Id, "
    "RevisionAdded, RevisionDeleted, " KIV_ROW_MEDIA_KIND
    " from XFILES where RevisionDeleted = %u and not exists (select 1 from XFILEDELETIONS where "
    "XFILEDELETIONS.XFileId = XFILES.Id and XFILEDELETIONS.RevisionDeleted = XFILES.RevisionDeleted)";
// The four %d take three playlist counts and the date; both callers pass 0 for the playlist
// counts.
const char kInsertRevision[] =
    "insert into REVISIONS(Revision, Additions, Deletions, PlaylistAdditions, PlaylistDeletions, "
    "PlaylistItemAdditions, PlaylistItemDeletions, Date) values(%u, %u, %u, %d, %d, %d, %d, %d)";
const char kSelectSequence[] = "select seq from sqlite_sequence where name = 'XFILES' ";
// Not part of the schema's version: made when a file is opened, new or old. Without it
// every delta reads the whole XFILES table under the database mutex.
const char kRevisionAddedIndex[] =
    "create index if not exists XFILES_REVISIONADDED_INDEX on XFILES ( RevisionAdded )";

const char kBeginMethod[] = "FileDatabase::BeginFullUpdate()";
const char kLookupMethod[] = "FileDatabase::IsFileToBeScannedAndInserted()";
const char kEndMethod[] = "FileDatabase::EndFullUpdate()";
const char kRootDeletionMethod[] = "FileDatabase::RootDeletionUpdate()";
const char kMaintenanceMethod[] = "FileDatabase::PostInitializationProcessing()";
const char kCloseMethod[] = "FileDatabase::closePendingRevision()";
// A group of added files commits once it holds this many, or once it is this old.
constexpr uint32_t kGroupChanges = 256;
// The age is looked at when a file is added, so a group with no further file stays open until
// another method commits it.
constexpr std::chrono::milliseconds kGroupAge{500};

constexpr int64_t kSecondsPerDay = 86400;

int32_t NowSeconds() { return static_cast<int32_t>(kiv_get_time_ms64() / 1000); }

// Statement text with formatted integers (never outside text: that is bound).
std::string Sql(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 1023 characters, so a longer statement needs a larger buffer. The format
// attribute on the declaration lets the compiler check the arguments against the format.
std::string Sql(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

KivLoggableText LogText(const std::string& text) { return KivLoggableText(text.data(), text.size()); }

// Built-in defaults serve while there is no peer configuration. They are static so that the
// returned reference outlives the call.
const ServerConfigClass& ServerSettings() {
  static const ConfigXml builtIn;
  return (ThePeerConfig ? ThePeerConfig->GetXmlDefaults() : builtIn).ServerConfig;
}

// The slot of an insert statement: base, music, photo, video.
size_t InsertSlot(int mediaType) {
  switch (mediaType) {
    case XMEDIA_TYPE_MUSIC:
      return 1;
    case XMEDIA_TYPE_PHOTO:
      return 2;
    case XMEDIA_TYPE_VIDEO:
      return 3;
    default:
      // Every other type shares slot 0, which keeps the index within the four entries of
      // UpdateSession::inserts.
      return 0;
  }
}

const char kReadDeltaMethod[] = "FileDatabase::ReadDeltaFromDatabase()";

// The list comes into being with its first value, so a delta without entries of a kind leaves that
// list absent rather than empty.
template <typename T>
void AppendTo(std::optional<std::vector<T>>& list, T value) {
  if (!list) list.emplace();
  list->push_back(std::move(value));
}

template <typename T>
int32_t SizeOf(const std::optional<std::vector<T>>& list) {
  return list ? static_cast<int32_t>(list->size()) : 0;
}

// The end of a delta from `from` to `to` whose files take bytes (estimated, by revision):
// the last revision before the one that takes the sum past kMaxDeltaBytes; the first
// revision with files always goes (its size was bounded when it was closed).
uint32_t ByteBoundEnd(const std::map<uint32_t, uint64_t>& bytes, uint32_t from, uint32_t to) {
  // The map yields revisions in ascending order, as the running sum needs. With a limit of 100 and
  // the bytes {5: 60, 7: 50}, the sum passes the limit at 7 and the answer is 6, not 5: revision 6
  // has no added files but may hold deletions, and still fits.
  uint64_t sum = 0;
  for (const auto& [revision, revisionBytes] : bytes) {
    sum += revisionBytes;
    if (sum > kMaxDeltaBytes) {
      if (revision == bytes.begin()->first) {
        KIV_WARNING("%s: from %u, the files of revision %u alone take about %" PRIu64 " bytes", kReadDeltaMethod, from,
                    revision, revisionBytes);
        // An oversized first revision is answered as the end all the same. Stopping before it
        // would make the requester ask for the same start again and again.
        return std::max(revision, from + 1);
      }
      return revision - 1;
    }
  }
  return to;
}

// Runs a query as the handle's current one with the values bound in order and hands each
// row on. False (logged) when it does not prepare or bind, or stops before its end; the
// rows read until then were handed on.
bool ForEachRow(DatabaseHandle& handle, const char* sql, std::initializer_list<int64_t> values,
                const std::function<void(DatabaseQuery&)>& row) {
  // The query becomes the handle's current one, so a row callback must not start another query on
  // the same handle.
  if (!handle.Query(sql)) {
    KIV_ERROR("%s: SQL error", kReadDeltaMethod);
    return false;
  }
  DatabaseQuery& query = *handle.GetQuery();
  int index = 1;
  bool ok = true;
  // Parameters are numbered from 1, and the first failed bind stops the remaining ones and the
  // reading.
  for (int64_t value : values) ok = ok && query.BindInt64(index++, value);
  while (ok && query.Next(KIV_DB_WHERE)) row(query);
  // Next() gives false at the end of the rows as well as on an error; SQLITE_DONE tells the two
  // apart.
  ok = ok && handle.GetLastError() == SQLITE_DONE;
  handle.EndQuery();
  if (!ok) KIV_ERROR("%s: SQL error", kReadDeltaMethod);
  return ok;
}

// The deletions a delta carries: in the window (F, T], after A, of entries added at or
// before F; files also only when their kind lies within the media types (kind 0 always).
// Parameters F, T, A, F and, for files, the media types.
struct DeletionWindow {
  const char* sql;
  // Points to the member of the delta that receives the ids, so that one loop can serve all three
  // windows.
  std::optional<std::vector<uint32_t>> XFileSetDelta::*list;
  // True when the statement takes a fifth parameter, the media types asked for.
  bool byMediaType;
};
// With F = 10, T = 20 and A = 15, an entry added at 8 and deleted at 18 is sent. One added at 12
// and deleted at 18 is not, since a requester at revision 10 has not been told of it, and one
// deleted at 14 is not, as that lies before A. The media test keeps a row whose kind bits all lie
// within the asked ones: for types 2, kind 1 gives 0, which differs from 1, and drops out.
const DeletionWindow kDeletionWindows[] = {
    {"select XFileId from XFILEDELETIONS where RevisionDeleted > ? and RevisionDeleted <= ? and RevisionDeleted > ? "
     "and RevisionAdded <= ? and ( MediaType & ? ) == MediaType ",
     &XFileSetDelta::deletedFileIds, true},
    {"select Id from LISTS where RevisionDeleted is not null and RevisionDeleted > ? and RevisionDeleted <= ? and "
     "RevisionDeleted > ?  and RevisionAdded <= ?",
     &XFileSetDelta::deletedPlaylistIds, false},
    {"select Id from LISTITEMS where RevisionDeleted is not null and RevisionDeleted > ? and RevisionDeleted <= ? and "
     "RevisionDeleted > ?  and RevisionAdded <= ?",
     &XFileSetDelta::deletedPlaylistItemIds, false},
};

// The added files of the asked kinds: music for types 0 or bit 1, photos for bit 2 (a
// photo row has PhotoColors whatever its title). Empty: no file is added.
std::string AddedFileFilter(uint32_t mediaTypes) {
  // With both bits set the result is two terms joined by "or", so the caller has to put it in
  // brackets, or the second term would escape the revision conditions. Types holding neither bit
  // give an empty text, and the caller then skips the query for added files.
  std::string filter;
  if (mediaTypes == 0 || (mediaTypes & XMEDIA_TYPE_MUSIC)) filter += " MusicName is not null";
  if (mediaTypes & XMEDIA_TYPE_PHOTO) filter += filter.empty() ? " PhotoColors is not null" : " or PhotoColors is not null";
  return filter;
}

}  // namespace

// The connection of a full update with the statements it runs for every file, prepared
// once. The handle is declared first so that the statements are finalised before it goes.
struct FileDatabase::UpdateSession {
  // Takes its own connection from the pool and keeps it for the whole update, as prepared
  // statements and an open transaction belong to one connection.
  explicit UpdateSession(Database& pool) : handle(pool) {}

  // Prepared at first use and then kept. A failed preparation leaves the slot null, so the caller
  // gets null and the next call tries again.
  DatabaseStatement* Insert(int mediaType) {
    std::unique_ptr<DatabaseStatement>& insert = inserts[InsertSlot(mediaType)];
    if (!insert) insert = Prepared<DatabaseStatement>(XFileInsertStatement(mediaType).c_str());
    return insert.get();
  }
  DatabaseQuery* Lookup() {
    if (!lookup) lookup = Prepared<DatabaseQuery>(kLookupFile);
    return lookup.get();
  }
  DatabaseStatement* Flag() {
    if (!flag) flag = Prepared<DatabaseStatement>(kFlagFile);
    return flag.get();
  }

  template <typename T>
  std::unique_ptr<T> Prepared(const char* sql) {
    // An invalid statement is turned into null, so callers have just the pointer to test.
    auto statement = std::make_unique<T>(handle, sql);
    if (!statement->IsValid()) statement.reset();
    return statement;
  }

  DatabaseHandle handle;
  // The changes written in the open group transaction, and when it began.
  uint32_t groupChanges = 0;
  std::chrono::steady_clock::time_point groupStart;
  std::unique_ptr<DatabaseStatement> inserts[4];
  std::unique_ptr<DatabaseQuery> lookup;
  std::unique_ptr<DatabaseStatement> flag;
  std::vector<std::string> texts;  // the bound texts of the last insert
};

// Builds the path and stores the arguments; the file is opened by Initialize(). The owner may be
// null, in which case no shutdown is noticed, and otherwise must outlive this object.
// maxChangePerDelta works twice: it is the number of changes at which an update closes a revision,
// and the sum up to which GetDeltaEndRevision() joins revisions into one delta.
FileDatabase::FileDatabase(Processor* owner, const Peer& ownIdentity, const KivFilePath& databaseFolder,
                           uint32_t maxChangePerDelta)
    : _owner(owner), _ownIdentity(ownIdentity), _maxChangePerDelta(maxChangePerDelta), _databasePath(databaseFolder) {
  _databasePath.Append(KivFilePath(KivUtf8String(DATABASE_NAME)));
  KIV_ASSERT(maxChangePerDelta > 1);
}

// Ending the update commits an open group, so files added before the object goes are there for the
// next update to adopt.
FileDatabase::~FileDatabase() {
  KivMutexLock lock(_databaseMutex);
  endUpdate();
}

// A second call is logged but counts as success and changes nothing. The index is optional:
// without it deltas are slower, so its failure does not fail the start.
bool FileDatabase::Initialize() {
  KivMutexLock lock(_databaseMutex);
  if (_isInitialized) {
    KIV_ERROR("SERVER DATABASE: Initialize() invoked more than once");
    return true;
  }
  if (!InitializeDatabase(_databasePath, SCHEMA_VERSION)) return false;
  // Readers (buddies' requests) then never wait for the scan's writes, and a commit costs
  // no sync; the mode is stored in the file.
  UseWriteAheadLog("SERVER DATABASE");
  DatabaseHandle handle(*GetDatabase());
  if (!handle.Execute(kRevisionAddedIndex, KIV_DB_WHERE))
    KIV_WARNING("SERVER DATABASE: no index on XFILES(RevisionAdded); deltas read the whole table");
  // An empty REVISIONS table gives no positive maximum, and _revision then keeps its initial
  // value.
  int32_t revision = 0;
  if (handle.QueryInt("select max(Revision) from REVISIONS", &revision) && revision > 0)
    _revision = static_cast<uint32_t>(revision);
  KIV_INFO("SERVER DATABASE current revision: %d", static_cast<int32_t>(_revision));
  // Set last, because the other methods take this flag as leave to use the tables and _revision.
  _isInitialized = true;
  return true;
}

bool FileDatabase::InitializeTables(DatabaseHandle& handle) {
  KIV_INFO("Server database:  initializing tables (new database)");
  for (const char* sql : kFileDatabaseCreateStatements) {
    if (!handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("SQL error");
      return false;
    }
  }
  return true;
}

// Purges the history of deletions when the interval has passed and enough of them have gathered.
// True also means that there was nothing to do; false means that an SQL step or the new signature
// failed.
bool FileDatabase::PostInitializationProcessing(DatabaseHandle& handle, bool isNewDatabase) {
  if (isNewDatabase) return true;
  const ServerConfigClass& settings = ServerSettings();
  const int64_t now = NowSeconds();
  // The interval is in days and the dates are in seconds: 7 days make 604800.
  if (now - GetMaintenanceDate() < settings.DatabaseMaintenanceIntervalInDays * kSecondsPerDay) return true;

  KIV_DEBUG("FileDatabase::PostInitializationProcessing(): starting maintenance...");
  const int64_t threshold = settings.DatabaseMaintenanceDeletionThreshold;
  int64_t count = 0;
  for (const char* sql : {"select count(*) from XFILEDELETIONS",
                          "select count(*) from LISTITEMS where RevisionDeleted is not null",
                          "select count(*) from LISTS where RevisionDeleted is not null"}) {
    int32_t rows = 0;
    if (!handle.QueryInt(sql, &rows)) {
      KIV_ERROR("%s: SQL error", kMaintenanceMethod);
      return false;
    }
    count += rows;
    // Counting ends as soon as the threshold is reached, which spares reading the remaining
    // tables; the count logged after the purge is therefore the one reached here.
    if (count >= threshold) break;
  }
  if (count < threshold) {
    // The date is moved on although nothing was purged, so the counting is not repeated at each
    // start but waits for the next interval.
    SetMaintenanceDate(handle);
    KIV_DEBUG("%s: no cleanup to do (%d deletions)", kMaintenanceMethod, static_cast<int32_t>(count));
    return true;
  }

  if (!handle.BeginTransaction()) {
    KIV_ERROR("%s: SQL error on BEGIN TRANSACTION", kMaintenanceMethod);
    return false;
  }
  // The deletes have to come before the recount: Additions is taken from the rows that remain, and
  // earlier it would include those about to go. The columns must match the tables again because
  // GetDeltaEndRevision() adds them up to size a delta. One transaction holds it all, so a failure
  // leaves the old history whole.
  for (const char* sql :
       {"delete from XFILEDELETIONS", "delete from XFILES where RevisionDeleted is not null",
        "delete from LISTS where RevisionDeleted is not null", "delete from LISTITEMS where RevisionDeleted is not null",
        "update XFILES set FieldUpdateRevision = null",
        "update REVISIONS set  Additions =  (select count(*) from XFILES where RevisionAdded == Revision),  "
        "Deletions =  0,  PlaylistAdditions =  (select count(*) from LISTS where RevisionAdded == Revision),  "
        "PlaylistDeletions =  0,  PlaylistItemAdditions =  (select count(*) from LISTITEMS where RevisionAdded "
        "== Revision),  PlaylistItemDeletions =  0"}) {
    if (!handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("%s: SQL error", kMaintenanceMethod);
      return false;  // the handle's end rolls the transaction back
    }
  }
  if (!handle.CommitTransaction()) {
    KIV_ERROR("%s: SQL error on COMMIT", kMaintenanceMethod);
    return false;
  }
  // With the records purged, a delta can no longer tell a requester at an older revision what has
  // gone. The signature is sent in each delta's header, and renewing it marks the break. The
  // maintenance date follows last, so a failure here leaves the maintenance due.
  if (!GenerateSignature(handle)) return false;
  SetMaintenanceDate(handle);
  KIV_DEBUG("%s: maintenance done (%d deletions purged)", kMaintenanceMethod, static_cast<int32_t>(count));
  return true;
}

bool FileDatabase::IsInitialized() {
  KivMutexLock lock(_databaseMutex);
  return _isInitialized;
}

int32_t FileDatabase::GetSignature() {
  KivMutexLock lock(_databaseMutex);
  KIV_ASSERT(_isInitialized);
  return _isInitialized ? GetDatabaseSignature() : 0;
}

uint32_t FileDatabase::GetRevision() {
  KivMutexLock lock(_databaseMutex);
  KIV_ASSERT(_isInitialized);
  return _revision;
}

bool FileDatabase::IsOwnAccount(const std::string& screenName) const { return screenName == _ownIdentity.screenName; }

// The hook is called by flagUnseenFiles() with the id of each file it has dealt with, while
// _databaseMutex is held.
void FileDatabase::SetFlagHook(std::function<void(uint32_t)> hook) {
  KivMutexLock lock(_databaseMutex);
  _flagHook = std::move(hook);
}

bool FileDatabase::shutdownRequested() { return _owner && _owner->GetMustShutdownFlag(); }

// Guards each step of an update. A failed group commit drops the session, so the steps that the
// scanner still makes after it end here with false.
bool FileDatabase::checkUpdateOpen() {
  if (!_isInitialized) {
    KIV_ERROR("FileDatabase: update before the database is initialised");
    return false;
  }
  if (!_update) {
    KIV_ERROR("FileDatabase: update step with no full update open");
    return false;
  }
  return true;
}

// The counter is one of the two pending ones. True means the revision is full and the caller has
// to close it: with a limit of 500 and 300 additions, the 200th deletion gives true.
// _pendingChanges is not cleared by that close.
bool FileDatabase::countChange(uint32_t* counter) {
  ++*counter;
  _pendingChanges = true;
  return _pendingAdditions + _pendingDeletions >= _maxChangePerDelta;
}

// Set by the first counted change and cleared by endUpdate(), so it also reports changes whose
// revision was closed earlier in the same update.
bool FileDatabase::HasPendingChanges() {
  KivMutexLock lock(_databaseMutex);
  return _pendingChanges;
}

// Opens the session, adopts what an earlier update left pending, and lists the live files of the
// asked kinds in _unseenFileIds. On any failure the session is dropped and *databaseWasEmpty stays
// false.
bool FileDatabase::BeginFullUpdate(bool music, bool photos, bool videos, bool* databaseWasEmpty) {
  KivMutexLock lock(_databaseMutex);
  if (databaseWasEmpty) *databaseWasEmpty = false;
  if (!_isInitialized) return false;
  if (_update) {
    // Neither update goes on: the old one is ended with its added files kept, and the caller has
    // to begin again.
    KIV_ERROR("FileDatabase::BeginFullUpdate(): a full update is already open; it is dropped");
    endUpdate();
    return false;
  }
  // Without a kind, the query for live files would end in an empty pair of brackets and fail.
  if (!music && !photos && !videos) {
    KIV_ERROR("FileDatabase::BeginFullUpdate(): no media kind to update");
    return false;
  }
  endUpdate();
  _update = std::make_unique<UpdateSession>(*GetDatabase());
  DatabaseHandle& handle = _update->handle;
  const uint32_t pending = pendingRevision();
  // The flag lets IsFileToBeScannedAndInserted() skip its lookup for every file of a first scan.
  // It needs both a new database and an XFILES table without rows, since an update cut short may
  // have left some.
  int32_t anyFile = 0;
  if (IsNewDatabase() && handle.QueryInt("select Id from XFILES limit 1", &anyFile) && anyFile == 0)
    _databaseWasEmpty = true;

  // Leftovers of an update that was abandoned (or killed) carry the pending revision:
  // rows flagged without their deletion record get it, and all of them are counted so
  // that this update's end closes them instead of leaving them invisible.
  int32_t additions = 0;
  int32_t deletions = 0;
  // The missing records are written first, because deletions are counted from XFILEDELETIONS. If a
  // killed update left 3 added rows and 2 flagged ones, one of them without a record, that record
  // is added and the counters start at 3 and 2.
  const bool adopted =
      handle.Execute(Sql(kRecordDeletions, pending).c_str(), KIV_DB_WHERE) &&
      handle.QueryInt(Sql("select count(*) from XFILES where RevisionAdded = %u", pending).c_str(), &additions) &&
      handle.QueryInt(Sql("select count(*) from XFILEDELETIONS where RevisionDeleted = %u", pending).c_str(),
                      &deletions);
  if (!adopted) {
    KIV_ERROR("%s: SQL error", kBeginMethod);
    endUpdate();
    return false;
  }
  _pendingAdditions = static_cast<uint32_t>(additions);
  _pendingDeletions = static_cast<uint32_t>(deletions);
  if (additions + deletions > 0)
    KIV_INFO("%s: pending revision %u holds %d additions and %d deletions of an earlier update", kBeginMethod,
             pending, additions, deletions);

  // For music and videos the condition becomes "(MusicName is not null or VideoTitle is not
  // null)". Files of kinds that were not asked for stay out of the list, and so are not flagged as
  // deleted by an update that did not look for them.
  std::string sql = "select Id from XFILES where RevisionDeleted is null and (";
  const char* separator = "";
  for (const auto& [asked, term] : {std::pair{music, "MusicName is not null"}, std::pair{photos, "PhotoTitle is not null"},
                                    std::pair{videos, "VideoTitle is not null"}}) {
    if (!asked) continue;
    sql.append(separator).append(term);
    separator = " or ";
  }
  sql += ")";
  bool listed = false;
  {
    // The block ends the query before the session goes on to write or is dropped, as the statement
    // belongs to the session's connection.
    DatabaseQuery live(handle, sql.c_str());
    if (live.IsValid()) {
      while (live.Next(KIV_DB_WHERE)) _unseenFileIds.insert(_unseenFileIds.end(), static_cast<uint32_t>(live.GetColumnInt(0)));
      listed = handle.GetLastError() == SQLITE_DONE;
    }
  }
  if (!listed) {
    // A partial list would keep missing files live for ever: no update at all instead.
    KIV_ERROR("%s: SQL error", kBeginMethod);
    endUpdate();
    return false;
  }
  if (databaseWasEmpty) *databaseWasEmpty = _databaseWasEmpty;
  return true;
}

// True tells the caller to parse the file and hand it to AddFile(): it is new, or it was modified
// and its old row is now removed. False means that the row stands, that the file is empty, or that
// something failed. *fileId is written just for a row that stands, found live or revived, and is
// otherwise left as it was.
bool FileDatabase::IsFileToBeScannedAndInserted(int32_t rootId, bool newRoot, const std::string& fileHandle,
                                                uint32_t modificationTime, uint32_t size, bool isFolder,
                                                int64_t* fileId) {
  KivMutexLock lock(_databaseMutex);
  if (!checkUpdateOpen()) return false;
  // An empty file is never catalogued, not even where nothing can be found: inserted by a
  // first scan, it would only be deleted again by the next.
  if (!isFolder && size == 0) return false;
  // Nothing can be stored for such a file yet, so the lookup is spared.
  if (_databaseWasEmpty || newRoot) return true;
  // A folder is compared with time 0 and size 0 whatever the caller passes, so its own date does
  // not make it look modified; its row has to hold zeros to match.
  if (isFolder) {
    modificationTime = 0;
    size = 0;
  }
  DatabaseQuery* lookup = _update->Lookup();
  if (!lookup || !lookup->BindInt(1, rootId) ||
      !lookup->BindText(2, fileHandle.data(), static_cast<int32_t>(fileHandle.size()))) {
    KIV_ERROR("%s: SQL error", kLookupMethod);
    return false;
  }
  if (!lookup->Next(KIV_DB_WHERE)) {
    // The code is taken before the reset, while it is still that of Next().
    const bool failed = _update->handle.GetLastError() != SQLITE_DONE;
    lookup->Reset();
    if (failed) KIV_ERROR("%s: SQL error", kLookupMethod);
    return !failed;  // no row: a new file
  }
  // Every column is copied out here, since the row is gone once the statement is reset.
  const int32_t id = lookup->GetInt("Id");
  const int32_t revisionAdded = lookup->GetInt("RevisionAdded");
  const bool live = lookup->IsNull("RevisionDeleted");
  // The arguments are cast to the type that GetInt() gives, so a size of 3000000000 is compared as
  // -1294967296.
  const bool unchanged = lookup->GetInt("IsFolder") == (isFolder ? 1 : 0) &&
                         lookup->GetInt("Size") == static_cast<int32_t>(size) &&
                         lookup->GetInt("DateModified") == static_cast<int32_t>(modificationTime);
  const int32_t mediaType = lookup->GetInt("MediaType");
  // Ends the read at once: the connection writes next, and a statement left open would
  // hold on to its snapshot of the file.
  lookup->Reset();

  // Struck off the list, or EndFullUpdate() would flag the file as deleted. This is the usual path
  // of a repeated scan, and it writes nothing.
  if (unchanged && live) {
    _unseenFileIds.erase(static_cast<uint32_t>(id));
    if (fileId) *fileId = id;
    return false;
  }
  if (unchanged) return undeleteFile(id, revisionAdded, rootId, fileHandle, fileId);
  return removeModifiedFile(id, revisionAdded, live, mediaType, rootId, fileHandle);
}

// Revives a soft-deleted row as if it were a new file, with a fresh id and the pending revision.
// Deltas pick files by RevisionAdded, so the move is what brings the file to requesters again,
// while the deletion record of the old id stays valid. The result is false on success too, because
// the caller then has nothing to parse.
bool FileDatabase::undeleteFile(int32_t id, int32_t revisionAdded, int32_t rootId, const std::string& fileHandle,
                                int64_t* fileId) {
  // SQLite does not nest transactions, so an open group has to be committed before this one
  // begins.
  if (!commitGroup(kLookupMethod)) return false;
  DatabaseHandle& handle = _update->handle;
  // The three changes stand or fall together: a fresh id without its row (or the old
  // revision's count without the row moving) would spoil the bookkeeping.
  int32_t newId = 0;
  // With 41 in sqlite_sequence, the first statement makes it 42, the row moves from its old id to
  // 42, and the next insert gets 43. The row no longer belongs to the revision that first added
  // it, so that revision's Additions drops by one.
  const bool undeleted =
      handle.BeginTransaction() &&
      handle.Execute("update sqlite_sequence set seq = seq + 1 where name = 'XFILES' ", KIV_DB_WHERE) &&
      handle.Execute(Sql("update XFILES set  Id = (select seq from sqlite_sequence where name = 'XFILES'),  "
                         "RevisionAdded = %u,  RevisionDeleted = null  where Id == %d ",
                         pendingRevision(), id)
                         .c_str(),
                     KIV_DB_WHERE) &&
      handle.Execute(Sql("update REVISIONS set Additions = Additions - 1 where Revision == %d ", revisionAdded).c_str(),
                     KIV_DB_WHERE) &&
      handle.QueryInt(kSelectSequence, &newId) && handle.CommitTransaction();
  if (!undeleted) {
    // Asked first, because a failed BEGIN leaves no transaction and SQLite ends some failed ones
    // by itself.
    if (handle.InTransaction()) handle.RollbackTransaction();
    KIV_ERROR("%s: SQL error", kLookupMethod);
    return false;
  }
  KIV_DEBUG("%s: Undeleted entry for file <%d,%s> old id=%d", kLookupMethod, rootId, LogText(fileHandle).Get(), id);
  // The revision is closed here just when this change filled it. The new id is handed out unless
  // that close fails.
  const bool closed = !countChange(&_pendingAdditions) || closePendingRevision();
  if (fileId && closed) *fileId = newId;
  return false;  // the row stands with its metadata: nothing to parse
}

// Takes the old row away so that AddFile() can insert the new version under the same root and
// handle, with a new id. To requesters a modified file is thus a deletion and an addition. True
// lets the caller go on to parse the file.
bool FileDatabase::removeModifiedFile(int32_t id, int32_t revisionAdded, bool live, int32_t mediaType,
                                      int32_t rootId, const std::string& fileHandle) {
  // The group ends here because the record and the removal need a transaction of their own.
  if (!commitGroup(kLookupMethod)) return false;
  DatabaseHandle& handle = _update->handle;
  // A soft-deleted row already has its record. The record and the removal go together,
  // or a failed removal would leave a live row that buddies were told is gone.
  const bool removed =
      handle.BeginTransaction() &&
      (!live || handle.Execute(Sql("insert into XFILEDELETIONS (XFileId, RevisionAdded, RevisionDeleted, MediaType) "
                                   "values(%d, %d, %u, %d) ",
                                   id, revisionAdded, pendingRevision(), mediaType)
                                   .c_str(),
                               KIV_DB_WHERE)) &&
      handle.Execute(Sql("delete from XFILES where Id = %d", id).c_str(), KIV_DB_WHERE) && handle.CommitTransaction();
  if (!removed) {
    if (handle.InTransaction()) handle.RollbackTransaction();
    KIV_ERROR("%s: SQL error", kLookupMethod);
    return false;
  }
  // A row that was soft-deleted before was counted when it was flagged, and it is not in
  // _unseenFileIds, which was filled with live rows.
  if (live) {
    countChange(&_pendingDeletions);
    _unseenFileIds.erase(static_cast<uint32_t>(id));
  }
  KIV_DEBUG("%s: Deleted entry for modified file <%d,%s> id=%d", kLookupMethod, rootId, LogText(fileHandle).Get(), id);
  // The new version is added after this close and so falls into a later revision than the removal.
  if (_pendingAdditions + _pendingDeletions < _maxChangePerDelta) return true;
  return closePendingRevision();
}

// Takes over the entry and gives the id of its row, or 0 on failure. The tag texts are cut before
// the insert, so the stored row and the estimate added to _pendingBytes agree. An insert that
// fails is not counted, and the files added to the group before it stay.
int64_t FileDatabase::AddFile(int32_t rootId, const std::string& fileHandle, std::unique_ptr<XFile> file) {
  KivMutexLock lock(_databaseMutex);
  if (!checkUpdateOpen()) return 0;
  if (!file) {
    KIV_ERROR("FileDatabase::AddFile(): no file entry to add");
    return 0;
  }
  if (!beginGroup()) return 0;
  if (const int cut = BoundIndexedTexts(*file); cut > 0) {
    KIV_INFO("FileDatabase::AddFile(): %d tag texts of <%s> cut to %zu bytes", cut, LogText(fileHandle).Get(),
             kMaxIndexedTextBytes);
  }
  const int64_t id = insertXFile(*file, rootId, fileHandle, pendingRevision());
  if (id <= 0) return 0;
  _pendingBytes += EstimatedDeltaBytes(*file);
  const bool full = countChange(&_pendingAdditions);
  // Either limit closes the revision, the number of changes or the estimated bytes. The close
  // commits the open group as well, so the check of the group's size and age is not needed on this
  // path.
  if (full || _pendingBytes >= kMaxDeltaBytes) return closePendingRevision() ? id : 0;
  // Grouped: one commit (its locks and log writes) for many files; a group is kept short
  // so that readers soon see what was added.
  if (++_update->groupChanges >= kGroupChanges ||
      std::chrono::steady_clock::now() - _update->groupStart >= kGroupAge) {
    // A failed commit takes this file's row with it, so its id must not be given out.
    if (!commitGroup("FileDatabase::AddFile()")) return 0;
  }
  return id;
}

// Does nothing when a group is open, so the count and the age belong to the group's first file.
// The caller must have checked that a session exists.
bool FileDatabase::beginGroup() {
  DatabaseHandle& handle = _update->handle;
  if (handle.InTransaction()) return true;
  if (!handle.BeginTransaction()) {
    KIV_ERROR("FileDatabase: SQL error on BEGIN TRANSACTION of a group of files");
    return false;
  }
  _update->groupChanges = 0;
  _update->groupStart = std::chrono::steady_clock::now();
  return true;
}

// True when no transaction is open, so callers can use it as a plain step before they write
// elsewhere. On false after a failed commit, endUpdate() has destroyed the session: the caller
// must not touch _update or its statements any more.
bool FileDatabase::commitGroup(const char* method) {
  if (!_update || !_update->handle.InTransaction()) return true;
  DatabaseHandle& handle = _update->handle;
  _update->groupChanges = 0;
  if (handle.CommitTransaction()) return true;
  // The group's rows are gone while the counts still hold them: the update cannot go on.
  // What it committed before stays; the next update adopts it.
  KIV_ERROR("%s: SQL error on COMMIT of a group of files; the update is given up", method);
  if (handle.InTransaction()) handle.RollbackTransaction();
  endUpdate();
  return false;
}

int64_t FileDatabase::insertXFile(const XFile& file, int32_t rootId, const std::string& fileHandle,
                                  uint32_t revision) {
  // One kind selects both the prepared statement and the values bound to it; they have to agree,
  // as each slot has its own parameters.
  const int mediaType = file.GetMediaType();
  DatabaseStatement* insert = _update->Insert(mediaType);
  const bool inserted =
      insert &&
      BindXFileInsert(*insert, mediaType, file, rootId, fileHandle, static_cast<int32_t>(revision), _update->texts) &&
      insert->Execute(KIV_DB_WHERE);
  // Ready for the next file, also after a failed step (a statement is bound only after
  // a reset).
  if (insert) insert->Reset();
  if (!inserted) {
    KIV_ERROR("insertXFile(): SQL error");
    return 0;
  }
  // SQLite keeps this id per connection, so it has to be read from the session's handle before
  // anything else is inserted there.
  return _update->handle.GetLastInsertRowId();
}

// Turns the pending changes into a revision: it removes playlist items of deleted files, writes
// the REVISIONS row and commits both with the open group. Deletions need their XFILEDELETIONS
// records beforehand, as the playlist cleanup reads the ids from there.
bool FileDatabase::closePendingRevision() {
  if (!checkUpdateOpen()) return false;
  // No changes make no revision; just the open group, if there is one, is committed.
  if (_pendingAdditions == 0 && _pendingDeletions == 0) return commitGroup(kCloseMethod);
  // The revision's row commits with the last of its files. A failed statement undoes
  // itself: the group's files stay, with the counters, for the next close.
  if (!beginGroup()) return false;
  DatabaseHandle& handle = _update->handle;
  const uint32_t pending = pendingRevision();
  if (_pendingDeletions > 0 &&
      !handle.Execute(Sql("delete from LISTITEMS where XFileId in (select XFileId from XFILEDELETIONS where "
                          "RevisionDeleted == %u)",
                          pending)
                          .c_str(),
                      KIV_DB_WHERE)) {
    KIV_ERROR("closePendingRevision(): SQL error when updating playlist items");
    return false;
  }
  if (!handle.Execute(
          Sql(kInsertRevision, pending, _pendingAdditions, _pendingDeletions, 0, 0, 0, 0, NowSeconds()).c_str(),
          KIV_DB_WHERE)) {
    KIV_ERROR("closePendingRevision(): SQL error inserting new revision");
    return false;
  }
  if (!commitGroup(kCloseMethod)) return false;
  // Raised after the commit, so no reader is offered a revision whose row might still be lost. The
  // counters are cleared after it for the same reason.
  _revision = pending;
  KIV_INFO("Database REVISION updated to %u: xfile: +%u -%u", _revision, _pendingAdditions, _pendingDeletions);
  _pendingAdditions = 0;
  _pendingDeletions = 0;
  _pendingBytes = 0;
  return true;
}

// Whatever is still in _unseenFileIds was not met by the scan and is flagged as deleted. The order
// is fixed: commit the last group, flag, record, close. A scan that was not completed should end
// with AbortFullUpdate(), because here each file it did not reach would count as gone.
bool FileDatabase::EndFullUpdate() {
  KivMutexLock lock(_databaseMutex);
  if (!checkUpdateOpen()) return false;
  if (!commitGroup(kEndMethod)) return false;
  bool result = flagUnseenFiles();
  // What was flagged is recorded and closed even when a shutdown cut the flagging short:
  // no later update would give those rows their records, and buddies would never learn
  // of the deletions.
  if (result && _pendingAdditions + _pendingDeletions > 0) result = recordPendingDeletions(kEndMethod) && closePendingRevision();
  // A shutdown may have left files unflagged, so the update is not reported as complete even when
  // its last revision was closed.
  if (shutdownRequested()) result = false;
  // Also right after a failed commit that has dropped the session already, since endUpdate() copes
  // with there being none.
  endUpdate();
  return result;
}

// Runs with no group open, so each flag commits by itself. If the process ends midway, the flagged
// rows carry the pending revision without a record, which is the state BeginFullUpdate() repairs.
bool FileDatabase::flagUnseenFiles() {
  DatabaseStatement* flag = _update->Flag();
  if (!flag) {
    KIV_ERROR("%s: SQL error", kEndMethod);
    return false;
  }
  while (!_unseenFileIds.empty() && !shutdownRequested()) {
    const uint32_t id = *_unseenFileIds.begin();
    // The pending revision is read anew for each file, because a close further down in this loop
    // moves it on.
    if (!flag->BindInt(1, static_cast<int32_t>(pendingRevision())) || !flag->BindInt(2, static_cast<int32_t>(id))) {
      KIV_ERROR("%s: SQL error on Bind()", kEndMethod);
      return false;
    }
    if (!flag->Execute(KIV_DB_WHERE)) {
      KIV_ERROR("%s: SQL error on Execute()", kEndMethod);
      return false;
    }
    // A row that no longer exists changes nothing and must not be counted as a deletion.
    const bool flagged = _update->handle.GetChanges() > 0;
    if (!flag->Reset()) {
      KIV_ERROR("%s: SQL error on Reset", kEndMethod);
      return false;
    }
    // Removed once the flag has been written; the loop takes the first id each time and would
    // otherwise not advance.
    _unseenFileIds.erase(_unseenFileIds.begin());
    if (_flagHook) _flagHook(id);
    // A full revision is closed in the middle of the list, its records written first, so that a
    // large removal spreads over several revisions of bounded size.
    if (flagged && countChange(&_pendingDeletions) &&
        !(recordPendingDeletions(kEndMethod) && closePendingRevision()))
      return false;
  }
  return true;
}

// One insert serves the whole batch. Rows that have their record are passed over, so running it
// again adds nothing, and files taken out by removeModifiedFile() have no row left to select.
bool FileDatabase::recordPendingDeletions(const char* method) {
  const std::string sql = Sql(kRecordDeletions, pendingRevision());
  KIV_DEBUG("%s: sql=%s", method, sql.c_str());
  if (_update->handle.Execute(sql.c_str(), KIV_DB_WHERE)) return true;
  KIV_ERROR("%s: SQL error", method);
  return false;
}

// Nothing is flagged as deleted. Files added since the last close stay in the table under the
// pending revision, out of reach of deltas, until a later update adopts and closes them.
void FileDatabase::AbortFullUpdate() {
  KivMutexLock lock(_databaseMutex);
  endUpdate();
}

// Works with or without a session, so it also serves as a plain reset before an update. The caller
// holds _databaseMutex.
void FileDatabase::endUpdate() {
  // An update dropped midway keeps the files it added: a later update closes them.
  if (_update && _update->handle.InTransaction() && !_update->handle.CommitTransaction()) {
    KIV_ERROR("FileDatabase: SQL error on COMMIT of the last group of files");
    if (_update->handle.InTransaction()) _update->handle.RollbackTransaction();
  }
  // The counters may be cleared although rows of the pending revision remain, because
  // BeginFullUpdate() counts them again from the tables.
  _pendingAdditions = 0;
  _pendingDeletions = 0;
  _pendingBytes = 0;
  _pendingChanges = false;
  _databaseWasEmpty = false;
  _update.reset();
  _unseenFileIds.clear();
}

// Deletes all live files of one shared root in a single revision, over a connection of its own, so
// it works whether or not an update is open. The steps share one transaction; a failure in between
// returns at once and the end of the handle rolls back.
bool FileDatabase::RootDeletionUpdate(const RootEntry& root) {
  KivMutexLock lock(_databaseMutex);
  if (!_isInitialized) return false;
  // Another connection writes next: an open group would hold the file's write lock.
  if (!commitGroup(kRootDeletionMethod)) return false;
  DatabaseHandle handle(*GetDatabase());
  const int32_t rootId = getRootIdByDirectory(handle, root);
  if (rootId == 0) {
    KIV_ERROR("%s: could not find deleted root <%s> and type %d", kRootDeletionMethod, LogText(root.directory).Get(),
              root.type);
    return false;
  }
  if (!handle.BeginTransaction()) {
    KIV_ERROR("%s: SQL error on BEGIN TRANSACTION", kRootDeletionMethod);
    return false;
  }
  const uint32_t revision = pendingRevision();
  // Rows an update flagged for this revision without recording them (it was killed)
  // are recorded with it.
  if (!handle.Execute(Sql(kRecordDeletions, revision).c_str(), KIV_DB_WHERE)) {
    KIV_ERROR("%s: SQL error", kRootDeletionMethod);
    return false;
  }
  // Read before the next statement, since it tells of the last one run.
  const int32_t recovered = handle.GetChanges();
  // The records have to be written before the rows are flagged. Both statements pick the root's
  // files by "RevisionDeleted is null", and after the flagging this one would find none.
  const std::string record =
      Sql("insert into XFILEDELETIONS (XFileId, RevisionAdded, RevisionDeleted, MediaType) select Id, "
          "RevisionAdded, %u, " KIV_ROW_MEDIA_KIND " from XFILES where RootId = %d and RevisionDeleted is null ",
          revision, rootId);
  KIV_DEBUG("%s: sql=%s", kRootDeletionMethod, record.c_str());
  if (!handle.Execute(record.c_str(), KIV_DB_WHERE)) {
    KIV_ERROR("%s: SQL error", kRootDeletionMethod);
    return false;
  }
  if (!handle.Execute(
          Sql("update XFILES set RevisionDeleted = %u where RootId == %d and RevisionDeleted is null ", revision, rootId)
              .c_str(),
          KIV_DB_WHERE)) {
    KIV_ERROR("%s: SQL error", kRootDeletionMethod);
    return false;
  }
  const int32_t deletionCount = handle.GetChanges();
  KIV_ASSERT(deletionCount > 0);
  // Selecting by the revision rather than by the root also covers the playlist items of the
  // recovered rows.
  if (!handle.Execute(
          Sql("delete from LISTITEMS where XFileId in (select Id from XFILES where RevisionDeleted = %u)", revision)
              .c_str(),
          KIV_DB_WHERE)) {
    KIV_ERROR("%s: SQL error when updating playlist items", kRootDeletionMethod);
    return false;
  }
  // The count covers both groups: 40 files of the root and 2 recovered rows give 42 deletions,
  // matching the records that a delta over this revision reads.
  if (!handle.Execute(Sql(kInsertRevision, revision, 0u, static_cast<uint32_t>(deletionCount + recovered), 0, 0, 0,
                          0, NowSeconds())
                          .c_str(),
                      KIV_DB_WHERE)) {
    KIV_ERROR("%s: SQL error when inserting new revision", kRootDeletionMethod);
    return false;
  }
  // The root is marked, not removed. AddRootDirectory() can then take up the same id again, and
  // the soft-deleted files that carry it can be revived when they are found unchanged.
  if (!handle.Execute(Sql("update ROOTS set Deleted = 1 where Id == %d", rootId).c_str(), KIV_DB_WHERE)) {
    KIV_ERROR("%s: SQL error", kRootDeletionMethod);
    return false;
  }
  if (!handle.CommitTransaction()) {
    KIV_ERROR("%s: SQL error on COMMIT", kRootDeletionMethod);
    return false;
  }
  _revision = revision;
  KIV_INFO("Database REVISION updated to %u after root deletion: xfile +0 -%d", _revision, deletionCount);
  return true;
}

// Shares a directory, either by clearing the mark on its earlier row or by inserting a new one.
// *undeleted is set on success alone; true means that the root had a row before and may have file
// rows under its id, which a scan then has to look up.
bool FileDatabase::AddRootDirectory(const RootEntry& root, bool* undeleted) {
  KivMutexLock lock(_databaseMutex);
  if (!commitGroup("FileDatabase::AddRootDirectory()")) return false;
  if (!_isInitialized) return false;
  if (root.directory.empty()) {
    KIV_ERROR("FileDatabase::AddRootDirectory(): cannot add empty directory");
    return false;
  }
  DatabaseHandle handle(*GetDatabase());
  int32_t id = 0;
  bool deleted = false;
  bool found = false;
  {
    // The directory is text from outside and is bound; the type is an integer and may be formatted
    // in. The block ends the query before the same connection writes.
    DatabaseQuery query(handle, Sql("select * from ROOTS where Directory == ? and RootType == %d", root.type).c_str());
    if (!query.IsValid() || !query.BindText(1, root.directory.data(), static_cast<int32_t>(root.directory.size()))) {
      KIV_ERROR("FileDatabase::AddRootDirectory(): SQL error");
      return false;
    }
    found = query.Next(KIV_DB_WHERE);
    // Told apart from a plain "not found", since inserting after a failed read could give the
    // directory a second row.
    if (!found && handle.GetLastError() != SQLITE_DONE) {
      KIV_ERROR("FileDatabase::AddRootDirectory(): SQL error");
      return false;
    }
    if (found) {
      id = query.GetInt("Id");
      deleted = query.GetInt("Deleted") != 0;
    }
  }
  if (found) {
    // Logged and then treated like a deleted root: the update below sets a value that is already
    // there.
    if (!deleted) KIV_ERROR("FileDatabase::AddRootDirectory(): root %d is shared already, not deleted", id);
    if (!handle.Execute(Sql("update ROOTS set Deleted = 0 where Id == %d ", id).c_str(), KIV_DB_WHERE)) {
      KIV_ERROR("FileDatabase::AddRootDirectory(): SQL error on update");
      return false;
    }
  } else {
    DatabaseStatement insert(handle,
                             Sql("insert into ROOTS (Directory,RootType,Deleted) values(?,%d,0)", root.type).c_str());
    if (!insert.IsValid() || !insert.BindText(1, root.directory.data(), static_cast<int32_t>(root.directory.size())) ||
        !insert.Execute(KIV_DB_WHERE)) {
      KIV_ERROR("FileDatabase::AddRootDirectory(): SQL error on insert");
      return false;
    }
  }
  if (undeleted) *undeleted = found;
  return true;
}

// Gives 0 both when no live root matches and when the query fails. No root has that id, as SQLite
// counts autoincrement ids from 1.
int32_t FileDatabase::getRootIdByDirectory(DatabaseHandle& handle, const RootEntry& root) {
  DatabaseQuery query(handle,
                      Sql("select * from ROOTS where Directory == ? and RootType == %d and Deleted == 0", root.type).c_str());
  if (query.IsValid() && query.BindText(1, root.directory.data(), static_cast<int32_t>(root.directory.size())) &&
      query.Next(KIV_DB_WHERE))
    return query.GetInt("Id");
  KIV_INFO("LocalFileDatabase::GetRootIdByDirectory(): failed to retrieve root directory for <%s> and type %d",
           LogText(root.directory).Get(), root.type);
  return 0;
}

// Soft-deleted rows are left out, but rows of the pending revision count, so during a scan the
// number can run ahead of what deltas report.
int32_t FileDatabase::CountMediaFiles(int32_t kind) {
  if (kind == XMEDIA_TYPE_MUSIC)
    return countRows("select count(*) from XFILES where RevisionDeleted is null AND MusicName is not null AND fileType > 1");
  if (kind == XMEDIA_TYPE_PHOTO)
    return countRows("select count(*) from XFILES where RevisionDeleted is null AND PhotoTitle is not null AND fileType > 1");
  KIV_ERROR("FileDatabase::CountMediaFiles(): unknown media kind %d", kind);
  return 0;
}

// MediaType needs no table name, as LISTS has such a column and LISTITEMS has none.
int32_t FileDatabase::CountListItems(int32_t kind) {
  return countRows(Sql("select count(*) from LISTS join LISTITEMS on LISTS.Id = LISTITEMS.ListId where "
                       "LISTS.RevisionDeleted is null and LISTITEMS.RevisionDeleted is null and MediaType = %d",
                       kind));
}

// Commits the open group first, because this count runs over another connection, which sees
// committed rows alone. Should that commit fail, the update is dropped and the count goes on with
// what is stored. The result is 0 before initialisation.
int32_t FileDatabase::countRows(const std::string& sql) {
  KivMutexLock lock(_databaseMutex);
  commitGroup("FileDatabase::countRows()");
  if (!_isInitialized) {
    KIV_ERROR("FileDatabase: count before the database is initialised");
    return 0;
  }
  DatabaseHandle handle(*GetDatabase());
  int32_t count = 0;
  handle.QueryInt(sql.c_str(), &count);
  return count;
}

// Reads the row on which the handle's current query stands, so the caller has to have run the
// query and moved it to a row.
bool FileDatabase::ReadXFile(DatabaseHandle& handle, XFile& file) {
  DatabaseQuery* row = handle.GetQuery();
  if (!row || !row->HasRow()) {
    KIV_ERROR("FileDatabase::ReadXFile(): the query has no current row");
    return false;
  }
  ReadXFileRow(*row, file);
  return true;
}

// A start beyond the current revision is logged but accepted: GetDeltaEndRevision() then answers
// with the current one, which is not after the start, and the delta carries its header alone.
bool FileDatabase::checkDeltaStart(uint32_t fromRevision) {
  if (!_isInitialized) {
    KIV_ERROR("FileDatabase: delta read before the database is initialised");
    return false;
  }
  if (fromRevision > _revision)
    KIV_ERROR("FileDatabase: delta read from revision %u, beyond the current revision %u", fromRevision, _revision);
  return true;
}

// Starts from a fresh delta, so lists left from an earlier use are gone. The end revision is
// provisional; ReadDeltaFromDatabase() lowers it when the changes do not fit.
void FileDatabase::fillDeltaHeader(XFileSetDelta& delta, uint32_t fromRevision) {
  delta = XFileSetDelta();
  delta.server = _ownIdentity;
  delta.databaseSignature = GetDatabaseSignature();
  delta.fromRevision = fromRevision;
  delta.currentRevision = _revision;
  delta.toRevision = _revision;
  delta.hasMoreDelta = false;
}

// With a limit of 500, start 10, current 14 and revisions of 200, 250 and 100 changes, the sums
// run 200, 450, 550: the third is cut and the answer is 12. Had revision 11 held 900 changes, the
// answer would be 11. The query replaces the handle's current one, and the caller holds
// _databaseMutex.
uint32_t FileDatabase::GetDeltaEndRevision(DatabaseHandle& handle, uint32_t fromRevision) {
  if (!_isInitialized) KIV_ERROR("FileDatabase::GetDeltaEndRevision(): the database is not initialised");
  if (fromRevision > _revision)
    KIV_ERROR("FileDatabase::GetDeltaEndRevision(): start revision %u beyond the current revision %u", fromRevision,
              _revision);
  // At most one revision left (or a start beyond the end, which carries nothing): that
  // one, whatever its size.
  if (fromRevision >= _revision || _revision - fromRevision <= 1) return _revision;

  // Cut after the last revision that keeps the sum within the limit; a first revision
  // larger than the limit is carried alone.
  uint32_t toRevision = 0;
  uint64_t changes = 0;
  bool read = handle.Query("select * from REVISIONS where Revision >= ? and Revision <= ? order by Revision") &&
              handle.GetQuery()->BindInt64(1, int64_t{fromRevision} + 1) &&
              handle.GetQuery()->BindInt64(2, _revision);
  bool cut = false;
  while (read && !cut && handle.Next(KIV_DB_WHERE)) {
    for (const char* column : {"Additions", "PlaylistAdditions", "PlaylistItemAdditions", "Deletions",
                               "PlaylistDeletions", "PlaylistItemDeletions"})
      changes += static_cast<uint32_t>(handle.GetInt(column));
    cut = changes > _maxChangePerDelta;
    // The second condition admits an oversized first revision; without it the delta would end
    // where it starts and the requester could not advance.
    if (!cut || toRevision == 0) toRevision = static_cast<uint32_t>(handle.GetInt64("Revision"));
  }
  // After a cut the query was left before its end on purpose, so SQLITE_DONE is expected just of a
  // loop that ran out of rows. If an error came after some revisions, the end reached so far is
  // still used: they were read in order and fit the limit.
  if (read && !cut && handle.GetLastError() != SQLITE_DONE) read = false;
  if (handle.GetQuery()) handle.EndQuery();
  if (!read) KIV_ERROR("FileDatabase::GetDeltaEndRevision(): SQL error");
  if (toRevision == 0) {
    // No revision row read: one revision at a time, so that the requester still moves on
    // instead of asking again from 0.
    KIV_ERROR("FileDatabase::GetDeltaEndRevision(): no revision row after %u; one revision at a time",
              fromRevision);
    toRevision = fromRevision + 1;
  }
  if (toRevision <= fromRevision)
    KIV_ERROR("FileDatabase::GetDeltaEndRevision(): end revision %u not after start revision %u", toRevision,
              fromRevision);
  if (toRevision > _revision)
    KIV_ERROR("FileDatabase::GetDeltaEndRevision(): end revision %u beyond the current revision %u", toRevision,
              _revision);
  return toRevision;
}

// Gives the header without any lists. From revision 5 with 9 current, the delta ends at 9 when
// toCurrent is set, and at 5 otherwise; hasMoreDelta is false in both cases.
bool FileDatabase::ReadRevisionOnlyDelta(XFileSetDelta& delta, uint32_t fromRevision, bool toCurrent) {
  KivMutexLock lock(_databaseMutex);
  if (!checkDeltaStart(fromRevision)) return false;
  fillDeltaHeader(delta, fromRevision);
  if (!toCurrent) delta.toRevision = delta.fromRevision;
  return true;
}

// Finds the end revision by the number of changes, reads the added files, lowers the end if they
// take too many bytes, then reads deletions and playlists up to that end. False means that some
// read failed; the delta then holds what the others gave.
bool FileDatabase::ReadDeltaFromDatabase(XFileSetDelta& delta, uint32_t fromRevision, uint32_t revisionAtFirstDelta,
                                         uint32_t mediaTypes) {
  // Taken before the lock, so the logged time includes the wait for the mutex.
  const uint32_t start = kiv_get_time_ms();
  KivMutexLock lock(_databaseMutex);
  if (!checkDeltaStart(fromRevision)) return false;
  fillDeltaHeader(delta, fromRevision);
  DatabaseHandle handle(*GetDatabase());
  uint32_t toRevision = GetDeltaEndRevision(handle, fromRevision);
  delta.toRevision = toRevision;
  delta.hasMoreDelta = toRevision < _revision;
  // Nothing lies between the two revisions, and the header is the whole answer.
  if (toRevision <= fromRevision) return true;

  // Every value from the request is bound: only the media filter is text, made of fixed
  // pieces chosen by the bits.
  const int64_t from = fromRevision;
  const int64_t after = revisionAtFirstDelta;
  bool ok = true;
  const std::string filter = AddedFileFilter(mediaTypes);
  // An empty filter skips the added files; deletions and playlists are still read.
  if (!filter.empty()) {
    const std::string sql = "select * from XFILES where RevisionAdded > ? and RevisionAdded <= ? and RevisionDeleted "
                            "is null and ( " + filter + " )";
    // Each file's revision, and the estimated bytes of each revision's files.
    std::vector<uint32_t> revisions;
    // The query gives no order, so the bytes are summed by revision instead of cutting at the row
    // where the limit is passed. The vector above runs parallel to addedFiles.
    std::map<uint32_t, uint64_t> bytes;
    ok = ForEachRow(handle, sql.c_str(), {from, int64_t{toRevision}}, [&](DatabaseQuery& row) {
      if (!delta.addedFiles) delta.addedFiles.emplace();
      XFile& file = delta.addedFiles->emplace_back();
      ReadXFileRow(row, file);
      // Indexed before texts were bounded: cut as they are now.
      BoundIndexedTexts(file);
      revisions.push_back(static_cast<uint32_t>(row.GetInt64("RevisionAdded")));
      bytes[revisions.back()] += EstimatedDeltaBytes(file);
    });
    const uint32_t cutTo = ByteBoundEnd(bytes, fromRevision, toRevision);
    if (cutTo < toRevision) {
      KIV_INFO("%s: from %u, the files up to revision %u take more than %" PRIu64 " bytes: the delta ends at %u",
               kReadDeltaMethod, fromRevision, toRevision, kMaxDeltaBytes, cutTo);
      // Whole revisions are dropped, not single files: the next delta starts after cutTo, and a
      // file left out of a revision already reported would not be sent again.
      std::vector<XFile> kept;
      for (size_t i = 0; i < revisions.size(); ++i) {
        if (revisions[i] <= cutTo) kept.push_back(std::move((*delta.addedFiles)[i]));
      }
      delta.addedFiles = std::move(kept);
      // Lowered before the queries below, which must stop at the same revision. Otherwise changes
      // of later revisions would go out here and once more with the next delta.
      toRevision = cutTo;
      delta.toRevision = toRevision;
      delta.hasMoreDelta = true;
    }
  }
  const int64_t to = toRevision;
  for (const DeletionWindow& window : kDeletionWindows) {
    auto appendId = [&](DatabaseQuery& row) {
      AppendTo(delta.*window.list, static_cast<uint32_t>(row.GetColumnInt(0)));
    };
    // The read stands before "&& ok", so that a failure in one list does not keep the others from
    // being read. The values follow the order F, T, A, F and the media types.
    ok = (window.byMediaType ? ForEachRow(handle, window.sql, {from, to, after, from, int64_t{mediaTypes}}, appendId)
                             : ForEachRow(handle, window.sql, {from, to, after, from}, appendId)) &&
         ok;
  }
  // Playlists go out whatever media types were asked for, as the filter for files is not applied
  // here.
  ok = ForEachRow(handle, "select * from LISTS where RevisionAdded > ? and RevisionAdded <= ? and RevisionDeleted is null",
                  {from, to},
                  [&](DatabaseQuery& row) {
                    XPlaylist list;
                    list.id = static_cast<uint32_t>(row.GetInt("Id"));
                    list.name = row.GetText("Name");
                    list.collectionType = row.GetInt("CollectionType");
                    AppendTo(delta.addedPlaylists, std::move(list));
                  }) &&
       ok;
  ok = ForEachRow(handle,
                  "select * from LISTITEMS where RevisionAdded > ? and RevisionAdded <= ? and RevisionDeleted is null",
                  {from, to},
                  [&](DatabaseQuery& row) {
                    AppendTo(delta.addedPlaylistItems,
                             XPlaylistItem(static_cast<uint32_t>(row.GetInt("Id")),
                                           static_cast<uint32_t>(row.GetInt("ListId")),
                                           static_cast<uint32_t>(row.GetInt("XFileId"))));
                  }) &&
       ok;
  KIV_INFO("%s: from %u to %u (current %u) -- xfile: +%d -%d -- pl: +%d -%d -- plitem: +%d -%d -- %u ms",
           kReadDeltaMethod, fromRevision, toRevision, _revision, SizeOf(delta.addedFiles),
           SizeOf(delta.deletedFileIds), SizeOf(delta.addedPlaylists), SizeOf(delta.deletedPlaylistIds),
           SizeOf(delta.addedPlaylistItems), SizeOf(delta.deletedPlaylistItemIds), kiv_get_time_ms() - start);
  return ok;
}

// The mutex is held within the calls that check and read, not across them. Serialising and
// encrypting a large delta therefore does not block the scan or other requests, and works on the
// delta's own data.
bool FileDatabase::answerDelta(XmlMessageBuffer& buffer, uint32_t fromRevision, const KivCrypto::Key* key,
                               const std::function<bool(XFileSetDelta&, uint32_t)>& read) {
  if (!IsInitialized()) {
    KIV_ERROR("FileDatabase: delta answer before the database is initialised");
    return false;
  }
  const uint32_t current = GetRevision();
  // A start this database has not reached cannot be continued from, so the requester gets the
  // catalogue from the beginning.
  if (fromRevision > current) {
    KIV_WARNING("Unexpected delta from revision %u requested (current revision is %u)", fromRevision, current);
    fromRevision = 0;
  }
  XFileSetDelta delta;
  // A failed read still answers with what it holds: the requester sees the header.
  read(delta, fromRevision);
  if (delta.fromRevision > delta.toRevision)
    KIV_ERROR("FileDatabase: delta from revision %u past its end revision %u", delta.fromRevision, delta.toRevision);
  // A null key gives a plain message. The result tells whether the message was written, not
  // whether the read was complete.
  return key ? SerializeAndEncryptXmlMessage(delta, *key, buffer) : SerializeXmlMessage(delta, buffer);
}

// The callback must use the start it is given, which answerDelta() may have set to 0, and not the
// fromRevision of the request.
bool FileDatabase::GetDelta(XmlMessageBuffer& buffer, uint32_t fromRevision, uint32_t revisionAtFirstDelta,
                            uint32_t mediaTypes, const KivCrypto::Key* key) {
  return answerDelta(buffer, fromRevision, key, [&](XFileSetDelta& delta, uint32_t from) {
    return ReadDeltaFromDatabase(delta, from, revisionAtFirstDelta, mediaTypes);
  });
}

// Reads no files or playlists, so the revision at the first delta has no bearing on the answer.
bool FileDatabase::GetRevisionOnlyDelta(XmlMessageBuffer& buffer, uint32_t fromRevision,
                                        uint32_t /*revisionAtFirstDelta*/, const KivCrypto::Key* key, bool toCurrent) {
  return answerDelta(buffer, fromRevision, key, [&](XFileSetDelta& delta, uint32_t from) {
    return ReadRevisionOnlyDelta(delta, from, toCurrent);
  });
}
