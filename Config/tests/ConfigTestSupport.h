// A configuration started on a store in a temporary folder, with a side door to the
// store for the tests, and raw access to the store file through a second connection.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "Config/ConfigManager.h"
#include "Shared/KivOpt/UserPreferences.h"
#include "tests/support/KivTestSupport.h"

namespace kivtest {

class TestConfig : public ConfigManager {
 public:
  using ConfigManager::_prefs;
  // Initialize as the process does, from "<folder>/lumivast", without a command line.
  bool Start(const std::string& folder) {
    std::string argv0 = folder + "/lumivast";
    char* argv[] = {argv0.data(), nullptr};
    return Initialize(1, argv, true, nullptr, true);
  }
};

// The CONFIG table as another process sees it.
class RawStore {
 public:
  explicit RawStore(const std::string& file) { sqlite3_open(file.c_str(), &_db); }
  ~RawStore() { sqlite3_close(_db); }
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;

  // The stored text, or "<absent>".
  std::string Get(const std::string& name) { return Run("select Value from CONFIG where Name = ?", name, nullptr); }
  void Set(const std::string& name, const std::string& value) {
    Run("insert or replace into CONFIG (Name, Value) values (?, ?)", name, &value);
  }
  void Delete(const std::string& name) { Run("delete from CONFIG where Name = ?", name, nullptr); }
  bool Execute(const std::string& sql) { return sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  std::string Run(const char* sql, const std::string& name, const std::string* value) {
    sqlite3_stmt* statement = nullptr;
    std::string result = "<absent>";
    if (sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr) != SQLITE_OK) return "<error>";
    sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (value) sqlite3_bind_text(statement, 2, value->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      result = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
    return result;
  }

  sqlite3* _db = nullptr;
};

}  // namespace kivtest
