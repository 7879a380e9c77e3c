// Base class of the system's databases: one file with its connection pool and the
// one-row SCHEMA table (schema version, signature of this file, creation and maintenance
// dates). A file of another version is rebuilt; a file that cannot be read is kept.
#pragma once

#include <cstdint>
#include <memory>

#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/Database.h"
#include "Shared/KivOpt/DatabaseHandle.h"

// The random source of the signature, a seam (KivSeam<KivSignatureRandom>): random() of
// the C library, seeded from the clock before each signature; tests install one to force
// a draw.
class KivSignatureRandom {
 public:
  static KivSignatureRandom& DefaultImpl();
  virtual ~KivSignatureRandom() = default;
  // Called once before the draws of one signature.
  virtual void Seed() {}
  virtual long Draw() = 0;
};

class SqliteDatabase {
 public:
  SqliteDatabase();
  virtual ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Keeps the file when its version is the code's and the subclass does not ask for a
  // reset; recreates it when it is of another version or not one of the system's
  // databases; fails, keeping the file, when it cannot be read (busy, I/O error...).
  bool InitializeDatabase(const KivUtf8String& path, int32_t codeSchemaVersion);

  // Asked only for a file of the code's version; true makes it be recreated.
  virtual bool MustResetDatabase(DatabaseHandle& handle, int32_t creationDate);
  // The subclass's work once the schema is known; false fails the initialisation.
  virtual bool PostInitializationProcessing(DatabaseHandle& handle, bool isNewDatabase);
  // Creates the subclass's tables in a new file; every concrete database overrides it.
  virtual bool InitializeTables(DatabaseHandle& handle);

  bool VerifySchema(DatabaseHandle& handle);
  bool CreateSchema(DatabaseHandle& handle, int32_t schemaVersion);
  // Draws and stores a new signature, never 0 (peers compare it to notice a rebuild).
  bool GenerateSignature(DatabaseHandle& handle);
  void SetMaintenanceDate(DatabaseHandle& handle);
  // Switches the open file to write-ahead logging (the mode is stored in the file), so
  // that readers never wait for a writer; false, logged under the owner's name, when the
  // rollback journal stays.
  bool UseWriteAheadLog(const char* owner);

  // Longest wait for a lock held elsewhere, for the pools created from now on.
  void SetBusyTimeout(uint32_t timeoutMs) { _busyTimeoutMs = timeoutMs; }

  Database* GetDatabase();
  int32_t GetDatabaseSignature() const;
  int32_t GetCreationDate() const;
  int32_t GetMaintenanceDate() const;
  bool IsNewDatabase() const;
  bool IsInitialized() const { return _isInitialized; }

 private:
  enum class FileCheck { kKeep, kRecreate, kFail };
  FileCheck CheckExistingFile();
  bool KeepFile();
  // fileIsNew: no file was there (or it was unlinked), so a failed build may remove it.
  bool CreateFile(bool fileIsNew);
  std::unique_ptr<Database> NewPool() const;

  bool _isInitialized = false;
  bool _isBaseInitialized = false;
  KivFilePath _path;
  int32_t _codeSchemaVersion = 0;
  int32_t _databaseSignature = 0;
  int32_t _creationDate = 0;
  int32_t _maintenanceDate = 0;
  bool _isNewDatabase = false;
  std::unique_ptr<Database> _database;
  uint32_t _busyTimeoutMs = Database::kDefaultBusyTimeoutMs;
};
