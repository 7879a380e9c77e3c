/*
 * Keeps scaled versions of photos in an SQLite table, as image bytes or as references to image
 * files. A lookup is answered from a version of the planned size, else by scaling a larger one,
 * else from the photo itself. Callers queue photos for one background thread, which makes previews
 * and thumbnails ahead of time and, once a store has found the cache full, deletes the versions
 * unused for longest. _cacheMutex guards the table, the queue and the running size total;
 * _shutdownMutex guards the thread's sleep and is taken after _cacheMutex, not before it.
 * Initialize must succeed before images are stored or served.
 */
#include "MediaLibrary/PhotoCacheDatabase.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include "Config/ConfigManager.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Shared/KivOpt/KivLookup3.h"

namespace {

// The table must come before its index, as the statements run in this order. The index is not
// unique: one photo has several versions, and two paths may share a hash, so the lookups compare
// FilePath as well. That a version has one row is kept by findVersion running before an insert
// under the same lock.
const char* const kPhotoCacheCreateStatements[] = {
    "create table if not exists PHOTOCACHE ( Id integer primary key autoincrement not null, FileHash integer not "
    "null, FilePath text not null, DateChanged integer not null, ScaledType integer not null, ScaledWidth integer "
    "not null, ScaledHeight integer not null, ScaledSize integer not null, ThumbPath text, ImageData blob )",
    "create index if not exists FILEHASH_INDEX on PHOTOCACHE( FileHash )",
};

// Every value from outside (paths, sizes and formats a peer asked for) is a bound
// parameter; only the format set is text, made of formatted integers.
const char kSumBlobs[] = "SELECT SUM(ScaledSize) / 1024 as BlobSizeKB from PHOTOCACHE where ImageData is not null";
// Counts rows with image bytes; evict uses it as the upper bound of its steps.
const char kCountBlobs[] = "select count(*) from PHOTOCACHE where ImageData is not null";
// The format set goes between the two halves.
// The version of exactly the planned type and size: the one a listing announced.
const char kExactVersion[] =
    "select Id, ScaledSize, ThumbPath, ImageData from PHOTOCACHE where FileHash = ? and ScaledType = ? and "
    "ScaledWidth = ? and ScaledHeight = ? and FilePath = ?";
// The type is not compared, because the version found is converted again anyway. The narrowest
// comes first: for a plan of 800 x 600 with 1024 x 768 and 2048 x 1536 stored, the 1024 x 768
// version is used.
const char kLargerVersion[] =
    "select ScaledType, ThumbPath, ImageData from PHOTOCACHE where FileHash = ? and ScaledWidth >= ? and "
    "ScaledHeight >= ? and FilePath = ? order by ScaledWidth";
// The same when the photo's own size is unknown (its file is gone): a version of the type
// that fills the box on one side, or one larger on a side.
const char kBoxVersion[] =
    "select Id, ScaledSize, ThumbPath, ImageData from PHOTOCACHE where FileHash = ? and ScaledType = ? and "
    "((ScaledWidth = ? and ScaledHeight <= ?) or (ScaledWidth <= ? and ScaledHeight = ?)) and FilePath = ?";
// One side is enough here, since a photo that fills a box seldom fills both sides: for a box of
// 1024 x 1024 a stored 1024 x 768 version qualifies, which "and" would miss.
const char kLargerThanBox[] =
    "select ScaledType, ThumbPath, ImageData from PHOTOCACHE where FileHash = ? and (ScaledWidth >= ? or "
    "ScaledHeight >= ?) and FilePath = ? order by ScaledWidth";
// These five columns together identify a version; a store that finds them taken updates that row
// instead of adding a second.
const char kFindVersion[] =
    "select Id from PHOTOCACHE where FileHash = ? and ScaledType = ? and ScaledWidth = ? and ScaledHeight = ? and "
    "FilePath = ?";
// A version's bytes or its file reference: the same statements on either column.
#define KIV_PHOTOCACHE_UPDATE(assignments) \
  "update PHOTOCACHE set DateChanged = ?, ScaledSize = ?, " assignments " where Id = ?"
// Eight parameters, bound by position: the values must be passed in the order of the columns, with
// the bytes or the file path last.
#define KIV_PHOTOCACHE_INSERT(column)                                                                          \
  "insert into PHOTOCACHE ( FileHash, FilePath, DateChanged, ScaledType, ScaledWidth, ScaledHeight, ScaledSize, " \
  column ") values (?, ?, ?, ?, ?, ?, ?, ?)"
// Clearing ThumbPath matters: readExactVersion tries the file before the bytes, so a path left
// behind would win over the new image.
const char kUpdateBlob[] = KIV_PHOTOCACHE_UPDATE("ThumbPath = null, ImageData = ?");
const char kInsertBlob[] = KIV_PHOTOCACHE_INSERT("ImageData");
// Dropping the bytes takes the row out of kSumBlobs, so a file reference does not count against
// the limit.
const char kUpdateFileRef[] = KIV_PHOTOCACHE_UPDATE("ThumbPath = ?, ImageData = NULL");
const char kInsertFileRef[] = KIV_PHOTOCACHE_INSERT("ThumbPath");
// Moves the row's date to its last use, which turns the eviction by oldest date into one by least
// recent use.
const char kTouch[] = "update PHOTOCACHE set DateChanged = ? where Id = ?";
// The oldest date is sought among rows with image bytes, but the delete takes every row of that
// date. Dates are whole seconds, so one step may remove several versions, file references of the
// same second included.
const char kEvictOldest[] =
    "delete from PHOTOCACHE where DateChanged = (select MIN(DateChanged) from PHOTOCACHE where ImageData is not "
    "null)";
// Without a type or size in the condition, this removes all versions of the photo at once.
const char kForget[] = "delete from PHOTOCACHE where FileHash = ? and FilePath = ?";

const char kBlobError[] = "PhotoCacheDatabase::insertImageAsBlob(): SQL error";
const char kFileRefError[] = "PhotoCacheDatabase::insertImageFileRef(): SQL error";

// Part of the stored key: with another seed the rows already in the database would no longer be
// found by their FileHash.
constexpr uint32_t kHashSeed = 2166136261u;
constexpr int kPacerPercent = 10;
constexpr int kPacerSliceMs = 50;

int64_t PhotoCacheNowSeconds() { return kiv_get_time_ms64() / 1000; }

// The result owns what Get() returns, so the call sites use it within the same logging statement,
// before the temporary ends.
KivLoggableText PhotoCacheLogText(const KivFilePath& path) {
  return KivLoggableText(path.GetString(), static_cast<size_t>(path.GetOctetCount()));
}

// One bound parameter: an integer, a text or bytes.
struct SqlValue {
  enum Kind { kInteger, kText, kBytes };
  // Narrower integers widen to 64 bits by value, so an unsigned hash would stay positive here;
  // that is why hashes pass through Signed first.
  SqlValue(int64_t value) : kind(kInteger), integer(value) {}  // NOLINT: integers convert
  // Points at the path's own characters instead of copying them, so the path must live until the
  // statement has run.
  SqlValue(const KivFilePath& text)                             // NOLINT: paths convert
      : kind(kText), data(text.GetString()), size(text.GetOctetCount()) {}
  static SqlValue Bytes(const void* bytes, uint32_t count) {
    SqlValue value(0);
    value.kind = kBytes;
    value.data = bytes;
    value.size = static_cast<int32_t>(count);
    return value;
  }

