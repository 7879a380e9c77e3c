/*
 * Opens a SQLite file at a given path and brings it to the schema version the program expects,
 * keeping, rebuilding or refusing what it finds there. InitializeDatabase first judges an existing
 * file through a temporary pool, then hands over to KeepFile or CreateFile, which open the lasting
 * pool in _database. Derived classes take part through three hooks: MustResetDatabase,
 * InitializeTables and PostInitializationProcessing. The SCHEMA table holds one row with version,
 * signature and dates, cached in fields for the getters. Two flags mark progress:
 * _isBaseInitialized once that row is known, _isInitialized once the hooks have succeeded too.
 */
#include "Shared/KivOpt/SqliteDatabase.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/DatabaseQuery.h"

namespace {

class KivSignatureRandomImpl : public KivSignatureRandom {
 public:
  // srandom and random share one state for the whole process, so seeding here also restarts the
  // sequence for other code that calls random.
  void Seed() override { srandom(kiv_get_time_ms()); }
  long Draw() override { return random(); }
};

// The division comes before the cast: 1700000000123 becomes 1700000000, which fits 32 bits, while
// the undivided value would not.
int32_t NowSeconds() { return static_cast<int32_t>(kiv_get_time_ms64() / 1000); }

// The file's path as a log line may show it.
KivLoggableText LogPath(const KivFilePath& path) {
  return KivLoggableText(path.GetString(), static_cast<std::size_t>(path.GetOctetCount()));
}

// Removes the file when it exists; false after logging when it stays.
bool RemoveIfPresent(const std::string& file) {
  if (unlink(file.c_str()) == 0 || errno == ENOENT) return true;
  KIV_ERROR("SqliteDatabase init FAILURE: cannot unlink file <%s>",
            KivLoggableText(file.data(), file.size()).Get());
  return false;
}

// A journal (rollback or WAL, with its shared-memory index) left beside a new file would be
// played into it: it goes before the file it belongs to, and while one stays the file stays.
bool RemoveJournals(const KivFilePath& path) {
  const std::string file = path.ToStdString();
  return RemoveIfPresent(file + "-wal") && RemoveIfPresent(file + "-shm") &&
         RemoveIfPresent(file + "-journal");
}

}  // namespace

KivSignatureRandom& KivSignatureRandom::DefaultImpl() {
  static KivSignatureRandomImpl real;
  return real;
}

SqliteDatabase::SqliteDatabase() = default;
SqliteDatabase::~SqliteDatabase() = default;

bool SqliteDatabase::MustResetDatabase(DatabaseHandle&, int32_t) { return false; }
bool SqliteDatabase::PostInitializationProcessing(DatabaseHandle&, bool) { return true; }
// A derived class has to override this to create files: CreateFile takes the false as a failed
// build. The two defaults above are neutral, keeping the file and reporting success.
bool SqliteDatabase::InitializeTables(DatabaseHandle&) { return false; }

// Used for the checking pool and the lasting one alike, so both wait equally long on a busy file.
// _path must be set before the call.
std::unique_ptr<Database> SqliteDatabase::NewPool() const {
  auto pool = std::make_unique<Database>(_path);
  pool->SetBusyTimeout(_busyTimeoutMs);
  return pool;
}

