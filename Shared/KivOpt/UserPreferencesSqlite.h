// The preferences store: key and value texts in the table CONFIG of one SQLite file. No
// cache: every access goes to the database under the store's own mutex. Secret values are
// sealed with AES-256-GCM under a key kept in "<database>.key" (user-only) beside the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/SecretKeyFile.h"
#include "Shared/KivOpt/UserPreferences.h"

class Database;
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

 private:
  // The connection and the statements of the store, prepared on first use and kept (a
  // prepare costs as much as a lookup); null when they cannot be made.
  struct Statements;
  Statements* Prepared() KIV_REQUIRES(_prefsMutex);
  // The raw stored text. Read: false when absent.
  bool ReadValue(const KivUtf8String& key, std::string& value) KIV_REQUIRES(_prefsMutex);
  bool WriteValue(const KivUtf8String& key, const char* value) KIV_REQUIRES(_prefsMutex);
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
};