  Kind kind;
  int64_t integer = 0;
  const void* data = nullptr;
  int32_t size = 0;
};

// Binds the values to parameters 1, 2, ... in order.
bool BindAll(DatabaseStatement& statement, std::initializer_list<SqlValue> values) {
  // A statement that failed to prepare is refused here, so callers need no check of their own
  // before binding.
  if (!statement.IsValid()) return false;
  int index = 1;
  for (const SqlValue& value : values) {
    bool bound = false;
    switch (value.kind) {
      case SqlValue::kInteger:
        bound = statement.BindInt64(index, value.integer);
        break;
      case SqlValue::kText:
        bound = statement.BindText(index, static_cast<const char*>(value.data), value.size);
        break;
      case SqlValue::kBytes:
        bound = statement.BindBlob(index, value.data, value.size);
        break;
    }
    if (!bound) return false;
    ++index;
  }
  return true;
}

// Prepares, binds and runs a statement without rows.
bool Run(DatabaseHandle& handle, const char* sql, std::initializer_list<SqlValue> values) {
  DatabaseStatement statement(handle, sql);
  return BindAll(statement, values) && statement.Execute(KIV_DB_WHERE);
}

// Hashes are stored as signed 32-bit values: 0xFFFFFFFF becomes -1 and 0x7FFFFFFF stays as it is.
// Inserts and lookups must both convert this way, or hashes from 0x80000000 up would not match
// their rows.
int64_t Signed(uint32_t hash) { return static_cast<int32_t>(hash); }

// A profile of the thread's versions: a JPEG of at most side pixels a side.
XPhotoProfile JpegProfile(uint32_t side) {
  XPhotoProfile profile;
  profile.profileName = "PhotoCacheDatabase";
  profile.maxWidth = side;
  profile.maxHeight = side;
  profile.fileFormatsSupported = {FILETYPE_JPEG};
  return profile;
}

// The whole file when it still has the size the row recorded.
std::unique_ptr<uint8_t[]> ReadImageFile(const char* name, int64_t size) {
  KivUtf8String text(name);
  if (text.GetError() != KIV_STRING_OK || text.IsEmpty() || size <= 0) return nullptr;
  KivFilePath path(text);
  struct stat record;
  // The size is the test for a file changed since it was recorded; a file rewritten with the same
  // length passes. The caller also reports the recorded size as the length of the returned buffer,
  // so the two have to agree.
  if (path.Stat(&record) != 0 || record.st_size != size) return nullptr;
  FILE* file = path.OpenFile(0, 1);
  if (!file) return nullptr;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(size)]);
  const size_t read = fread(bytes.get(), 1, static_cast<size_t>(size), file);
  fclose(file);
  // A file cut short between the size check and the read ends up here, instead of returning a
  // partly filled buffer.
  if (read != static_cast<size_t>(size)) return nullptr;
  return bytes;
}

}  // namespace