bool SqliteDatabase::InitializeDatabase(const KivUtf8String& path, int32_t codeSchemaVersion) {
  // Only a complete success sets this flag, so a call after a failure runs the whole sequence
  // again. After a success the new arguments are ignored.
  if (_isInitialized) {
    KIV_WARNING("SqliteDatabase: InitializeDatabase() invoked more than once");
    return true;
  }
  _path = KivFilePath(path);
  _codeSchemaVersion = codeSchemaVersion;
  if (_path.GetOctetCount() == 0) {
    KIV_ERROR("SqliteDatabase init FAILURE: database file specification is empty");
    return false;
  }
  FILE* existing = _path.OpenFile(0, 1);
  if (!existing) {
    // A file that exists but cannot be read is not this run's to remove on a failure.
    struct stat info;
    // Only ENOENT proves that nothing is there. If stat fails for another reason, or succeeds,
    // CreateFile gets false and will not delete the file should the build fail.
    const bool missing = stat(_path.GetString(), &info) != 0 && errno == ENOENT;
    if (missing && !RemoveJournals(_path)) return false;
    return CreateFile(missing);
  }
  fclose(existing);

  // The checking pool is local to CheckExistingFile and is gone when it returns, so the file is
  // not held open by it during the removal below.
  switch (CheckExistingFile()) {
    case FileCheck::kKeep:
      return KeepFile();
    case FileCheck::kFail:
      return false;
    case FileCheck::kRecreate:
      break;
  }
  KIV_INFO("SqliteDatabase:  <%s> need to be unlinked", LogPath(_path).Get());
  if (!RemoveJournals(_path)) return false;
  if (unlink(_path.GetString()) != 0) {
    KIV_ERROR("SqliteDatabase init FAILURE: cannot unlink file <%s>", LogPath(_path).Get());
    return false;
  }
  return CreateFile(true);
}

// Only a file shown to be of another version, or not one of the system's databases, may
// be recreated: a busy or unreadable file is a user's data that a later start can read.
SqliteDatabase::FileCheck SqliteDatabase::CheckExistingFile() {
  std::unique_ptr<Database> pool = NewPool();
  // Declared after the pool so that it is destroyed first; the handle is built on that pool.
  DatabaseHandle handle(*pool);
  if (!handle.IsValid()) {
    KIV_ERROR("SqliteDatabase <%s> INIT FAILURE: cannot open the file to check its schema",
              LogPath(_path).Get());
    return FileCheck::kFail;
  }
  int32_t schemaTables = 0;
  // Counting in sqlite_master separates two cases that a select on SCHEMA would merge: a missing
  // table gives 0, while a failed query means the file could not be read. A zero-length file is a
  // valid empty database to SQLite, so it also gives 0 and is recreated.
  if (!handle.QueryInt("select count(*) from sqlite_master where type = 'table' and name = 'SCHEMA' "
                       "collate nocase",
                       &schemaTables)) {
    // The mask reduces an extended result code to its primary one: 517 (SQLITE_BUSY_SNAPSHOT)
    // becomes 5 (SQLITE_BUSY), which is not SQLITE_NOTADB, so the file is kept.
    if ((handle.GetLastError() & 0xFF) == SQLITE_NOTADB) return FileCheck::kRecreate;
    KIV_ERROR("SqliteDatabase <%s> INIT FAILURE: cannot read the schema, file kept (error %d)",
              LogPath(_path).Get(), handle.GetLastError());
    return FileCheck::kFail;
  }
  if (schemaTables == 0) return FileCheck::kRecreate;

  int32_t version = 0;
  int32_t creationDate = 0;
  {
    DatabaseQuery query(handle, "select * from SCHEMA");
    if (query.IsValid() && query.Next(KIV_DB_WHERE)) {
      version = query.GetInt("SchemaVersion");
      creationDate = query.GetInt("CreationDate");
    } else if (handle.GetLastError() != SQLITE_DONE) {
      // Reached when no row came for a reason other than the normal end of the rows. An empty
      // SCHEMA table ends with SQLITE_DONE instead and leaves version at 0.
      KIV_ERROR("SqliteDatabase <%s> INIT FAILURE: cannot read the SCHEMA table, file kept (error %d)",
                LogPath(_path).Get(), handle.GetLastError());
      return FileCheck::kFail;
    }
  }
  // Any difference counts, in both directions: a file at version 7 is recreated by code at version
  // 6 just as by code at version 8. Raising the code's version therefore discards the stored
  // contents.
  if (version != _codeSchemaVersion) return FileCheck::kRecreate;
  // The hook runs before _database and the cached fields are filled, so an override must work from
  // the handle and date it is given.
  return MustResetDatabase(handle, creationDate) ? FileCheck::kRecreate : FileCheck::kKeep;
}

