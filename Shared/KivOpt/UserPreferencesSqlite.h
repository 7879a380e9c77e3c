// The preferences store: key and value texts in the table CONFIG of one SQLite file. Values
// read or written are kept in memory as stored (secrets sealed), written through, and used
// while the file's change counter has not moved, so that a read costs no statement yet sees
// what another connection or program wrote. Database accesses run under the store's own
// mutex. Secret values are sealed with AES-256-GCM under a key kept in "<database>.key"
// (user-only) beside the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/SecretKeyFile.h"
#include "Shared/KivOpt/UserPreferences.h"

class Database;
class DatabaseHandle;
namespace KivCrypto {
class SecretBox;
}

class UserPreferencesSqlite : public UserPreferences {
 public:
  // Open status values.
  static constexpr int32_t OPEN_OK = 0;
  static constexpr int32_t OPEN_NO_CONNECTION = 1;
  static constexpr int32_t OPEN_NO_HANDLE = 2;
  static constexpr int32_t OPEN_NO_TABLE = 3;

  // Opens or creates the file and its CONFIG table; never fails, see GetOpenStatus.
  explicit UserPreferencesSqlite(const KivFilePath& path);
  ~UserPreferencesSqlite() override;
  UserPreferencesSqlite(const UserPreferencesSqlite&) = delete;
  UserPreferencesSqlite& operator=(const UserPreferencesSqlite&) = delete;

  int32_t GetOpenStatus() const { return _openStatus; }

  bool GetInt(const KivUtf8String& key, int32_t& value) override;
  bool SetInt(const KivUtf8String& key, int32_t value) override;
  bool InsertIntIfAbsent(const KivUtf8String& key, int32_t value) override;
  bool GetString(const KivUtf8String& key, KivUtf8String& value) override;
  bool SetString(const KivUtf8String& key, const KivUtf8String& value) override;
  bool GetSecureString(const KivUtf8String& key, KivUtf8String& value) override;
  bool SetSecureString(const KivUtf8String& key, const KivUtf8String& value) override;
  bool GetPathList(const KivUtf8String& key, std::vector<KivFilePath>& paths) override;
  bool SetPathList(const KivUtf8String& key, const std::vector<KivFilePath>& paths) override;
  void Flush() override {}

  // Prefix of a sealed value in the Value column; hex digits of nonce, text and tag follow.
  static const char SEALED_PREFIX[];

  // For tests: the pool, to count its statements (before the store's first access).
  Database& GetDatabase() { return *_prefsDatabase; }

 private:
  // The connection and the statements of the store, prepared on first use and kept (a
  // prepare costs as much as a lookup); null when they cannot be made.
  struct Statements;
  Statements* Prepared() KIV_REQUIRES(_prefsMutex);
  // The raw stored text, kept or read. Read: false when absent. Write: replacing the row,
  // or only when the key has none.
  bool ReadValue(const KivUtf8String& key, std::string& value) KIV_REQUIRES(_prefsMutex);
  bool WriteValue(const KivUtf8String& key, const char* value, bool replace = true) KIV_REQUIRES(_prefsMutex);
  // The kept value of key, when the file has not changed since it was kept: true when it
  // answers (found tells whether the key has a row).
  bool FindKept(const KivUtf8String& key, std::string& value, bool& found) KIV_EXCLUDES(_keptMutex);
  // Whether kept values may be used: the file's change counter read (one read of its
  // header, no lock, no statement) and the kept values dropped if it moved since they were
  // kept. False (nothing kept) when it cannot be read or the file is in write-ahead-log
  // mode, where commits do not move it: every read then goes to the database. Within a
  // read scope only its first call looks.
  bool ObserveFile() KIV_REQUIRES(_keptMutex);
  // The counter and whether it tells commits apart; reads through a connection of its own.
  bool ReadChangeCounter(uint32_t& counter) KIV_REQUIRES(_keptMutex);
  // What a statement of ours left: the counter before it (known false: nothing to go by),
  // whether it ran, and how many rows it changed; the key's value kept when the counter
  // shows no other commit.
  void NoteWrite(const KivUtf8String& key, const char* value, bool known, uint32_t before, bool written,
                 int changes) KIV_EXCLUDES(_keptMutex);
  // The counter before a statement of ours: false when values are not kept.
  bool CounterBefore(uint32_t& counter) KIV_EXCLUDES(_keptMutex);
  // Seals value under key and stores it.
  bool WriteSealed(const KivUtf8String& key, const std::string& value) KIV_REQUIRES(_prefsMutex);
  // The sealing box, loading (or when create is set, making) the key file.
  KivCrypto::SecretBox* Box(bool create) KIV_REQUIRES(_prefsMutex);

  KivFilePath _prefsPath;
  std::unique_ptr<Database> _prefsDatabase;
  KivMutex _prefsMutex;
  int32_t _openStatus;
  SecretKeyFile _keyFile KIV_GUARDED_BY(_prefsMutex);
  std::unique_ptr<KivCrypto::SecretBox> _box KIV_GUARDED_BY(_prefsMutex);
  std::unique_ptr<Statements> _statements KIV_GUARDED_BY(_prefsMutex);

  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  // Held only to look at or change the kept values, never over a statement.
  KivMutex _keptMutex KIV_ACQUIRED_AFTER(_prefsMutex);
  // Values as stored by key; no value: the key has no row.
  std::unordered_map<std::string, std::optional<std::string>, KeyHash, std::equal_to<>> _kept
      KIV_GUARDED_BY(_keptMutex);
  // The change counter the kept values are of; _keptValid false: nothing kept.
  uint32_t _keptCounter KIV_GUARDED_BY(_keptMutex) = 0;
  bool _keptValid KIV_GUARDED_BY(_keptMutex) = false;
  // The read scope whose first read looked at the file (0: none): its later reads do not.
  uint64_t _observedScope KIV_GUARDED_BY(_keptMutex) = 0;
  // A connection that runs no statement: its file is where the counter is read.
  std::unique_ptr<DatabaseHandle> _watch KIV_GUARDED_BY(_keptMutex);
};