// The database path starts as the folder and gets the file name appended. Starting
// _lastEvictionTime at the present makes the first eviction wait a full interval after
// construction.
PhotoCacheDatabase::PhotoCacheDatabase(FileServer* fileServer, const KivFilePath& databaseFolder)
    : Processor("ServerPhotoCache", 1),
      _fileServer(fileServer),
      _databasePath(databaseFolder),
      _lastEvictionTime(PhotoCacheNowSeconds()),
      _pacer(kPacerPercent, kPacerSliceMs) {
  _databasePath.Append(KivFilePath(KivUtf8String(DATABASE_NAME)));
  // The pacer sleeps through pause, so a shutdown ends its sleep early, while newly queued work
  // does not.
  _pacer.SetSleepFunction([this](uint32_t ms) { pause(ms); });
}

PhotoCacheDatabase::~PhotoCacheDatabase() = default;

// Hashes the path's bytes, not the file's contents, so a photo changed in place keeps its versions
// until ForgetPhoto is called. The hash narrows the search; the path comparison in the SQL settles
// collisions.
uint32_t PhotoCacheDatabase::FileHash(const KivFilePath& path) {
  return hashlittle(path.GetString(), static_cast<size_t>(path.GetOctetCount()), kHashSeed);
}

// The configured megabytes, or the default while there is no configuration: 100 MB gives 102400
// KB. It is read on each call, so a changed setting takes effect without a restart.
uint64_t PhotoCacheDatabase::LimitKB() {
  const uint64_t mbytes =
      ThePeerConfig ? ThePeerConfig->GetXmlDefaults().ClientConfig.MaxPhotoServerCacheMBytes : DEFAULT_LIMIT_MBYTES;
  return mbytes * 1024;
}

// Nine tenths of the limit: 102400 KB gives 92160. The gap leaves room for new images, so that the
// next store does not find the cache full again at once.
uint64_t PhotoCacheDatabase::EvictionTargetKB() {
  const uint64_t limit = LimitKB();
  return limit - limit / 10;
}

// A repeated call logs an error but returns true and leaves the open database alone. The flags are
// set after the database has opened, so a failed call can be repeated.
bool PhotoCacheDatabase::Initialize() {
  KivMutexLock lock(_cacheMutex);
  if (_isInitialized) {
    KIV_ERROR("PhotoCacheDatabase::Initialize() invoked more than once!");
    return true;
  }
  if (!InitializeDatabase(_databasePath, SCHEMA_VERSION)) {
    KIV_ERROR("PhotoCacheDatabase::Initialize() failed to InitializeDatabase()");
    return false;
  }
  // Every lookup hit writes its row's date: without a synced journal per write.
  UseWriteAheadLog("PhotoCacheDatabase");
  _isInitialized = true;
  _initialized = true;
  // Called for its side effect: it fills _blobSizeKB now rather than during the first store. A
  // failure here is not fatal, as the total stays unknown and is asked for again.
  blobSizeKB();
  return true;
}

bool PhotoCacheDatabase::InitializeTables(DatabaseHandle& handle) {
  KIV_INFO("PhotoCacheDatabase::InitializeTables:  start (new database)");
  for (const char* sql : kPhotoCacheCreateStatements) {
    if (!handle.Execute(sql, KIV_DB_WHERE)) {
      KIV_ERROR("SQL error");
      return false;
    }
  }
  return true;
}

bool PhotoCacheDatabase::IsInitialized() {
  KivMutexLock lock(_cacheMutex);
  return _isInitialized;
}

// Returns -1 both before initialization and when the total cannot be read.
int64_t PhotoCacheDatabase::GetBlobSizeKB() {
  KivMutexLock lock(_cacheMutex);
  return _isInitialized ? blobSizeKB() : -1;
}

// Returns the running total and asks the database while it is unknown (negative). The caller holds
// _cacheMutex.
int64_t PhotoCacheDatabase::blobSizeKB() {
  if (_blobSizeKB >= 0) return _blobSizeKB;
  DatabaseHandle handle(*GetDatabase());
  return recomputeBlobSizeKB(handle);
}

int64_t PhotoCacheDatabase::recomputeBlobSizeKB(DatabaseHandle& handle) {
  DatabaseQuery query(handle, kSumBlobs);
  if (query.IsValid() && query.Next(KIV_DB_WHERE)) {
    // Negative values mark an unknown total, so the sum is held at 0 or above.
    _blobSizeKB = std::max<int64_t>(0, query.GetInt64("BlobSizeKB"));
  } else {
    KIV_ERROR("PhotoCacheDatabase: the size of the stored images cannot be read");
    _blobSizeKB = -1;  // asked again next time
  }
  return _blobSizeKB;
}

// The callers ignore a failure: the image is still served, and the row merely keeps its older date
// and is evicted sooner.
bool PhotoCacheDatabase::touchEntry(DatabaseHandle& handle, int64_t id) {
  return Run(handle, kTouch, {PhotoCacheNowSeconds(), id});
}