bool SqliteDatabase::KeepFile() {
  _database = NewPool();
  if (!_database->TestConnection()) {
    KIV_ERROR("SqliteDatabase <%s> INIT FAILURE: Database not connected for verification - exiting",
              LogPath(_path).Get());
    return false;
  }
  DatabaseHandle handle(*_database);
  if (!VerifySchema(handle)) return false;
  // Set before the hook so that it can already use the signature and date getters. GetDatabase
  // still asserts until _isInitialized is set, so the hook works through its handle.
  _isBaseInitialized = true;
  if (!PostInitializationProcessing(handle, false)) {
    KIV_ERROR("SqliteDatabase <%s> INIT FAILURE: PostInitializationProcessing() failed",
              LogPath(_path).Get());
    return false;
  }
  _isInitialized = true;
  return true;
}

bool SqliteDatabase::CreateFile(bool fileIsNew) {
  _database = NewPool();
  if (!_database->TestConnection()) {
    KIV_ERROR("SqliteDatabase <%s> INIT FAILURE: cannot not connected - exiting", LogPath(_path).Get());
    return false;
  }
  {
    // The inner block ends the handle's life before _database.reset() below destroys the pool it
    // was built on.
    DatabaseHandle handle(*_database);
    bool built = CreateSchema(handle, _codeSchemaVersion);
    if (built && !InitializeTables(handle)) {
      KIV_ERROR("SqliteDatabase <%s> INIT FAILURE: InitializeTables() failed", LogPath(_path).Get());
      built = false;
    }
    if (built) {
      _isNewDatabase = true;
      _isBaseInitialized = true;
      if (!PostInitializationProcessing(handle, true)) {
        KIV_ERROR("SqliteDatabase <%s> INIT FAILURE: PostInitializationProcessing() failed",
                  LogPath(_path).Get());
        return false;
      }
      KIV_INFO("SqliteDatabase <%s> database initialized with SCHEMA %d", LogPath(_path).Get(),
               _codeSchemaVersion);
      _isInitialized = true;
      return true;
    }
  }
  // A half-made file whose SCHEMA row is complete would pass for a whole one at the next
  // start, its tables missing for good: remove it so that the next start builds it again.
  if (fileIsNew) {
    _database.reset();
    if (unlink(_path.GetString()) == 0 && RemoveJournals(_path))
      KIV_INFO("SqliteDatabase <%s>: incomplete new file removed", LogPath(_path).Get());
  }
  return false;
}

// Reads the row again through the lasting pool and fills the cached fields. The result depends on
// version and signature; the dates are only asserted.
bool SqliteDatabase::VerifySchema(DatabaseHandle& handle) {
  int32_t currentSchemaVersion = 0;
  {
    DatabaseQuery query(handle, "select * from SCHEMA");
    if (query.IsValid() && query.Next(KIV_DB_WHERE)) {
      currentSchemaVersion = query.GetInt("SchemaVersion");
      _databaseSignature = query.GetInt("Signature");
      _creationDate = query.GetInt("CreationDate");
      _maintenanceDate = query.GetInt("MaintenanceDate");
      KIV_DEBUG("SqliteDatabase <%s>: signature: %d - creation date: %d - maintenance date %d",
                LogPath(_path).Get(), _databaseSignature, _creationDate, _maintenanceDate);
    }
  }
  KIV_ASSERT(currentSchemaVersion == _codeSchemaVersion);
  KIV_ASSERT(_databaseSignature != 0);
  KIV_ASSERT(_creationDate != 0);
  KIV_ASSERT(_maintenanceDate != 0);
  if (currentSchemaVersion != _codeSchemaVersion || _databaseSignature == 0) {
    KIV_ERROR("SqliteDatabase <%s> INIT FAILURE: : cannot verify schema version or signature is 0",
              LogPath(_path).Get());
    return false;
  }
  return true;
}