// Returns the row's id, 0 when there is no such version, or -1 on an error. Ids of this table
// start at 1, so 0 is free to mean absent.
int64_t PhotoCacheDatabase::findVersion(DatabaseHandle& handle, uint32_t hash, const KivFilePath& path,
                                        int32_t fileType, uint32_t width, uint32_t height) {
  DatabaseQuery query(handle, kFindVersion);
  if (!BindAll(query, {Signed(hash), fileType, width, height, path})) return -1;
  if (query.Next(KIV_DB_WHERE)) return query.GetInt64("Id");
  // No row can mean an empty result or a failed query. SQLITE_DONE tells that the search ran to
  // its end; otherwise -1 keeps the stores from inserting what may be a duplicate.
  return handle.GetLastError() == SQLITE_DONE ? 0 : -1;
}

// Takes the lock for outside callers; GetScaledImage and processScalingRequest already hold it and
// call storeBlob directly.
bool PhotoCacheDatabase::insertImageAsBlob(uint32_t hash, const KivFilePath& path, int32_t fileType, uint32_t width,
                                           uint32_t height, const uint8_t* bytes, uint32_t count,
                                           bool enforceLimit) {
  KivMutexLock lock(_cacheMutex);
  return storeBlob(hash, path, fileType, width, height, bytes, count, enforceLimit);
}

// Updates the version's row when it exists, else inserts one; the caller holds _cacheMutex. The
// limit is applied to new rows alone, and only when enforceLimit is set, so a replaced image is
// written even to a full cache.
bool PhotoCacheDatabase::storeBlob(uint32_t hash, const KivFilePath& path, int32_t fileType, uint32_t width,
                                   uint32_t height, const uint8_t* bytes, uint32_t count, bool enforceLimit) {
  if (!hash || fileType <= 0 || !width || !height || !bytes || !count) {
    KIV_ERROR("PhotoCacheDatabase: scaled image of %s without a hash, type, size or data (type %d, %ux%u, %u bytes)",
              PhotoCacheLogText(path).Get(), fileType, width, height, count);
    return false;
  }
  if (count > MAX_BLOB_BYTES) return false;
  if (!_isInitialized) {
    KIV_ERROR("%s (not initialized)", kBlobError);
    return false;
  }
  KIV_DEBUG("PhotoCacheDatabase::insertImageAsBlob():  Path (%s) Type=%d [ %u x %u ] ScaledSize=%u",
            PhotoCacheLogText(path).Get(), fileType, width, height, count);
  DatabaseHandle handle(*GetDatabase());
  const int64_t id = findVersion(handle, hash, path, fileType, width, height);
  bool stored = false;
  if (id > 0) {
    stored = Run(handle, kUpdateBlob, {PhotoCacheNowSeconds(), count, SqlValue::Bytes(bytes, count), id});
    // The row may have held other bytes or a file reference.
    if (stored) recomputeBlobSizeKB(handle);
  } else if (id == 0) {
    if (enforceLimit) {
      const int64_t total = blobSizeKB();
      const uint64_t limit = LimitKB();
      // An unknown total counts as full. With a limit of 102400 KB and 102300 stored, an image of
      // 102400 bytes adds 100 KB and is refused, since reaching the limit is already too much.
      if (total < 0 || static_cast<uint64_t>(total) + count / 1024 >= limit) {
        // The image is not kept for later: this store fails, and the thread is woken to work out
        // when it may evict, which can still be most of an interval away.
        _evictionRequested = true;
        KIV_ERROR("%s (cache full: %lld KB stored, limit %llu KB; eviction requested)", kBlobError,
                  static_cast<long long>(total), static_cast<unsigned long long>(limit));
        wakeThread();
        return false;
      }
    }
    stored = Run(handle, kInsertBlob,
                 {Signed(hash), path, PhotoCacheNowSeconds(), fileType, width, height, count, SqlValue::Bytes(bytes, count)});
    // Adds whole kilobytes without a query, so 1500 bytes count as 1. The rounding lasts until the
    // next recomputation sums the real sizes. An unknown total stays unknown.
    if (stored && _blobSizeKB >= 0) _blobSizeKB += count / 1024;
  }
  if (!stored) KIV_ERROR("%s", kBlobError);
  return stored;
}

bool PhotoCacheDatabase::insertImageFileRef(uint32_t hash, const KivFilePath& path, const KivFilePath& imagePath,
                                            int32_t fileType, uint32_t width, uint32_t height) {
  KivMutexLock lock(_cacheMutex);
  return storeFileRef(hash, path, imagePath, fileType, width, height);
}

// Records a file that already holds the scaled image, without copying it. No limit is checked,
// because such rows add nothing to the stored bytes. The caller holds _cacheMutex.
bool PhotoCacheDatabase::storeFileRef(uint32_t hash, const KivFilePath& path, const KivFilePath& imagePath,
                                      int32_t fileType, uint32_t width, uint32_t height) {
  if (!hash || fileType <= 0 || !width || !height) {
    KIV_ERROR("PhotoCacheDatabase: image file of %s without a hash, type or size (type %d, %ux%u)",
              PhotoCacheLogText(path).Get(), fileType, width, height);
    return false;
  }
  if (!_isInitialized) {
    KIV_ERROR("%s (not initialized)", kFileRefError);
    return false;
  }
  KIV_DEBUG("PhotoCacheDatabase::insertImageFileRef():  Path (%s) Thumbnail(%s) Type=%d [ %u x %u ]",
            PhotoCacheLogText(path).Get(), PhotoCacheLogText(imagePath).Get(), fileType, width, height);
  struct stat record;
  if (imagePath.IsEmpty() || imagePath.Stat(&record) != 0 || record.st_size == 0) {
    KIV_ERROR("PhotoCacheDatabase::insertImageFileRef(): error calling stat() on thumbnail %s. Skipping it",
              PhotoCacheLogText(imagePath).Get());
    return false;
  }
  // The size at this moment goes into the row; ReadImageFile later refuses the file if its size
  // differs.
  const int64_t size = record.st_size;
  DatabaseHandle handle(*GetDatabase());
  const int64_t id = findVersion(handle, hash, path, fileType, width, height);
  bool stored = false;
  if (id > 0) {
    stored = Run(handle, kUpdateFileRef, {PhotoCacheNowSeconds(), size, imagePath, id});
    // The row may have held image bytes, which no longer count.
    if (stored) recomputeBlobSizeKB(handle);
  } else if (id == 0) {
    stored = Run(handle, kInsertFileRef, {Signed(hash), path, PhotoCacheNowSeconds(), fileType, width, height, size, imagePath});
  }
  if (!stored) KIV_ERROR("%s", kFileRefError);
  return stored;
}

// Removes the photo's rows but not the image files they refer to. A photo without versions is a
// success too.
bool PhotoCacheDatabase::ForgetPhoto(const KivFilePath& path) {
  KivMutexLock lock(_cacheMutex);
  if (!_isInitialized) {
    KIV_ERROR("PhotoCacheDatabase::ForgetPhoto(): not initialized");
    return false;
  }
  DatabaseHandle handle(*GetDatabase());
  if (!Run(handle, kForget, {Signed(FileHash(path)), path})) {
    KIV_ERROR("PhotoCacheDatabase::ForgetPhoto(): SQL error for %s", PhotoCacheLogText(path).Get());
    return false;
  }
  if (handle.GetChanges() > 0) recomputeBlobSizeKB(handle);
  return true;
}

// Serves a stored version unchanged. The width and height of out are not filled, which is enough
// because GetScaledImage returns such a result without storing it again. The caller holds
// _cacheMutex.
bool PhotoCacheDatabase::readExactVersion(DatabaseHandle& handle, uint32_t hash, const KivFilePath& path,
                                          const XPhotoProfile& profile, const XPhotoDelivery& plan,
                                          PhotoEncoding* out) {
  // A plan without a size means the photo's own size could not be read, so the profile's box is
  // matched instead: for 1024 x 1024, versions of 1024 x 768 and 768 x 1024 fit, one of 800 x 600
  // does not.
  const bool sized = plan.width != 0 && plan.height != 0;
  DatabaseQuery query(handle, sized ? kExactVersion : kBoxVersion);
  const int64_t type = plan.fileType;
  const int64_t width = sized ? plan.width : profile.maxWidth;
  const int64_t height = sized ? plan.height : profile.maxHeight;
  const bool bound = sized ? BindAll(query, {Signed(hash), type, width, height, path})
                           : BindAll(query, {Signed(hash), type, width, height, width, height, path});
  if (!bound || !query.Next(KIV_DB_WHERE)) return false;
  out->fileType = plan.fileType;
  const int64_t id = query.GetInt64("Id");
  const int64_t scaledSize = query.GetInt64("ScaledSize");
  // A row with a file reference is read from its file first; if that fails, control goes on to the
  // ImageData column before giving up.
  if (!query.IsNull("ThumbPath") && scaledSize != 0) {
    std::unique_ptr<uint8_t[]> bytes = ReadImageFile(query.GetText("ThumbPath"), scaledSize);
    if (bytes) {
      // Ends the select before the same row is updated; the id was copied out beforehand because
      // the row is gone after this.
      query.Reset();
      touchEntry(handle, id);
      out->bytes = std::move(bytes);
      out->count = static_cast<uint32_t>(scaledSize);
      return true;
    }
    KIV_WARNING("PhotoCacheDatabase: the image file of version %lld of %s cannot be read", static_cast<long long>(id),
                PhotoCacheLogText(path).Get());
  }
  const void* data = nullptr;
  int32_t size = 0;
  const bool blobOk = query.GetBlob("ImageData", &data, &size);
  if (!blobOk) {
    KIV_ERROR("PhotoCacheDatabase: version %lld of %s has no image data", static_cast<long long>(id),
              PhotoCacheLogText(path).Get());
    return false;
  }
  if (size <= 0 || size != scaledSize) {
    KIV_ERROR("PhotoCacheDatabase: version %lld of %s holds %d bytes, %lld recorded", static_cast<long long>(id),
              PhotoCacheLogText(path).Get(), size, static_cast<long long>(scaledSize));
    return false;
  }
  if (!data) {
    KIV_ERROR("PhotoCacheDatabase: version %lld of %s has no image bytes", static_cast<long long>(id),
              PhotoCacheLogText(path).Get());
    return false;
  }
  out->bytes.reset(new uint8_t[static_cast<size_t>(size)]);
  // The copy has to come before Reset, as the column's memory belongs to the query and does not
  // outlast the row.
  std::memcpy(out->bytes.get(), data, static_cast<size_t>(size));
  out->count = static_cast<uint32_t>(size);
  query.Reset();
  touchEntry(handle, id);
  return true;
}