// The plain "create table" fails if SCHEMA already exists, so a file that could not be examined
// beforehand is not given a second row. Signature stays NULL from the insert until
// GenerateSignature fills it.
bool SqliteDatabase::CreateSchema(DatabaseHandle& handle, int32_t schemaVersion) {
  if (!handle.Execute("create table SCHEMA ( SchemaVersion integer primary key not null, Signature "
                      "integer, CreationDate integer, MaintenanceDate integer )",
                      KIV_DB_WHERE))
    return false;
  const int32_t now = NowSeconds();
  _creationDate = now;
  _maintenanceDate = now;
  // Large enough for the worst case: 77 fixed characters, three numbers of at most 11 and the
  // terminator make 111. Recount when adding a column, since snprintf would cut the statement
  // short.
  char sql[128];
  snprintf(sql, sizeof sql,
           "insert into SCHEMA (SchemaVersion,CreationDate,MaintenanceDate) values( %d, %d, %d)",
           schemaVersion, now, now);
  if (!handle.Execute(sql, KIV_DB_WHERE)) return false;
  return GenerateSignature(handle);
}

bool SqliteDatabase::GenerateSignature(DatabaseHandle& handle) {
  KivSignatureRandom& source = KivSeam<KivSignatureRandom>::Get();
  source.Seed();
  // 0 marks a file without a signature, which VerifySchema rejects: draw again.
  int32_t signature = 0;
  while (signature == 0) {
    uint32_t a = static_cast<uint32_t>(source.Draw());
    uint32_t b = static_cast<uint32_t>(source.Draw());
    // Joins the low 16 bits of both draws: a = 0x12345678 and b = 0x0001ABCD give 0xABCD5678, a
    // negative number once signed. A replacement source must at some point yield nonzero low bits,
    // or the loop does not end.
    signature = static_cast<int32_t>((b << 16) | (a & 0xFFFFu));
  }
  KIV_DEBUG("SqliteDatabase <%s> database: generate signature %d", LogPath(_path).Get(), signature);
  char sql[64];
  snprintf(sql, sizeof sql, "update SCHEMA set Signature = %d", signature);
  if (!handle.Execute(sql, KIV_DB_WHERE)) return false;
  // Cached only after the update succeeded, so the field does not announce a signature the file
  // lacks.
  _databaseSignature = signature;
  return true;
}

// Works on the caller's handle rather than GetDatabase, so PostInitializationProcessing can call
// it too.
void SqliteDatabase::SetMaintenanceDate(DatabaseHandle& handle) {
  KIV_ASSERT(_isBaseInitialized);
  _maintenanceDate = NowSeconds();
  char sql[64];
  snprintf(sql, sizeof sql, "update SCHEMA set MaintenanceDate = %d", _maintenanceDate);
  if (!handle.Execute(sql, KIV_DB_WHERE))
    KIV_ERROR("SqliteDatabase <%s>: fail to set maintenance date", LogPath(_path).Get());
}

bool SqliteDatabase::UseWriteAheadLog(const char* owner) {
  DatabaseHandle handle(*GetDatabase());
  DatabaseQuery mode(handle, "pragma journal_mode=WAL");
  if (mode.IsValid() && mode.Next(KIV_DB_WHERE) && strcmp(mode.GetText("journal_mode"), "wal") == 0) return true;
  KIV_WARNING("%s: write-ahead logging is not available; the rollback journal stays", owner);
  return false;
}

// The pool remains owned by this object; callers must not delete the pointer or use it after the
// object is gone.
Database* SqliteDatabase::GetDatabase() {
  KIV_ASSERT(_isInitialized);
  KIV_ASSERT(_database.get());
  return _database.get();
}

int32_t SqliteDatabase::GetDatabaseSignature() const {
  KIV_ASSERT(_isBaseInitialized);
  return _databaseSignature;
}

int32_t SqliteDatabase::GetCreationDate() const {
  KIV_ASSERT(_isBaseInitialized);
  return _creationDate;
}

int32_t SqliteDatabase::GetMaintenanceDate() const {
  KIV_ASSERT(_isBaseInitialized);
  return _maintenanceDate;
}

// Also true when an older file was replaced during this run, not just when none existed.
bool SqliteDatabase::IsNewDatabase() const {
  KIV_ASSERT(_isBaseInitialized);
  return _isNewDatabase;
}