// Makes the wanted version from the first larger one found. Further candidates are not tried: if
// that one cannot be read or converted, the caller turns to the photo itself. The source row's
// date is not touched, so this use does not delay its eviction.
bool PhotoCacheDatabase::scaleLargerVersion(DatabaseHandle& handle, uint32_t hash, const KivFilePath& path,
                                            const XPhotoProfile& profile, const XPhotoDelivery& plan,
                                            PhotoEncoding* out) {
  const bool sized = plan.width != 0 && plan.height != 0;
  DatabaseQuery query(handle, sized ? kLargerVersion : kLargerThanBox);
  const int64_t width = sized ? plan.width : profile.maxWidth;
  const int64_t height = sized ? plan.height : profile.maxHeight;
  if (!BindAll(query, {Signed(hash), width, height, path}) || !query.Next(KIV_DB_WHERE)) return false;
  if (!query.IsNull("ThumbPath")) {
    KivUtf8String text(query.GetText("ThumbPath"));
    if (text.GetError() != KIV_STRING_OK) return false;
    return LoadPhotoForProfile(KivFilePath(text), query.GetInt("ScaledType"), profile, out, &plan);
  }
  const void* data = nullptr;
  int32_t size = 0;
  if (!query.GetBlob("ImageData", &data, &size) || !data || size <= 0) return false;
  // The data still belongs to the open query, so the conversion has to finish while query is in
  // scope.
  return ConvertPhotoBuffer(static_cast<const uint8_t*>(data), static_cast<size_t>(size), profile, out, &plan);
}

// The lock is held from the lookup to the store, so no other thread can add or remove the version
// in between. Returns null when no image could be made; the caller owns the returned bytes.
std::unique_ptr<uint8_t[]> PhotoCacheDatabase::GetScaledImage(const KivFilePath& path, int32_t fileType,
                                                              const XPhotoProfile& profile, uint32_t* count) {
  // Cleared before the checks, so a failed call leaves 0 rather than an old count.
  if (count) *count = 0;
  const uint32_t hash = FileHash(path);
  KivMutexLock lock(_cacheMutex);
  if (!_isInitialized || !count) {
    KIV_ERROR("PhotoCacheDatabase::GetScaledImage(): %s", count ? "the cache is not initialised" : "no count to fill");
    return nullptr;
  }
  PhotoEncoding result;
  bool made = false;
  // What the requester announced from the catalogue's size of the photo: a stored version
  // is used, or one is made, of exactly that type and size.
  // Without the photo's own size (its file gone) only the type is planned.
  XPhotoDelivery plan;
  // A photo type the profile does not list is planned as JPEG. With the photo's size known,
  // PlanDelivery replaces this plan below.
  plan.fileType = profile.Lists(static_cast<XFileType>(fileType)) ? static_cast<XFileType>(fileType) : FILETYPE_JPEG;
  uint32_t width = 0, height = 0;
  if (ReadPhotoFileSize(path, fileType, &width, &height)) {
    plan = profile.PlanDelivery(static_cast<XFileType>(fileType), width, height);
  }
  {
    // The scope ends this handle before storeBlob makes its own.
    DatabaseHandle handle(*GetDatabase());
    // A box without a bound asks for the photo unscaled, which no stored version is known
    // to be.
    const bool bounded = profile.maxWidth != 0 && profile.maxHeight != 0;
    if (bounded) {
      if (profile.fileFormatsSupported.empty()) {
        KIV_WARNING("PhotoCacheDatabase::GetScaledImage(): the photo profile accepts no image format for %s",
                    PhotoCacheLogText(path).Get());
      } else if (readExactVersion(handle, hash, path, profile, plan, &result)) {
        *count = result.count;
        return std::move(result.bytes);
      }
      made = scaleLargerVersion(handle, hash, path, profile, plan, &result);
    }
  }
  if (!made && !LoadPhotoForProfile(path, fileType, profile, &result, &plan)) return nullptr;
  // Smaller results are returned but not stored here; previews and thumbnails come from the queue.
  // A refused store does not matter to the requester, who gets the bytes either way.
  if (std::max(result.width, result.height) > PREVIEW_SIDE) {
    storeBlob(hash, path, result.fileType, result.width, result.height, result.bytes.get(), result.count, true);
  }
  *count = result.count;
  return std::move(result.bytes);
}

// Makes the preview and thumbnail of one queued photo; serveNextRequest holds _cacheMutex
// throughout. The width and height of the request decide which are needed: a photo no larger than
// a version's side gets no such version, unless its ready-made image turned out to be missing.
void PhotoCacheDatabase::processScalingRequest(const PhotoScalingRequest& request) {
  const uint32_t hash = FileHash(request._path);
  const uint32_t larger = std::max(request._width, request._height);
  int32_t fileType = request._fileType;
  const XPhotoProfile preview = JpegProfile(PREVIEW_SIDE);
  const XPhotoProfile thumbnail = JpegProfile(THUMBNAIL_SIDE);
  // Stores without the limit, so versions made ahead of time go in even when the cache is full; a
  // later store that enforces the limit then asks for the eviction.
  auto store = [&](const PhotoEncoding& made) {
    _cacheMutex.AssertHeld();  // run only below, under the caller's lock
    storeBlob(hash, request._path, made.fileType, made.width, made.height, made.bytes.get(), made.count, false);
  };

  PhotoEncoding previewVersion;
  bool makePreview = larger > PREVIEW_SIDE;
  // A ready-made image whose larger side is exactly the preview's side serves as the preview by
  // reference; just the thumbnail is made, from that image and not from the larger photo.
  if (!request._thumbnailPath.IsEmpty() && larger == PREVIEW_SIDE) {
    if (storeFileRef(hash, request._path, request._thumbnailPath, fileType, request._width, request._height)) {
      PhotoEncoding small;
      if (LoadPhotoForProfile(request._thumbnailPath, fileType, thumbnail, &small)) store(small);
      return;
    }
    // The ready-made image is gone: the photo itself, of the type its name tells.
    fileType = GetFileTypeFromPath(request._path, KIV_MEDIA_KIND_PHOTO, true);
    if (fileType <= 0) return;
    makePreview = true;
  }
  if (makePreview) {
    // A photo that cannot be loaded for the preview gets no thumbnail either.
    if (!LoadPhotoForProfile(request._path, fileType, preview, &previewVersion)) return;
    store(previewVersion);
  }
  if (larger > THUMBNAIL_SIDE || makePreview) {
    PhotoEncoding small;
    // Sized from the photo's own size, not the preview's: as a listing tells it.
    uint32_t width = 0, height = 0;
    // Scaling the preview down spares decoding the full photo a second time. It needs the photo's
    // own size for the plan; without a preview or that size, the thumbnail is made from the photo,
    // without a plan.
    const bool fromPreview =
        previewVersion.count != 0 && ReadPhotoFileSize(request._path, fileType, &width, &height);
    const XPhotoDelivery plan = thumbnail.PlanDelivery(static_cast<XFileType>(fileType), width, height);
    const bool made = fromPreview ? ConvertPhotoBuffer(previewVersion.bytes.get(), previewVersion.count, thumbnail,
                                                       &small, &plan)
                                  : LoadPhotoForProfile(request._path, fileType, thumbnail, &small);
    if (made) store(small);
  }
}

// Returns false when the queue is full and the request was dropped. The warning appears once per
// backlog, while further drops are counted until serveNextRequest has emptied the queue.
bool PhotoCacheDatabase::QueueScalingRequest(const PhotoScalingRequest& request) {
  {
    KivMutexLock lock(_cacheMutex);
    if (_scalingQueue.size() >= MAX_SCALING_QUEUE_LENGTH) {
      ++_droppedRequests;
      if (!_dropLogged) {
        _dropLogged = true;
        KIV_WARNING(
            "PhotoCacheDatabase: %zu photos wait for scaling; dropping further requests until they are done "
            "(their versions are made when asked)",
            _scalingQueue.size());
      }
      return false;
    }
    _scalingQueue.push_back(request);
    // Signalled after the push, so a woken thread finds the request. This takes _shutdownMutex
    // inside _cacheMutex; code holding _shutdownMutex must not ask for _cacheMutex, or the two
    // could deadlock.
    wakeThread();
  }
  return true;
}

size_t PhotoCacheDatabase::GetScalingQueueLength() {
  KivMutexLock lock(_cacheMutex);
  return _scalingQueue.size();
}

bool PhotoCacheDatabase::IsEvictionRequested() {
  KivMutexLock lock(_cacheMutex);
  return _evictionRequested;
}

// Handles one request per call, so Process can pace itself and notice a shutdown in between.
// Returns false when the queue is empty.
bool PhotoCacheDatabase::serveNextRequest() {
  KivMutexLock lock(_cacheMutex);
  if (_scalingQueue.empty()) return false;
  // The request is used by reference and removed afterwards; the lock keeps the queue unchanged
  // meanwhile. A request that fails is removed as well and not tried again.
  processScalingRequest(_scalingQueue.front());
  _scalingQueue.pop_front();
  if (_scalingQueue.empty() && _droppedRequests > 0) {
    KIV_INFO("PhotoCacheDatabase: scaling queue drained; %zu requests were dropped", _droppedRequests);
    _droppedRequests = 0;
    _dropLogged = false;
  }
  return true;
}

// Returns 0 when an eviction is due now, else how long the thread may sleep. The caller holds
// _cacheMutex, which guards _evictionRequested.
uint32_t PhotoCacheDatabase::msUntilEviction() {
  if (!_evictionRequested) return IDLE_WAIT_MS;
  const int64_t dueMs = (_lastEvictionTime + EVICTION_INTERVAL_SECONDS) * 1000;
  const int64_t nowMs = kiv_get_time_ms64();
  // Measured in whole seconds, as the dates of the rows are; a clock set back does not
  // put the eviction off.
  const int64_t since = nowMs / 1000 - _lastEvictionTime;
  if (since >= EVICTION_INTERVAL_SECONDS || since < 0) return 0;
  // With an interval of 60 s, a last eviction at second 1000 and a clock at 1010500 ms, the due
  // time is 1060000 ms and the wait 49500 ms. The lower bound of 1 keeps 0 reserved for an
  // eviction that is due.
  return static_cast<uint32_t>(std::clamp<int64_t>(dueMs - nowMs, 1, EVICTION_INTERVAL_SECONDS * 1000));
}

// Deletes the oldest versions step by step until the total is below the target: at 92160 KB of a
// 92160 KB target it goes on, at 92159 it stops. An unreadable total (-1) ends it too.
void PhotoCacheDatabase::evict() {
  const uint64_t target = EvictionTargetKB();
  KivMutexLock lock(_cacheMutex);
  int32_t rowsWithImages = 0;
  {
    DatabaseHandle handle(*GetDatabase());
    handle.QueryInt(kCountBlobs, &rowsWithImages);
  }
  // Each step deletes at least one row with image bytes, so there are never more steps
  // than such rows (none left: a limit of 0); a step that deletes nothing ends it too.
  int64_t total = -1;
  int32_t steps = 0;
  {
    DatabaseHandle handle(*GetDatabase());
    total = recomputeBlobSizeKB(handle);
  }
  while (total >= 0 && static_cast<uint64_t>(total) >= target && steps < rowsWithImages) {
    DatabaseHandle handle(*GetDatabase());
    if (!handle.Execute(kEvictOldest, KIV_DB_WHERE)) {
      KIV_ERROR("PhotoCacheDatabase: eviction failed (SQL error)");
      break;
    }
    const int32_t deleted = handle.GetChanges();
    ++steps;
    total = recomputeBlobSizeKB(handle);
    if (deleted == 0) break;
    KIV_DEBUG("PhotoCacheDatabase: evicted %d versions; %lld KB stored", deleted, static_cast<long long>(total));
    {
      // The lock is given up during the pause, so lookups and stores get their turn between steps.
      // Stores may add rows meanwhile, which is why the steps are bounded by the count taken at
      // the start.
      KivMutexUnlock unlock(_cacheMutex);
      pause(EVICTION_STEP_PAUSE_MS);
    }
    // A shutdown cuts the pause short, and this check then leaves the rest for a later run.
    if (GetMustShutdownFlag()) break;
  }
  KIV_INFO("PhotoCacheDatabase: eviction done in %d steps; %lld KB stored (target below %llu KB)", steps,
           static_cast<long long>(total), static_cast<unsigned long long>(target));
  // Cleared even when the loop ended early; the next store that finds the cache full asks again,
  // and the new date makes that eviction wait an interval.
  _evictionRequested = false;
  _lastEvictionTime = PhotoCacheNowSeconds();
}

// The flag remembers a signal sent while the thread is busy; a broadcast alone would be lost if
// nobody were waiting.
void PhotoCacheDatabase::wakeThread() {
  KivMutexLock lock(_shutdownMutex);
  _workSignalled = true;
  _shutdownCondition.Broadcast();
}

// Returns early when work is signalled, and uses up that signal.
void PhotoCacheDatabase::waitForWork(uint32_t timeoutMs) { wait(timeoutMs, true); }

// Sleeps on through work signals and leaves the flag set, so the next waitForWork returns at once.
void PhotoCacheDatabase::pause(uint32_t ms) { wait(ms, false); }

// Sleeps until the timeout, a shutdown or, when endOnWork is set, a work signal. The loop is
// needed because a wait on a condition may end early or for a signal that does not count here; it
// then waits for the remaining time.
void PhotoCacheDatabase::wait(uint32_t timeoutMs, bool endOnWork) {
  const uint32_t start = kiv_get_time_ms();
  KivMutexLock lock(_shutdownMutex);
  while (!_mustShutdown && !(endOnWork && _workSignalled)) {
    // Unsigned subtraction stays right when the 32-bit clock wraps: from 4294967290 to 4 it gives
    // 10 ms.
    const uint32_t elapsed = kiv_get_time_ms() - start;
    if (elapsed >= timeoutMs) break;
    _shutdownCondition.TimedWait(_shutdownMutex, timeoutMs - elapsed);
  }
  // Cleared under the same mutex that sets it. Process looks at the queue again after each wait,
  // so work behind a cleared signal is still found.
  if (endOnWork) _workSignalled = false;
}

// The thread's loop: queued photos come first, and an eviction is considered once the queue is
// empty. A wrong thread index is logged but does not stop the run; a missing initialization does.
bool PhotoCacheDatabase::Process(int32_t threadIndex) {
  if (threadIndex != 0) KIV_ERROR("PhotoCacheDatabase::Process() runs on thread %d; it has only thread 0", threadIndex);
  KIV_INFO("PhotoCacheDatabase:Process() starts");
  if (!IsInitialized()) {
    KIV_ERROR("PhotoCacheDatabase::Process(): the cache is not initialised");
    return false;
  }
  // The time before the thread started is not work.
  _pacer.Restart();
  while (!GetMustShutdownFlag()) {
    _pacer.Pace();
    if (serveNextRequest()) continue;
    uint32_t waitMs = 0;
    {
      // Held just to read the eviction state. It must be released before the wait below, or nobody
      // could queue a request while the thread sleeps.
      KivMutexLock lock(_cacheMutex);
      waitMs = msUntilEviction();
    }
    if (waitMs == 0) {
      evict();
      continue;
    }
    waitForWork(waitMs);
    // Waiting is not work.
    _pacer.Restart();
  }
  KIV_INFO("PhotoCacheDatabase::Process() returns");
  return true;
}
